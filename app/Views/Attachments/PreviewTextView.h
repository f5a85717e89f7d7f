#pragma once

#include "Views/Attachments/PreviewText.h"
#include "Views/Attachments/PreviewTextDrawing.h"

#include <QAbstractScrollArea>
#include <QString>

#include <map>
#include <set>
#include <memory>
#include <utility>
#include <vector>

namespace cobaltmere::app {

class PieceDrawer;

// A read-only view of a long plain text that the GUI thread never lays out: the pieces in sight
// (and a page around them) are laid out and drawn on workers, kept, and only copied to the
// screen here, so a screenful of a thousand different emoji or a text of 131,072 lines costs
// the GUI thread what an ordinary text does. It scrolls by pieces. Text is selected with the
// mouse (drag, Shift-click, double-click for a word) and with Select All; Copy puts exactly the
// selected characters on the clipboard. Never markup. Out of sight (its window closed), it keeps
// nothing drawn: the workers end, and with them the glyphs and fonts they held. GUI thread only.
class PreviewTextView final : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit PreviewTextView(QWidget* parent = nullptr);
    ~PreviewTextView() override;

    // Shows `text`, from its start, with nothing selected.
    void setText(const PreviewText& text);
    void clear();
    const QString& text() const { return shown_; }

    // The selection as [start, end) of the text.
    std::pair<qsizetype, qsizetype> selection() const;
    QString selectedText() const;
    void selectAll();
    // Puts the selection on the clipboard; nothing when none.
    void copy() const;

    // Scrolls by `by` lines of the window (pieces), or by `by` pages.
    void scrollLines(int by);
    void scrollPages(int by);
    void scrollToEnd(bool end);

    // Whether every piece in sight is drawn at the view's width: for tests and benchmarks.
    bool isSettled() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    friend class PieceDrawer;
    // What is in sight: the pieces [first, last) and where each begins on the viewport.
    struct Sight {
        qsizetype first = 0;
        qsizetype last = 0;
        std::vector<int> tops;
    };
    Sight sight() const;
    int heightOf(qsizetype piece) const;
    int layoutWidth() const;
    // The place in the text at `point` of the viewport.
    qsizetype positionAt(QPoint point) const;
    void updateScrollRange();
    // Asks the worker for the pieces in sight and a page either side not yet drawn at this width.
    void askForPieces();
    void forgetDrawings();
    void received(quint64 generation, qsizetype piece, std::shared_ptr<DrawnPiece> drawn);
    void setSelection(qsizetype anchor, qsizetype position);

    QString shown_;
    std::vector<TextPiece> pieces_;
    // Drawn pieces by index: those far from sight are forgotten.
    std::map<qsizetype, std::shared_ptr<const DrawnPiece>> drawn_;
    // Drawings of a text or an appearance no longer shown come back with an older generation.
    quint64 generation_ = 0;
    qsizetype anchor_ = 0;
    qsizetype position_ = 0;
    bool dragging_ = false;
    // Asked of the worker at askedWidth_ and not yet drawn: the same request is not sent twice.
    std::set<qsizetype> asked_;
    int askedWidth_ = -1;
    // Only while the view is in sight.
    std::unique_ptr<PieceDrawer> drawer_;
};

}  // namespace cobaltmere::app
