#pragma once

#include "Archive/Archive.h"
#include "Archive/BodyRebuild.h"
#include "Archive/Compaction.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string_view>

namespace cobaltmere::importer {

// The three operations that rewrite derived parts of an archive outside any import: the search
// index, the bodies that failed to decode, and the database file's compaction. Each holds the
// archive's import lock for its whole duration, so it never runs beside an import, a capture
// pass or another of them; none runs the recovery of interrupted runs.
//
// All three run on the caller's thread and block it. Each first refuses an archive opened
// read-only with ImportError::archiveNotWritable (the lock file untouched), then a held lock
// with ImportError::importAlreadyRunning (or locksUnsupported), in both cases before anything
// is read or written. The lock is released however the operation ends.
// An index rebuild stopped by its caller; nothing was changed.
class IndexRebuildStopped : public std::runtime_error {
public:
    IndexRebuildStopped() : std::runtime_error("the search index rebuild was stopped") {}
};

struct ArchiveMaintenance {
    ArchiveMaintenance() = delete;

    // The compacted copy compaction leaves beside the database when the archive fails its check
    // after taking the copy's pages.
    static constexpr std::string_view preCompactCopyName = archive::preCompactCopyName;

    // Progress of an index rebuild: (done, total) versions, now and then, and once at the end.
    using IndexProgress = std::function<void(std::int64_t done, std::int64_t total)>;

    // Empties message_fts and refills it from every message version, in one IMMEDIATE
    // transaction: the text without attachment placeholders, the sender (empty for the owner's
    // messages), the chat's name and the attachments' names, each folded as every index write
    // is; the archive is then marked as holding the current index (search::indexIsCurrent).
    // Rows are stepped through one at a time, so memory does not grow with the archive.
    // Returns the versions read, those skipped for a missing id included. Any failure rolls the
    // whole index back to what it was and passes the error (SQLiteError) on; so does a stop,
    // asked through `stop` and seen within a few hundred rows, which throws
    // IndexRebuildStopped: the old index stays whole and still says it is old.
    static std::int64_t rebuildSearchIndex(archive::Archive& archive, const IndexProgress& progress = {},
                                           std::stop_token stop = {});

    // Whether the archive's index was split by another version of the splitting or over another
    // ICU's tables (search::indexIsCurrent) and wants rebuilding.
    static bool searchIndexIsOld(archive::Archive& archive);

    // Archive::rebuildBodies with the archive's current application version; its result and
    // errors pass through. Progress calls come on the caller's thread.
    static archive::BodyRebuild rebuildBodies(archive::Archive& archive,
                                              const messagesource::BodyResolver::Decoder& decode,
                                              const archive::BodyRebuildProgress& progress = {});

    // Archive::compact; its result and errors pass through.
    static archive::Compaction compact(archive::Archive& archive);

    // The statement whose rows the index rebuild reads.
    static constexpr std::string_view versionsSQL =
        "SELECT v.id AS version_id, v.text AS text, m.id AS message_id, m.is_from_me AS from_me,\n"
        "  h.address AS address, h.normalized AS normalized, m.chat_id AS chat_id\n"
        "FROM message_version v JOIN message m ON m.id = v.message_id\n"
        "LEFT JOIN handle h ON h.id = m.sender_handle_id\n"
        "ORDER BY v.id";
};

}  // namespace cobaltmere::importer
