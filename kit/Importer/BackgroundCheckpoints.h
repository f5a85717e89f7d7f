#pragma once

#include "SQLiteKit/Connection.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace cobaltmere::importer {

// Copies what one writer commits to an archive's write-ahead log into the database on a thread
// of its own, so that the writer's commits only append to the log: a checkpoint copies pages
// and syncs the database, which in a long run of commits costs the writer as much as its own
// inserts. While it exists the writer's automatic checkpoints are off; its destructor turns
// them back on.
//
// The log starts afresh only when a transaction begins with all of it copied, so once a copy
// finds more than `framesBeforeWait` frames in it, committed() waits for the copy of everything
// committed to end; and it waits as well while the copies lag more than `commitsAhead` commits
// behind, so that a starved thread cannot let the log grow unseen. The log stays within about
// `framesBeforeWait` frames and twice `commitsAhead` commits however much is written. Commits stay as durable as before; a process killed
// mid-copy leaves a log that the next open replays, as after any checkpoint cut short.
//
// Made and used by the writer's thread; the writer connection must outlive it.
class BackgroundCheckpoints {
public:
    static constexpr std::int64_t defaultFramesBeforeWait = 16'384;
    static constexpr std::int64_t commitsAhead = 4;

    // Opens a connection of its own to `database` (the writer's) and starts the thread. Throws
    // the SQLiteError of the open or of switching the writer's automatic checkpoints off; the
    // writer's setting is unchanged then.
    BackgroundCheckpoints(sqlitekit::Connection& writer, const std::filesystem::path& database,
                          std::int64_t framesBeforeWait = defaultFramesBeforeWait);
    // Stops the thread after any copy under way and restores the writer's automatic checkpoints
    // (a failure to is ignored: the log is then copied when the connection closes).
    ~BackgroundCheckpoints();
    BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
    BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

    // Call after each commit of the writer, outside its transaction.
    void committed();

private:
    void copyAll(std::stop_token stop);

    sqlitekit::Connection& writer_;
    const std::int64_t framesBeforeWait_;
    const std::int64_t writerAutocheckpoint_;
    sqlitekit::Connection own_;
    std::mutex lock_;
    std::condition_variable_any changed_;
    // Commits seen, and the commits the last finished copy covers.
    std::int64_t commits_ = 0;
    std::int64_t copied_ = 0;
    // Frames in the log at the last copy's end.
    std::int64_t logFrames_ = 0;
    // Declared last: started once the members above exist, stopped and joined first.
    std::jthread thread_;
};

}  // namespace cobaltmere::importer
