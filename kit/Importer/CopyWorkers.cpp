#include "Importer/CopyWorkers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace cobaltmere::importer {

namespace {

AttachmentResult performed(CopyTask& task) {
    try {
        return task.perform();
    } catch (const std::exception& e) {
        // Only running out of memory gets here; the stage must still hear of this task.
        AttachmentResult result;
        result.work = *task.work;
        result.detail = std::string("copy failed: ") + e.what();
        result.problems.emplace_back(ProblemSeverity::warning, *result.detail);
        return result;
    }
}

// A fixed set of copy threads taking tasks from one list. The run's thread only takes the
// finished results. Going out of scope lets running copies finish (their results are dropped)
// and joins every thread.
class CopyWorkers {
public:
    CopyWorkers(std::vector<CopyTask> tasks, std::size_t width, const CancelFlag& cancel, std::size_t maximumStarts)
        : tasks_(std::move(tasks)),
          cancel_(cancel),
          startLimit_(std::min(maximumStarts, tasks_.size())),
          cancelStopsStarts_(maximumStarts == static_cast<std::size_t>(-1)) {
        const std::size_t threads = std::min(width, startLimit_);
        working_ = threads;
        threads_.reserve(threads);
        try {
            for (std::size_t n = 0; n < threads; ++n) threads_.emplace_back([this] { work(); });
        } catch (...) {
            // Nobody will wait for results: the threads already started are only let finish.
            close();
            throw;
        }
    }
    ~CopyWorkers() { close(); }
    CopyWorkers(const CopyWorkers&) = delete;
    CopyWorkers& operator=(const CopyWorkers&) = delete;

    // The next finished copy, in the order they finish; nothing once every worker has stopped
    // and every result was taken.
    std::optional<AttachmentResult> next() {
        std::unique_lock<std::mutex> guard(lock_);
        finishedCondition_.wait(guard, [&] { return !finished_.empty() || working_ == 0; });
        if (finished_.empty()) return std::nullopt;
        AttachmentResult result = std::move(finished_.front());
        finished_.pop_front();
        return result;
    }

private:
    void close() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            closing_ = true;
        }
        for (auto& thread : threads_) thread.join();
    }

    // The next task to start, or nothing when the list is done, the limit reached, the run
    // cancelled (unless a limit was given) or the workers closing.
    std::optional<CopyTask> take() {
        const std::lock_guard<std::mutex> guard(lock_);
        if (closing_ || started_ >= startLimit_ || (cancelStopsStarts_ && cancel_.isRaised())) return std::nullopt;
        return std::move(tasks_[started_++]);
    }

    void work() {
        std::optional<CopyTask> task = take();
        while (task) {
            AttachmentResult result = performed(*task);
            task = take();
            const std::lock_guard<std::mutex> guard(lock_);
            if (!closing_) finished_.push_back(std::move(result));
            finishedCondition_.notify_one();
        }
        // Counted out only after the last result is in, so the run's thread sees every one.
        const std::lock_guard<std::mutex> guard(lock_);
        --working_;
        finishedCondition_.notify_one();
    }

    std::vector<CopyTask> tasks_;
    const CancelFlag& cancel_;
    const std::size_t startLimit_;
    const bool cancelStopsStarts_;
    std::mutex lock_;
    std::condition_variable finishedCondition_;
    std::deque<AttachmentResult> finished_;
    std::size_t started_ = 0;
    std::size_t working_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void runCopies(std::vector<CopyTask> tasks, std::size_t width, const CancelFlag& cancel,
               const std::function<void(AttachmentResult)>& accept, std::optional<std::size_t> maximumStarts) {
    CopyWorkers workers(std::move(tasks), std::max<std::size_t>(width, 1), cancel,
                        maximumStarts.value_or(static_cast<std::size_t>(-1)));
    while (auto result = workers.next()) accept(std::move(*result));
}

}  // namespace cobaltmere::importer
