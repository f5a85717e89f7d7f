#include "Importer/CopyWorkers.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace cobaltmere::importer {

namespace {

// A fixed set of copy threads. Tasks are handed in one at a time by the run's thread, which also
// takes the finished results. Going out of scope lets running copies finish (their results are
// dropped) and joins every thread.
class CopyWorkers {
public:
    explicit CopyWorkers(std::size_t width) : width_(width) {}
    ~CopyWorkers() {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            closing_ = true;
            toDo_.clear();
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }
    CopyWorkers(const CopyWorkers&) = delete;
    CopyWorkers& operator=(const CopyWorkers&) = delete;

    void hand(CopyTask task) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            toDo_.push_back(std::move(task));
        }
        if (threads_.size() < width_) threads_.emplace_back([this] { work(); });
        wake_.notify_one();
    }

    // Waits for the next finished copy, in the order they finish.
    AttachmentResult next() {
        std::unique_lock<std::mutex> guard(lock_);
        finishedCondition_.wait(guard, [&] { return !finished_.empty(); });
        AttachmentResult result = std::move(finished_.front());
        finished_.pop_front();
        return result;
    }

private:
    void work() {
        for (;;) {
            std::optional<CopyTask> task;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [&] { return closing_ || !toDo_.empty(); });
                if (toDo_.empty()) return;
                task.emplace(std::move(toDo_.front()));
                toDo_.pop_front();
            }
            AttachmentResult result;
            try {
                result = task->perform();
            } catch (const std::exception& e) {
                // Only running out of memory gets here; the stage must still hear of this task.
                result = AttachmentResult{};
                result.work = task->work;
                result.detail = std::string("copy failed: ") + e.what();
                result.problems.emplace_back(ProblemSeverity::warning, *result.detail);
            }
            {
                const std::lock_guard<std::mutex> guard(lock_);
                finished_.push_back(std::move(result));
            }
            finishedCondition_.notify_one();
        }
    }

    const std::size_t width_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable finishedCondition_;
    std::deque<CopyTask> toDo_;
    std::deque<AttachmentResult> finished_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void runCopies(std::vector<CopyTask> tasks, std::size_t width, const CancelFlag& cancel,
               const std::function<void(AttachmentResult)>& accept) {
    if (width == 0) width = 1;
    CopyWorkers workers(width);
    std::size_t index = 0;
    std::size_t inFlight = 0;
    const auto fill = [&] {
        while (inFlight < width) {
            if (cancel.isRaised() || index >= tasks.size()) return;
            workers.hand(std::move(tasks[index]));
            ++index;
            ++inFlight;
        }
    };
    fill();
    while (inFlight > 0) {
        AttachmentResult result = workers.next();
        --inFlight;
        accept(std::move(result));
        fill();
    }
}

}  // namespace cobaltmere::importer
