#pragma once

#include "Importer/AttachmentJob.h"
#include "Importer/CancelFlag.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cobaltmere::importer {

// One attachment copy as the copy workers run it: the work it is for (owned by whoever made the
// task, and kept until the copies are over), and the copy itself, which must not touch the
// archive or the run (it runs on a worker thread, beside others).
struct CopyTask {
    const AttachmentWork* work;
    std::function<AttachmentResult()> perform;
};

// Runs the tasks in list order on at most `width` threads (at least one) and hands every result
// to `accept` on the calling thread, in the order the copies finish; so every archive write of
// the stage stays on the run's thread. The workers take their next task themselves, reading the
// cancel flag before each, so a slow `accept` (a transaction being committed) never leaves them
// idle; and a worker takes its next task before handing in the result it has, so that how many
// tasks start never depends on how quickly `accept` runs. When `maximumStarts` is given (it is
// worked out from where a planned cancel falls), exactly that many tasks start, at most, and the
// cancel flag does not stop them earlier: otherwise a cancel raised before a slow thread took its
// first task would make the count depend on scheduling.
// A task that throws (only running out of memory can) becomes a "copy_failed" result with a
// warning. When `accept` throws, copies already running are let finish, their results are
// dropped, every thread is joined and the error passes on.
void runCopies(std::vector<CopyTask> tasks, std::size_t width, const CancelFlag& cancel,
               const std::function<void(AttachmentResult)>& accept,
               std::optional<std::size_t> maximumStarts = std::nullopt);

// The copy workers of runCopies, given their tasks while the tasks are still being planned, so
// the first copies run beside the planning of the rest. `width` threads (at least one) start
// at once; with `holdUntilPlanned` none starts a task before planned(). At most
// maximumWaitingResults results wait to be accepted; workers start nothing more until they are.
// Used from one thread (the run's); going out of scope lets running copies finish, drops their
// results and joins every thread.
class CopyQueue {
public:
    static constexpr std::size_t maximumWaitingResults = 2'048;

    CopyQueue(std::size_t width, const CancelFlag& cancel, bool holdUntilPlanned);
    ~CopyQueue();
    CopyQueue(const CopyQueue&) = delete;
    CopyQueue& operator=(const CopyQueue&) = delete;

    // Appends a task; tasks start in the order they were added.
    void add(CopyTask task);
    // No more tasks come. With `maximumStarts`, at most that many start in all and the cancel
    // flag no longer stops them earlier (see runCopies).
    void planned(std::optional<std::size_t> maximumStarts);
    // After planned(): hands each result to `accept` on this thread, in the order the copies
    // finish, until every started copy has been accepted. What `accept` throws passes on.
    void acceptAll(const std::function<void(AttachmentResult)>& accept);

private:
    std::optional<CopyTask> take();
    void work();
    void close();

    const CancelFlag& cancel_;
    const bool hold_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::condition_variable finishedCondition_;
    std::deque<CopyTask> tasks_;
    std::deque<AttachmentResult> finished_;
    std::size_t started_ = 0;
    std::size_t startLimit_ = static_cast<std::size_t>(-1);
    std::size_t working_ = 0;
    bool planned_ = false;
    bool cancelStopsStarts_ = true;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace cobaltmere::importer
