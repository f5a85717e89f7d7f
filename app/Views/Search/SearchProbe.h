#pragma once

#include <QString>

namespace cobaltmere::app {

class ArchiveHost;
class NavigationModel;

// The end-to-end check of the search screen in the real program, run only in a probe launch
// that names a folder for it. The test drives the program from outside with real keys and
// clicks; this side only tells it what the program shows. Every 100 ms it writes "report.txt"
// into the folder (replaced whole, never half-written) when its content changed: the archive's
// state, the field's text, tokens, focus and place, the results' face, footer and rows (each
// hit with its message id and its rectangle on the display), the chosen hit, and the transcript
// beside it (the selected message, whether it is centred, its highlighted words, its bubble's
// rectangle and whether it still flashes); in the Conversations section, the listed
// conversations' rows on the display and the one shown; and how many photos the media helpers
// have been asked to decode. A file "shot.request" holding a file path asks for a picture of
// the window as the display shows it, written there (then the request is removed); a file
// "quit.request" ends the program. GUI thread only; `host` and `navigation` must live as
// long as the application.
namespace SearchProbe {

void start(const ArchiveHost& host, const NavigationModel& navigation, const QString& folder);

}  // namespace SearchProbe

}  // namespace cobaltmere::app
