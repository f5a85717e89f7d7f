#pragma once

#include <chrono>
#include <functional>

namespace cobaltmere::app {

class ArchiveHost;
class ArchiveWriteGate;

// What every way of ending the program (Quit, the last window closed, the desktop session
// ending, SIGTERM) runs before the process goes: a move still copying is stopped and its copy
// undone, and every decision the owner made is written, in the order made, into the archive the
// next launch opens. No wait is without a deadline; what was not waited for is said in the log.
namespace OrderlyExit {

struct Limits {
    // For a move to stop and undo its copy.
    std::chrono::milliseconds move{15'000};
    // For the owner's decisions to be written once nothing holds them.
    std::chrono::milliseconds decisions{10'000};
};

// Runs the event loop of the GUI thread, inside a local loop, until the move has ended and the
// decisions are written, or a limit has passed. A move that does not stop in time leaves the
// archive where it was (a move asked to stop never switches): the gate's waits end, the
// decisions go to the old folder, and the copy left behind is remembered, to be removed at the
// next launch. Decisions not written in time are kept for the next launch to write. Answers
// whether everything ended in time. GUI thread only.
bool finish(ArchiveHost& host, ArchiveWriteGate& gate, Limits limits = {});

// The desktop's request to save before the session may end the process, which it may also let
// go on: a running move is left alone and its held decisions are kept for the next launch
// (should the process end before the move), and any other decisions are written, or kept when
// they are not written within the limit. Answers whether they were written or kept in time.
// GUI thread only.
bool save(ArchiveHost& host, Limits limits = {});

// Runs `wait` (a wait with a limit of its own, answering whether what it waited for ended) on a
// thread of its own while the GUI thread turns its events, other than the owner's input, so that
// what is on screen while the program ends stays drawn and its timers fire. Answers what `wait`
// answered. GUI thread only.
bool waitTurning(const std::function<bool()>& wait);

// Turns SIGTERM, SIGINT and SIGHUP into `quit` on the GUI thread (through a pipe the handler
// writes one byte to, the only work it does). Once per process, after the application exists.
void quitOnTerminationSignals(std::function<void()> quit);

}  // namespace OrderlyExit

}  // namespace cobaltmere::app
