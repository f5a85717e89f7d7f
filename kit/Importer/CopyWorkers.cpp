/*
 * Runs copies on a fixed set of threads and passes their results back to one accepting thread.
 * Tasks wait in one queue and results in another, both under one lock; `changed_` wakes workers,
 * `finishedCondition_` wakes the accepting thread. The caller adds tasks, calls planned(), then
 * acceptAll(), which returns once every worker has left.
 */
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

// An exception leaving a thread's function would end the process, so it is turned into a result
// here.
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

}  // namespace

CopyQueue::CopyQueue(std::size_t width, const CancelFlag& cancel, bool holdUntilPlanned)
    : cancel_(cancel), hold_(holdUntilPlanned) {
    const std::size_t threads = std::max<std::size_t>(width, 1);
    // Set before the first thread starts, because each worker counts itself out when it ends.
    working_ = threads;
    threads_.reserve(threads);
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread ends the process, so the started ones must be joined here.
    try {
        for (std::size_t n = 0; n < threads; ++n) threads_.emplace_back([this] { work(); });
    } catch (...) {
        // Nobody will wait for results: the threads already started are only let finish.
        close();
        throw;
    }
}

CopyQueue::~CopyQueue() { close(); }

void CopyQueue::add(CopyTask task) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
}

void CopyQueue::planned(std::optional<std::size_t> maximumStarts) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        planned_ = true;
        if (maximumStarts) {
            startLimit_ = *maximumStarts;
            cancelStopsStarts_ = false;
        }
    }
    // Wakes all workers: held ones may start now, and idle ones may find that nothing is left.
    changed_.notify_all();
}

void CopyQueue::acceptAll(const std::function<void(AttachmentResult)>& accept) {
    for (;;) {
        std::optional<AttachmentResult> result;
        {
            std::unique_lock<std::mutex> guard(lock_);
            finishedCondition_.wait(guard, [&] { return !finished_.empty() || working_ == 0; });
            // Empty after the wait means that no worker is left, so no further result can come.
            if (finished_.empty()) return;
            result = std::move(finished_.front());
            finished_.pop_front();
        }
        // Taking a result out may make room for workers stopped at maximumWaitingResults. The lock
        // is already released, so they can go on while `accept` runs.
        changed_.notify_all();
        accept(std::move(*result));
    }
}

void CopyQueue::close() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

// Waits for a task that may start; nothing means the worker should end. The conditions are tested
// again after each wake.
std::optional<CopyTask> CopyQueue::take() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (closing_ || (cancelStopsStarts_ && cancel_.isRaised()) || started_ >= startLimit_) return std::nullopt;
        const bool mayStart = !hold_ || planned_;
        if (mayStart && !tasks_.empty() && finished_.size() < maximumWaitingResults) {
            CopyTask task = std::move(tasks_.front());
            tasks_.pop_front();
            // Counted under the lock, so the limit is exact: with a limit of 3, the fourth call
            // gets nothing.
            ++started_;
            return task;
        }
        if (planned_ && tasks_.empty()) return std::nullopt;
        changed_.wait(guard);
    }
}

void CopyQueue::work() {
    std::optional<CopyTask> task = take();
    while (task) {
        AttachmentResult result = performed(*task);
        // Frees what the task holds before take() possibly waits for long.
        task.reset();
        // The finished result stays with this thread while take() waits, so without planned() the
        // last results might never be handed in.
        task = take();
        const std::lock_guard<std::mutex> guard(lock_);
        if (!closing_) finished_.push_back(std::move(result));
        finishedCondition_.notify_one();
    }
    // Counted out only after the last result is in, so the accepting thread sees every one.
    const std::lock_guard<std::mutex> guard(lock_);
    --working_;
    finishedCondition_.notify_one();
}

void runCopies(std::vector<CopyTask> tasks, std::size_t width, const CancelFlag& cancel,
               const std::function<void(AttachmentResult)>& accept, std::optional<std::size_t> maximumStarts) {
    // With a limit, tasks are held back until planned() has set it. If `accept` throws, leaving
    // this scope joins the threads.
    CopyQueue copies(width, cancel, maximumStarts.has_value());
    for (CopyTask& task : tasks) copies.add(std::move(task));
    copies.planned(maximumStarts);
    copies.acceptAll(accept);
}

}  // namespace cobaltmere::importer
