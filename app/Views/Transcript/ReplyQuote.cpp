/*
 * Sizes and draws the quote above a reply, and words its tooltip and accessibility text. measure
 * breaks the snippet into lines and keeps them with the base font; paint draws from that stored
 * state, so measure has to run first, and again when the width or font changes. The spacings in
 * the two methods mirror each other, so a change to one needs the same change in the other.
 * Whether the reply has a message ID alters only the tooltip and the hint here, not the drawing.
 */
#include "Views/Transcript/ReplyQuote.h"

#include "Archive/Reader/MessageWording.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {
namespace {

constexpr double kBarWidth = 2;
constexpr double kGap = 6;
constexpr int kSnippetLines = 2;

// A reply without a snippet gives an empty string, which measure takes as a quote with a header
// and no text lines.
QString snippetOf(const archive::ReplyPreview& reply) {
    return reply.snippet ? QString::fromStdU16String(*reply.snippet) : QString();
}

}  // namespace

ReplyQuote::ReplyQuote(archive::ReplyPreview reply) : reply_(std::move(reply)) {}

QString ReplyQuote::header() const { return QString::fromStdString(archive::MessageWording::replyHeader(reply_)); }

QString ReplyQuote::toolTip() const {
    return isEnabled() ? QStringLiteral("Show the original message") : QStringLiteral("The original is not in the archive");
}

QString ReplyQuote::accessibleLabel() const { return header() + QStringLiteral(": ") + snippetOf(reply_); }

QString ReplyQuote::accessibleHint() const { return isEnabled() ? QStringLiteral("Shows the original message") : QString(); }

QSizeF ReplyQuote::measure(double maxWidth, const QFont& base) {
    base_ = base;
    const double limit = std::floor(maxWidth * 0.9);
    // With a maxWidth of 300 the limit is 270, and 262 remain for text after the bar and gap. The
    // minimum of 10 keeps the line width positive in a very narrow row.
    const double textLimit = std::max(10.0, limit - kBarWidth - kGap);
    const QFont headerFont = MessageRowStyle::caption2(base);
    const QFontMetricsF headerMetrics(headerFont);
    const double symbol = headerMetrics.height();
    double width = std::min(textLimit, symbol + 3 + headerMetrics.horizontalAdvance(header()));
    double height = headerMetrics.height();
    snippetLines_.clear();
    const QString snippet = snippetOf(reply_);
    if (!snippet.isEmpty()) {
        const QFont snippetFont = MessageRowStyle::callout(base);
        QTextLayout layout(snippet, snippetFont);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        // createLine returns an invalid line once the text is used up, so a short snippet ends the
        // loop after one line.
        while (snippetLines_.size() < kSnippetLines) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(textLimit);
            const bool last = snippetLines_.size() == kSnippetLines - 1;
            // When text is left over after the second line, everything from that line's start is
            // elided, so the ellipsis shows that more follows. simplified first turns line breaks
            // and runs of spaces into single spaces, which keeps the remainder on one line.
            if (last && line.textStart() + line.textLength() < snippet.size())
                snippetLines_ << QFontMetricsF(snippetFont).elidedText(snippet.mid(line.textStart()).simplified(),
                                                                       Qt::ElideRight, textLimit);
            else
                snippetLines_ << snippet.mid(line.textStart(), line.textLength()).trimmed();
            width = std::max(width, std::min(textLimit, line.naturalTextWidth()));
        }
        layout.endLayout();
        // The 1 is the space under the header; paint starts the snippet at the same offset.
        height += 1 + QFontMetricsF(snippetFont).lineSpacing() * static_cast<double>(snippetLines_.size());
    }
    return QSizeF(std::ceil(kBarWidth + kGap + width), std::ceil(height));
}

void ReplyQuote::paint(QPainter& painter, const QRectF& rect, const PieceContext& context) const {
    const QColor secondary = MessageRowStyle::secondary(context.palette);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(ColorToken::mereViolet, context.dark()));
    painter.drawRoundedRect(QRectF(rect.left(), rect.top(), kBarWidth, rect.height()), 1, 1);
    const double left = rect.left() + kBarWidth + kGap;
    const double width = rect.right() - left;
    const QFont headerFont = MessageRowStyle::caption2(base_);
    const QFontMetricsF headerMetrics(headerFont);
    const double symbol = headerMetrics.height();
    MessageRowStyle::paintSymbol(painter, QRectF(left, rect.top(), symbol, symbol),
                                 QStringLiteral("arrowshape.turn.up.left"), static_cast<int>(symbol - 1), secondary);
    painter.setFont(headerFont);
    painter.setPen(secondary);
    // measure caps the width at the text limit, so a long header has to be elided to what is left
    // beside the symbol.
    painter.drawText(QRectF(left + symbol + 3, rect.top(), width - symbol - 3, symbol), Qt::AlignLeft | Qt::AlignVCenter,
                     headerMetrics.elidedText(header(), Qt::ElideRight, width - symbol - 3));
    const QFont snippetFont = MessageRowStyle::callout(base_);
    const double lineHeight = QFontMetricsF(snippetFont).lineSpacing();
    painter.setFont(snippetFont);
    double y = rect.top() + symbol + 1;
    for (const QString& line : snippetLines_) {
        painter.drawText(QRectF(left, y, width, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
    painter.restore();
}

}  // namespace cobaltmere::app
