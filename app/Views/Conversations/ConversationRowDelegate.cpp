/*
 * Draws one row of the conversation list and answers tooltips and accessible text for it. Painting
 * looks the conversation up in the model by row number, fills the background from the selection,
 * focus and hover state, then lays avatar, name, date, badge and snippet over it. The wording
 * comes from ConversationRowFormat in painting, tooltips and accessible text alike, so what is
 * drawn and what is read out agree. The tooltip code recomputes the badge's place from the same
 * constants instead of remembering what was painted, so a change to the row geometry must be made
 * in both.
 */
#include "Views/Conversations/ConversationRowDelegate.h"

#include "Support/BidiText.h"
#include "Support/Chrome.h"
#include "Support/ColorTokens.h"
#include "Support/EmojiText.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Conversations/ConversationListModel.h"
#include "Views/Conversations/ConversationRowFormat.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>

namespace cobaltmere::app {

namespace {

constexpr int kOuterInset = 8;  // the row's own leading and trailing inset
constexpr int kBackgroundInset = 2;
// Measured from the edge of the background: paint and helpEvent add 2 more horizontally, which
// equals kBackgroundInset.
constexpr int kPadding = 8;
constexpr int kSpacing = 12;
constexpr int kBadgeSize = 13;

struct RowFonts {
    QFont name;
    QFont date;
    QFont snippet;
};

// Each font starts as a copy of the view's font, so family and style carry over. Sizes are in
// pixels, which keeps the text within the fixed row height whatever size the base font has.
RowFonts rowFonts(const QFont& base) {
    RowFonts fonts{base, base, base};
    fonts.name.setPixelSize(13);
    fonts.name.setWeight(QFont::DemiBold);
    fonts.date.setPixelSize(11);
    fonts.date.setStyleHint(QFont::SansSerif);
    fonts.snippet.setPixelSize(12);
    return fonts;
}

// The snippet laid out over at most two lines, the second elided at its end, its emoji in colour.
void drawSnippet(QPainter& painter, const QRect& area, const QString& text, const QFont& font) {
    const QFontMetrics metrics(font);
    QTextLayout layout(text, font);
    // Formats and wrap mode are set before layout begins, because both affect where the first line
    // breaks.
    layout.setFormats(EmojiText::pictureFormats(text));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return;
    }
    first.setLineWidth(area.width());
    // Only the first line is laid out, to find the break. If it takes 40 characters, left(40) is
    // drawn above and everything from 40 on goes to the second line; trimming drops the space at
    // the break so the second line starts flush.
    const int firstEnd = first.textStart() + first.textLength();
    layout.endLayout();
    EmojiText::drawLine(painter, QRect(area.left(), area.top(), area.width(), metrics.height()),
                        text.left(firstEnd).trimmed(), font);
    const QString rest = text.mid(firstEnd).trimmed();
    if (rest.isEmpty()) return;
    EmojiText::drawLine(painter, QRect(area.left(), area.top() + metrics.height(), area.width(), metrics.height()),
                        rest, font);
}

}  // namespace

// `emphasised` and `hover` may be empty functions, since paint tests them before calling. `now` is
// called untested and must hold a callable.
ConversationRowDelegate::ConversationRowDelegate(const ConversationListModel& model,
                                                 std::function<archive::ArchiveDate()> now,
                                                 std::function<bool()> emphasised,
                                                 std::function<double(std::int64_t)> hover, QObject* parent)
    : QStyledItemDelegate(parent),
      model_(model),
      now_(std::move(now)),
      emphasised_(std::move(emphasised)),
      hover_(std::move(hover)) {}

// The height is the same for every row, as the view's uniform rows require; it depends on neither
// text nor font.
QSize ConversationRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), kRowHeight};
}

void ConversationRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    const archive::ConversationSummary* conversation = model_.at(index.row());
    // A row the model no longer has draws nothing. This return comes before save(), so the
    // painter's state stays balanced.
    if (!conversation) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QPalette& palette = option.palette;
    const bool dark = isDarkAppearance(palette);
    const SystemColors& colors = systemColors(dark);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool emphasised = selected && emphasised_ && emphasised_();
    // Strength from 0 to 1. Without a callback there is no easing: the row the model reports as
    // hovered gets 1 and the others 0.
    const double hover = hover_ ? hover_(conversation->id) : (model_.hoveredID() == conversation->id ? 1.0 : 0.0);

    const QRect row = option.rect.adjusted(kOuterInset, 0, -kOuterInset, 0);
    // One pixel off top and bottom leaves a gap of two between the backgrounds of neighbouring
    // rows.
    const QRectF background = QRectF(row).adjusted(kBackgroundInset, 1, -kBackgroundInset, -1);
    QPainterPath shape;
    shape.addRoundedRect(background, 10, 10);
    // Selection wins over hover, so a selected row never shows the hover tint. The solid selection
    // colour needs the selectedText colours below; the translucent one keeps the ordinary label
    // colours.
    if (emphasised) {
        painter->fillPath(shape, colors.selection);
    } else if (selected) {
        painter->fillPath(shape, dark ? QColor(255, 255, 255, 36) : QColor(0, 0, 0, 26));
    } else if (hover > 0) {
        QColor tint = tokenColor(ColorToken::hoverTint, palette);
        // Scales the token's own alpha instead of replacing it: an alpha of 0.08 at strength 0.5
        // becomes 0.04.
        tint.setAlphaF(static_cast<float>(tint.alphaF() * std::min(1.0, hover)));
        painter->fillPath(shape, tint);
    }
    // As the style does for its own controls: the ring shows while the owner moves by keyboard.
    if (option.state.testFlag(QStyle::State_HasFocus) && option.state.testFlag(QStyle::State_KeyboardFocusChange)) {
        paintFocusRing(*painter, background, 10,
                       emphasised ? colors.selectedText : tokenColor(ColorToken::mereViolet, palette));
    }

    const QColor primary = emphasised ? colors.selectedText : colors.label;
    const QColor secondary = emphasised ? colors.selectedText : colors.secondaryLabel;
    const QColor tertiary = emphasised ? colors.selectedText : colors.tertiaryLabel;
    const QRect content = row.adjusted(kPadding + 2, kPadding, -(kPadding + 2), -kPadding);
    const QString name = BidiText::name(conversation->name);
    paintConversationAvatar(*painter, QRectF(content.left(), content.top() + 1, kAvatarSize, kAvatarSize), name,
                            QString::fromStdString(conversation->chatIdentifier), conversation->isGroup, dark);

    const RowFonts fonts = rowFonts(option.font);
    const QFontMetrics nameMetrics(fonts.name);
    const QFontMetrics dateMetrics(fonts.date);
    const QFontMetrics snippetMetrics(fonts.snippet);
    const int textLeft = content.left() + kAvatarSize + kSpacing;
    // QRect::right() is the last pixel inside the rectangle, hence the + 1.
    const int textWidth = content.right() - textLeft + 1;
    const QString date = ConversationRowFormat::date(conversation->lastDate, now_(), absoluteDates_);
    const int dateWidth = date.isEmpty() ? 0 : dateMetrics.horizontalAdvance(date);
    // The date keeps its full width and the name gives way. With 200 pixels of text and a date of
    // 50, the name gets 140 and is elided there; without a date it gets all 200. A very narrow
    // column yields 0, not a negative width.
    const int nameWidth = std::max(0, textWidth - dateWidth - (date.isEmpty() ? 0 : 6 + 4));
    const int firstLineHeight = nameMetrics.height();
    painter->setFont(fonts.name);
    painter->setPen(primary);
    painter->drawText(QRect(textLeft, content.top(), nameWidth, firstLineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      nameMetrics.elidedText(name, Qt::ElideRight, nameWidth));
    if (!date.isEmpty()) {
        painter->setFont(fonts.date);
        painter->setPen(tertiary);
        // Date and name share a baseline.
        const int baseline = content.top() + (firstLineHeight - nameMetrics.height()) / 2 + nameMetrics.ascent();
        // drawText with a point takes the baseline, not the top, so the smaller date lines up with
        // the name.
        painter->drawText(QPoint(textLeft + textWidth - dateWidth, baseline), date);
    }

    const ConversationRowFormat::Badge badge = ConversationRowFormat::badge(model_.healthFor(*conversation));
    const QString badgeSymbol = ConversationRowFormat::badgeSymbol(badge);
    const int secondTop = content.top() + firstLineHeight + 2;
    int snippetWidth = textWidth;
    if (!badgeSymbol.isEmpty()) {
        // Kinds other than missing and unverified keep the verified tint.
        ColorToken tint = ColorToken::verifiedTint;
        if (badge.kind == ConversationRowFormat::Badge::Kind::missing) tint = ColorToken::warningTint;
        if (badge.kind == ConversationRowFormat::Badge::Kind::unverified) tint = ColorToken::errorTint;
        const QColor color = emphasised ? colors.selectedText : tokenColor(tint, palette);
        // The device pixel ratio is passed so the symbol is rendered for the screen's density.
        painter->drawPixmap(textLeft + textWidth - kBadgeSize, secondTop + 2,
                            symbolPixmap(badgeSymbol, kBadgeSize, color, painter->device()->devicePixelRatioF()));
        // Both snippet lines give up the badge's column: 13 + 6 = 19 pixels, so 200 becomes 181.
        snippetWidth -= kBadgeSize + 6;
    }
    painter->setPen(secondary);
    drawSnippet(
        *painter, QRect(textLeft, secondTop, snippetWidth, 2 * snippetMetrics.height()),
        ConversationRowFormat::snippet(conversation->preview, conversation->messageCount, conversation->isGroup),
        fonts.snippet);
    painter->restore();
}

// Only tooltip events on a row the model knows are handled here; the rest go to the base class.
bool ConversationRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) {
    const archive::ConversationSummary* conversation = model_.at(index.row());
    if (!conversation || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // The badge explains itself; the rest of the row tells a group's former names.
    QString tip;
    const QRect content = option.rect.adjusted(kOuterInset + kPadding + 2, kPadding, -(kOuterInset + kPadding + 2), 0);
    // Slightly larger than the drawn badge, which spans content.right() - 12 to content.right():
    // three pixels more on the left and one on the right. The vertical offset is fixed, while
    // paint derives its own from the name font's height.
    const QRect badgeArea(content.right() - kBadgeSize - 2, content.top() + 14, kBadgeSize + 4, kBadgeSize + 10);
    const auto badge = ConversationRowFormat::badge(model_.healthFor(*conversation));
    if (badgeArea.contains(event->pos())) tip = ConversationRowFormat::badgeTooltip(badge);
    if (tip.isEmpty()) tip = ConversationRowFormat::formerNamesTooltip(conversation->formerNames);
    if (tip.isEmpty()) {
        // Hides a tip left from another row or from the badge; returning true marks the event as
        // handled.
        QToolTip::hideText();
        return true;
    }
    // The qt tag makes the tip rich text, so long lists wrap. Escaping is therefore needed, or a
    // name containing < would be read as markup.
    QToolTip::showText(event->globalPos(), QStringLiteral("<qt>%1</qt>").arg(tip.toHtmlEscaped()), view);
    return true;
}

// Passes the whole name and snippet, without the eliding done for the screen, and the date in the
// same absolute or relative form as paint.
QString ConversationRowDelegate::accessibleText(const archive::ConversationSummary& conversation) const {
    return ConversationRowFormat::accessibleText(
        BidiText::name(conversation.name),
        ConversationRowFormat::date(conversation.lastDate, now_(), absoluteDates_),
        ConversationRowFormat::snippet(conversation.preview, conversation.messageCount, conversation.isGroup),
        ConversationRowFormat::badge(model_.healthFor(conversation)));
}

}  // namespace cobaltmere::app
