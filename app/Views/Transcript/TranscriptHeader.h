#pragma once

#ifndef Q_MOC_RUN
#include "Archive/Reader/FigureModels.h"
#include "Archive/Reader/ReaderModels.h"
#endif
#include "Support/ColorTokens.h"

#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QMenu;
class QToolButton;

namespace cobaltmere::app {

class CommandRouter;
class JumpToDatePopover;
class NavigationModel;
class PhonePresenceModel;
class StillOnPhoneToggle;
class TranscriptLoader;

// A capsule with a short text: a service name, or the archive status of the attachments with
// its symbol. Painted; plain text only.
class HeaderPill final : public QWidget {
    Q_OBJECT
public:
    // With a tint, text and symbol take it over a faint fill of it; without one, a service pill:
    // secondary text on the idle badge tint. Colours follow the palette at each paint.
    HeaderPill(QString text, QString symbol, std::optional<ColorToken> tint, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    const QString& symbol() const { return symbol_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const QString text_;
    const QString symbol_;
    const std::optional<ColorToken> tint_;
};

// The strip above the transcript, 44 points tall: the conversation's avatar, its name over a
// subtitle (the count of people of a group, a sentence for the messages kept outside any
// conversation), one pill per service, the archive status pill, and at the right the actions:
// Rename (one-to-one only), Open in Messages and Export (enabled as the router can perform them),
// and the jump menu (First Message, Latest Message, Choose a Date…) with its popover; before
// them, once given a presence model, the "Still on phone" toggle (drawn only while something
// was removed from the phone). GUI thread only; everything given must outlive it.
class TranscriptHeader final : public QWidget {
    Q_OBJECT
public:
    static constexpr int height = 44;

    // Without a loader the actions are absent; without a navigation model nothing can be renamed.
    // `opensMessages`: whether the desktop has a program for Messages links at all; without one
    // the Open in Messages button is not shown.
    TranscriptHeader(const archive::ConversationSummary& conversation, TranscriptLoader* loader, CommandRouter& router,
                     NavigationModel* navigation, bool opensMessages = true, QWidget* parent = nullptr);

    void setHealth(std::optional<archive::AttachmentHealth> health);
    // Shows the still-on-phone toggle over the model; once.
    void setPresence(PhonePresenceModel& presence);
    StillOnPhoneToggle* stillOnPhoneToggle() const { return toggle_; }
    const std::optional<archive::AttachmentHealth>& health() const { return health_; }

    // Opens the jump-to-date popover under the jump button (on the day of the last message).
    void showDatePicker();
    bool isShowingDatePicker() const;

    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }
    QList<HeaderPill*> servicePills() const { return servicePills_; }
    // Null while the status has nothing to show.
    HeaderPill* statusPill() const { return statusPill_; }
    QToolButton* renameButton() const { return renameButton_; }
    QToolButton* openInMessagesButton() const { return openButton_; }
    QToolButton* exportButton() const { return exportButton_; }
    QToolButton* jumpButton() const { return jumpButton_; }
    QMenu* jumpMenu() const { return jumpMenu_; }
    JumpToDatePopover* datePopover() const { return popover_; }
    // The identity's context menu as it stands now; the caller owns it.
    QMenu* contextMenu();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QToolButton* actionButton(const QString& symbol, const QString& help);
    void followRouter();
    void rebuildPills();
    void paintSymbols();

    const archive::ConversationSummary conversation_;
    TranscriptLoader* const loader_;
    CommandRouter& router_;
    NavigationModel* const navigation_;
    std::optional<archive::AttachmentHealth> health_;
    QWidget* avatar_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QList<HeaderPill*> servicePills_;
    HeaderPill* statusPill_ = nullptr;
    QHBoxLayout* identity_ = nullptr;
    QHBoxLayout* row_ = nullptr;
    StillOnPhoneToggle* toggle_ = nullptr;
    QToolButton* renameButton_ = nullptr;
    QToolButton* openButton_ = nullptr;
    QToolButton* exportButton_ = nullptr;
    QToolButton* jumpButton_ = nullptr;
    QMenu* jumpMenu_ = nullptr;
    JumpToDatePopover* popover_ = nullptr;
};

}  // namespace cobaltmere::app
