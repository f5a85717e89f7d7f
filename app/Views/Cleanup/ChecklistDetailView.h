#pragma once

#include <QFrame>
#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace cobaltmere::cleanup {
struct ChecklistProgress;
struct RemovalConfirmation;
}

namespace cobaltmere::app {

struct CleanupRow;

// A painted card: a tinted rounded frame with a symbol, a title and content below it.
class CleanupCard final : public QFrame {
    Q_OBJECT
public:
    CleanupCard(const QString& symbol, const QColor& tint, const QString& title, QWidget* content,
                QWidget* parent = nullptr);
    const QString& title() const { return title_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
    QString title_;
};

// The detail column of the Cleanup screen for one row: the conversation, its figures, what the
// last cleanup found, and either why it cannot be deleted yet or the steps to delete it by hand
// with the two actions. Rebuilt whole for each new state it is given, and only then; decides
// nothing itself.
class ChecklistDetailView final : public QScrollArea {
    Q_OBJECT
public:
    enum class Action { openInMessages, copyName };

    explicit ChecklistDetailView(QWidget* parent = nullptr);
    ~ChecklistDetailView() override;

    // `canOpenLinks`: the desktop has a program for the row's Messages address (for a row without
    // one, for Messages addresses at all); without one the Open button is not offered at all.
    // The same state again changes nothing; a new state of the same row keeps the pane's scroll
    // position and the control that had the focus.
    void show(const CleanupRow& row, const std::optional<cleanup::ChecklistProgress>& progress,
              const std::optional<std::string>& progressError, bool isBusy, bool canOpenLinks);
    // How far the running action has read the stored files (0 to 1), shown under the actions
    // while the pane is busy; absent hides it.
    void setActionProgress(std::optional<double> progress);
    QProgressBar* actionProgressBar() const { return actionProgress_; }

    std::function<void(Action)> onAction;
    std::function<void()> onShowConversation;

    QPushButton* openButton() const { return open_; }
    QPushButton* copyButton() const { return copy_; }
    // The titles of the cards shown, top to bottom.
    std::vector<QString> cardTitles() const;
    // The summary sentence of a confirmation, with short dates and file sizes.
    static QString confirmationText(const cleanup::RemovalConfirmation& confirmation);

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Shown;
    void build(const Shown& shown);
    QWidget* header(const CleanupRow& row);
    QWidget* facts(const CleanupRow& row);
    QWidget* steps(const CleanupRow& row, bool isBusy, bool canOpenLinks);

    QWidget* body_ = nullptr;
    QPushButton* open_ = nullptr;
    QPushButton* copy_ = nullptr;
    QProgressBar* actionProgress_ = nullptr;
    std::optional<double> actionProgressValue_;
    std::unique_ptr<Shown> shown_;
};

}  // namespace cobaltmere::app
