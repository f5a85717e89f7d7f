#pragma once

#include <QImage>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The two small tools the media caches share: a first-come, first-served limit on how many jobs
// run at once, and one running job per key whose result every caller for that key receives.
// Both block the calling thread: they are for worker threads, never the GUI thread.
namespace cobaltmere::app {

class AsyncLimiter {
public:
    explicit AsyncLimiter(int limit) : limit_(limit) {}
    AsyncLimiter(const AsyncLimiter&) = delete;
    AsyncLimiter& operator=(const AsyncLimiter&) = delete;

    // Returns once the caller holds a slot; callers are let in strictly in the order they came.
    void acquire() {
        std::unique_lock lock(lock_);
        if (running_ < limit_ && waiting_.empty()) {
            ++running_;
            return;
        }
        // Each waiter waits on its own signal, so a slot given back wakes only the one it goes to.
        Waiter waiter;
        waiting_.push_back(&waiter);
        waiter.handedOver.wait(lock, [&] { return waiter.admitted; });
    }
    // Gives a slot back: to the longest waiting caller when there is one. Exactly once per acquire.
    void release() {
        const std::lock_guard lock(lock_);
        if (waiting_.empty()) {
            --running_;
            return;
        }
        // The slot passes on; running_ stays. Signalled under the lock: the waiter, and its
        // signal, live until it has seen `admitted`.
        Waiter* next = waiting_.front();
        waiting_.pop_front();
        next->admitted = true;
        next->handedOver.notify_one();
    }
    int running() const {
        const std::lock_guard lock(lock_);
        return running_;
    }
    // Callers waiting for a slot.
    int waiting() const {
        const std::lock_guard lock(lock_);
        return static_cast<int>(waiting_.size());
    }

private:
    struct Waiter {
        std::condition_variable handedOver;
        bool admitted = false;
    };

    const int limit_;
    mutable std::mutex lock_;
    int running_ = 0;
    std::deque<Waiter*> waiting_;
};

// Holds a slot of a limiter for one scope.
class LimiterSlot {
public:
    explicit LimiterSlot(AsyncLimiter& limiter) : limiter_(limiter) { limiter_.acquire(); }
    ~LimiterSlot() { limiter_.release(); }
    LimiterSlot(const LimiterSlot&) = delete;
    LimiterSlot& operator=(const LimiterSlot&) = delete;

private:
    AsyncLimiter& limiter_;
};

class InFlight {
public:
    using Job = std::function<std::optional<QImage>()>;

    // The result of the job running for `key`, started by this call when none runs. Results are
    // not kept: a caller that comes after the job ended starts a new one.
    std::optional<QImage> run(const std::string& key, const Job& job) {
        std::promise<std::optional<QImage>> promise;
        {
            std::unique_lock lock(lock_);
            if (const auto running = tasks_.find(key); running != tasks_.end()) {
                std::shared_future<std::optional<QImage>> result = running->second;
                lock.unlock();
                return result.get();
            }
            tasks_.emplace(key, promise.get_future().share());
        }
        std::optional<QImage> result;
        try {
            result = job();
        } catch (...) {
            result = std::nullopt;
        }
        promise.set_value(result);
        const std::lock_guard lock(lock_);
        tasks_.erase(key);
        return result;
    }

private:
    std::mutex lock_;
    std::map<std::string, std::shared_future<std::optional<QImage>>> tasks_;
};

}  // namespace cobaltmere::app
