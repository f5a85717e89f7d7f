#pragma once

#include "Help/ReleaseNote.h"

#include <QDialog>
#include <QScrollArea>
#include <QWidget>

#include <functional>

class QPushButton;

namespace cobaltmere::app {

class SettingsStore;

// One release as a card: "Version x" (with the "Latest" badge when asked), the date, the
// highlight and the changes grouped by kind. Text can be selected. GUI thread only.
class ReleaseNoteCard final : public QWidget {
    Q_OBJECT
public:
    ReleaseNoteCard(ReleaseNote release, bool isLatest, QWidget* parent = nullptr);
    const ReleaseNote& release() const { return release_; }
    bool isLatest() const { return isLatest_; }
    // A kind's colour for its dots and symbol, and for its heading's text (a shade that reads on
    // the card where the colour itself would not).
    static QColor kindColor(ReleaseNote::Kind kind, bool dark);
    static QColor headingColor(ReleaseNote::Kind kind, bool dark);
    // The "Latest" badge's text on its capsule.
    static QColor badgeTextColor(bool dark);
    // The card's fill over the detail area's background.
    static QColor cardBackground(bool dark);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();

    const ReleaseNote release_;
    const bool isLatest_;
};

// The help window's release notes: a header and one card per release, newest first, the
// first badged "Latest".
class WhatsNewPanel final : public QScrollArea {
    Q_OBJECT
public:
    explicit WhatsNewPanel(std::vector<ReleaseNote> releases, QWidget* parent = nullptr);
    QList<ReleaseNoteCard*> cards() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();

    const std::vector<ReleaseNote> releases_;
};

// The sheet announcing the running version's release once after an update. "See All Changes"
// closes it and runs `seeAll`; "Continue" (the default button) closes it.
class WhatsNewSheet final : public QDialog {
    Q_OBJECT
public:
    WhatsNewSheet(ReleaseNote release, std::function<void()> seeAll, QWidget* parent = nullptr);
    QPushButton* seeAllButton() const { return seeAllButton_; }
    QPushButton* continueButton() const { return continueButton_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();

    const ReleaseNote release_;
    const std::function<void()> seeAll_;
    QPushButton* seeAllButton_ = nullptr;
    QPushButton* continueButton_ = nullptr;
};

// The check when the main window comes on screen: announces at most once per version, never in
// a test run or a probe launch. `openHelp` opens (or raises) the help window.
namespace WhatsNewAnnouncement {
// Shows the sheet on `window` when there is a release to announce; returns the sheet (deleted
// when closed) or nullptr.
WhatsNewSheet* run(QWidget& window, SettingsStore& settings, bool isTesting, bool isProbeLaunch,
                   const std::optional<QString>& currentVersion, std::function<void()> openHelp);
}  // namespace WhatsNewAnnouncement

}  // namespace cobaltmere::app
