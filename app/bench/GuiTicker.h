// What the benchmarks of the GUI thread's responsiveness share: a 10 ms timer that remembers its
// longest gap, the baseline of the same work on a worker beside an idle GUI thread, and a line
// saying how loaded the machine was.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace cobaltmere::bench {

// A 10 ms timer on the GUI thread that remembers the longest time between two of its ticks:
// how long the thread was kept from its events.
class GuiTicker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kIntervalMilliseconds = 10;

    GuiTicker() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kIntervalMilliseconds);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, std::chrono::duration<double, std::milli>(now - last_).count());
            last_ = now;
        });
    }
    void start() {
        last_ = Clock::now();
        timer_.start();
    }
    // The longest gap in milliseconds, the time since the last tick included.
    double stop() {
        timer_.stop();
        return std::max(longest_, std::chrono::duration<double, std::milli>(Clock::now() - last_).count());
    }
    // The worst lateness in milliseconds: the longest gap beyond the interval.
    double stopLateness() { return std::max(0.0, stop() - kIntervalMilliseconds); }

private:
    QTimer timer_;
    Clock::time_point last_;
    double longest_ = 0;
};

// Runs this thread's events until `done()` holds or `patience` has passed; says whether it held.
template <typename Done>
bool runEventsUntil(Done done, std::chrono::milliseconds patience = std::chrono::minutes(5)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// The baseline of a gap: the longest gap of a GuiTicker while `work` runs on a thread of its own
// and this thread only runs its events (the machine's own jitter).
template <typename Work>
double longestGapBeside(Work work) {
    GuiTicker ticker;
    std::atomic<bool> done = false;
    ticker.start();
    std::thread worker([&] {
        work();
        done = true;
    });
    runEventsUntil([&] { return done.load(); }, std::chrono::hours(1));
    worker.join();
    return ticker.stop();
}

// Gaps on a loaded machine are its scheduling, not the GUI thread's work: say how loaded.
inline void printLoad() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average at the end: %.2f, %.2f, %.2f on %u hardware threads\n", load[0], load[1], load[2],
                    std::thread::hardware_concurrency());
    }
}

}  // namespace cobaltmere::bench
