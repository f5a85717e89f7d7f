#pragma once

class QAbstractScrollArea;
class QWidget;

namespace cobaltmere::app {

// Keeps the mouse wheel for scrolling inside `area`: a combo box, spin box or slider in it
// (a scroll bar excepted) changes with the wheel only while it has the keyboard focus; over one
// without the focus the wheel scrolls the area instead. Such a control no longer takes the focus
// from the wheel, only from a click or the keyboard. Covers the controls the area holds now and
// every one added to it later. Installing twice on the same area does nothing more. The guard
// belongs to the area and goes with it.
void keepWheelForScrolling(QAbstractScrollArea& area);

// Whether `widget` is a control whose value the wheel steps: a combo box, spin box or slider
// that is not a scroll bar.
bool stepsWithWheel(const QWidget& widget);

}  // namespace cobaltmere::app
