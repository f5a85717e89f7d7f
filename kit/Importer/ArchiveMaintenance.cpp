#include "Importer/ArchiveMaintenance.h"

#include "Archive/Search/FullTextRow.h"
#include "Archive/Search/SearchFields.h"
#include "Importer/ImportError.h"
#include "Importer/ImportLock.h"
#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/UnicodeText.h"

#include <utility>

namespace cobaltmere::importer {

namespace {

// The frame every operation runs in: writable, then locked for the operation's whole duration.
template <typename Operation>
auto underImportLock(archive::Archive& archive, Operation&& operation) {
    if (archive.mode != archive::Archive::Mode::readWrite) throw ImportError::archiveNotWritable();
    const ImportLock lock(archive.layout.root());
    return operation();
}

}  // namespace

std::int64_t ArchiveMaintenance::rebuildSearchIndex(archive::Archive& archive) {
    return underImportLock(archive, [&] {
        sqlitekit::Connection& connection = archive.connection;
        return connection.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            connection.execute("INSERT INTO message_fts(message_fts) VALUES('delete-all')");
            sqlitekit::Statement versions = connection.prepare(versionsSQL);
            const search::SearchFields fields(connection);
            search::FullTextRowWriter writer(connection);
            std::int64_t read = 0;
            while (const auto row = versions.step()) {
                ++read;
                const auto versionID = row->int64("version_id");
                const auto messageID = row->int64("message_id");
                if (!versionID || !messageID) continue;
                search::FullTextRow values;
                values.versionID = *versionID;
                if (const auto text = row->string("text")) {
                    values.text = messagesource::BodyResolver::removingPlaceholders(messagesource::toUTF16(*text));
                }
                const auto fromMe = row->int64("from_me");
                if (!fromMe || *fromMe == 0) values.sender = fields.sender(row->string("address"), row->string("normalized"));
                values.chatName = fields.chatName(row->int64("chat_id"));
                values.attachmentNames = fields.attachmentNames(*messageID);
                writer.insert(values);
            }
            return read;
        });
    });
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
