#include "TestSupport/FixtureArchive.h"

#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "Archive/Search/SearchFolding.h"
#include "MessageSource/UnicodeText.h"

namespace cobaltmere::testsupport {

namespace {

using sqlitekit::Connection;

std::string folded(const std::string& text) { return search::foldForSearch(std::string_view(text)); }

}  // namespace

FixtureArchive::FixtureArchive()
    : folder_("cobaltmere-fixture-archive"),
      archive_(archive::Archive::open(folder_.path(), archive::Archive::Mode::readWrite, "0.0.0-test")) {}

std::int64_t FixtureArchive::defaultImportID() {
    if (!defaultImportID_) defaultImportID_ = addImportRun();
    return *defaultImportID_;
}

std::int64_t FixtureArchive::run(std::int64_t importID) { return importID == 0 ? defaultImportID() : importID; }

std::int64_t FixtureArchive::addImportRun(const ImportRunFixture& run) {
    Connection& db = connection();
    return db.transaction(Connection::TransactionKind::immediate, [&] {
        db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, device_name, product_type, "
               "ios_version, backup_date, backup_encrypted, app_version, finished_at) "
               "VALUES (?, ?, ?, ?, ?, NULL, NULL, ?, ?, ?, ?)",
               run.startedAt, run.status, run.backupPath, run.backupUDID, run.deviceName, run.backupDate,
               run.backupEncrypted, run.appVersion, run.finishedAt);
        const std::int64_t id = db.lastInsertRowID();
        db.run("INSERT INTO import_source (import_id, source, high_rowid, high_guid) VALUES (?, ?, ?, ?)", id,
               run.source, run.highRowID, run.highGUID);
        return id;
    });
}

std::int64_t FixtureArchive::addHandle(const HandleFixture& handle) {
    connection().run(
        "INSERT INTO handle (address, service, country, normalized, first_import_id) VALUES (?, ?, ?, ?, ?)",
        handle.address, handle.service, handle.country, handle.normalized.value_or(handle.address),
        run(handle.firstImportID));
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::addChat(const ChatFixture& chat) {
    connection().run(
        "INSERT INTO chat (guid, chat_identifier, service, style, display_name, group_id, first_import_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        chat.guid, chat.chatIdentifier.value_or(chat.guid), chat.service, chat.style, chat.displayName, chat.groupID,
        run(chat.firstImportID));
    const std::int64_t id = connection().lastInsertRowID();
    for (const std::int64_t handleID : chat.handleIDs) addChatMember(id, handleID);
    return id;
}

void FixtureArchive::addChatMember(std::int64_t chatID, std::int64_t handleID) {
    connection().run("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)", chatID, handleID);
}

std::int64_t FixtureArchive::addMessage(const MessageFixture& message) {
    const std::int64_t importID = run(message.importID);
    Connection& db = connection();
    db.run("INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, "
           "date_delivered, date_read, kind, associated_guid, associated_part, associated_type, associated_emoji, "
           "reply_to_guid, reply_to_part, item_type, group_action_type, group_title, other_handle_id, "
           "balloon_bundle_id, expressive_send_style_id, is_audio_message, error, date_edited, date_retracted, "
           "source_rowid, first_import_id) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, ?, ?, NULL, ?, NULL, ?, NULL, ?, 0, NULL, NULL, NULL, NULL, 0, 0, "
           "?, ?, ?, ?)",
           message.guid, message.chatID, message.senderHandleID, message.isFromMe, message.service, message.date,
           static_cast<std::int64_t>((message.date - 978307200.0) * 1e9), message.kind, message.associatedGUID,
           message.associatedType, message.replyToGUID, message.itemType, message.dateEdited, message.dateRetracted,
           message.sourceRowID, importID);
    const std::int64_t messageID = db.lastInsertRowID();
    if (message.withVersion) {
        db.run("INSERT INTO message_version (message_id, import_id, seq, text, body_state, text_hash) "
               "VALUES (?, ?, 0, ?, ?, NULL)",
               messageID, importID,
               message.text ? std::optional<std::string>(messagesource::toUTF8(*message.text)) : std::nullopt,
               message.bodyState);
        const std::int64_t versionID = db.lastInsertRowID();
        if (message.indexed) {
            db.run("INSERT INTO message_fts (rowid, text, sender, chat_name, attachment_names) VALUES (?, ?, ?, ?, ?)",
                   versionID, folded(messagesource::toUTF8(message.text.value_or(u""))), folded(message.sender),
                   folded(message.chatName), std::string());
        }
    }
    if (message.sighted) {
        db.run("INSERT INTO sighting (import_id, message_id) SELECT ?, ? "
               "WHERE NOT EXISTS (SELECT 1 FROM sighting WHERE import_id = ? AND message_id = ?)",
               importID, messageID, importID, messageID);
    }
    return messageID;
}

std::int64_t FixtureArchive::addVersion(std::int64_t messageID, const std::u16string& text, std::int64_t importID,
                                        const std::string& bodyState) {
    Connection& db = connection();
    const std::string utf8 = messagesource::toUTF8(text);
    db.run("INSERT INTO message_version (message_id, import_id, seq, text, body_state, text_hash) "
           "VALUES (?, ?, (SELECT COALESCE(max(seq), -1) + 1 FROM message_version WHERE message_id = ?), ?, ?, NULL)",
           messageID, run(importID), messageID, utf8, bodyState);
    const std::int64_t versionID = db.lastInsertRowID();
    db.run("INSERT INTO message_fts (rowid, text, sender, chat_name, attachment_names) VALUES (?, ?, '', '', '')",
           versionID, folded(utf8));
    return versionID;
}

std::int64_t FixtureArchive::addAttachment(const AttachmentFixture& attachment) {
    connection().run(
        "INSERT INTO attachment (guid, message_id, source_filename, transfer_name, uti, mime_type, total_bytes, "
        "is_sticker, hide_attachment, is_outgoing, created_date, first_import_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        attachment.guid, attachment.messageID, attachment.sourceFilename, attachment.transferName, attachment.uti,
        attachment.mimeType, attachment.totalBytes, attachment.isSticker, attachment.hidden, attachment.isOutgoing,
        attachment.createdDate, run(attachment.importID));
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::addBlob(const std::string& sha256, std::int64_t byteCount, const std::string& kind,
                                     std::int64_t importID) {
    connection().run(
        "INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, verified_at, kind) "
        "VALUES (?, ?, 1700000200.0, ?, 1700000200.0, ?)",
        sha256, byteCount, run(importID), kind);
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::linkBlob(std::int64_t attachmentID, const std::string& sha256, std::int64_t importID) {
    connection().run("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, ?)",
                     attachmentID, sha256, run(importID));
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::addAttachmentState(std::int64_t attachmentID, const std::string& state,
                                                std::int64_t importID, const std::optional<std::string>& detail) {
    connection().run("INSERT INTO attachment_state (attachment_id, import_id, state, detail) VALUES (?, ?, ?, ?)",
                     attachmentID, run(importID), state, detail);
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::addContact(const std::string& normalizedValue,
                                        const std::optional<std::string>& displayName, std::int64_t importID,
                                        const std::string& kind) {
    connection().run(
        "INSERT INTO contact (import_id, ab_record_id, display_name, normalized_value, kind) VALUES (?, ?, ?, ?, ?)",
        run(importID), std::int64_t{1}, displayName, normalizedValue, kind);
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::addContactOverride(const std::string& normalizedValue,
                                                const std::optional<std::string>& displayName) {
    connection().run("INSERT INTO contact_override (normalized_value, display_name, created_at) VALUES (?, ?, ?)",
                     normalizedValue, displayName, 1'700'000'300.0);
    return connection().lastInsertRowID();
}

void FixtureArchive::close() { archive_->close(); }

std::unique_ptr<archive::Archive> FixtureArchive::openReadOnly() const {
    return archive::Archive::open(folder_.path(), archive::Archive::Mode::readOnly, "0.0.0-test");
}

std::string fixtureDigest(char seed) { return std::string(64, seed); }

std::string FixtureArchive::storeBlob(std::string_view content) {
    archive::FileBlobIO io;
    const archive::BlobStore store(archive().layout, io);
    auto blob = store.begin();
    blob->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    const auto digest = blob->finish();
    store.verifyAndPlace(*blob, digest);
    addBlob(digest.hex(), static_cast<std::int64_t>(content.size()));
    return digest.hex();
}

}  // namespace cobaltmere::testsupport
