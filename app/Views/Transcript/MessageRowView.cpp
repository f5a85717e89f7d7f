/*
 * Shows one transcript message as a widget and, separately, the heading between days. `rebuild`
 * turns the inputs into pieces, `layoutFor` gives them rectangles for one width, and painting,
 * tool tips and mouse handling work from those rectangles. The layout is remembered by width, so
 * code that changes a height first sets `laidOutWidth_` to -1. Raw bytes and versions are read on
 * demand, and `detailGeneration_` discards answers that belong to an earlier state of the message.
 * Attachment views survive rebuilds through a keeping factory.
 */
#include "Views/Transcript/MessageRowView.h"

#include "Archive/Reader/MessageWording.h"
#include "Support/Appearance.h"
#include "Support/DateText.h"
#include "Views/Attachments/AttachmentViewFactory.h"
#include "Views/Cleanup/PhonePresence.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Transcript/BubbleText.h"
#include "Views/Transcript/DayCalendar.h"
#include "Views/Transcript/MessageBubbleView.h"
#include "Views/Transcript/ReplyQuote.h"
#include "Views/Transcript/TapbackCluster.h"
#include "Views/Transcript/TextBubble.h"
#include "Views/Transcript/TranscriptFormat.h"
#include "Views/Transcript/VersionHistoryView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>

#include <unicode/calendar.h>

#include <algorithm>
#include <map>
#include <set>
#include <chrono>
#include <cmath>

namespace cobaltmere::app {
namespace {

constexpr double kRowSidePadding = 16;
constexpr double kRowStackSpacing = 2;
constexpr double kRowLineSpacing = 6;
// Stands between avatar and bubble; with the avatar's 24 it makes the 30 points by which received
// group bubbles are moved in.
constexpr double kFarSideRoom = 40;
constexpr double kAvatarSide = 24;
constexpr double kStickerSide = 72;
constexpr double kFooterGap = 8;

QString rowFromUTF8(const std::string& text) { return QString::fromStdString(text); }

// A message that opens a run gets the larger space above it; see `topPadding`.
bool startsRun(const MessageLayout& layout) {
    return layout.position == RunPosition::alone || layout.position == RunPosition::first;
}

// The spoken element of a row: its label, and the selected state of the transcript's selection.
class MessageRowAccessible final : public QAccessibleWidget {
public:
    explicit MessageRowAccessible(MessageRowView* row) : QAccessibleWidget(row, QAccessible::ListItem) {}
    QString text(QAccessible::Text kind) const override {
        // Only the name is supplied here; other kinds of text stay with Qt's own widget answer.
        if (kind == QAccessible::Name) return row()->accessibleLabel();
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        // Read from the row at the time of asking, so the change event sent by `setInputs` need
        // not carry the new value.
        state.selected = row()->inputs().isSelected;
        return state;
    }

private:
    // The cast holds because the factory below makes this object for rows alone.
    MessageRowView* row() const { return static_cast<MessageRowView*>(widget()); }
};

// A day separator reads as a heading, so the transcript can be walked by days.
class DateSeparatorAccessible final : public QAccessibleWidget {
public:
    explicit DateSeparatorAccessible(DateSeparatorView* view) : QAccessibleWidget(view, QAccessible::Heading) {}
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return static_cast<DateSeparatorView*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

// Qt calls this with the class names of objects it needs an interface for. Null means the object
// is not ours. The names are compared in full with their namespace, so renaming a class or the
// namespace without changing the strings would silently lose its spoken label.
QAccessibleInterface* rowAccessibleFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    if (className == QLatin1String("cobaltmere::app::MessageRowView"))
        return new MessageRowAccessible(static_cast<MessageRowView*>(object));
    if (className == QLatin1String("cobaltmere::app::DateSeparatorView"))
        return new DateSeparatorAccessible(static_cast<DateSeparatorView*>(object));
    return nullptr;
}

void installAccessibleFactory() {
    // A function-local static runs its initialiser once per process, however many rows and
    // separators are constructed.
    static const bool installed = [] {
        QAccessible::installFactory(rowAccessibleFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace

// Stands between the bubble and the real factory, and hands back the view made earlier for the
// same key, so that selecting a row does not recreate its attachment widgets. A rebuild calls
// `begin`, asks for the views it needs, then calls `finish`, which removes those not asked for.
class MessageRowView::KeptAttachmentViews final : public AttachmentViewFactory {
public:
    explicit KeptAttachmentViews(AttachmentViewFactory& factory) : factory_(factory) {}

    // The first letter of a key tells the three kinds of view apart, so one attachment shown
    // inline and as audio has two entries, such as i42 and a42-1.
    AttachmentPiece* inlineView(const archive::AttachmentInfo& attachment, bool isFromMe, bool isSelected,
                                const QString& service, QWidget* parent) override {
        return keep(QStringLiteral("i%1").arg(attachment.id), isSelected,
                    [&] { return factory_.inlineView(attachment, isFromMe, isSelected, service, parent); });
    }
    // The tail is part of the key, because a kept view is told only of a new selection. When a run
    // grows and the message loses its tail, a42-1 becomes a42-0 and a new view is made.
    AttachmentPiece* audioMessage(const archive::AttachmentInfo& attachment, bool isFromMe, const QString& service,
                                  bool hasTail, bool isSelected, QWidget* parent) override {
        return keep(QStringLiteral("a%1-%2").arg(attachment.id).arg(hasTail), isSelected,
                    [&] { return factory_.audioMessage(attachment, isFromMe, service, hasTail, isSelected, parent); });
    }
    // The side is part of the key: the same sticker as a message of its own (96) and stuck on a
    // bubble (72) needs two views.
    AttachmentPiece* sticker(const archive::AttachmentInfo& attachment, double side, QWidget* parent) override {
        return keep(QStringLiteral("s%1-%2").arg(attachment.id).arg(side), false,
                    [&] { return factory_.sticker(attachment, side, parent); });
    }

    // Starts a rebuild: views not asked for again before `finish` go.
    void begin() { used_.clear(); }
    void finish() {
        for (auto it = views_.begin(); it != views_.end();) {
            if (used_.contains(it->first)) {
                ++it;
                continue;
            }
            // The pointer is null when the widget was already destroyed elsewhere; then only the
            // entry goes.
            if (it->second) {
                // Deletion waits for the event loop, so the view is hidden now or it would stay on
                // the row until then.
                it->second->hide();
                it->second->deleteLater();
            }
            it = views_.erase(it);
        }
    }

private:
    template <typename Make>
    AttachmentPiece* keep(const QString& key, bool isSelected, Make make) {
        // Noted for kept and new views alike, since `finish` removes whatever is missing here.
        used_.insert(key);
        auto found = views_.find(key);
        // An entry whose widget is gone counts as missing, and the view is made again under the
        // same key.
        if (found != views_.end() && found->second) {
            found->second->setSelected(isSelected);
            return found->second;
        }
        AttachmentPiece* made = make();
        views_[key] = made;
        return made;
    }

    // Held by reference, so the real factory must outlive the row.
    AttachmentViewFactory& factory_;
    std::map<QString, QPointer<AttachmentPiece>> views_;
    std::set<QString> used_;
};

MessageRowView::MessageRowView(MessageRowInputs inputs, MessageRowActions actions, AttachmentViewFactory& factory,
                               QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), actions_(std::move(actions)), factory_(factory),
      kept_(std::make_unique<KeptAttachmentViews>(factory)) {
    installAccessibleFactory();
    // Increased contrast and the rest are read at each paint; a change of them repaints.
    if (DesktopAppearance* desktop = installedDesktopAppearance())
        connect(desktop, &DesktopAppearance::changed, this, qOverload<>(&QWidget::update));
    // Moves are reported without a pressed button, which the changing cursor depends on.
    setMouseTracking(true);
    // A click gives the row the keyboard, so that Copy and Select All arrive in `keyPressEvent`.
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_Hover, false);
    // The height is not stretched or squeezed by a layout; it follows the size hint, which comes
    // from `layoutFor`.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    fade_.setDuration(1200);
    fade_.setEasingCurve(QEasingCurve::OutCubic);
    // The animation only moves the opacity; `paintEvent` draws the flash from it.
    connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        flashOpacity_ = value.toDouble();
        update();
    });
    // Comes last, since it needs the inputs, the actions and the kept views, and ends by asking
    // for a layout.
    rebuild();
}

// Defined here because the class of the kept views is complete only in this file, and its owning
// pointer needs the full type to delete it.
MessageRowView::~MessageRowView() = default;

// Captions are bare centred lines. The checks on this throughout the class leave out sender,
// reply, tapbacks, footer, hover time, selection and versions.
bool MessageRowView::isCaption() const {
    const MessagePresentation presentation = presentationOf(inputs_.message);
    return presentation == MessagePresentation::system || presentation == MessagePresentation::orphanTapback;
}

QString MessageRowView::removedFromPhoneText(archive::ArchiveDate date) {
    return PhonePresenceModel::markerText(std::chrono::time_point_cast<std::chrono::microseconds>(date));
}

QString MessageRowView::accessibleLabel() const {
    QString label = TranscriptFormat::accessibilityLabel(inputs_.message, inputs_.layout.isGroup);
    if (inputs_.removedFromPhone) label += QStringLiteral(", ") + removedFromPhoneText(*inputs_.removedFromPhone);
    return label;
}

void MessageRowView::setInputs(MessageRowInputs inputs) {
    // The old values are taken before `inputs_` is overwritten, as are the comparisons below;
    // after the move there is nothing left to compare with.
    const std::optional<std::uint64_t> previousToken = inputs_.flashToken;
    const bool wasSelected = inputs_.isSelected;
    // Only what the bubble draws needs a rebuild; a flash or a removal date changes the row's own
    // painting and footer.
    // A new width cap only lays the same pieces out again.
    const bool messageChanged = inputs.message != inputs_.message;
    const bool bubbleChanged = messageChanged || inputs.layout != inputs_.layout || inputs.isSelected != inputs_.isSelected ||
                               inputs.highlightTerms != inputs_.highlightTerms;
    inputs_ = std::move(inputs);
    if (messageChanged) {
        timeText_.clear();
        fullHoverTime_.clear();
        // A re-import changed the message: the versions and raw bytes read for it are out of
        // date, and reads still running for it are of no use.
        ++detailGeneration_;
    }
    // A rebuild takes the cap from `inputs_` itself, so it is passed on only when the present
    // bubble stays.
    if (!bubbleChanged) bubble_->setMaxWidth(inputs_.maxBubbleWidth);
    if (wasSelected && !inputs_.isSelected) clearTextSelection();
    if (bubbleChanged) {
        // The raw view carries over only while the message is the same; bytes read for an earlier
        // state of it must not appear under the new one.
        rebuild(!messageChanged);
    } else {
        relayoutNow();
    }
    if (messageChanged && versions_) {
        const bool showing = isShowingVersions_;
        // The old panel shows the old versions. Both members are cleared before
        // `setShowingVersions`, which returns at once when the state already matches and makes a
        // panel only when there is none.
        versions_->deleteLater();
        versions_ = nullptr;
        isShowingVersions_ = false;
        // An open history is read again and shown in its place.
        if (showing) setShowingVersions(true);
    }
    // A row that is not visible leaves the flash to `showEvent`, so that it is not over before
    // anyone sees it.
    if (inputs_.flashToken != previousToken && isVisible()) startFlash(inputs_.flashToken);
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        // The flag names the state that may have changed, not its new value; assistive tools then
        // ask `MessageRowAccessible::state`.
        changed.selected = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
}

// Makes the pieces anew from `inputs_` and lays them out. `keepRawBytes` lets a new warning bubble
// take over what the old one was showing.
void MessageRowView::rebuild(bool keepRawBytes) {
    const bool caption = isCaption();
    // Points into the old bubble, which therefore has to live until the new one has adopted its
    // state; `bubble_` is replaced only after that.
    WarningBubble* earlierWarning = bubble_ ? bubble_->warning() : nullptr;
    MessageBubbleView::Inputs bubbleInputs;
    bubbleInputs.position = inputs_.layout.position;
    bubbleInputs.maxWidth = inputs_.maxBubbleWidth;
    bubbleInputs.isSelected = caption ? false : inputs_.isSelected;
    if (!caption) bubbleInputs.highlightTerms = inputs_.highlightTerms;
    // Without a source of details the function stays empty, and the warning bubble offers no raw
    // view.
    if (!caption && actions_.details) bubbleInputs.readRaw = [this] { readRaw(); };
    // Selections belong to the old texts; a rebuild of a selected row keeps nothing selected.
    selectingText_ = nullptr;
    selecting_ = false;
    kept_->begin();
    // Gets the keeping factory rather than the real one, so views from the previous build are used
    // again.
    auto bubble = std::make_unique<MessageBubbleView>(inputs_.message, std::move(bubbleInputs), *kept_, this);
    if (keepRawBytes && earlierWarning && bubble->warning()) bubble->warning()->adoptStateOf(*earlierWarning);
    bubble_ = std::move(bubble);

    // Dropped first and made again where the message still has them, so nothing of a former
    // message stays behind, and a caption ends up with none.
    reply_.reset();
    tapbacks_.reset();
    sticker_ = nullptr;
    if (!caption) {
        if (inputs_.message.replyTo) reply_ = std::make_unique<ReplyQuote>(*inputs_.message.replyTo);
        if (!inputs_.message.tapbacks.empty())
            tapbacks_ = std::make_unique<TapbackCluster>(inputs_.message.tapbacks, inputs_.message.isFromMe);
        if (!inputs_.message.stickers.empty()) {
            // Only the first sticker is shown; it is painted turned toward the middle, so the
            // view itself stays hidden and is drawn through the row.
            sticker_ = kept_->sticker(inputs_.message.stickers.front(), kStickerSide, this);
            sticker_->hide();
            sticker_->setAttribute(Qt::WA_TransparentForMouseEvents);
            // A kept sticker passes here at each rebuild. Qt moves a filter that is already
            // installed instead of adding it twice, so an event is still seen once.
            sticker_->installEventFilter(this);
        }
    }
    // Must follow the last request for a view, the sticker's included: views not asked for by now
    // are hidden and deleted.
    kept_->finish();
    // The panel goes when the row has turned into a caption or can no longer read details, since
    // its button is gone too.
    if (versions_ && (caption || !actions_.details)) {
        versions_->deleteLater();
        versions_ = nullptr;
        isShowingVersions_ = false;
    }
    relayoutNow();
    updateGeometry();
    update();
}

void MessageRowView::relayoutNow() {
    // Laid out again at the width it had; a row not yet placed waits for its list to ask at the
    // width it will have, rather than breaking its text at a guess first.
    const int previous = laidOutWidth_;
    // `layoutFor` returns early for the width it last used, so that width is forgotten to force a
    // real layout.
    laidOutWidth_ = -1;
    if (previous > 0) layoutFor(previous);
    else if (isVisible()) layoutFor(width());
    updateGeometry();
    update();
}

int MessageRowView::topPadding() const {
    if (isCaption()) return 6;
    double top = startsRun(inputs_.layout) || inputs_.message.replyTo ? 8 : 2;
    // The sticker rises 40 above the bubble, and turned by 8 degrees its corners reach about 4.7
    // further. With the small padding the bubble starts at 2 + 44 = 46, so the sticker's top is at
    // about 1.3, still inside the row.
    if (!inputs_.message.stickers.empty()) top += 44;
    return static_cast<int>(top);
}

// Lists the marks in the order they are shown. Their rectangles are still empty; `layoutFor` fills
// them in.
std::vector<MessageRowView::FooterMark> MessageRowView::footerMarks() const {
    std::vector<FooterMark> marks;
    const auto mark = [](QString symbol, QString text, QColor colour, QString toolTip, bool isVersionsButton = false) {
        FooterMark made;
        made.symbol = std::move(symbol);
        made.text = std::move(text);
        made.colour = std::move(colour);
        made.toolTip = std::move(toolTip);
        made.isVersionsButton = isVersionsButton;
        return made;
    };
    const archive::TranscriptMessage& message = inputs_.message;
    const QPalette& palette = this->palette();
    const bool dark = MessageRowStyle::isDark(palette);
    const QColor secondary = MessageRowStyle::secondary(palette);
    if (message.recentlyDeleted)
        marks.push_back(mark(QStringLiteral("trash"), rowFromUTF8(archive::MessageWording::recentlyDeleted(*message.recentlyDeleted)),
                         secondary, QStringLiteral("Deleted on the phone and kept in the archive")));
    // Has a symbol but no text; its wording sits in the tool tip, which `footerTexts` uses in its
    // place.
    if (inputs_.removedFromPhone)
        marks.push_back(mark(QStringLiteral("iphone.slash"), QString(), secondary, removedFromPhoneText(*inputs_.removedFromPhone)));
    // An unsent message needs at least two captured versions for there to be a history worth
    // opening: with a count of 1 it gets no mark, with 2 it does.
    const bool versions = message.isEdited || (message.isUnsent && message.versionCount >= 2);
    if (versions) {
        // An unsent message was never edited, whether or not its versions can be opened here.
        const bool unsent = message.isUnsent;
        const QString symbol = unsent ? QStringLiteral("clock.arrow.circlepath") : QStringLiteral("pencil");
        const QString title = unsent ? QStringLiteral("Captured versions") : QStringLiteral("Edited");
        // With a source of details the mark is a coloured button that toggles the panel. Without
        // one it stays as plain grey text, and no button rectangle is set for clicks to hit.
        if (actions_.details) {
            marks.push_back(mark(symbol, title, tokenColor(ColorToken::mereViolet, dark),
                                 isShowingVersions_ ? QStringLiteral("Hide the versions")
                                                    : QStringLiteral("Show every version the archive captured"),
                                 true));
        } else {
            marks.push_back(mark(symbol, title, secondary, QString()));
        }
    }
    if (message.effectName)
        marks.push_back(mark(QStringLiteral("sparkles"), rowFromUTF8(archive::MessageWording::effect(*message.effectName)), secondary,
                         QString()));
    // Error codes on received messages are not shown; the mark speaks of the owner's own sending.
    if (message.isFromMe && message.error != 0)
        marks.push_back(mark(QStringLiteral("exclamationmark.circle"), TranscriptFormat::notDelivered(),
                         tokenColor(ColorToken::errorTint, dark), QString()));
    if (inputs_.layout.showsTimestamp) marks.push_back(mark(QString(), timeText(), secondary, QString()));
    return marks;
}

// Reads the marks of the last layout, so the list is empty before one has run, and for captions.
QStringList MessageRowView::footerTexts() const {
    QStringList texts;
    for (const FooterMark& mark : footer_) texts << (mark.text.isEmpty() ? mark.toolTip : mark.text);
    return texts;
}

// Works out the rectangles of everything in the row from top to bottom, with `y` as the running
// edge, and returns the height. A second call with the same width costs nothing, so changed
// content must reset `laidOutWidth_` beforehand.
double MessageRowView::layoutFor(int width) {
    if (width == laidOutWidth_) return height_;
    laidOutWidth_ = width;
    const QFont base = font();
    const double left = kRowSidePadding;
    // A row 300 wide gives edges at 16 and 284 and 268 of content. A row narrower than its padding
    // still gets 1 point, so no width below turns negative here.
    const double right = std::max(left + 1, width - kRowSidePadding);
    const double contentWidth = right - left;
    const bool sent = inputs_.message.isFromMe;
    const bool group = inputs_.layout.isGroup;
    const bool receivedInGroup = !sent && group;
    // Most of these are set only under a condition. A rectangle left from an earlier layout would
    // go on being painted or taking clicks.
    replyRect_ = tapbackRect_ = stickerRect_ = avatarRect_ = versionsButtonRect_ = senderRect_ =
        footerRect_ = versionsRect_ = QRectF();
    footer_.clear();

    double y = topPadding();
    if (isCaption()) {
        const QSizeF size = bubble_->layout(contentWidth, base);
        bubbleOrigin_ = QPointF(left, y);
        height_ = std::ceil(y + size.height() + 6);
        return height_;
    }

    if (inputs_.layout.showsSenderName) {
        const QFontMetricsF metrics(MessageRowStyle::caption2(base));
        // 48 is the 30 points of avatar room plus the 18 used elsewhere, which lines the name up
        // with the bubble's text side. The footer uses the same inset.
        const double inset = receivedInGroup ? 48 : 18;
        const QString name = rowFromUTF8(archive::MessageWording::sender(inputs_.message));
        const double nameWidth = std::min(contentWidth - inset, std::ceil(metrics.horizontalAdvance(name)));
        senderRect_ = sent ? QRectF(right - nameWidth, y, nameWidth, std::ceil(metrics.height()))
                           : QRectF(left + inset, y, nameWidth, std::ceil(metrics.height()));
        y += senderRect_.height() + kRowStackSpacing;
    }
    if (reply_) {
        const QSizeF size = reply_->measure(inputs_.maxBubbleWidth, base);
        // Moved in 10 points from the bubble's edge; in a group the 30 points of avatar room come
        // on top, making 40.
        const double x = sent ? right - 10 - size.width() : left + (group ? 40 : 10);
        replyRect_ = QRectF(QPointF(x, y), size);
        y += size.height() + 2 + kRowStackSpacing;
    }
    // Reserves space above the bubble for the badges, which start 21.5 points over its top edge.
    if (tapbacks_) y += 23;
    const double avatarRoom = receivedInGroup ? kAvatarSide + kRowLineSpacing : 0;
    // In a row 480 wide, a received group message has 448 of content, less 40 for the far side and
    // 30 for the avatar: 378 for the bubble. That is room offered, still subject to the width cap.
    const QSizeF bubbleSize = bubble_->layout(std::max(1.0, contentWidth - kFarSideRoom - avatarRoom), base);
    // A received group line is at least as high as an avatar, also on rows that show none.
    const double lineHeight = std::max(bubbleSize.height(), receivedInGroup ? kAvatarSide : 0.0);
    const double bubbleX = sent ? right - bubbleSize.width() : left + avatarRoom;
    // Bubble and avatar share a lower edge: a bubble 20 high on a line of 24 starts 4 points down.
    bubbleOrigin_ = QPointF(bubbleX, y + lineHeight - bubbleSize.height());
    if (receivedInGroup && inputs_.layout.showsAvatar)
        avatarRect_ = QRectF(left, y + lineHeight - kAvatarSide, kAvatarSide, kAvatarSide);
    // Attachment views are real child widgets, which painting does not move, so they are placed as
    // soon as the origin is known.
    bubble_->placeWidgets(bubbleOrigin_);
    const QRectF bubble(bubbleOrigin_, bubbleSize);

    if (tapbacks_) {
        const QSizeF size = tapbacks_->size();
        // The badges hang over the bubble's inner corner, 11.5 points beyond its edge: the left
        // one for sent messages, the right one for received.
        const double x = sent ? bubble.left() - 11.5 : bubble.right() + 11.5 - size.width();
        tapbackRect_ = QRectF(QPointF(x, bubble.top() - 21.5), size);
    }
    if (sticker_) {
        // 58 of the sticker's 72 points stand outside the bubble's inner edge, so it overlaps the
        // bubble by 14 on either side.
        const double x = sent ? bubble.left() - 58 : bubble.right() + 58 - kStickerSide;
        stickerRect_ = QRectF(x, bubble.top() - 40, kStickerSide, kStickerSide);
    }
    // The hover time is placed when it is first wanted (pointer over the row): most rows are
    // never hovered, and wording a date is not free.
    hoverTimeWidth_ = -1;
    y += lineHeight;

    // Made at each full layout, because their colours depend on the palette and the button's tool
    // tip on whether the panel is open.
    footer_ = footerMarks();
    if (!footer_.empty()) {
        y += kRowStackSpacing;
        const QFontMetricsF metrics(MessageRowStyle::caption2(base));
        const double markHeight = std::ceil(metrics.height());
        for (FooterMark& mark : footer_) {
            const double symbolWidth = mark.symbol.isEmpty() ? 0 : markHeight;
            // The extra point absorbs rounding, so the text is not clipped. With marks 12 high, a
            // text 40.2 wide takes 42, and symbol, gap and text together take 12 + 3 + 42 = 57.
            const double textWidth = mark.text.isEmpty() ? 0 : std::ceil(metrics.horizontalAdvance(mark.text)) + 1;
            const double gap = symbolWidth > 0 && textWidth > 0 ? 3 : 0;
            mark.rect = QRectF(0, y, symbolWidth + gap + textWidth, markHeight);
        }
        // Marks that do not fit on one line go on to the next, each line on the message's side.
        const double inset = receivedInGroup ? 48 : 18;
        const double lineRoom = std::max(40.0, contentWidth - inset - (sent ? 0 : 18));
        std::size_t first = 0;
        while (first < footer_.size()) {
            std::size_t last = first;
            // The first mark of a line is accepted whatever its width, so one that is too wide
            // cannot stall the loop. With room for 100 and marks of 50, 40 and 30, the first two
            // take 50 + 8 + 40 = 98, and the third would need 136 and starts a new line.
            double lineWidth = footer_[first].rect.width();
            while (last + 1 < footer_.size() && lineWidth + kFooterGap + footer_[last + 1].rect.width() <= lineRoom)
                lineWidth += kFooterGap + footer_[++last].rect.width();
            // Sent lines end 18 points before the right edge, but do not start left of the content
            // even when they are wider than it.
            double x = sent ? std::max(left, right - 18 - lineWidth) : left + inset;
            for (std::size_t index = first; index <= last; ++index) {
                FooterMark& mark = footer_[index];
                mark.rect.moveTo(x, y);
                x += mark.rect.width() + kFooterGap;
                if (mark.isVersionsButton) versionsButtonRect_ = mark.rect;
            }
            first = last + 1;
            // Steps down only between lines; the last line's height is added once, after the loop.
            if (first < footer_.size()) y += markHeight + 2;
        }
        footerRect_ = QRectF();
        for (const FooterMark& mark : footer_) footerRect_ = footerRect_.united(mark.rect);
        y += markHeight;
    }

    if (isShowingVersions_ && versions_) {
        y += kRowStackSpacing + 2;
        const double inset = sent ? 6 : (group ? 36 : 6);
        const int panelWidth = static_cast<int>(std::min(360.0, contentWidth - inset));
        // A widget without a height for its width answers -1, and then the size hint decides.
        const int panelHeight = std::max(versions_->heightForWidth(panelWidth), versions_->sizeHint().height());
        const double x = sent ? right - inset - panelWidth : left + inset;
        versionsRect_ = QRectF(x, y, panelWidth, panelHeight);
        // Widgets stand on whole pixels, so the rectangle is widened to the pixels it touches.
        versions_->setGeometry(versionsRect_.toAlignedRect());
        y += panelHeight;
    }
    height_ = std::ceil(y);
    return height_;
}

void MessageRowView::placeHoverTime() const {
    // Nothing to do if the time was already placed for this layout; `layoutFor` clears the mark
    // each time it runs fully.
    if (hoverTimeWidth_ == laidOutWidth_ && laidOutWidth_ >= 0) return;
    hoverTimeWidth_ = laidOutWidth_;
    hoverTimeRect_ = QRectF();
    hoverTime_.clear();
    if (isCaption() || !bubble_) return;
    const int width = std::max(0, laidOutWidth_);
    const bool sent = inputs_.message.isFromMe;
    const QRectF bubble(bubbleOrigin_, bubble_->size());
    // The hover time sits outside the bubble on its inner side. Where a narrow row has too
    // little room there for the full date, the time alone is shown; where even that does not
    // fit, it keeps inside the row on a plate rather than be cut off.
    const QFontMetricsF metrics(MessageRowStyle::caption2(font()));
    // The text may have several lines, so its width is that of the widest.
    const auto measure = [&](const QString& text) {
        double widest = 0;
        for (const QString& line : text.split(QLatin1Char('\n')))
            widest = std::max(widest, std::ceil(metrics.horizontalAdvance(line)) + 1);
        return widest;
    };
    // What is left between bubble and row edge after a gap of 6 beside the bubble and 4 at the
    // edge.
    const double room = sent ? bubble.left() - 6 - 4 : width - 4 - (bubble.right() + 6);
    if (fullHoverTime_.isEmpty()) fullHoverTime_ = TranscriptFormat::hoverTimestamp(inputs_.message);
    hoverTime_ = fullHoverTime_;
    if (measure(hoverTime_) > room) hoverTime_ = timeText();
    const double textWidth = measure(hoverTime_);
    const double textHeight = std::ceil(metrics.lineSpacing() * static_cast<double>(hoverTime_.count(QLatin1Char('\n')) + 1));
    const double outside = sent ? bubble.left() - 6 - textWidth : bubble.right() + 6;
    // In a row 300 wide with a received bubble ending at 260, the text would start at 266. If it
    // is 60 wide it may start no later than 300 - 4 - 60 = 236, so it is pulled back over the
    // bubble. The inner maximum keeps the upper bound from falling below 4, which `clamp` does not
    // allow.
    const double x = std::clamp(outside, 4.0, std::max(4.0, width - 4 - textWidth));
    // A position moved by the clamp is the sign that the time no longer has its own free space,
    // and `paintEvent` then draws the plate.
    hoverTimeOverBubble_ = x != outside;
    hoverTimeRect_ = QRectF(x, bubble.bottom() - 4 - textHeight, textWidth, textHeight);
}

const QString& MessageRowView::timeText() const {
    // Worded when first needed and kept until `setInputs` brings a changed message.
    if (timeText_.isEmpty()) timeText_ = DateText::time(inputs_.message.date);
    return timeText_;
}

QRectF MessageRowView::hoverTimeRect() const {
    placeHoverTime();
    return hoverTimeRect_;
}

const QString& MessageRowView::hoverTimeText() const {
    placeHoverTime();
    return hoverTime_;
}

QRectF MessageRowView::bubbleRect() const { return QRectF(bubbleOrigin_, bubble_->size()); }

QSize MessageRowView::sizeHint() const {
    // A row without a width yet is measured at 480.
    const int width = this->width() > 0 ? this->width() : 480;
    return QSize(width, heightForWidth(width));
}

int MessageRowView::heightForWidth(int width) const {
    // Asking for a height is a full layout, despite the const: it replaces the row's rectangles
    // and moves its child views to fit the width asked about. `paintEvent` lays out again at the
    // real width.
    return static_cast<int>(const_cast<MessageRowView*>(this)->layoutFor(width));
}

void MessageRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A hidden row's size is nobody's yet (a new row gets a pending resize to the default size):
    // it is laid out when it is placed, measured or painted.
    if (!isHidden()) layoutFor(width());
}

void MessageRowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Starts a flash that was set while the row was hidden. `shownFlashToken_` keeps the same one
    // from running again when the row is shown once more.
    startFlash(inputs_.flashToken);
}

void MessageRowView::startFlash(std::optional<std::uint64_t> token) {
    if (!token || shownFlashToken_ == token) return;
    shownFlashToken_ = token;
    fade_.stop();
    flashOpacity_ = 1;
    update();
    const bool reduceMotion = MessageRowStyle::accessibility().reduceMotion;
    // Each flash ends its own hold; a later flash may so fade sooner than its own hold.
    QTimer::singleShot(flashHoldMilliseconds(reduceMotion), this, [this] {
        // Asked again when the hold ends, so a setting changed meanwhile decides between a fade
        // and a plain switch-off.
        if (MessageRowStyle::accessibility().reduceMotion) {
            fade_.stop();
            flashOpacity_ = 0;
            update();
            return;
        }
        fade_.stop();
        // Starts from the opacity of the moment, so there is no jump if another fade had already
        // begun.
        fade_.setStartValue(flashOpacity_);
        fade_.setEndValue(0.0);
        fade_.start();
    });
}

PieceContext MessageRowView::pieceContext() const { return {palette(), MessageRowStyle::accessibility()}; }

void MessageRowView::paintEvent(QPaintEvent*) {
    // Makes the rectangles match the real width, since a height question may have left them laid
    // out for another. The drawing order below matters: flash at the bottom, then the bubble,
    // tapbacks and sticker over it, the hover time on top.
    layoutFor(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const PieceContext context = pieceContext();
    const bool dark = context.dark();
    const QColor secondary = MessageRowStyle::secondary(palette());
    if (flashOpacity_ > 0) {
        QColor flash = tokenColor(ColorToken::searchHit, dark);
        // Multiplied, so the fade scales the token's own transparency rather than replacing it.
        flash.setAlphaF(flash.alphaF() * flashOpacity_);
        QPainterPath path;
        path.addRoundedRect(QRectF(8, 0, std::max(0, width() - 16), height()), 10, 10);
        painter.fillPath(path, flash);
    }
    if (isCaption()) {
        bubble_->paint(painter, bubbleOrigin_, context);
        return;
    }
    const QFont base = font();
    // A rectangle that `layoutFor` did not set is invalid, which here means there is no name to
    // show.
    if (senderRect_.isValid()) {
        painter.setFont(MessageRowStyle::caption2(base));
        painter.setPen(secondary);
        const QString name = rowFromUTF8(archive::MessageWording::sender(inputs_.message));
        painter.drawText(senderRect_, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(painter.font()).elidedText(name, Qt::ElideRight, senderRect_.width()));
    }
    if (avatarRect_.isValid()) {
        const archive::TranscriptMessage& message = inputs_.message;
        const QString name = rowFromUTF8(archive::MessageWording::sender(message));
        // The sender's address goes with the name as the avatar's seed; where the sender is
        // unknown, the name serves for both.
        const QString seed = message.sender ? rowFromUTF8(message.sender->address) : name;
        paintConversationAvatar(painter, avatarRect_, name, seed, false, dark);
    }
    if (reply_) reply_->paint(painter, replyRect_, context);
    bubble_->paint(painter, bubbleOrigin_, context);
    if (tapbacks_) tapbacks_->paint(painter, tapbackRect_.topLeft(), context);
    if (sticker_) {
        painter.save();
        // Moves the origin to the sticker's centre, turns, and steps back by half a side, so that
        // it turns about its middle and not about a corner.
        painter.translate(stickerRect_.center());
        painter.rotate(inputs_.message.isFromMe ? -8 : 8);
        painter.translate(-kStickerSide / 2, -kStickerSide / 2);
        // The sticker is hidden and placed by no layout, so its size is set here before it is
        // drawn.
        sticker_->resize(static_cast<int>(kStickerSide), static_cast<int>(kStickerSide));
        // Leaving out the window background keeps the area around the sticker's shape transparent
        // over the bubble.
        sticker_->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        painter.restore();
    }
    if (!footer_.empty()) {
        painter.setFont(MessageRowStyle::caption2(base));
        for (const FooterMark& mark : footer_) {
            double x = mark.rect.left();
            if (!mark.symbol.isEmpty()) {
                const double side = mark.rect.height();
                MessageRowStyle::paintSymbol(painter, QRectF(x, mark.rect.top(), side, side), mark.symbol,
                                             static_cast<int>(side - 1), mark.colour);
                // Skips the symbol's square and the same gap of 3 that `layoutFor` counted into
                // the mark's width.
                x += side + 3;
            }
            if (!mark.text.isEmpty()) {
                painter.setPen(mark.colour);
                painter.drawText(QRectF(x, mark.rect.top(), mark.rect.right() - x + 1, mark.rect.height()),
                                 Qt::AlignLeft | Qt::AlignVCenter, mark.text);
            }
        }
    }
    if (isHovered_) {
        placeHoverTime();
        QFont font = MessageRowStyle::caption2(base);
        font.setStyleHint(QFont::SansSerif);
        painter.setFont(font);
        painter.setPen(secondary);
        const Qt::Alignment alignment = inputs_.message.isFromMe ? Qt::AlignRight : Qt::AlignLeft;
        if (hoverTimeOverBubble_) {
            // Kept inside a narrow row, the time lies over the bubble's edge: a plate keeps it legible.
            QColor plate = MessageRowStyle::textBackground(palette());
            plate.setAlphaF(0.94);
            painter.setPen(Qt::NoPen);
            painter.setBrush(plate);
            painter.drawRoundedRect(hoverTimeRect_.adjusted(-3, -2, 3, 2), 5, 5);
            painter.setPen(secondary);
        }
        // The rectangle already has the measured size, and clipping is off so that rounding cannot
        // shave off the last letter.
        painter.drawText(hoverTimeRect_, alignment | Qt::AlignBottom | Qt::TextDontClip,
                         hoverTime_);
    }
}

bool MessageRowView::eventFilter(QObject* watched, QEvent* event) {
    // The sticker is drawn through the row, so the row redraws when the sticker would.
    if (watched == sticker_ && (event->type() == QEvent::UpdateRequest || event->type() == QEvent::UpdateLater))
        update(stickerRect_.toAlignedRect().adjusted(-12, -12, 12, 12));
    // The sticker still gets its own event. The 12 points added to the redrawn area cover the
    // corners that turning pushes out of its rectangle.
    return QWidget::eventFilter(watched, event);
}

void MessageRowView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    if (isCaption()) return;
    // At once and without moving anything: the time is painted over the row's own room.
    isHovered_ = true;
    update();
}

void MessageRowView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!isHovered_) return;
    isHovered_ = false;
    update();
}

void MessageRowView::clearTextSelection() {
    // There may be no bubble yet while the row is being constructed.
    if (!bubble_) return;
    for (BubbleText* text : bubble_->texts()) text->clearSelection();
    update();
}

QString MessageRowView::selectedText() const {
    QStringList parts;
    for (BubbleText* text : bubble_->texts())
        if (text->hasSelection()) parts << text->selectedText();
    return parts.join(QLatin1Char('\n'));
}

void MessageRowView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || isCaption()) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF point = event->position();
    pressPoint_ = point;
    pressed_ = true;
    selecting_ = false;
    selectingText_ = nullptr;
    // Text can be selected only in a row that is already selected; in others a press just prepares
    // the click. A press on a link starts no selection, so that its release can open the link.
    if (inputs_.isSelected) {
        const MessageBubbleView::Hit hit = bubble_->pieceAt(point - bubbleOrigin_);
        if (hit.piece && hit.piece->selectableText() && hit.piece->linkAt(hit.point).isEmpty()) {
            clearTextSelection();
            selectingText_ = hit.piece->selectableText();
            // The text's top-left in the row: the bubble's origin, the piece's place in the stack
            // and the text's place in the piece. It is kept for the whole drag, so later moves
            // convert with one subtraction.
            selectingOrigin_ = bubbleOrigin_ + bubble_->rectOf(hit.piece).topLeft() + hit.piece->textOrigin();
            selectionAnchor_ = selectingText_->positionAt(point - selectingOrigin_);
            selectingText_->select(selectionAnchor_, selectionAnchor_);
        } else {
            clearTextSelection();
        }
    }
    event->accept();
}

void MessageRowView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF point = event->position();
    if (pressed_ && selectingText_ && (event->buttons() & Qt::LeftButton)) {
        // Small movements still count as a click. Once the drag distance is passed the selection
        // stays on until the release, even if the pointer comes back to where it started.
        if ((point - pressPoint_).manhattanLength() >= QApplication::startDragDistance()) selecting_ = true;
        if (selecting_) {
            selectingText_->select(selectionAnchor_, selectingText_->positionAt(point - selectingOrigin_));
            update();
        }
        return;
    }
    if (isCaption()) return;
    const MessageBubbleView::Hit hit = bubble_->pieceAt(point - bubbleOrigin_);
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (hit.piece && !hit.piece->linkAt(hit.point).isEmpty())
        shape = Qt::PointingHandCursor;
    else if (hit.piece && inputs_.isSelected && hit.piece->selectableText())
        shape = Qt::IBeamCursor;
    else if ((reply_ && reply_->isEnabled() && replyRect_.contains(point)) || versionsButtonRect_.contains(point))
        shape = Qt::PointingHandCursor;
    // Links win over text, and text over the reply quote and the versions button, so a link inside
    // selectable text still shows the hand.
    setCursor(shape);
}

void MessageRowView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_ || isCaption()) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    pressed_ = false;
    const QPointF point = event->position();
    // The end of a drag is not a click: it opens no link and does not call `onSelect`.
    if (selecting_) {
        selecting_ = false;
        return;
    }
    if (reply_ && replyRect_.contains(point)) {
        // The quote takes the click even when it leads nowhere. The enabled check stands before
        // the message identifier is read, since that is optional.
        if (reply_->isEnabled() && actions_.onJumpToMessage) actions_.onJumpToMessage(*reply_->reply().messageID);
        return;
    }
    // The button is small, so 3 points around it count too. An unset rectangle is excluded first,
    // because growing it would make a small target in the row's corner.
    if (versionsButtonRect_.isValid() && versionsButtonRect_.adjusted(-3, -3, 3, 3).contains(point)) {
        setShowingVersions(!isShowingVersions_);
        return;
    }
    const MessageBubbleView::Hit hit = bubble_->pieceAt(point - bubbleOrigin_);
    // A release beside the pieces neither opens nor selects anything.
    if (!hit.piece) return;
    // True means the piece handled the click itself and may have changed its size, so the row is
    // laid out again. Otherwise a link under the pointer is opened. Both ways go on to `onSelect`.
    if (hit.piece->click(hit.point)) {
        laidOutWidth_ = -1;
        layoutFor(width());
        updateGeometry();
        update();
    } else if (const QString link = hit.piece->linkAt(hit.point); !link.isEmpty() && actions_.openURL) {
        actions_.openURL(link);
    }
    if (actions_.onSelect) actions_.onSelect();
}

void MessageRowView::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy) && inputs_.isSelected) {
        const QString text = selectedText();
        // With no text marked, the key goes to Qt's default handling, which leaves it unaccepted,
        // so a parent can act on Copy.
        if (!text.isEmpty()) {
            QApplication::clipboard()->setText(text);
            event->accept();
            return;
        }
    }
    if (event->matches(QKeySequence::SelectAll) && inputs_.isSelected) {
        for (BubbleText* text : bubble_->texts()) text->selectAll();
        update();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

QString MessageRowView::toolTipAt(QPointF point) const {
    // Tapbacks are asked first because they lie over the bubble. Their sentence is escaped, since
    // a tool tip shows text that looks like markup as rich text.
    if (tapbacks_ && tapbackRect_.contains(point)) return tapbacks_->sentence().toHtmlEscaped();
    if (reply_ && replyRect_.contains(point)) return reply_->toolTip();
    for (const FooterMark& mark : footer_)
        if (mark.rect.contains(point) && !mark.toolTip.isEmpty()) return mark.toolTip.toHtmlEscaped();
    const MessageBubbleView::Hit hit = bubble_->pieceAt(point - bubbleOrigin_);
    if (hit.piece) return hit.piece->toolTipAt(hit.point).toHtmlEscaped();
    return {};
}

bool MessageRowView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = toolTipAt(help->pos());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, this);
        // Handled here in full, also when there is no tip, so Qt's default tool tip does not
        // follow.
        return true;
    }
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        // Pieces fix fonts and colours when they are made, so repainting is not enough. Such
        // events can arrive before the constructor has built the bubble.
        if (bubble_) rebuild();
    }
    return QWidget::event(event);
}

void MessageRowView::setShowingVersions(bool showing) {
    if (showing == isShowingVersions_ || !actions_.details || isCaption()) return;
    isShowingVersions_ = showing;
    // The panel is made when first opened and only hidden on closing, so opening it again needs no
    // new one.
    if (showing && !versions_) {
        versions_ = new VersionHistoryView(inputs_.message.isUnsent,
                                           [this](auto done) { loadVersions(std::move(done)); }, this);
    }
    // Laid out before the panel becomes visible, so that it appears in its place.
    laidOutWidth_ = -1;
    layoutFor(width());
    if (versions_) versions_->setVisible(showing);
    // The panel's height changes once its read ends.
    laidOutWidth_ = -1;
    layoutFor(width());
    updateGeometry();
    update();
}

void MessageRowView::readRaw() {
    const std::int64_t messageID = inputs_.message.id;
    // The source is asked for at each read, since the host may have changed archives since the row
    // was made.
    const std::shared_ptr<MessageDetailSource> source = actions_.details ? actions_.details() : nullptr;
    const auto apply = [this, generation = detailGeneration_](ReadResult<std::optional<std::vector<std::uint8_t>>> result) {
        // The bubble is looked up when the answer arrives, not when it was asked for, because a
        // rebuild may have replaced it in between.
        WarningBubble* warning = bubble_ ? bubble_->warning() : nullptr;
        // If the message changed after a read began at generation 3, the counter is at 4 and the
        // late answer is dropped.
        if (!warning || generation != detailGeneration_) return;
        if (result.succeeded()) {
            // Two layers of optional: the outer one says that the read succeeded, the inner one
            // whether bytes were kept. A success without bytes gets its own preview and is not a
            // failure.
            const std::optional<std::vector<std::uint8_t>>& bytes = *result.value;
            warning->rawArrived(bytes ? TranscriptFormat::rawPreview(std::span<const std::uint8_t>(*bytes))
                                      : TranscriptFormat::rawPreview(std::nullopt));
        } else {
            warning->rawFailed();
        }
        laidOutWidth_ = -1;
        layoutFor(width());
        updateGeometry();
        update();
    };
    if (!source) {
        // No archive is open now: the read fails as any read would, and may be tried again.
        QTimer::singleShot(0, this, [apply] {
            apply({.value = std::nullopt, .error = std::make_exception_ptr(std::runtime_error("no archive is open"))});
        });
        return;
    }
    // The read captures the source and the identifier by value and leaves the row alone, so it
    // touches no widget state and holds its source alive until it ends. An executor in the actions
    // takes the place of the shared pool.
    runRead<std::optional<std::vector<std::uint8_t>>>(
        this, [source, messageID] { return source->rawBody(messageID); }, apply,
        actions_.executor ? *actions_.executor : ReadExecutor::pool());
}

void MessageRowView::loadVersions(std::function<void(ReadResult<archive::MessageVersions>)> done) {
    const std::int64_t messageID = inputs_.message.id;
    const std::shared_ptr<MessageDetailSource> source = actions_.details ? actions_.details() : nullptr;
    auto finish = [this, done = std::move(done), generation = detailGeneration_](ReadResult<archive::MessageVersions> result) {
        // The panel that asked was replaced when the message changed.
        if (generation != detailGeneration_) return;
        // The panel takes its content first; only then can the layout below measure its new
        // height.
        done(std::move(result));
        laidOutWidth_ = -1;
        layoutFor(width());
        updateGeometry();
        update();
    };
    if (!source) {
        // Answered from the event loop rather than directly, because the panel may ask while it is
        // still being constructed, before `versions_` is set.
        QTimer::singleShot(0, this, [finish] {
            finish({.value = std::nullopt, .error = std::make_exception_ptr(std::runtime_error("no archive is open"))});
        });
        return;
    }
    runRead<archive::MessageVersions>(this, [source, messageID] { return source->versions(messageID); }, finish,
                                      actions_.executor ? *actions_.executor : ReadExecutor::pool());
}

DateSeparatorView::DateSeparatorView(archive::ArchiveDate date, QWidget* parent) : QWidget(parent), date_(date) {
    installAccessibleFactory();
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString DateSeparatorView::text() const {
    // The current time and calendar are fetched at each call, so the wording is not stuck at the
    // day the view was made.
    const auto now = archive::archiveDate(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::unique_ptr<icu::Calendar> calendar = DayCalendar::current();
    const TranscriptFormat::SeparatorText parts = TranscriptFormat::separator(date_, now, *calendar);
    return parts.day + QLatin1Char(' ') + parts.time;
}

QSize DateSeparatorView::sizeHint() const {
    const QFontMetricsF metrics(MessageRowStyle::caption(font()));
    // 16 above and 4 below the text, the same 20 that `paintEvent` takes off: a text 14 high gives
    // 34.
    return QSize(200, static_cast<int>(std::ceil(16 + metrics.height() + 4)));
}

void DateSeparatorView::paintEvent(QPaintEvent*) {
    const auto now = archive::archiveDate(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::unique_ptr<icu::Calendar> calendar = DayCalendar::current();
    const TranscriptFormat::SeparatorText parts = TranscriptFormat::separator(date_, now, *calendar);
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont timeFont = MessageRowStyle::caption(font());
    timeFont.setWeight(QFont::Medium);
    QFont dayFont = timeFont;
    dayFont.setWeight(QFont::DemiBold);
    // The space goes with the day, so it is measured and drawn in the bolder font.
    const QString day = parts.day + QLatin1Char(' ');
    const double dayWidth = QFontMetricsF(dayFont).horizontalAdvance(day);
    const double timeWidth = QFontMetricsF(timeFont).horizontalAdvance(parts.time);
    const QRectF line(0, 16, width(), height() - 20);
    // Centres both parts as one line: in 400 points, a day of 60 and a time of 40 start at 150. A
    // line wider than the view starts at its left edge.
    double x = std::max(0.0, (width() - dayWidth - timeWidth) / 2);
    painter.setPen(MessageRowStyle::secondary(palette()));
    painter.setFont(dayFont);
    painter.drawText(QRectF(x, line.top(), dayWidth + 1, line.height()), Qt::AlignLeft | Qt::AlignVCenter, day);
    // Moves on by the measured width without the extra point above, which is only there against
    // clipping.
    x += dayWidth;
    painter.setFont(timeFont);
    painter.drawText(QRectF(x, line.top(), width() - x, line.height()), Qt::AlignLeft | Qt::AlignVCenter, parts.time);
}

}  // namespace cobaltmere::app
