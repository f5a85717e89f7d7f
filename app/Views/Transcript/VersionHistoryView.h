#pragma once

#include "Archive/Reader/TranscriptModels.h"
#include "Support/BackgroundRead.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace cobaltmere::app {

// The panel below a message that lists every version the archive captured, newest first, then
// the phone's own edit history. It reads the versions once, when it is first shown; a read that
// fails says so and offers to try again, rather than claiming there were none. GUI thread only.
class VersionHistoryView final : public QWidget {
    Q_OBJECT
public:
    // `load` starts one read and calls its argument with the result on the GUI thread.
    using Load = std::function<void(std::function<void(ReadResult<archive::MessageVersions>)>)>;

    enum class State { idle, loading, loaded, failed };

    VersionHistoryView(bool isUnsent, Load load, QWidget* parent = nullptr);

    State state() const { return state_; }
    int loadCount() const { return loadCount_; }
    // The texts shown, top to bottom, for tests and the spoken label.
    QStringList shownTexts() const;

    static QString emptyText();
    static QString failureText();

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void startLoad();
    void apply(ReadResult<archive::MessageVersions> result);
    void clearContent();
    void colourLabel(QLabel* label) const;
    QLabel* addLabel(const QString& text, const QFont& font, bool secondary, bool selectable, int spaceAbove = 0);

    const bool isUnsent_;
    const Load load_;
    State state_ = State::idle;
    int loadCount_ = 0;
    QVBoxLayout* layout_;
};

}  // namespace cobaltmere::app
