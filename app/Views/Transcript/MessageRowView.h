#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Archive/Search/FTSQuerySanitizer.h"
#include "Support/BackgroundRead.h"
#include "Views/Transcript/BubblePiece.h"
#include "Views/Transcript/MessageDetailSource.h"
#include "Views/Transcript/TranscriptLayout.h"

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace cobaltmere::app {

class AttachmentPiece;
class AttachmentViewFactory;
class MessageBubbleView;
class ReplyQuote;
class TapbackCluster;
class VersionHistoryView;

// What a message row draws.
struct MessageRowInputs {
    archive::TranscriptMessage message{archive::TranscriptMessage::Fields{}};
    MessageLayout layout;
    // The width cap of the bubble and the reply quote.
    double maxBubbleWidth = 300;
    bool isSelected = false;
    // Present while the transcript wants this message flashed; a new value is a new request.
    std::optional<std::uint64_t> flashToken;
    std::vector<search::FTSQuerySanitizer::HighlightTerm> highlightTerms;
    // The date the message was removed from the phone, when it is known to be.
    std::optional<archive::ArchiveDate> removedFromPhone;
};

// What a row calls back into its screen.
struct MessageRowActions {
    // A click on the bubble.
    std::function<void()> onSelect;
    // A click on a reply quote whose original is in the archive.
    std::function<void(std::int64_t)> onJumpToMessage;
    // A click on a link or a link card, with the link's address.
    std::function<void(const QString&)> openURL;
    // Where raw bytes and versions are read; null offers neither a raw view nor versions.
    CurrentDetailSource details;
    ReadExecutor* executor = nullptr;  // the thread pool when null
};

// One message of the transcript: the bubble on its side, the sender's name and avatar in
// groups, the reply quote above it, reactions and a sticker on its corner, the time beside it
// while the pointer is over the row, the line of marks below it and the version history on
// demand. Mostly painted; its child widgets are only the attachment views and the version
// history. Text in the bubbles can be selected (and copied with the Copy shortcut) only while
// the row is the selected one. GUI thread only.
class MessageRowView final : public QWidget {
    Q_OBJECT
public:
    MessageRowView(MessageRowInputs inputs, MessageRowActions actions, AttachmentViewFactory& factory,
                   QWidget* parent = nullptr);
    ~MessageRowView() override;

    // Updates the row in place; its own state (open versions, shown raw bytes, played flash)
    // stays, except that a changed message's versions are read again and its raw bytes are
    // read afresh when next opened.
    void setInputs(MessageRowInputs inputs);
    const MessageRowInputs& inputs() const { return inputs_; }

    // The text of the marker shown for a message removed from the phone.
    static QString removedFromPhoneText(archive::ArchiveDate date);
    // The row's spoken label.
    QString accessibleLabel() const;

    bool isHovered() const { return isHovered_; }
    double flashOpacity() const { return flashOpacity_; }
    std::optional<std::uint64_t> shownFlashToken() const { return shownFlashToken_; }
    // How long a flash is held before it fades: 0.4 s, 0.9 s under Reduce Motion.
    static int flashHoldMilliseconds(bool reduceMotion) { return reduceMotion ? 900 : 400; }
    bool isShowingVersions() const { return isShowingVersions_; }
    void setShowingVersions(bool showing);
    // The selected text of the bubbles, as the archive holds it.
    QString selectedText() const;

    // For tests and the list: the pieces and where they stand, in the row's coordinates.
    MessageBubbleView& bubble() const { return *bubble_; }
    QPointF bubbleOrigin() const { return bubbleOrigin_; }
    QRectF bubbleRect() const;
    QRectF replyQuoteRect() const { return replyRect_; }
    QRectF tapbackRect() const { return tapbackRect_; }
    QRectF stickerRect() const { return stickerRect_; }
    QRectF avatarRect() const { return avatarRect_; }
    QRectF hoverTimeRect() const;
    // The hover time as shown: the full date and time, or the time alone where a narrow row has
    // no room beside the bubble for more.
    const QString& hoverTimeText() const;
    QRectF versionsButtonRect() const { return versionsButtonRect_; }
    QRectF senderNameRect() const { return senderRect_; }
    QRectF footerRect() const { return footerRect_; }
    const TapbackCluster* tapbacks() const { return tapbacks_.get(); }
    const ReplyQuote* replyQuote() const { return reply_.get(); }
    VersionHistoryView* versionHistory() const { return versions_; }
    QWidget* stickerView() const { return sticker_; }
    // The footer's marks in order: their texts (a symbol-only mark reads as its help text).
    QStringList footerTexts() const;
    int topPadding() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct FooterMark {
        QString symbol;
        QString text;
        QColor colour;
        QString toolTip;
        bool isVersionsButton = false;
        QRectF rect;
    };

    bool isCaption() const;
    // Makes the bubble and the pieces around it again; `keepRawBytes` keeps what the warning
    // bubble showed, which only holds while the message is the same.
    void rebuild(bool keepRawBytes = true);
    double layoutFor(int width);
    void startFlash(std::optional<std::uint64_t> token);
    void readRaw();
    void loadVersions(std::function<void(ReadResult<archive::MessageVersions>)> done);
    std::vector<FooterMark> footerMarks() const;
    PieceContext pieceContext() const;
    QString toolTipAt(QPointF point) const;
    void clearTextSelection();

    // Hands out the row's attachment views, keeping each across rebuilds of the row (a change of
    // selection or highlight) so a view does not load its picture again.
    class KeptAttachmentViews;

    MessageRowInputs inputs_;
    const MessageRowActions actions_;
    AttachmentViewFactory& factory_;
    std::unique_ptr<KeptAttachmentViews> kept_;

    std::unique_ptr<MessageBubbleView> bubble_;
    std::unique_ptr<ReplyQuote> reply_;
    std::unique_ptr<TapbackCluster> tapbacks_;
    QWidget* sticker_ = nullptr;
    VersionHistoryView* versions_ = nullptr;

    // View state.
    bool isHovered_ = false;
    double flashOpacity_ = 0;
    std::optional<std::uint64_t> shownFlashToken_;
    bool isShowingVersions_ = false;
    QVariantAnimation fade_;
    // Grows whenever the message changes; details read for an earlier one are dropped.
    std::uint64_t detailGeneration_ = 0;

    // Layout for `laidOutWidth_`.
    int laidOutWidth_ = -1;
    double height_ = 0;
    QPointF bubbleOrigin_;
    QRectF replyRect_, tapbackRect_, stickerRect_, avatarRect_, versionsButtonRect_, senderRect_, footerRect_,
        versionsRect_;
    std::vector<FooterMark> footer_;
    // The hover time, placed for `hoverTimeWidth_` when it is first wanted.
    void placeHoverTime() const;
    void relayoutNow();
    const QString& timeText() const;
    mutable int hoverTimeWidth_ = -1;
    mutable QRectF hoverTimeRect_;
    mutable bool hoverTimeOverBubble_ = false;
    mutable QString hoverTime_;
    // The message's time and hover date as worded once.
    mutable QString timeText_;
    mutable QString fullHoverTime_;

    // Pointer state.
    QPointF pressPoint_;
    bool pressed_ = false;
    bool selecting_ = false;
    BubbleText* selectingText_ = nullptr;
    QPointF selectingOrigin_;
    int selectionAnchor_ = 0;
};

// The centred line naming the day and time of the first message after a day break or a long
// pause. GUI thread only.
class DateSeparatorView final : public QWidget {
    Q_OBJECT
public:
    explicit DateSeparatorView(archive::ArchiveDate date, QWidget* parent = nullptr);
    // The day and the time, as the separator writes them now.
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const archive::ArchiveDate date_;
};

}  // namespace cobaltmere::app
