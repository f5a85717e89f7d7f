#include "App/OrderlyExit.h"

#include "App/ArchiveHost.h"
#include "App/ArchiveWriteGate.h"
#include "Logging/Log.h"
#include "Names/NamesModel.h"
#include "Storage/StorageOperationsModel.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

namespace cobaltmere::app {

namespace {

const logging::Logger& exitLog() {
    static const logging::Logger log("launch");
    return log;
}

using Clock = std::chrono::steady_clock;

// Turns the GUI thread's events until `done` holds or `deadline` passes. The application's own
// loop has ended by now; this one delivers what workers post back (a move's ending, a written
// decision).
bool turnUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        QEventLoop loop;
        QTimer::singleShot(std::min(left, std::chrono::milliseconds(20)), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

std::string seconds(std::chrono::milliseconds limit) { return std::to_string(limit.count() / 1000); }

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // Only async-signal-safe work here: one byte, dropped when the pipe is full.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

namespace {

// Keeps the decisions not written in the file the next launch writes first, and says so.
bool keepForTheNextLaunch(ArchiveHost& host, std::chrono::milliseconds limit) {
    struct Answer {
        bool given = false;
        std::size_t kept = 0;
        std::size_t notKept = 0;
    };
    // Shared: an answer later than the limit lands after this has returned.
    const auto answer = std::make_shared<Answer>();
    host.keepUnwrittenDecisions([answer](std::size_t kept, std::size_t notKept) {
        *answer = Answer{true, kept, notKept};
    });
    if (!turnUntil([answer] { return answer->given; }, Clock::now() + limit)) {
        exitLog().error("the decisions not written could not be kept for the next launch within {} s",
                        {logging::publicArgument(seconds(limit))});
        return false;
    }
    if (answer->kept > 0) {
        exitLog().notice("{} of the owner's decisions are kept for the next launch to write",
                         {logging::publicArgument(std::to_string(answer->kept))});
    }
    if (answer->notKept > 0) {
        exitLog().error("{} of the owner's decisions could not be kept for the next launch",
                        {logging::publicArgument(std::to_string(answer->notKept))});
    }
    return answer->notKept == 0;
}

}  // namespace

bool OrderlyExit::finish(ArchiveHost& host, ArchiveWriteGate& gate, Limits limits) {
    bool inTime = true;
    // No capture pass starts while the program ends (its watch, its timers): one begun after the
    // last wait for the workers would still write to the archive as the process goes.
    host.live().stop();
    // A pass of name finding is stopped: what its places found is kept when it can be saved, and
    // its wait at the gate ends.
    if (host.names().run().isRunning()) host.names().stopFinding();

    StorageOperationsModel* storage = host.storage();
    if (storage != nullptr && storage->isMoving()) {
        exitLog().notice("quitting while the archive is being moved: the move is stopped and its copy undone");
        storage->cancelMove();
        // A stop asked already (Quit Anyway waits for it before it quits) has had that much of
        // the move's one limit: the exit waits only for the rest.
        const auto stopAsked = storage->stopAskedAt().value_or(Clock::now());
        if (!turnUntil([storage] { return !storage->isMoving(); }, stopAsked + limits.move)) {
            inTime = false;
            // A move asked to stop never switches, so the old folder is the one the next launch
            // opens: the decisions go there, and the copy's worker is not waited for.
            exitLog().error("the move did not stop within {} s", {logging::publicArgument(seconds(limits.move))});
            storage->leaveCopyBehind();
            gate.endWaits();
            host.heldWritesGo();
        }
    }

    if (storage != nullptr && storage->isRebuildingIndex()) {
        // Stopped, the rebuild rolls back: the old index stays whole and the next launch starts
        // it again.
        exitLog().notice("quitting while the search index is rebuilt: it is rebuilt again at the next launch");
        storage->stopIndexRebuild();
        if (!turnUntil([storage] { return storage->running() == std::nullopt; }, Clock::now() + limits.move)) {
            inTime = false;
            exitLog().error("the search index rebuild did not stop within {} s", {logging::publicArgument(seconds(limits.move))});
        }
    }

    if (host.unwrittenDecisions() > 0) {
        host.heldWritesGo();
        const auto deadline = Clock::now() + limits.decisions;
        if (!turnUntil([&host] { return host.unwrittenDecisions() == 0; }, deadline)) {
            inTime = false;
            exitLog().error("{} of the owner's decisions were not written within {} s of quitting",
                            {logging::publicArgument(std::to_string(host.unwrittenDecisions())),
                             logging::publicArgument(seconds(limits.decisions))});
            keepForTheNextLaunch(host, limits.decisions);
            // Nothing may keep the process waiting at the gate after this.
            gate.endWaits();
        }
    }
    return inTime;
}

bool OrderlyExit::save(ArchiveHost& host, Limits limits) {
    if (host.unwrittenDecisions() == 0) return true;
    StorageOperationsModel* storage = host.storage();
    if (storage != nullptr && storage->isMoving()) {
        // Written now, they would go to the folder being moved away from and be missing from the
        // moved archive: they wait for the move, and are kept should the process end first.
        exitLog().notice("asked to save while the archive is being moved: the move goes on");
        return keepForTheNextLaunch(host, limits.decisions);
    }
    host.heldWritesGo();
    if (turnUntil([&host] { return host.unwrittenDecisions() == 0; }, Clock::now() + limits.decisions)) return true;
    keepForTheNextLaunch(host, limits.decisions);
    return false;
}

bool OrderlyExit::waitTurning(const std::function<bool()>& wait) {
    struct Shared {
        std::atomic<bool> done{false};
        bool answer = false;
    };
    const auto shared = std::make_shared<Shared>();
    std::thread waiter([shared, wait] {
        shared->answer = wait();
        shared->done = true;
    });
    while (!shared->done) {
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(20), &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    waiter.join();
    return shared->answer;
}

void OrderlyExit::quitOnTerminationSignals(std::function<void()> quit) {
    if (signalPipe[0] >= 0) return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        exitLog().error("no pipe for termination signals: {}", {logging::publicArgument(std::to_string(errno))});
        return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [quit = std::move(quit)] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        exitLog().notice("asked to end by a signal");
        quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace cobaltmere::app
