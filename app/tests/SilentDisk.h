#pragma once

#include "AppTestEnvironment.h"
#include "Support/ArchiveLocation.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace cobaltmere::app::testing {

// The archive's disk as the host sees it through its refusal seam: answering at once, or
// asleep in the look at its folder, as a frozen file system or an unplugged USB disk leaves a
// call in the kernel, until the test wakes it (or long after every limit here has passed).
class SilentDisk {
public:
    std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)> refusal() const {
        return [state = state_](const std::filesystem::path&) {
            std::unique_lock lock(state->mutex);
            ++state->asleep;
            state->woken.wait_for(lock, std::chrono::seconds(20), [&] { return !state->silent; });
            --state->asleep;
            return std::optional<ArchiveLocation::Refusal>();
        };
    }
    void silence() { set(true); }
    void answer() { set(false); }
    // Looks asleep in the disk now.
    int asleep() const {
        const std::lock_guard lock(state_->mutex);
        return state_->asleep;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable woken;
        bool silent = false;
        int asleep = 0;
    };
    void set(bool silent) {
        {
            const std::lock_guard lock(state_->mutex);
            state_->silent = silent;
        }
        state_->woken.notify_all();
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A gap in the GUI thread's turns this long means it waited on a silent disk (which sleeps
// 20 s): an idle machine shows gaps of a few milliseconds, a loaded two-core one some tens.
inline constexpr std::chrono::milliseconds kSilenceShown{1500};

// The longest stretch the GUI thread went without turning its event loop while `during` ran and
// for `span` after it.
inline std::chrono::milliseconds longestGap(const std::function<void()>& during, std::chrono::milliseconds span) {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    auto longest = Clock::duration::zero();
    QTimer beat;
    beat.setInterval(5);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    });
    beat.start();
    during();
    letTimersRun(span);
    longest = std::max(longest, Clock::now() - last);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

}  // namespace cobaltmere::app::testing
