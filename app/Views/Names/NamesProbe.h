#pragma once

#include <QString>

class QMainWindow;

namespace cobaltmere::app {

class ArchiveHost;

// The end-to-end check of File › Find Names… in the real program, run only in a probe launch
// that names a folder for it. It presses nothing: every tenth of a second it writes what is on
// screen into "report.txt" in `folder` (lines "key=value", the last one "end"): whether the
// archive is open and past its first run, the main window's id, the places on the screen of the
// File menu's title and, while that menu is open, of its Find Names… item, and whether the Names
// sheet is shown, modal over the main window. It quits the application when a file "finish"
// appears there. GUI thread only.
namespace NamesProbe {

void start(const QString& folder, ArchiveHost& host, QMainWindow& main);

}  // namespace NamesProbe

}  // namespace cobaltmere::app
