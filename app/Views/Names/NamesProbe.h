#pragma once

#include <QString>

class QFont;
class QMainWindow;

namespace cobaltmere::app {

class ArchiveHost;

// The end-to-end checks of name finding in the real program, run only in a probe launch that
// names a folder for them. It presses nothing: every tenth of a second it writes what is on
// screen into "report.txt" in `folder` (lines "key=value", the last one "end"): whether the
// archive is open and past its first run, the main window's id, the places on the screen of the
// File menu's title and, while that menu is open, of its Find Names… item; whether the Names
// sheet is shown, modal over the main window, with its panel's face and headline, its buttons
// and each row's Accept, address and name; the conversation list's visible rows, the shown
// conversation's title, whether the suggested-name banner shows above it, and where the
// transcript's visible part and its newest row lie on the screen; the sidebar's status lines,
// the toast on screen and every toast seen on screen since it began; an open context menu's
// items and a Rename sheet's title, field and Rename button. When a file "shoot"
// appears there, naming a file, it saves a picture of the whole screen to it and removes the
// request. It quits the application when a file "finish" appears there. GUI thread only.
namespace NamesProbe {

void start(const QString& folder, ArchiveHost& host, QMainWindow& main);

// A line as the eye reads it from left to right: its characters ordered by where they are drawn,
// as one left-to-right line of `font` lays them out; invisible format characters left out.
QString drawnOrder(const QString& line, const QFont& font);

}  // namespace NamesProbe

}  // namespace cobaltmere::app
