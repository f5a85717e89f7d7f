#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

// The one write the source readers ever make: folding a staged copy's write-ahead log into
// the copied database file, so that the copy can then be read immutable.
namespace cobaltmere::messagesource::stagedcopy {

// The size of the file at the database path followed by "-wal"; absent when its attributes
// cannot be read (no log, say).
std::optional<std::uintmax_t> logSize(const std::filesystem::path& database);

// How long the fold waits for other connections to the copy before giving up.
inline constexpr std::int32_t foldBusyTimeoutMilliseconds = 5000;

// When the log holds at least one byte: opens the copy read-write (no journal switch, no
// foreign keys, the given busy timeout, schema guard only), runs
// "PRAGMA wal_checkpoint(TRUNCATE)" and closes it. Returns whether it did. SQLite errors of
// the open or the checkpoint propagate. A checkpoint that another connection keeps from
// finishing within the timeout is no error here: the log is then left with its bytes, which
// the caller sees through logSize().
bool foldLogIfPresent(const std::filesystem::path& database,
                      std::int32_t busyTimeoutMilliseconds = foldBusyTimeoutMilliseconds);

}  // namespace cobaltmere::messagesource::stagedcopy
