/*
 * Words, measures and paints one row of the search results without keeping anything between calls.
 * A hit becomes an Excerpt, text plus match ranges, or a placeholder word when its snippet has no
 * parts. Both height and paint start from that Excerpt, take the same fonts and vertical spacing,
 * and break lines through layOut, so a spacing or font changed in just one of the two makes the
 * measured row disagree with the drawn one.
 */
#include "Views/Search/SearchHitRow.h"

#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/EmojiText.h"
#include "Support/Palettes.h"
#include "Support/Symbols.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace cobaltmere::app::SearchHitRow {

namespace {

constexpr int kLineSpacing = 3;
constexpr int kArrowSize = 10;

QString partText(const search::SearchSnippet::Part& part) {
    return QString::fromStdU16String(part.text);
}

// Lays the excerpt out at `width`, keeping at most three lines; returns the height used.
qreal layOut(QTextLayout& layout, qreal width) {
    // Lines can be made only between beginLayout and endLayout. Text left over after the last
    // permitted line gets no line, so it is neither measured nor drawn.
    layout.beginLayout();
    qreal y = 0;
    for (int lines = 0; lines < kMaximumExcerptLines; ++lines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

}  // namespace

// The order of the tests decides: an unsent sticker reads "Unsent message", not "Sticker". An
// unsent tapback or system hit skips the first test and gets the word for its body state or kind.
QString placeholder(const search::SearchHit& hit) {
    if (hit.isUnsent && hit.kind != "tapback" && hit.kind != "system") return QStringLiteral("Unsent message");
    if (hit.bodyState && *hit.bodyState == "undecodable") return QStringLiteral("Message content could not be read");
    if (hit.kind == "sticker") return QStringLiteral("Sticker");
    if (hit.kind == "audio") return QStringLiteral("Audio message");
    if (hit.kind == "location") return QStringLiteral("Location");
    if (hit.kind == "app") return QStringLiteral("App message");
    if (hit.kind == "tapback") return QStringLiteral("Reaction");
    if (hit.kind == "system") return QStringLiteral("Conversation event");
    return QStringLiteral("Attachment");
}

Excerpt excerpt(const search::SearchHit& hit) {
    Excerpt result;
    if (hit.snippet.parts().empty()) {
        result.text = placeholder(hit);
        return result;
    }
    for (const search::SearchSnippet::Part& part : hit.snippet.parts()) {
        // The excerpt never breaks lines of its own.
        QString text = partText(part);
        // One character replaces one character, so the length recorded for a match stays right.
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // The start is taken before the part is appended. For "see ", "you" (a match) and " at",
        // the text is 4 long when the match comes, which gives the range 4, 3.
        if (part.isMatch) result.matches.emplace_back(static_cast<int>(result.text.size()), static_cast<int>(text.size()));
        result.text += text;
    }
    return result;
}

QString dateText(const search::SearchHit& hit) {
    // The cast is spelled out because chrono does not by itself make a conversion that could drop
    // integer precision.
    return DateText::dateAndTime(std::chrono::time_point_cast<archive::ArchiveDate::duration>(hit.date));
}

QString accessibleLabel(const search::SearchHit& hit, const QString& sender) {
    const QString who = hit.isFromMe ? QStringLiteral("Sent") : QStringLiteral("From ") + sender;
    // A hit without snippet parts is spoken with the same word that excerpt gives the painted row.
    const QString what =
        hit.snippet.parts().empty() ? placeholder(hit) : QString::fromStdU16String(hit.snippet.plain());
    return who + QStringLiteral(", ") + dateText(hit) + QStringLiteral(", ") + what;
}

QFont headerFont(const QFont& base) {
    QFont font = base;
    // The fixed pixel size replaces the size of `base`; its family and other settings carry over.
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont excerptFont(const QFont& base) {
    QFont font = base;
    font.setPixelSize(13);
    return font;
}

int height(const search::SearchHit& hit, int width, const QFont& base) {
    const Excerpt shown = excerpt(hit);
    QTextLayout layout(shown.text, excerptFont(base));
    layout.setFormats(EmojiText::pictureFormats(shown.text));
    // The floor of 40 keeps the line width positive in a very narrow list: at a width of 60, 60 -
    // 32 - 12 leaves 16, and 40 is used.
    const qreal excerptHeight = layOut(layout, std::max(40, width - kLeadingInset - kTrailingInset));
    const int header = QFontMetrics(headerFont(base)).height();
    // Rounding up keeps a fractional last line inside the row. With a 14 pixel header and an
    // excerpt of 47.2, the sum is 5 + 14 + 3 + 48 + 5 = 75.
    return kVerticalInset + header + kLineSpacing + static_cast<int>(std::ceil(excerptHeight)) + kVerticalInset;
}

void paint(QPainter& painter, const QRect& rect, const search::SearchHit& hit, const QString& sender,
           const QPalette& palette, const QFont& base, bool selected) {
    const bool dark = isDarkAppearance(palette);
    const SystemColors& colors = systemColors(dark);
    // On a selected row all three text tones become the one selection colour.
    const QColor primary = selected ? colors.selectedText : colors.label;
    const QColor secondary = selected ? colors.selectedText : colors.secondaryLabel;
    const QColor tertiary = selected ? colors.selectedText : colors.tertiaryLabel;

    // Font and pen are changed below; the matching restore gives the caller's painter back as it
    // came.
    painter.save();
    const QRect content = rect.adjusted(kLeadingInset, kVerticalInset, -kTrailingInset, -kVerticalInset);
    const QFont header = headerFont(base);
    const QFontMetrics headerMetrics(header);
    const int headerHeight = headerMetrics.height();

    // Header line: direction arrow, sender, and the date at the trailing edge.
    const QString arrow = hit.isFromMe ? QStringLiteral("arrow.up.right") : QStringLiteral("arrow.down.left");
    const QPixmap arrowPixmap = symbolPixmap(arrow, kArrowSize, tertiary, painter.device()->devicePixelRatioF());
    // Centred on the header line: a 14 pixel header puts the 10 pixel arrow 2 pixels down.
    painter.drawPixmap(QPoint(content.left(), content.top() + (headerHeight - kArrowSize) / 2), arrowPixmap);

    QFont dateFont = header;
    dateFont.setWeight(QFont::Normal);
    const QFontMetrics dateMetrics(dateFont);
    const QString date = dateText(hit);
    const int dateWidth = dateMetrics.horizontalAdvance(date);
    const int senderLeft = content.left() + kArrowSize + 6;
    // The date is measured first and the sender gets what remains, less a gap of 8. With content
    // from 32 to 387 and a date 100 wide, the sender starts at 48 and has 231; a row too narrow
    // for both leaves it 0, never a negative width.
    const int senderWidth = std::max(0, content.right() - dateWidth - 8 - senderLeft);
    painter.setFont(header);
    painter.setPen(secondary);
    painter.drawText(QRect(senderLeft, content.top(), senderWidth, headerHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     headerMetrics.elidedText(sender, Qt::ElideRight, senderWidth));
    painter.setFont(dateFont);
    painter.setPen(tertiary);
    // QRect::right() is the last pixel inside, so the extra 1 makes this rectangle end exactly on
    // the content's right edge.
    painter.drawText(QRect(content.right() - dateWidth, content.top(), dateWidth + 1, headerHeight),
                     Qt::AlignRight | Qt::AlignVCenter, date);

    // The excerpt, with the matches on the search-hit colour in semibold.
    const Excerpt shown = excerpt(hit);
    QFont body = excerptFont(base);
    QTextLayout layout(shown.text, body);
    // Emoji in the colour font first; a match over one adds its mark to it.
    QList<QTextLayout::FormatRange> formats = EmojiText::pictureFormats(shown.text);
    for (const auto& [start, length] : shown.matches) {
        QTextLayout::FormatRange range;
        range.start = start;
        range.length = length;
        // On a selected row the match keeps its weight and gets a darker wash of the selection: a
        // lighter one would leave the white text too faint to read.
        range.format.setBackground(selected ? QColor(0, 0, 0, 60) : tokenColor(ColorToken::searchHit, dark));
        range.format.setFontWeight(QFont::DemiBold);
        formats.append(range);
    }
    // The formats must be in place before layOut, since semibold text and emoji fonts change the
    // widths by which lines break.
    layout.setFormats(formats);
    layOut(layout, content.width());
    painter.setPen(primary);
    // Line positions count from the top of the excerpt, so the header and the spacing are added
    // here.
    layout.draw(&painter, QPointF(content.left(), content.top() + headerHeight + kLineSpacing));
    painter.restore();
}

}  // namespace cobaltmere::app::SearchHitRow
