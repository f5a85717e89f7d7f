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

// When the log holds at least one byte: opens the copy read-write (no journal switch, no
// foreign keys, 5000 ms busy timeout, schema guard only), runs
// "PRAGMA wal_checkpoint(TRUNCATE)" and closes it. Returns whether it did. SQLite errors of
// the open or the checkpoint propagate.
bool foldLogIfPresent(const std::filesystem::path& database);

}  // namespace cobaltmere::messagesource::stagedcopy
