#include "Cleanup/CleanupChecklistStore.h"

namespace cobaltmere::cleanup {

ChecklistError::ChecklistError(Kind kind, std::int64_t chatID, const std::string& sentence)
    : std::runtime_error(sentence), kind_(kind), chatID_(chatID) {}

ChecklistError ChecklistError::unknownChat(std::int64_t chatID) {
    return ChecklistError(Kind::unknownChat, chatID, "chat " + std::to_string(chatID) + " is not in the archive");
}

ChecklistError ChecklistError::archiveNotWritable() {
    return ChecklistError(Kind::archiveNotWritable, 0,
                          "the archive is open read-only, so the checklist cannot be recorded");
}

ChecklistError ChecklistError::noCompletedImport() {
    return ChecklistError(Kind::noCompletedImport, 0, "no import has completed, so there is nothing to confirm against");
}

std::ostream& operator<<(std::ostream& out, const ChecklistRecord& record) {
    return out << "checklist " << record.id << " chat=" << record.chatID << " import=" << record.importIDAtOpen
               << " opened=" << secondsSince1970(record.openedAt);
}

namespace {

archive::Archive& writable(archive::Archive& archive) {
    if (archive.mode != archive::Archive::Mode::readWrite) throw ChecklistError::archiveNotWritable();
    return archive;
}

}  // namespace

CleanupChecklistStore::CleanupChecklistStore(archive::Archive& archive) : archive(writable(archive)) {}

std::optional<std::int64_t> CleanupChecklistStore::openingImport(std::int64_t chatID) {
    // Only the phone the conversation is on can show it gone: a checklist against another
    // phone's import would be closed by that phone's next backup, which never held it.
    return archive.connection.scalarInt(
        "SELECT r.id FROM backup_import_run r\n"
        "WHERE r.id IN (SELECT max(id) FROM backup_import_run WHERE status = 'completed' GROUP BY backup_udid)\n"
        "ORDER BY EXISTS (SELECT 1 FROM message m JOIN sighting s ON s.message_id = m.id AND s.import_id = r.id\n"
        "                 WHERE m.chat_id = ?) DESC, r.id DESC\n"
        "LIMIT 1",
        chatID);
}

ChecklistRecord CleanupChecklistStore::record(std::int64_t chatID, Date openedAt) {
    sqlitekit::Connection& connection = archive.connection;
    // The immediate transaction takes the write lock first, so the import read here is still
    // the latest completed one when the row goes in.
    return connection.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        const auto importID = openingImport(chatID);
        if (!importID) throw ChecklistError::noCompletedImport();
        if (connection.scalarInt("SELECT count(*) FROM chat WHERE id = ?", chatID) != 1) {
            throw ChecklistError::unknownChat(chatID);
        }
        auto insert = connection.prepare(
            "INSERT INTO cleanup_checklist (chat_id, opened_at, import_id_at_open) VALUES (?, ?, ?)");
        insert.bind(chatID, secondsSince1970(openedAt), *importID).run();
        return ChecklistRecord{connection.lastInsertRowID(), chatID, openedAt, *importID};
    });
}

}  // namespace cobaltmere::cleanup
