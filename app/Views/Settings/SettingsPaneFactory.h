#pragma once

#include "Views/Settings/SettingsPane.h"
#include "Views/Settings/SettingsView.h"

class QWidget;

namespace cobaltmere::app {

// The General, Sources, Import, Names, Storage and About panes, made for the Settings window when it
// shows one of them; null for any other pane, or when the window has no host or settings to
// give them.
QWidget* makeSettingsPane(SettingsPane pane, const SettingsView::Context& context);

}  // namespace cobaltmere::app
