#pragma once

#include <QString>

namespace cobaltmere::app {

class ArchiveHost;

// The end-to-end check of the Settings window in the real program, run only in a probe launch
// that names a folder for it. It presses nothing: every tenth of a second it writes what the
// window shows into "report.txt" in `folder` (lines "key=value", the last one "end"): the archive
// folder and state, the selected pane, the Storage pane's sizes, running operation, outcome and
// old copy, the places on the screen of the buttons a person would press (Verify Now, Move
// Archive…, Delete Old Copy…, a confirmation's action, the panes in the list, Dark, Open at
// login), the folder dialog when one is open, the login switch, and how many windows are open
// and how many of them are dark, the Microsoft 365 account's state with the Names pane's Sign In…
// and Sign Out buttons, the Names pane's Choose Folder…, Find Names Now… and Review
// Suggestions… with the contacts folder's status, and whether the sign-in window is open. It
// quits the application when a file "finish" appears there. GUI thread only.
namespace SettingsProbe {

void start(const QString& folder, ArchiveHost& host);

}  // namespace SettingsProbe

}  // namespace cobaltmere::app
