#include "Support/WorkerPools.h"

#include "Integrations/CrashCapture.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace cobaltmere::app {

namespace {

// Never destroyed: a pool torn down among the static objects at exit would wait for work that
// posts to an application already gone. The program waits for both before it ends.
//
// Every thread of a pool is started at once and kept for the program's life, and each begins by
// taking an alternate signal stack (a thread starts without one), so a stack overflow on any of
// them still leaves a crash record. The first jobs of a pool wait for one another, so each lands
// on a thread of its own; the caller does not wait.
QThreadPool* makePool(int threads) {
    auto* pool = new QThreadPool();
    pool->setMaxThreadCount(threads);
    pool->setExpiryTimeout(-1);
    struct Gathering {
        std::mutex mutex;
        std::condition_variable arrived;
        int waiting;
    };
    auto gathering = std::make_shared<Gathering>();
    gathering->waiting = threads;
    for (int index = 0; index < threads; ++index) {
        pool->start(
            [gathering] {
                CrashCapture::prepareThread();
                std::unique_lock lock(gathering->mutex);
                if (--gathering->waiting == 0) gathering->arrived.notify_all();
                gathering->arrived.wait(lock, [&] { return gathering->waiting == 0; });
            },
            // Ahead of whatever the caller queues next.
            1);
    }
    return pool;
}

}  // namespace

QThreadPool& readPool() {
    static QThreadPool* pool = makePool(std::max(4, QThread::idealThreadCount()));
    return *pool;
}

QThreadPool& longWorkPool() {
    static QThreadPool* pool = makePool(4);
    return *pool;
}

QThreadPool& mediaPool() {
    static QThreadPool* pool = makePool(16);
    return *pool;
}

QThreadPool& waitingPool() {
    static QThreadPool* pool = makePool(8);
    return *pool;
}

bool waitForBackgroundWork(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    const auto left = [&] {
        return static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    for (int round = 0; round < 8; ++round) {
        bool idle = true;
        for (QThreadPool* pool : {&longWorkPool(), &readPool(), &mediaPool(), &waitingPool()}) {
            idle = pool->waitForDone(left()) && idle;
        }
        if (idle && longWorkPool().activeThreadCount() == 0 && readPool().activeThreadCount() == 0 &&
            mediaPool().activeThreadCount() == 0 && waitingPool().activeThreadCount() == 0) {
            return true;
        }
        if (left() == 0) return false;
    }
    return false;
}

void waitForBackgroundWork() {
    // Long work may queue a read as it ends, and a read may start long work: wait until all
    // are idle together.
    for (int round = 0; round < 8; ++round) {
        longWorkPool().waitForDone();
        readPool().waitForDone();
        mediaPool().waitForDone();
        waitingPool().waitForDone();
        if (longWorkPool().activeThreadCount() == 0 && readPool().activeThreadCount() == 0 &&
            mediaPool().activeThreadCount() == 0 && waitingPool().activeThreadCount() == 0) {
            return;
        }
    }
}

}  // namespace cobaltmere::app
