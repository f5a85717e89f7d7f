#pragma once

#include "Archive/Archive.h"
#include "Archive/BodyRebuild.h"
#include "Archive/Compaction.h"

#include <cstdint>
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
struct ArchiveMaintenance {
    ArchiveMaintenance() = delete;

    // The compacted copy compaction leaves beside the database when the archive fails its check
    // after taking the copy's pages.
    static constexpr std::string_view preCompactCopyName = archive::preCompactCopyName;

    // Empties message_fts and refills it from every message version, in one IMMEDIATE
    // transaction: the text without attachment placeholders, the sender (empty for the owner's
    // messages), the chat's name and the attachments' names, each folded as every index write
    // is. Rows are stepped through one at a time, so memory does not grow with the archive.
    // Returns the versions read, those skipped for a missing id included. Any failure rolls the
    // whole index back to what it was and passes the error (SQLiteError) on.
    static std::int64_t rebuildSearchIndex(archive::Archive& archive);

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
