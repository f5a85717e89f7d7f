// Where pieces of a line are drawn, for the tests of text from outside: whether one piece lies
// left of another as a left-to-right line lays them out.
#pragma once

#include <QFont>
#include <QString>
#include <QTextLayout>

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

}  // namespace cobaltmere::app::testing
