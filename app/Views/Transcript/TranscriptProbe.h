#pragma once

#include <QString>

namespace cobaltmere::app {

// The end-to-end check of the transcript in the real program, run only in a probe launch that
// names a folder for it: it opens the first listed conversation (where the launch anchor lands),
// records where it landed, pages up through the conversation comparing the row on screen before
// and after every page, jumps to a date and back, copies the selected message's text and reads
// the desktop's clipboard back with xclip. It writes "report.txt" and pictures into the folder,
// then quits the application. GUI thread only.
namespace TranscriptProbe {

void start(const QString& folder);

}  // namespace TranscriptProbe

}  // namespace cobaltmere::app
