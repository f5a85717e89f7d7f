#include "Importer/BackgroundCheckpoints.h"

#include "Archive/ProtectedTables.h"

#include <string>

namespace cobaltmere::importer {

namespace {

sqlitekit::OpenOptions checkpointerOptions() {
    return sqlitekit::OpenOptions(sqlitekit::OpenOptions::Mode::readWrite, false, false, 5000,
                                  archive::ProtectedTables::writerPolicy());
}

}  // namespace

BackgroundCheckpoints::BackgroundCheckpoints(sqlitekit::Connection& writer, const std::filesystem::path& database,
                                             std::int64_t framesBeforeWait)
    : writer_(writer),
      framesBeforeWait_(framesBeforeWait),
      writerAutocheckpoint_(writer.scalarInt("PRAGMA wal_autocheckpoint").value_or(1000)),
      own_(database.string(), checkpointerOptions()),
      thread_([this](std::stop_token stop) { copyAll(stop); }) {
    // Last: nothing after it can fail and leave the writer without its checkpoints.
    writer_.execute("PRAGMA wal_autocheckpoint = 0");
}

BackgroundCheckpoints::~BackgroundCheckpoints() {
    thread_.request_stop();
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    try {
        writer_.execute("PRAGMA wal_autocheckpoint = " + std::to_string(writerAutocheckpoint_));
    } catch (...) {
    }
}

void BackgroundCheckpoints::committed() {
    std::unique_lock guard(lock_);
    const std::int64_t commit = ++commits_;
    changed_.notify_all();
    const std::int64_t waitFor = logFrames_ > framesBeforeWait_ ? commit : commit - commitsAhead;
    changed_.wait(guard, [&] { return copied_ >= waitFor; });
}

void BackgroundCheckpoints::copyAll(std::stop_token stop) {
    for (;;) {
        std::int64_t target = 0;
        {
            std::unique_lock guard(lock_);
            if (!changed_.wait(guard, stop, [&] { return commits_ > copied_; })) return;
            target = commits_;
        }
        // A passive checkpoint never waits for the writer: it copies what is committed and
        // leaves the rest for the next. A failure leaves the log as it was, for the next one.
        std::int64_t logFrames = 0;
        try {
            for (const sqlitekit::Row& row : own_.query("PRAGMA wal_checkpoint(PASSIVE)")) {
                logFrames = row.int64("log").value_or(0);
            }
        } catch (...) {
        }
        std::lock_guard guard(lock_);
        copied_ = target;
        logFrames_ = logFrames;
        changed_.notify_all();
    }
}

}  // namespace cobaltmere::importer
