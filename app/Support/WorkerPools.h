#pragma once

#include <chrono>

class QThreadPool;

namespace cobaltmere::app {

// The program's background work runs on pools of its own, never on Qt's global pool: Qt's
// painting borrows that pool for parallel fills and image scaling and waits for it on the GUI
// thread, so a capture pass or a slow read holding one of its threads would freeze drawing (on
// a two-processor machine the global pool has only two).

// Reads of the archive and other short work.
QThreadPool& readPool();
// Work that may hold a thread for minutes: capture passes, opening an archive that migrates,
// warm-ups. Kept apart so it never starves the reads behind it.
QThreadPool& longWorkPool();
// The media caches' workers: making a thumbnail is mostly waiting for a media helper, so it has
// more threads than the machine has cores.
QThreadPool& mediaPool();
// Work that mostly waits on something outside the program: the keyring (whose prompt waits for
// its owner), a browser starting, a listener's running tool calls ending. Kept apart, so a
// stuck keyring never holds a thread that reads or long work need.
QThreadPool& waitingPool();
// Waits until every pool is idle: at shutdown, and in tests.
void waitForBackgroundWork();
// The same, for at most `within`: answers false when work still ran then.
bool waitForBackgroundWork(std::chrono::milliseconds within);

}  // namespace cobaltmere::app
