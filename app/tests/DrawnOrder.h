// Where pieces of a line are drawn, for the tests of text from outside: whether one piece lies
// left of another as a left-to-right line lays them out.
#pragma once

#include <QCoreApplication>
#include <QFont>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QString>
#include <QTextLayout>

#include <algorithm>
#include <limits>

namespace cobaltmere::app::testing {

// Whether, in `line` laid out as one left-to-right line of `font`, the first `left` is drawn
// left of the first `right`, each piece placed by the middle of the places of its characters.
// False when either is missing.
inline bool drawnLeftOf(const QString& line, const QString& left, const QString& right, const QFont& font = QFont()) {
    const qsizetype leftAt = line.indexOf(left);
    const qsizetype rightAt = line.indexOf(right);
    if (leftAt < 0 || rightAt < 0) return false;
    QTextLayout layout(line, font);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine text = layout.createLine();
    if (text.isValid()) text.setLineWidth(100000);
    layout.endLayout();
    if (!text.isValid()) return false;
    const auto middle = [&](qsizetype at, qsizetype length) {
        double sum = 0;
        for (qsizetype k = at; k < at + length; ++k)
            sum += (text.cursorToX(static_cast<int>(k)) + text.cursorToX(static_cast<int>(k + 1))) / 2;
        return sum / static_cast<double>(length);
    };
    return middle(leftAt, left.size()) < middle(rightAt, right.size());
}

// Where a line edit draws its text, read from where it puts its cursor (so the field is left with
// its cursor at the end): the middle of the places inside each piece.
struct FieldDrawing {
    // Whether the first `left` lies left of the first `right`; false when either is missing.
    bool leftOf = false;
    // The leftmost place any cursor position takes, from the field's left edge.
    int leftmost = 0;
};
inline FieldDrawing fieldDrawing(QLineEdit& field, const QString& left, const QString& right) {
    const QString text = field.text();
    const auto place = [&](qsizetype at) {
        field.setCursorPosition(static_cast<int>(at));
        return field.inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    };
    // Inside a piece only: at its edges a place is shared with the run beside it.
    const auto middle = [&](qsizetype at, qsizetype length) {
        if (length < 2) return (place(at) + place(at + 1)) / 2.0;
        double sum = 0;
        for (qsizetype k = at + 1; k < at + length; ++k) sum += place(k);
        return sum / static_cast<double>(length - 1);
    };
    FieldDrawing drawing;
    drawing.leftmost = std::numeric_limits<int>::max();
    for (qsizetype k = 0; k <= text.size(); ++k) drawing.leftmost = std::min(drawing.leftmost, place(k));
    const qsizetype leftAt = text.indexOf(left);
    const qsizetype rightAt = text.indexOf(right);
    if (leftAt >= 0 && rightAt >= 0) drawing.leftOf = middle(leftAt, left.size()) < middle(rightAt, right.size());
    field.end(false);
    return drawing;
}

// Text given to a field as a person's keyboard or input method gives it: invisible characters
// included, which no key press of QTest can type.
inline void typeInto(QLineEdit& field, const QString& text) {
    QInputMethodEvent typed;
    typed.setCommitString(text);
    QCoreApplication::sendEvent(&field, &typed);
}

}  // namespace cobaltmere::app::testing
