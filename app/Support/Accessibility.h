#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace cobaltmere::app {

// Takes `widget` and everything in it out of what assistive technology reads: for decoration
// (the brand mark, the split's divider) and for a list that a placeholder covers. Reversible.
void hideFromAccessibility(QWidget* widget, bool hidden = true);
// Whether assistive technology is told that `widget` is not there.
bool isHiddenFromAccessibility(QWidget* widget);

// Asks assistive technology to speak `text` now: `source` takes `text` as its accessible name
// and raises an alert event, which screen readers announce. GUI thread only.
void announce(QWidget* source, const QString& text);
// Every later announcement is also handed to `observer` (empty: none), whether or not assistive
// technology is running; tests watch announcements through it. GUI thread only.
void observeAnnouncements(std::function<void(const QString&)> observer);

}  // namespace cobaltmere::app
