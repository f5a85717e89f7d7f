#include "Support/WorkerPools.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>

namespace cobaltmere::app {

namespace {

// Never destroyed: a pool torn down among the static objects at exit would wait for work that
// posts to an application already gone. The program waits for both before it ends.
QThreadPool* makePool(int threads) {
    auto* pool = new QThreadPool();
    pool->setMaxThreadCount(threads);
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
