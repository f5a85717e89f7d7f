#pragma once

#include <QString>

namespace cobaltmere::app {

class ArchiveHost;
class NavigationModel;
class ToastCenter;

// The end-to-end check of the Cleanup road in the real program, run only in a probe launch that
// names a folder for it, after the launch imported a first backup: it opens Cleanup, keeps a
// picture while rows are still being checked and one once they have turned safe, selects the
// conversation of the chat guid in COBALTMERE_TEST_CLEANUP_CHAT (it must be safe), presses Copy
// conversation name and reads the desktop's clipboard back with xclip. Then it imports the
// backup in COBALTMERE_TEST_CLEANUP_NEXT_BACKUP (the phone after the owner deleted that
// conversation), waits for the toast that confirms the removal, keeps a picture of it, and one
// of the conversation's confirmation card. It writes what it saw into "road.txt" as lines
// "key=value" and quits the application, with 1 when a step could not finish within a few
// minutes. GUI thread only; the objects given must outlive the application.
namespace CleanupProbe {

void start(const QString& folder, ArchiveHost& host, NavigationModel& navigation, ToastCenter& toasts);

}  // namespace CleanupProbe

}  // namespace cobaltmere::app
