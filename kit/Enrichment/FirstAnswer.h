#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace cobaltmere::enrichment {

// A once-only meeting point between several threads that may each offer an answer and one
// thread that waits for the first. The runner shares one, through shared_ptr, between the
// thread of a place, the stop-grace timer and itself; whichever gives first wins, every later
// answer is dropped. Safe in any interleaving.
template <typename Answer>
class FirstAnswer {
public:
    FirstAnswer() = default;
    FirstAnswer(const FirstAnswer&) = delete;
    FirstAnswer& operator=(const FirstAnswer&) = delete;

    // Offers an answer; ignored when one was given before. Holds the lock only to store it.
    void give(Answer answer) {
        {
            std::lock_guard guard(lock_);
            if (answer_) return;
            answer_.emplace(std::move(answer));
        }
        answered_.notify_all();
    }

    // The first answer given: at once when there is one, else after it comes. Several threads
    // may wait; each gets a copy.
    Answer value() {
        std::unique_lock guard(lock_);
        answered_.wait(guard, [&] { return answer_.has_value(); });
        return *answer_;
    }

private:
    std::mutex lock_;
    std::condition_variable answered_;
    std::optional<Answer> answer_;
};

}  // namespace cobaltmere::enrichment
