#include "Views/Transcript/BubbleText.h"

#include "Support/EmojiText.h"
#include "Views/Transcript/LinkText.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {
namespace {

// QTextCursor::insertText turns "\r\n" into one paragraph break, which would shift every later
// position by one; a lone "\r" is a break of its own. Each is replaced by one unit that keeps
// the count: a zero-width space before a "\n", a "\n" otherwise.
QString documentText(const std::u16string& text) {
    QString result(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
    for (qsizetype index = 0; index < result.size(); ++index) {
        if (result[index] != QLatin1Char('\r')) continue;
        const bool beforeNewline = index + 1 < result.size() && result[index + 1] == QLatin1Char('\n');
        result[index] = beforeNewline ? QChar(0x200B) : QChar(QLatin1Char('\n'));
    }
    return result;
}

}  // namespace

BubbleText::BubbleText(std::u16string text, const Style& style,
                       std::span<const search::FTSQuerySanitizer::HighlightTerm> highlight)
    : text_(std::move(text)), document_(std::make_unique<QTextDocument>()), textColor_(style.text) {
    document_->setDocumentMargin(0);
    document_->setUndoRedoEnabled(false);
    document_->setDefaultFont(style.font);
    QTextOption option = document_->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document_->setDefaultTextOption(option);

    // The font is the document's default; the text's own format carries only what differs.
    QTextCharFormat base;
    base.setForeground(style.text);
    if (style.italic) base.setFontItalic(true);
    QTextCursor cursor(document_.get());
    const QString shown = documentText(text_);
    cursor.insertText(shown, base);
    for (const QChar character : shown) {
        const QChar::Direction direction = character.direction();
        if (direction == QChar::DirR || direction == QChar::DirAL || direction == QChar::DirRLE ||
            direction == QChar::DirRLO || direction == QChar::DirRLI) {
            rightToLeft_ = true;
            break;
        }
    }

    // Emoji in the colour font, never the text font's outline glyphs of the same characters.
    if (const QString emojiFamily = EmojiText::colorFamily(); !emojiFamily.isEmpty()) {
        QTextCharFormat picture;
        picture.setFontFamilies(QStringList{emojiFamily});
        for (const EmojiText::Run& run : EmojiText::pictureRuns(text_)) {
            cursor.setPosition(run.start);
            cursor.setPosition(run.start + run.length, QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(picture);
        }
    }

    const LinkText::StyledText styled = LinkText::attributed(text_, style.link, highlight, style.searchHit);
    styled_ = !styled.formats.isEmpty();
    for (const QTextLayout::FormatRange& range : styled.formats) {
        cursor.setPosition(range.start);
        cursor.setPosition(range.start + range.length, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(range.format);
    }
    // On the mark, words and links alike take the one colour that reads on it.
    if (style.searchHitText.isValid()) {
        QTextCharFormat onMark;
        onMark.setForeground(style.searchHitText);
        for (const QTextLayout::FormatRange& range : styled.formats) {
            if (!range.format.hasProperty(QTextFormat::BackgroundBrush)) continue;
            cursor.setPosition(range.start);
            cursor.setPosition(range.start + range.length, QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(onMark);
        }
    }
}

QSizeF BubbleText::layout(double maxWidth) {
    const double width = std::max(1.0, std::floor(maxWidth));
    // The lines stay as they are for any width from the widest line up to the width they were
    // broken at (or any wider one when nothing was broken): a width change lays nothing out.
    if (laidOutWidth_ > 0 && !rightToLeft_ && width >= naturalWidth_ && (width <= laidOutWidth_ || !wrapped_)) {
        size_ = QSizeF(std::ceil(std::min(naturalWidth_, maxWidth)), size_.height());
        return size_;
    }
    // One pass at the widest the bubble may be: its lines break where they would at their own
    // width, so the widest of them is the bubble's width.
    document_->setTextWidth(width);
    naturalWidth_ = std::ceil(document_->idealWidth());
    laidOutWidth_ = width;
    wrapped_ = false;
    for (QTextBlock block = document_->begin(); block.isValid() && !wrapped_; block = block.next())
        wrapped_ = block.layout() && block.layout()->lineCount() > 1;
    // A right-to-left paragraph aligns to the document's right edge: it is laid out again at the
    // bubble's own width, so it starts where the bubble does.
    if (rightToLeft_ && naturalWidth_ < width) {
        document_->setTextWidth(std::max(1.0, naturalWidth_));
        laidOutWidth_ = -1;
    }
    const QSizeF documentSize = document_->size();
    size_ = QSizeF(std::ceil(std::min(naturalWidth_, maxWidth)), std::ceil(documentSize.height()));
    return size_;
}

QString BubbleText::anchorAt(QPointF point) const { return document_->documentLayout()->anchorAt(point); }

int BubbleText::positionAt(QPointF point) const {
    const int position = document_->documentLayout()->hitTest(point, Qt::FuzzyHit);
    return std::clamp(position, 0, static_cast<int>(text_.size()));
}

void BubbleText::select(int anchor, int position) {
    const int length = static_cast<int>(text_.size());
    anchor = std::clamp(anchor, 0, length);
    position = std::clamp(position, 0, length);
    selectionStart_ = std::min(anchor, position);
    selectionEnd_ = std::max(anchor, position);
}

QString BubbleText::selectedText() const {
    if (!hasSelection()) return {};
    return QString(reinterpret_cast<const QChar*>(text_.data()) + selectionStart_, selectionEnd_ - selectionStart_);
}

void BubbleText::paint(QPainter& painter, QPointF origin, const QColor& selectionColor) const {
    painter.save();
    painter.translate(origin);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, textColor_);
    if (hasSelection()) {
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = QTextCursor(document_.get());
        selection.cursor.setPosition(selectionStart_);
        selection.cursor.setPosition(selectionEnd_, QTextCursor::KeepAnchor);
        selection.format.setBackground(selectionColor);
        context.selections.append(selection);
    }
    document_->documentLayout()->draw(&painter, context);
    painter.restore();
}

}  // namespace cobaltmere::app
