/*
 * Shows the suggested names as a list, one row per group of the names model, and passes the
 * owner's choice on a row to the sheet model. NameSuggestionRowLayout::make turns a group, a
 * rectangle and a font into the places of a row's parts; size hint, painting, clicks, tooltips and
 * the widgets laid over a row all take their geometry from it, so what is drawn and what is hit
 * agree. Rows are painted by the delegate, which also makes the real widgets for a row:
 * NameSuggestionActions, or NameSuggestionEditor while that row is edited. The sheet's editing,
 * focus and pending keys and the names model's writing flag decide how a row looks and whether its
 * buttons act. Groups are matched by handle key, since a row number holds only until the groups
 * are replaced.
 */
#include "Views/Names/NameSuggestionList.h"

#include "Names/NamesModel.h"
#include "Support/BidiText.h"
#include "Support/ColorTokens.h"
#include "Support/NameField.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Names/NamesLook.h"
#include "Views/Names/NamesSheetModel.h"
#include "Views/Names/NamesText.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>

#include <algorithm>

namespace cobaltmere::app {

namespace {

using Group = enrichment::NameSuggestionGroup;

// Row measures in logical pixels. make() and the painting code both add them up, so a changed
// value moves the drawn parts and the hit areas together.
constexpr int kPadTop = 12;
constexpr int kPadSide = 6;
constexpr int kAvatar = 36;
constexpr int kSuggestionGap = 6;
constexpr int kButtonHeight = 24;
constexpr int kFieldHeight = 26;
// Supporting entries beyond the third get no line of their own; the source chips are laid out from
// group.sources(), apart from this limit.
constexpr int kEvidenceShown = 3;
constexpr int kSymbol = 11;

QFont mediumCaption(const QFont& base) {
    QFont font = NamesLook::caption(base);
    font.setWeight(QFont::Medium);
    return font;
}

// The text in lines of at most `width`; with `maxLines` above 0, the last line allowed holds
// the rest, cut with an ellipsis where `elide` says.
std::vector<QString> suggestionLines(const QString& text, const QFont& font, int width, int maxLines,
                                     Qt::TextElideMode elide = Qt::ElideRight) {
    // One character replaces one character, so the positions the text layout reports below are
    // valid in `flat`.
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Most texts fit on one line; only those that do not are laid out word by word.
    if (QFontMetrics(font).horizontalAdvance(flat) <= width) return {flat.trimmed()};
    // A line broken inside an isolated piece keeps that piece apart on both lines.
    std::vector<QString> lines;
    QTextLayout layout(flat, font);
    QTextOption option;
    // A single word wider than the line is broken inside; with plain word wrapping it would run
    // past the row's edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(1, width));
        // With maxLines 2, the first pass sees 0 + 1 and stores a whole line; the second sees 1 +
        // 1 and stores all the remaining text, cut to the width, then stops. With 0 the loop runs
        // until the text is used up.
        if (maxLines > 0 && static_cast<int>(lines.size()) + 1 == maxLines) {
            lines.push_back(BidiText::lineOf(
                flat, line.textStart(),
                QFontMetrics(font).elidedText(flat.mid(line.textStart()).trimmed(), elide, width)));
            break;
        }
        lines.push_back(BidiText::lineOf(flat, line.textStart(), flat.mid(line.textStart(), line.textLength()).trimmed()));
    }
    layout.endLayout();
    // The result has at least one line, so a height computed from the line count is never zero.
    if (lines.empty()) lines.emplace_back();
    return lines;
}

// The label plus 12 on each side. The painted buttons and the editor's real ones are both sized
// here; a label 50 wide gives a button of 74.
int buttonWidth(const QString& text, const QFont& font) { return QFontMetrics(font).horizontalAdvance(text) + 24; }

// A capsule of a symbol and a caption text, padded 6 by 2.
int capsuleWidth(const QString& text, const QFont& font) {
    // The text plus 26: a text 40 wide makes a capsule of 66. paintCapsuleContent takes the same
    // 26 off again, so the two must change together.
    return 6 + kSymbol + 3 + QFontMetrics(font).horizontalAdvance(text) + 6;
}

// Draws the symbol and text only; the caller draws any fill or outline first. It leaves its font
// and pen set on the painter.
void paintCapsuleContent(QPainter& painter, const QRect& rect, const QString& symbol, const QString& text,
                         const QFont& font, const QColor& color, qreal ratio) {
    const int symbolTop = rect.top() + (rect.height() - kSymbol) / 2;
    painter.drawPixmap(rect.left() + 6, symbolTop, symbolPixmap(symbol, kSymbol, color, ratio));
    painter.setFont(font);
    painter.setPen(color);
    // The rectangle's width less 12, the symbol and the gap of 3 is just the text width that
    // capsuleWidth measured.
    painter.drawText(QRect(rect.left() + 6 + kSymbol + 3, rect.top(), rect.width() - 12 - kSymbol - 3, rect.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text);
}

// Draws a push button through the widget's style, so that it looks like the real QPushButton that
// may lie over it. The label is drawn in the painter's current font, which the caller must set
// beforehand.
void paintButton(QPainter& painter, const QRect& rect, const QString& text, bool enabled, const QWidget* widget,
                 const QPalette& palette) {
    QStyleOptionButton button;
    button.rect = rect;
    button.text = text;
    button.palette = palette;
    button.state = QStyle::State_Raised;
    if (enabled) button.state |= QStyle::State_Enabled;
    button.fontMetrics = painter.fontMetrics();
    // Without a widget in the style option, the application's style stands in.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_PushButton, &button, &painter, widget);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

NameSuggestionListModel::NameSuggestionListModel(NamesModel& names, QObject* parent)
    : QAbstractListModel(parent), names_(names) {
    // The list keeps no copy of the groups: they have already changed when this signal comes, so
    // nothing happens between begin and end. The reset makes views drop their indexes and open
    // editors, and with them the row widgets that hold copies of old groups.
    connect(&names_, &NamesModel::groupsChanged, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

int NameSuggestionListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(names_.groups().size());
}

QVariant NameSuggestionListModel::data(const QModelIndex& index, int role) const {
    // The groups can shrink before the view hears of the reset, so an index that was good a moment
    // ago may be past the end.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    // `this->` is needed because the local reference hides the method of the same name.
    const Group& group = this->group(index.row());
    switch (role) {
    // The delegate paints from the group itself, not from this role; the text still serves the
    // view's search by typing.
    case Qt::DisplayRole: return BidiText::name(group.name);
    case Qt::AccessibleTextRole: return NamesText::accessibilitySummary(group);
    case Qt::AccessibleDescriptionRole:
        return QStringLiteral("Tab moves to Accept, Edit\u2026 and Reject; Space or Return presses the one reached.");
    case kHandleKeyRole: return QString::fromStdString(group.handleKey);
    default: return {};
    }
}

// The reference points into the names model's own groups and must not be kept across anything that
// may replace them. Code that hands a group to the sheet copies it first.
const Group& NameSuggestionListModel::group(int row) const { return names_.groups().at(static_cast<std::size_t>(row)); }

// Finds where a group stands now, by a search from the top; the first match wins, and nullopt
// means that the key is no longer in the list.
std::optional<int> NameSuggestionListModel::row(const std::string& handleKey) const {
    const auto& groups = names_.groups();
    for (std::size_t at = 0; at < groups.size(); ++at)
        if (groups[at].handleKey == handleKey) return static_cast<int>(at);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

NameSuggestionRowLayout NameSuggestionRowLayout::make(const Group& group, const QRect& rect, const QFont& base,
                                                      bool editing) {
    // Works from top to bottom with `y` as the running edge. Only the left, top and right of
    // `rect` are read, so a rectangle of height 0 will do for measuring. `editing` changes the
    // title line and leaves the three button rectangles empty.
    NameSuggestionRowLayout layout;
    layout.row = rect;
    const QFont headline = NamesLook::headline(base);
    const QFont callout = NamesLook::callout(base);
    const QFont caption = mediumCaption(base);
    const QFontMetrics headlineMetrics(headline);
    const QFontMetrics calloutMetrics(callout);
    const QFontMetrics captionMetrics(caption);

    const int left = rect.left() + kPadSide;
    int y = rect.top() + kPadTop;
    layout.avatar = QRect(left, y + 2, kAvatar, kAvatar);
    const int x = left + kAvatar + 12;
    // QRect::right() is the last pixel inside, hence the + 1. A row 600 wide starting at 0 has its
    // avatar at 6, its text at 54 and 599 - 6 - 54 + 1 = 540 for the text. The floor of 40 keeps
    // later widths positive in a very narrow list.
    const int width = std::max(40, rect.right() - kPadSide - x + 1);

    // The title line: the name (or its field), the badge, the exact mark.
    const int titleHeight = editing ? kFieldHeight : headlineMetrics.height();
    const QString badge = NamesText::badgeText(group.confidence);
    const int badgeWidth = capsuleWidth(badge, caption);
    const int badgeHeight = captionMetrics.height() + 4;
    const QString exact = QStringLiteral("Exact match");
    // Measured without the side padding of a capsule, as it has no fill or outline; paint() widens
    // the rectangle by 6 on each side to make up for it.
    const int exactWidth = group.isExactAddressBookMatch ? kSymbol + 3 + captionMetrics.horizontalAdvance(exact) : 0;
    // The room kept to the right of the name. With a text width of 540, a badge of 80 and a mark
    // of 90 it is 8 + 80 + 8 + 90 = 186, which leaves 354 for the name.
    const int tail = 8 + badgeWidth + (exactWidth > 0 ? 8 + exactWidth : 0);
    const int nameRoom = std::max(40, width - tail);
    // The field takes up to 280; a painted name takes its own width, so the badge follows it
    // closely. The extra pixel keeps a name that just fits from being elided.
    const int nameWidth = editing ? std::min(280, nameRoom)
                                  : std::min(nameRoom, headlineMetrics.horizontalAdvance(BidiText::name(group.name)) + 1);
    layout.name = QRect(x, y, nameWidth, titleHeight);
    layout.badge = QRect(layout.name.right() + 1 + 8, y + (titleHeight - badgeHeight) / 2, badgeWidth, badgeHeight);
    if (exactWidth > 0)
        layout.exactMark = QRect(layout.badge.right() + 1 + 8, layout.badge.top(), exactWidth, badgeHeight);
    y += titleHeight + kSuggestionGap;

    layout.address = QRect(x, y, width, calloutMetrics.height());
    y += calloutMetrics.height() + kSuggestionGap;

    // One chip per source, in the order of group.sources(). paint() and helpEvent() pair chips and
    // sources by position, so a source must not be skipped here.
    const auto sources = group.sources();
    if (!sources.empty()) {
        int chipX = x;
        for (const auto source : sources) {
            // Chips are not wrapped: they go on to the right on one line, whatever the row's
            // width.
            const int chipWidth = capsuleWidth(NamesText::sourceLabel(source), caption);
            layout.chips.emplace_back(chipX, y, chipWidth, badgeHeight);
            chipX += chipWidth + 4;
        }
        y += badgeHeight + kSuggestionGap;
    }

    const int shown = std::min<int>(kEvidenceShown, static_cast<int>(group.supporting.size()));
    for (int at = 0; at < shown; ++at) {
        // A long name inside the sentence is cut shorter until the sentence's end (the place, the
        // number) shows within its two lines.
        const std::string& evidence = group.supporting[static_cast<std::size_t>(at)].evidence;
        std::vector<QString> lines;
        // The sentence is built anew with an ever shorter limit for its long pieces, and the first
        // version within two lines is kept. The 20 taken from the width is the column of the
        // source symbol.
        for (const qsizetype longest : {BidiText::kLongestPiece, BidiText::kLongestPiece / 2, qsizetype{12}, qsizetype{5}}) {
            lines = suggestionLines(BidiText::storedSentence(evidence, longest), callout, width - 20, 0);
            if (lines.size() <= 2) break;
        }
        // Too narrow even so: the second line is cut in its middle, keeping the sentence's end.
        if (lines.size() > 2) {
            lines = suggestionLines(BidiText::storedSentence(evidence, 5), callout, width - 20, 2, Qt::ElideMiddle);
        }
        // paint() steps down by the same lineSpacing, so the rectangle holds just the lines stored
        // with it.
        const int height = static_cast<int>(lines.size()) * calloutMetrics.lineSpacing();
        layout.evidence.emplace_back(x + 20, y, width - 20, height);
        layout.evidenceLines.push_back(std::move(lines));
        // A gap of 3 between sentences and 6 after the last. With a line spacing of 17, a sentence
        // of one line and one of two move `y` by 17 + 3 + 34 + 6 = 60.
        y += height + (at + 1 < shown ? 3 : kSuggestionGap);
    }

    if (group.isConflicted()) {
        // No line limit here: the conflict text is shown whole, however many lines it takes.
        layout.conflictLines = suggestionLines(NamesText::conflictLine(group), callout, width - 20, 0);
        const int height = static_cast<int>(layout.conflictLines.size()) * calloutMetrics.lineSpacing();
        layout.conflict = QRect(x + 20, y, width - 20, height);
        y += height + kSuggestionGap;
    }

    y += 4;
    // The whole strip is set in both cases, since the editor puts Cancel and Save Name in it. The
    // three button rectangles are set only when not editing.
    layout.actions = QRect(x, y, width, kButtonHeight);
    if (!editing) {
        layout.accept = QRect(x, y, buttonWidth(title(Button::accept), callout), kButtonHeight);
        layout.edit = QRect(layout.accept.right() + 1 + 8, y, buttonWidth(title(Button::edit), callout), kButtonHeight);
        layout.reject = QRect(layout.edit.right() + 1 + 4, y, buttonWidth(title(Button::reject), callout),
                              kButtonHeight);
    }
    y += kButtonHeight + kPadTop;
    // Taken relative to the row's top, so the height is the same wherever the row stands in the
    // list.
    layout.height = y - rect.top();
    return layout;
}

// The point must be in the coordinates of the rectangle given to make(). While the row is edited
// the three rectangles are empty and contain no point, so the answer is nullopt.
std::optional<NameSuggestionRowLayout::Button> NameSuggestionRowLayout::buttonAt(const QPoint& point) const {
    if (accept.contains(point)) return Button::accept;
    if (edit.contains(point)) return Button::edit;
    if (reject.contains(point)) return Button::reject;
    return std::nullopt;
}

QString NameSuggestionRowLayout::title(Button button) {
    switch (button) {
    case Button::accept: return QStringLiteral("Accept");
    case Button::edit: return QStringLiteral("Edit\u2026");
    case Button::reject: return QStringLiteral("Reject");
    }
    return {};
}

// The tooltip, which the row's real buttons also use as their accessible description. Only the
// text for Accept depends on the group.
QString NameSuggestionRowLayout::help(Button button, const Group& group) {
    switch (button) {
    case Button::accept:
        return QStringLiteral("Show ") + BidiText::isolatedName(group.name) +
               QStringLiteral(" for this number everywhere in Cobaltmere");
    case Button::edit: return QStringLiteral("Change the name before using it");
    case Button::reject: return QStringLiteral("Not this person. The name will not be suggested for this number again.");
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

NameSuggestionDelegate::NameSuggestionDelegate(NameSuggestionListModel& list, NamesSheetModel& sheet, QObject* parent)
    : QStyledItemDelegate(parent), list_(list), sheet_(sheet) {}

// Compares keys, not rows, so the edited group is still recognised when the groups are replaced
// and it stands elsewhere.
bool NameSuggestionDelegate::isEditing(const Group& group) const { return sheet_.editingKey() == group.handleKey; }

// The names model replaces its groups before the list resets; a view told of the change first
// (hidden by the sheet, it sends the row under the pointer a leave) still asks for rows that
// have gone.
bool NameSuggestionDelegate::holds(const QModelIndex& index) const {
    return index.isValid() && index.row() < list_.rowCount();
}

QSize NameSuggestionDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (!holds(index)) return {};
    const Group& group = list_.group(index.row());
    // Rows are as wide as the list shows them, so the text wraps there and nothing scrolls sideways.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    // The viewport's width comes first because that is where the text will wrap; a height measured
    // for another width would cut lines off or leave a gap. The option's width and then 600 serve
    // while the view has no size yet.
    const int width = view && view->viewport()->width() > 0 ? view->viewport()->width()
                      : option.rect.width() > 0              ? option.rect.width()
                                                             : 600;
    return {width, NameSuggestionRowLayout::make(group, QRect(0, 0, width, 0), option.font, isEditing(group)).height};
}

void NameSuggestionDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    if (!holds(index)) return;
    const Group& group = list_.group(index.row());
    const bool editing = isEditing(group);
    // The same call as in sizeHint(), now with the row's real place; group, font and editing state
    // must match for the row to fit its height.
    const auto layout = NameSuggestionRowLayout::make(group, option.rect, option.font, editing);
    const bool dark = isDarkAppearance(option.palette);
    const SystemColors& colors = systemColors(dark);
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QFont callout = NamesLook::callout(option.font);
    const QFont caption = mediumCaption(option.font);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // The sheet's focus tint takes the place of the keyboard ring: a row that has both shows only
    // the tint.
    if (sheet_.focusKey() == group.handleKey) {
        QColor tint = tokenColor(ColorToken::mereViolet, dark);
        tint.setAlphaF(0.12);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(option.rect.adjusted(0, 1, 0, -1)), 10, 10);
        painter->fillPath(shape, tint);
    } else if (option.state & QStyle::State_HasFocus) {
        QColor ring = tokenColor(ColorToken::mereViolet, dark);
        ring.setAlphaF(0.5);
        painter->setPen(QPen(ring, 1));
        // The half-pixel inset puts a pen of width 1 on the middle of the pixels, which keeps the
        // ring sharp and inside the row.
        painter->drawRoundedRect(QRectF(option.rect).adjusted(0.5, 1.5, -0.5, -1.5), 10, 10);
    }

    // While the row is edited the avatar is drawn for the text typed so far, not for the suggested
    // name.
    const QString name = editing ? sheet_.editText() : BidiText::name(group.name);
    paintConversationAvatar(*painter, layout.avatar, name, QString::fromStdString(group.address), false, dark);

    // During editing the name field lies over this place, so nothing is painted under it.
    if (!editing) {
        painter->setFont(NamesLook::headline(option.font));
        painter->setPen(colors.label);
        painter->drawText(layout.name, Qt::AlignLeft | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(name, Qt::ElideRight, layout.name.width()));
    }

    // The badge, in the idle tint whatever the level.
    {
        QPainterPath capsule;
        capsule.addRoundedRect(QRectF(layout.badge), layout.badge.height() / 2.0, layout.badge.height() / 2.0);
        painter->fillPath(capsule, tokenColor(ColorToken::badgeIdleTint, dark));
        paintCapsuleContent(*painter, layout.badge, NamesText::levelSymbol(NamesText::level(group.confidence)),
                            NamesText::badgeText(group.confidence), caption, colors.secondaryLabel, ratio);
    }
    if (!layout.exactMark.isEmpty()) {
        // paintCapsuleContent starts 6 inside its rectangle; widening by 6 on each side brings the
        // symbol back to the mark's own left edge and leaves the text its full width.
        const QRect mark = layout.exactMark.adjusted(-6, 0, 6, 0);
        paintCapsuleContent(*painter, mark, QStringLiteral("checkmark.circle"), QStringLiteral("Exact match"), caption,
                            colors.secondaryLabel, ratio);
    }

    painter->setFont(callout);
    painter->setPen(colors.secondaryLabel);
    painter->drawText(layout.address, Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(NamesText::displayAddress(group.address), Qt::ElideRight,
                                                        layout.address.width()));

    // The same order as in make(), which the shared position `at` relies on below.
    const auto sources = group.sources();
    for (std::size_t at = 0; at < layout.chips.size(); ++at) {
        const QRect& chip = layout.chips[at];
        QColor outline = colors.label;
        outline.setAlphaF(0.12);
        painter->setPen(QPen(outline, 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(chip).adjusted(0.5, 0.5, -0.5, -0.5), chip.height() / 2.0,
                                 chip.height() / 2.0);
        paintCapsuleContent(*painter, chip, NamesText::sourceSymbol(sources[at]), NamesText::sourceLabel(sources[at]),
                            NamesLook::caption(option.font), colors.secondaryLabel, ratio);
    }

    const QFontMetrics calloutMetrics(callout);
    for (std::size_t at = 0; at < layout.evidence.size(); ++at) {
        const QRect& text = layout.evidence[at];
        const QString symbol = NamesText::sourceSymbol(group.supporting[at].source);
        // The symbol stands in a slot 14 wide at the start of the column of 20: (14 - 11) / 2
        // gives 1, so it begins 19 to the left of the text. It is centred on the first line, not
        // on the whole sentence.
        painter->drawPixmap(text.left() - 20 + (14 - kSymbol) / 2, text.top() + (calloutMetrics.height() - kSymbol) / 2,
                            symbolPixmap(symbol, kSymbol, colors.tertiaryLabel, ratio));
        painter->setFont(callout);
        painter->setPen(colors.secondaryLabel);
        int lineTop = text.top();
        // The lines were broken in make() and are only drawn here; breaking them again could give
        // another count than the row's height allows for.
        for (const QString& line : layout.evidenceLines[at]) {
            painter->drawText(QRect(text.left(), lineTop, text.width(), calloutMetrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, line);
            lineTop += calloutMetrics.lineSpacing();
        }
    }

    if (!layout.conflict.isEmpty()) {
        // This symbol is 13 wide, so a fixed offset of 1 fits it into the same slot of 14 as the
        // evidence symbols.
        painter->drawPixmap(layout.conflict.left() - 20 + 1, layout.conflict.top() + (calloutMetrics.height() - 13) / 2,
                            symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 13,
                                         tokenColor(ColorToken::warningTint, dark), ratio));
        painter->setFont(callout);
        painter->setPen(colors.label);
        int lineTop = layout.conflict.top();
        for (const QString& line : layout.conflictLines) {
            painter->drawText(QRect(layout.conflict.left(), lineTop, layout.conflict.width(), calloutMetrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, line);
            lineTop += calloutMetrics.lineSpacing();
        }
    }

    if (!editing && sheet_.pendingKey() == group.handleKey) {
        // The row pressed says its decision is on its way, in place of its buttons.
        painter->setFont(callout);
        painter->setPen(colors.secondaryLabel);
        // The place of the three buttons together. NameSuggestionActions hides its real buttons
        // for the same pending key, which leaves this text in view.
        const QRect buttons = layout.accept.united(layout.edit).united(layout.reject);
        painter->drawText(buttons, Qt::AlignRight | Qt::AlignVCenter,
                          NamesSheetModel::pendingText(sheet_.pendingWaitsForMove()));
    } else if (!editing) {
        const bool enabled = !sheet_.names().isWriting();
        // paintButton takes both font and metrics from the painter, and make() measured the labels
        // in this font.
        painter->setFont(callout);
        const QWidget* widget = option.widget;
        using Button = NameSuggestionRowLayout::Button;
        paintButton(*painter, layout.accept, NameSuggestionRowLayout::title(Button::accept), enabled, widget,
                    option.palette);
        paintButton(*painter, layout.edit, NameSuggestionRowLayout::title(Button::edit), enabled, widget,
                    option.palette);
        paintButton(*painter, layout.reject, NameSuggestionRowLayout::title(Button::reject), enabled, widget,
                    option.palette);
    }

    // The row's separator.
    painter->setPen(QPen(colors.separator, 1));
    // Starts where the text column starts, past the avatar. The half pixel centres the line on the
    // row's last line of pixels.
    painter->drawLine(QPointF(layout.avatar.left() + kAvatar + 12, option.rect.bottom() + 0.5),
                      QPointF(option.rect.right() - kPadSide, option.rect.bottom() + 0.5));
    painter->restore();
}

QWidget* NameSuggestionDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                              const QModelIndex& index) const {
    // The index must be of a current row. Both widgets below get their own copy of the group, so
    // they do not depend on the names model keeping it.
    const Group& group = list_.group(index.row());
    // The kind of widget is settled here, once. When editing starts or ends on a row, its widget
    // has to be closed and made again; neither kind turns into the other.
    if (isEditing(group)) return new NameSuggestionEditor(sheet_, group, parent);
    // The view is the viewport's parent: the focus waits there while a decision is written.
    return new NameSuggestionActions(sheet_, group, parent ? parent->parentWidget() : nullptr, parent);
}

void NameSuggestionDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                  const QModelIndex& index) const {
    // The widget covers the whole row. Its children are placed in its own coordinates, so the
    // layout is made again at the origin and the real buttons land on the painted ones.
    editor->setGeometry(option.rect);
    if (!holds(index)) return;
    const QRect local(0, 0, option.rect.width(), option.rect.height());
    // The widget's kind decides the editing flag, not the sheet's present key, so each gets the
    // layout it can use even when the sheet has just changed.
    if (auto* nameEditor = qobject_cast<NameSuggestionEditor*>(editor))
        nameEditor->place(NameSuggestionRowLayout::make(list_.group(index.row()), local, option.font, true));
    else if (auto* actions = qobject_cast<NameSuggestionActions*>(editor))
        actions->place(NameSuggestionRowLayout::make(list_.group(index.row()), local, option.font, false));
}

// Handles the left button on the painted buttons, for a row with no widget over them. Returning
// true takes the event; false leaves it to the view.
bool NameSuggestionDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                         const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || !holds(index)) return false;
    const Group& group = list_.group(index.row());
    if (isEditing(group)) return false;
    const auto layout = NameSuggestionRowLayout::make(group, option.rect, option.font, false);
    const auto button = layout.buttonAt(mouse->position().toPoint());
    if (!button) return false;
    // A press on a button is taken but does nothing; the release acts. While a decision is being
    // written the release is swallowed too, so no second one can start.
    if (event->type() == QEvent::MouseButtonPress || sheet_.names().isWriting()) return true;
    // A copy, because `group` refers into the names model and the call below may lead to the
    // groups being replaced.
    const Group chosen = group;
    switch (*button) {
    case NameSuggestionRowLayout::Button::accept: sheet_.accept(chosen); break;
    case NameSuggestionRowLayout::Button::edit: sheet_.beginEdit(chosen); break;
    case NameSuggestionRowLayout::Button::reject: sheet_.reject(chosen); break;
    }
    return true;
}

bool NameSuggestionDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
    // Anything but a tooltip request is refused, as is an index whose row has gone.
    if (event->type() != QEvent::ToolTip || !holds(index)) return false;
    const Group& group = list_.group(index.row());
    const auto layout = NameSuggestionRowLayout::make(group, option.rect, option.font, isEditing(group));
    const QPoint point = event->pos();
    QString tip;
    if (const auto button = layout.buttonAt(point))
        tip = NameSuggestionRowLayout::help(*button, group);
    else if (layout.badge.contains(point))
        tip = QStringLiteral("How sure Cobaltmere is that this is the right name");
    else if (layout.exactMark.contains(point))
        tip = QStringLiteral("This number is on one of your own contact cards under this name, and nothing suggests "
                             "otherwise.");
    const auto sources = group.sources();
    // Runs only while no tip has been found, and stops at the first chip under the point.
    for (std::size_t at = 0; tip.isEmpty() && at < layout.chips.size(); ++at)
        if (layout.chips[at].contains(point)) tip = NamesText::sourceHelp(sources[at], group);
    // Between the parts of a row an old tip is taken down; returning true says the request has
    // been dealt with.
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return true;
    }
    // QToolTip shows text that looks like markup as rich text, and a tip can contain a name from
    // the data. Escaping keeps such a name from being read as markup.
    QToolTip::showText(event->globalPos(), tip.toHtmlEscaped(), view->viewport());
    return true;
}

// ---------------------------------------------------------------------------------------------

NameSuggestionActions::NameSuggestionActions(NamesSheetModel& sheet, Group group, QWidget* home, QWidget* parent)
    : QWidget(parent), sheet_(sheet), group_(std::move(group)), home_(home) {
    setObjectName(QStringLiteral("rowActions"));
    // The widget paints no background, so the row painted by the delegate stays visible around the
    // buttons.
    setAttribute(Qt::WA_NoSystemBackground);
    using Button = NameSuggestionRowLayout::Button;
    const auto make = [this](Button which) {
        auto* button = new QPushButton(NameSuggestionRowLayout::title(which), this);
        const QString help = NameSuggestionRowLayout::help(which, group_);
        button->setToolTip(help);
        button->setAccessibleDescription(help);
        button->setFont(NamesLook::callout(font()));
        connect(button, &QPushButton::clicked, this, [this, which] { act(which); });
        return button;
    };
    // Qt's default tab order follows the order of creation, so these three have to be made in the
    // order in which Tab should reach them.
    accept_ = make(Button::accept);
    accept_->setObjectName(QStringLiteral("acceptButton"));
    edit_ = make(Button::edit);
    edit_->setObjectName(QStringLiteral("editButton"));
    reject_ = make(Button::reject);
    reject_->setObjectName(QStringLiteral("rejectButton"));
    // Both signals lead to the same method, which reads the whole state afresh, so it does not
    // matter which arrives first. The call at the end sets the state for a widget made in the
    // middle of a write.
    connect(&sheet_.names(), &NamesModel::isWritingChanged, this, &NameSuggestionActions::follow);
    connect(&sheet_, &NamesSheetModel::pendingChanged, this, &NameSuggestionActions::follow);
    follow();
}

QPushButton* NameSuggestionActions::button(NameSuggestionRowLayout::Button which) const {
    switch (which) {
    case NameSuggestionRowLayout::Button::accept: return accept_;
    case NameSuggestionRowLayout::Button::edit: return edit_;
    case NameSuggestionRowLayout::Button::reject: return reject_;
    }
    return nullptr;
}

// Expects a layout made with editing off and at the origin; an editing layout has empty button
// rectangles.
void NameSuggestionActions::place(const NameSuggestionRowLayout& layout) {
    accept_->setGeometry(layout.accept);
    edit_->setGeometry(layout.edit);
    reject_->setGeometry(layout.reject);
}

// The order matters: the focus has to leave before the buttons are disabled, as afterwards Qt
// would already have moved it.
void NameSuggestionActions::follow() {
    const bool enabled = !sheet_.names().isWriting();
    // A disabled button would hand the focus to whatever follows it in the window.
    if (!enabled && home_ && isAncestorOf(QApplication::focusWidget())) home_->setFocus(Qt::OtherFocusReason);
    // The row whose decision is on its way shows that, painted by the list, not its buttons.
    const bool pending = sheet_.pendingKey() == group_.handleKey;
    // During a write the buttons of every row are disabled, but only the row with the pending key
    // hides them.
    for (QPushButton* button : {accept_, edit_, reject_}) {
        button->setEnabled(enabled);
        button->setVisible(!pending);
    }
}

void NameSuggestionActions::act(NameSuggestionRowLayout::Button which) {
    if (sheet_.names().isWriting()) return;
    // This widget goes when the rows are replaced after the write, or when editing begins here;
    // the focus waits on the list, on this row, instead of falling to the window's next control.
    if (home_ && isAncestorOf(QApplication::focusWidget())) home_->setFocus(Qt::OtherFocusReason);
    // The sheet may cause this widget to be deleted during the call, and group_ with it; the copy
    // lives until the call returns. For the same reason nothing may use a member after the switch.
    const Group chosen = group_;
    switch (which) {
    case NameSuggestionRowLayout::Button::accept: sheet_.accept(chosen); break;
    case NameSuggestionRowLayout::Button::edit: sheet_.beginEdit(chosen); break;
    case NameSuggestionRowLayout::Button::reject: sheet_.reject(chosen); break;
    }
}

// ---------------------------------------------------------------------------------------------

NameSuggestionEditor::NameSuggestionEditor(NamesSheetModel& sheet, Group group, QWidget* parent)
    : QWidget(parent), sheet_(sheet), group_(std::move(group)) {
    setObjectName(QStringLiteral("nameEditor"));
    setAttribute(Qt::WA_NoSystemBackground);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("nameField"));
    field_->setPlaceholderText(QStringLiteral("Name to show"));
    field_->setAccessibleName(QStringLiteral("Name"));
    field_->setFont(NamesLook::headline(font()));
    NameField::readLeftToRight(*field_);
    // Set before the signals are connected. The sheet owns the text, so an editor made anew, after
    // the list resets for example, goes on with what was typed.
    field_->setText(sheet_.editText());
    // Lets eventFilter() see Return and Escape before the field does.
    field_->installEventFilter(this);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // In a dialog an auto-default button can be pressed by Return; both are turned off, since the
    // event filter decides what Return does here.
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save Name"), this);
    save_->setObjectName(QStringLiteral("saveNameButton"));
    save_->setAutoDefault(false);
    for (QPushButton* button : {cancel_, save_}) button->setFont(NamesLook::callout(font()));
    // textEdited comes only from typing, not from setText(), so the update in the other direction
    // below does not come back here.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { sheet_.setEditText(text); });
    connect(&sheet_, &NamesSheetModel::editTextChanged, this, [this] {
        // Each typed letter returns through this signal. Setting equal text again would send the
        // cursor to the end, so typing in the middle of a name would jump.
        if (field_->text() != sheet_.editText()) field_->setText(sheet_.editText());
        follow();
    });
    connect(&sheet_.names(), &NamesModel::isWritingChanged, this, &NameSuggestionEditor::follow);
    connect(cancel_, &QPushButton::clicked, this, [this] { sheet_.cancelEdit(); });
    connect(save_, &QPushButton::clicked, this, [this] { sheet_.saveEdit(group_); });
    follow();
    // Put off until the event loop runs again, after the view has placed and shown the editor.
    // With the field as context, the call is dropped if the field is deleted first.
    QTimer::singleShot(0, field_, [field = field_] { field->setFocus(Qt::OtherFocusReason); });
}

// Expects a layout made with editing on, whose name rectangle has the field's height. Cancel comes
// first and Save Name 8 after it: a Cancel label 44 wide gives a button of 68, so Save Name starts
// 76 from the left.
void NameSuggestionEditor::place(const NameSuggestionRowLayout& layout) {
    field_->setGeometry(layout.name);
    const int cancelWidth = buttonWidth(cancel_->text(), cancel_->font());
    const int saveWidth = buttonWidth(save_->text(), save_->font());
    cancel_->setGeometry(layout.actions.left(), layout.actions.top(), cancelWidth, layout.actions.height());
    save_->setGeometry(layout.actions.left() + cancelWidth + 8, layout.actions.top(), saveWidth,
                       layout.actions.height());
}

void NameSuggestionEditor::follow() {
    // Tests the name as editedName() returns it, not the raw text, and is off during a write. It
    // has to run after each change of either.
    save_->setEnabled(!sheet_.names().isWriting() && !NamesSheetModel::editedName(sheet_.editText()).isEmpty());
}

// Return, Enter and Escape stop here: passed on, they could reach the window around the list and
// press its default button or close it. Other keys go to the field as usual.
bool NameSuggestionEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Whatever the text: the sheet decides what a blank name does.
            sheet_.saveEdit(group_);
            return true;
        }
        if (key->key() == Qt::Key_Escape) {
            sheet_.cancelEdit();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace cobaltmere::app
