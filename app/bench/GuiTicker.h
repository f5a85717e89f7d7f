// What the benchmarks of the GUI thread's responsiveness share: a 10 ms timer that remembers its
// longest gap, and a line saying how loaded the machine was.
#pragma once

#include <QObject>
#include <QTimer>

#include <algorithm>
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

    GuiTicker() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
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

private:
    QTimer timer_;
    Clock::time_point last_;
    double longest_ = 0;
};

// Gaps on a loaded machine are its scheduling, not the GUI thread's work: say how loaded.
inline void printLoad() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        std::printf("load average at the end: %.2f, %.2f, %.2f on %u hardware threads\n", load[0], load[1], load[2],
                    std::thread::hardware_concurrency());
    }
}

}  // namespace cobaltmere::bench
