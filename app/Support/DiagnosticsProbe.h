#pragma once

#include <QString>

class QMainWindow;

namespace cobaltmere::app {

class ToastCenter;

// The end-to-end test of Report a Problem… in a probe launch: the save dialog is answered with
// "<folder>/<suggested name>", revealing is recorded instead of done, and facts go to
// "<folder>/facts.txt" as "key=value" lines: where the Help menu's title and its Report a
// Problem… item are on screen (for the test's clicks), every toast, and every revealed file.
// Only a probe launch honours it, so it never touches the owner's files.
namespace DiagnosticsProbe {
void start(const QString& folder, QMainWindow& window, ToastCenter& toasts);
}

}  // namespace cobaltmere::app
