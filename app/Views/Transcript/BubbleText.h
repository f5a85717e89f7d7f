#pragma once

#include "Archive/Search/FTSQuerySanitizer.h"

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QTextDocument>

#include <memory>
#include <span>
#include <string>

class QPainter;

namespace cobaltmere::app {

// The text of one bubble as a laid-out document: built from the message text with
// QTextCursor::insertText and character formats (never markup, so a text that looks like HTML
// shows as written), with links carrying their address as the anchor and matched search words
// on the search-hit background. Document positions are the text's UTF-16 units one for one, so
// a selection maps straight back to the message text. GUI thread only.
class BubbleText {
public:
    struct Style {
        QFont font;
        QColor text;
        QColor link;
        QColor searchHit;
        // Text on the search-hit mark, links included; invalid: the text's own colours.
        QColor searchHitText;
        bool italic = false;
    };

    BubbleText(std::u16string text, const Style& style,
               std::span<const search::FTSQuerySanitizer::HighlightTerm> highlight);
    BubbleText(const BubbleText&) = delete;
    BubbleText& operator=(const BubbleText&) = delete;

    // Lays the text out to at most `maxWidth` and returns its size: the widest line's natural
    // width, never more than `maxWidth`.
    QSizeF layout(double maxWidth);
    QSizeF size() const { return size_; }

    // The link address at `point` (in the text's own coordinates), or empty.
    QString anchorAt(QPointF point) const;
    // The text position nearest `point`.
    int positionAt(QPointF point) const;

    // The selection, as positions into the text; empty when start equals end.
    void select(int anchor, int position);
    void selectAll() { select(0, static_cast<int>(text_.size())); }
    void clearSelection() { select(0, 0); }
    bool hasSelection() const { return selectionStart_ != selectionEnd_; }
    // The selected part of the message text, exactly as the archive holds it.
    QString selectedText() const;
    const std::u16string& text() const { return text_; }
    // Whether the text has a link or a highlighted word (not plain).
    bool isStyled() const { return styled_; }

    // Draws the text with its top-left at `origin`, the selection on `selectionColor`.
    void paint(QPainter& painter, QPointF origin, const QColor& selectionColor) const;

    QTextDocument& document() { return *document_; }

private:
    std::u16string text_;
    std::unique_ptr<QTextDocument> document_;
    QColor textColor_;
    QSizeF size_;
    // The width the lines were last broken at (none yet: -1), the widest line then, and whether
    // any paragraph was broken.
    double laidOutWidth_ = -1;
    double naturalWidth_ = 0;
    bool wrapped_ = false;
    bool rightToLeft_ = false;
    int selectionStart_ = 0;
    int selectionEnd_ = 0;
    bool styled_ = false;
};

}  // namespace cobaltmere::app
