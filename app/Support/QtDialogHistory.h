#pragma once

#include <filesystem>

namespace cobaltmere::app {

// Qt's own dialogs keep what they remember (the file dialogs' history: the folders the owner
// browsed) through QSettings under the name "QtProject", by default in "~/.config/QtProject.conf",
// which a new file leaves readable by every user. The program keeps it in a folder of its own
// settings instead, readable by the owner alone.
namespace QtDialogHistory {

// "$XDG_CONFIG_HOME/Cobaltmere/Qt" (else "~/.config/Cobaltmere/Qt").
std::filesystem::path folder();

// Makes the folder (mode 0700, tightened if it exists) and its "QtProject.conf" (0600, which Qt
// keeps when it rewrites the file), then points every QSettings of the user's scope there: for
// the owner's launches folder(); for a probe launch, which writes nothing among the owner's
// settings, a folder of its own in the temporary place, removed when the process ends. Call
// before anything makes a QSettings or a dialog; once per process, on the GUI thread. A folder
// that cannot be made is logged and the settings stay where Qt puts them, except in a probe
// launch, which then keeps them nowhere.
void keepPrivate(bool isProbeLaunch = false);

}  // namespace QtDialogHistory

}  // namespace cobaltmere::app
