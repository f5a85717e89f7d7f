#pragma once

#include "Support/BackgroundRead.h"

#include <QAbstractTableModel>
#include <QFrame>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QSortFilterProxyModel;
class QStackedWidget;
class QTableView;
class QVBoxLayout;

namespace cobaltmere::cleanup {
class BackupFreshnessProbe;
}

namespace cobaltmere::app {

class ActivitySpinner;
class ArchiveHost;
class ChecklistDetailView;
class CleanupModel;
class CommandHandler;
class CommandRouter;
class ContentStatePlaceholder;
class DesktopLinks;
class NavigationModel;
class SettingsStore;
class ToastCenter;
struct CleanupRow;

struct CleanupScreenServices {
    ArchiveHost& host;
    NavigationModel& navigation;
    CommandRouter& router;
    ToastCenter& toasts;
    SettingsStore& settings;
    DesktopLinks& links;
    // Whether a newer backup exists; the backup folder's own when absent.
    std::shared_ptr<const cleanup::BackupFreshnessProbe> freshness;
};

// The rows of the Cleanup table, one column per figure; the sort role gives each column's
// value as the table sorts it. GUI thread.
class CleanupTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name, onPhone, messages, archived, status, columns };
    static constexpr int kSortRole = Qt::UserRole + 1;
    static constexpr int kRowIDRole = Qt::UserRole + 2;

    explicit CleanupTableModel(const CleanupModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    const CleanupRow* rowAt(int row) const;
    // Follows the screen model: a new list resets, new rows of the same conversations repaint,
    // anything else leaves the table alone.
    void refresh();
    // Repaints the one row of this id, whose status changed.
    void refreshRow(std::int64_t id);

private:
    const CleanupModel& model_;
    std::vector<std::int64_t> ids_;
    std::map<std::int64_t, int> positions_;
    std::uint64_t rowsVersion_ = 0;
};

// Paints the conversation cell (avatar and name) and the status cell (symbol, label and, where
// the row has reasons, the button that lists them).
class CleanupRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // Where the reasons button of a status cell sits.
    static QRect reasonsButtonRect(const QRect& cell);
};

// A strip about what holds back every conversation, tinted by its kind.
class CleanupBanner final : public QFrame {
    Q_OBJECT
public:
    CleanupBanner(QWidget* parent = nullptr);
    void show(const QString& text, const QString& symbol, const QColor& tint, const QString& actionTitle,
              std::function<void()> action);
    QPushButton* actionButton() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* symbol_;
    QLabel* text_;
    QPushButton* button_;
    QColor tint_;
    std::function<void()> action_;
};

// The Cleanup section: conversations ranked by bytes on the phone with their status and
// reasons, a summary of what is safe, a banner for what holds back everything, and the
// selected conversation's checklist beside them.
class CleanupView final : public QWidget {
    Q_OBJECT
public:
    CleanupView(CleanupScreenServices services, ReadExecutor& executor = ReadExecutor::pool(), QWidget* parent = nullptr);
    ~CleanupView() override;

    CleanupModel& model() { return *model_; }
    QTableView* table() const { return table_; }
    ChecklistDetailView* detail() const { return detail_; }
    CleanupBanner* banner() const { return banner_; }
    QWidget* summaryBar() const { return summary_; }
    QString headlineText() const;
    // The summary bar's note on the backups the counts come from; empty when hidden.
    QString backupText() const;
    // "12 conversations", or empty with no rows.
    QString subtitle() const;
    static QString conversations(std::int64_t count);

    void reload();

signals:
    void subtitleChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void follow();
    void followRow(std::int64_t rowID);
    void followSummary();
    void followSelection();
    void readSelectedProgress();
    void perform(int action, const CleanupRow& row);
    // A click counts only on the reasons button; the keyboard asks for the focused cell's.
    void showReasons(const QModelIndex& index, bool byKeyboard);
    void showContextMenu(const QPoint& position);
    // Whether the row offers "Open in Messages" at all: a program takes its address, or, for a
    // row without one, Messages addresses in general.
    bool offersOpenInMessages(const CleanupRow& row) const;

    CleanupScreenServices services_;
    std::unique_ptr<CleanupModel> model_;
    CleanupTableModel* tableModel_;
    QSortFilterProxyModel* proxy_;
    QStackedWidget* pages_;
    ContentStatePlaceholder* placeholder_;
    QWidget* noImport_;
    QWidget* working_;
    CleanupBanner* banner_;
    QWidget* bannerLine_;
    QWidget* summary_;
    QLabel* seal_;
    QLabel* headline_;
    ActivitySpinner* spinner_;
    QLabel* backupDate_;
    QWidget* helpButton_ = nullptr;
    QTableView* table_;
    ChecklistDetailView* detail_;
    QWidget* noSelection_;
    QStackedWidget* detailPages_;
    CommandHandler* openInMessages_;
    std::optional<std::int64_t> shownDetailRow_;
    std::tuple<std::optional<std::int64_t>, std::int64_t, bool> progressKey_{std::nullopt, -1, false};
    QString subtitle_;
    // Whether the seal shows any safe row, and in which appearance.
    std::optional<std::pair<bool, bool>> summaryLook_;
    bool built_ = false;
};

}  // namespace cobaltmere::app
