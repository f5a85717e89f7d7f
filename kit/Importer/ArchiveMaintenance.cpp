/*
 * Runs the long upkeep jobs on an open archive: refilling the full-text index, rebuilding message
 * bodies and compacting. Each goes through one helper that checks the mode and holds the import
 * lock, while the check for an old index goes without both. The index rebuild streams the stored
 * versions into the index writer and marks the index current as its last change.
 */
#include "Importer/ArchiveMaintenance.h"

#include "Archive/Search/FullTextRow.h"
#include "Archive/Search/SearchFields.h"
#include "Importer/ImportError.h"
#include "Importer/ImportLock.h"
#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/UnicodeText.h"

#include <algorithm>
#include <utility>

namespace cobaltmere::importer {

namespace {

// The frame every operation runs in: writable, then locked for the operation's whole duration.
template <typename Operation>
auto underImportLock(archive::Archive& archive, Operation&& operation) {
    // Checked before locking, so an archive that isn't writable is refused without touching the
    // lock.
    if (archive.mode != archive::Archive::Mode::readWrite) throw ImportError::archiveNotWritable();
    // The lock needs a name: an unnamed temporary would be destroyed at the end of this line,
    // before the operation starts.
    const ImportLock lock(archive.layout.root());
    return operation();
}

}  // namespace

std::int64_t ArchiveMaintenance::rebuildSearchIndex(archive::Archive& archive, const IndexProgress& progress,
                                                   std::stop_token stop) {
    return underImportLock(archive, [&] {
        sqlitekit::Connection& connection = archive.connection;
        // An immediate transaction takes SQLite's write lock at the start, so the count and the
        // rows read later describe the same data.
        return connection.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            const std::int64_t total = connection.scalarInt("SELECT count(*) FROM message_version").value_or(0);
            if (progress) progress(0, total);
            // Empties the index and leaves message_version alone; without it the inserts below
            // would add to the old entries.
            connection.execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
            sqlitekit::Statement versions = connection.prepare(versionsSQL);
            const search::SearchFields fields(connection);
            search::FullTextRowWriter writer(connection);
            std::int64_t read = 0;
            while (const auto row = versions.step()) {
                ++read;
                // 4096 is a multiple of 256, so nesting the progress test inside the stop test
                // loses no report.
                if (read % 256 == 0) {
                    if (stop.stop_requested()) throw IndexRebuildStopped();
                    if (progress && read % 4096 == 0) progress(read, total);
                }
                const auto versionID = row->int64("version_id");
                const auto messageID = row->int64("message_id");
                // A row without either id is not indexed, yet it has already been counted in the
                // progress and the result.
                if (!versionID || !messageID) continue;
                search::FullTextRow values;
                values.versionID = *versionID;
                if (const auto text = row->string("text")) {
                    values.text = messagesource::BodyResolver::removingPlaceholders(messagesource::toUTF16(*text));
                }
                const auto fromMe = row->int64("from_me");
                // A null from_me is treated like 0, so the sender is still indexed.
                if (!fromMe || *fromMe == 0) values.sender = fields.sender(row->string("address"), row->string("normalized"));
                values.chatName = fields.chatName(row->int64("chat_id"));
                values.attachmentNames = fields.attachmentNames(*messageID);
                writer.insert(values);
            }
            // Catches a stop requested since the last multiple of 256, and the only check a
            // shorter archive gets, before the index is marked current.
            if (stop.stop_requested()) throw IndexRebuildStopped();
            search::markIndexCurrent(connection);
            // Keeps the final total from falling below the rows read: 10 read against a count of 8
            // reports 10 of 10.
            if (progress) progress(read, std::max(read, total));
            return read;
        });
    });
}

bool ArchiveMaintenance::searchIndexIsOld(archive::Archive& archive) {
    return !search::indexIsCurrent(archive.connection);
}

archive::BodyRebuild ArchiveMaintenance::rebuildBodies(archive::Archive& archive,
                                                       const messagesource::BodyResolver::Decoder& decode,
                                                       const archive::BodyRebuildProgress& progress) {
    return underImportLock(archive, [&] {
        return archive.rebuildBodies(archive::Archive::currentAppVersion(), decode, progress);
    });
}

archive::Compaction ArchiveMaintenance::compact(archive::Archive& archive) {
    return underImportLock(archive, [&] { return archive.compact(); });
}

}  // namespace cobaltmere::importer
