#pragma once

#include "Importer/AttachmentJob.h"
#include "Importer/CancelFlag.h"

#include <cstddef>
#include <functional>
#include <optional>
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

}  // namespace cobaltmere::importer
