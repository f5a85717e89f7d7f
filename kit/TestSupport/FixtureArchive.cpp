/*
 * Fills a real archive in a temporary folder with test rows, by plain SQL over the archive's own
 * connection. Callers build from the outside in: a run, handle or chat first, then messages, then
 * the parts, attachments and states that refer to the ids the earlier helpers returned. An import
 * id of 0 goes through run(), which creates one shared default run the first time it is needed.
 * Messages and their later versions meet in insertVersion, which also writes the full-text row.
 * Contents with real bytes go through the blob store before their row is written, while the other
 * helpers touch the database alone. Counts and statistics are not kept up along the way, so
 * accountForSource and rebuildStats come after the rows they are to cover.
 */
#include "TestSupport/FixtureArchive.h"

#include "Archive/BlobStore.h"
#include "Archive/ConversationStats.h"
#include "Archive/FileBlobIO.h"
#include "Archive/Search/SearchFolding.h"
#include "MessageSource/UnicodeText.h"

#include <stdexcept>

namespace cobaltmere::testsupport {

namespace {

using sqlitekit::Connection;

// One folding for text, sender and chat name, so that the three columns of a full-text row match a
// search alike.
std::string folded(const std::string& text) { return search::foldForIndex(std::string_view(text)); }

}  // namespace

// The folder is declared before the archive in the class, so it exists when the archive is opened
// and is removed only after the archive is destroyed.
FixtureArchive::FixtureArchive()
    : folder_("cobaltmere-fixture-archive"),
      archive_(archive::Archive::open(folder_.path(), archive::Archive::Mode::readWrite, "0.0.0-test")) {}

// The id is remembered only once addImportRun has returned, so a failed insert leaves it unset and
// the next call tries again. addImportRun must not call run() itself, or the first use would
// recurse.
std::int64_t FixtureArchive::defaultImportID() {
    if (!defaultImportID_) defaultImportID_ = addImportRun();
    return *defaultImportID_;
}

// Only 0 is replaced; another id passes through without a check that the run exists. The first 0
// inserts rows of its own, so call this before or within the arguments of an insert, never between
// an insert and its lastInsertRowID().
std::int64_t FixtureArchive::run(std::int64_t importID) { return importID == 0 ? defaultImportID() : importID; }

// Both rows stand or fall together: if the import_source insert throws, no import_run row should
// stay behind without its source.
std::int64_t FixtureArchive::addImportRun(const ImportRunFixture& run) {
    Connection& db = connection();
    return db.transaction(Connection::TransactionKind::immediate, [&] {
        // The product type is a literal NULL, so fourteen columns take thirteen bound values; keep
        // that gap in mind when adding a column.
        db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, device_name, product_type, "
               "ios_version, backup_date, backup_encrypted, app_version, finished_at, report_json, "
               "source_message_count, source_attachment_count) "
               "VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?)",
               run.startedAt, run.status, run.backupPath, run.backupUDID, run.deviceName, run.iosVersion, run.backupDate,
               run.backupEncrypted, run.appVersion, run.finishedAt, run.reportJSON, run.sourceMessageCount,
               run.sourceAttachmentCount);
        // Taken before the second insert, which can change what lastInsertRowID() reports.
        const std::int64_t id = db.lastInsertRowID();
        db.run("INSERT INTO import_source (import_id, source, high_rowid, high_guid) VALUES (?, ?, ?, ?)", id,
               run.source, run.highRowID, run.highGUID);
        return id;
    });
}

// A missing normalized form falls back to the address exactly as written; no normalizing happens
// here. A test of matching between differently written numbers has to give the form itself.
std::int64_t FixtureArchive::addHandle(const HandleFixture& handle) {
    connection().run(
        "INSERT INTO handle (address, service, country, normalized, first_import_id) VALUES (?, ?, ?, ?, ?)",
        handle.address, handle.service, handle.country, handle.normalized.value_or(handle.address),
        run(handle.firstImportID));
    return connection().lastInsertRowID();
}

// The chat and its members are separate statements without a transaction here, so when a member
// fails, the chat row and the members before it can remain.
std::int64_t FixtureArchive::addChat(const ChatFixture& chat) {
    connection().run(
        "INSERT INTO chat (guid, chat_identifier, service, style, display_name, group_id, first_import_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        chat.guid, chat.chatIdentifier.value_or(chat.guid), chat.service, chat.style, chat.displayName, chat.groupID,
        run(chat.firstImportID));
    // Kept now because the member inserts below can change the connection's last row id.
    const std::int64_t id = connection().lastInsertRowID();
    for (const std::int64_t handleID : chat.handleIDs) addChatMember(id, handleID);
    return id;
}

// The one adding helper that returns no id: a membership is named by its chat and handle together.
void FixtureArchive::addChatMember(std::int64_t chatID, std::int64_t handleID) {
    connection().run("INSERT INTO chat_handle (chat_id, handle_id) VALUES (?, ?)", chatID, handleID);
}

// The run is resolved once, up front, so the message, its first version and its sighting name the
// same run. The steps are not wrapped in a transaction here.
std::int64_t FixtureArchive::addMessage(const MessageFixture& message) {
    const std::int64_t importID = run(message.importID);
    Connection& db = connection();
    // Values bind by position, so the vector must keep the order of the column list. date_raw is
    // derived from date: the origin moves 978307200 seconds later and seconds become nanoseconds.
    // The default 1700000100.0 gives 721692900 seconds, stored as 721692900000000000. A date
    // before that origin gives a negative value, and fractions of a second are only as fine as a
    // double of that size allows.
    db.run("INSERT INTO message (guid, chat_id, sender_handle_id, is_from_me, service, date, date_raw, "
           "date_delivered, date_read, kind, associated_guid, associated_part, associated_type, associated_emoji, "
           "reply_to_guid, reply_to_part, item_type, group_action_type, group_title, other_handle_id, "
           "balloon_bundle_id, expressive_send_style_id, is_audio_message, error, date_edited, date_retracted, "
           "source_rowid, first_import_id) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           std::vector<sqlitekit::SQLiteBindable>{
               message.guid, message.chatID, message.senderHandleID, message.isFromMe, message.service, message.date,
               static_cast<std::int64_t>((message.date - 978307200.0) * 1e9), message.dateDelivered,
               message.dateRead, message.kind, message.associatedGUID, message.associatedPart,
               message.associatedType, message.associatedEmoji, message.replyToGUID, message.replyToPart,
               message.itemType, message.groupActionType, message.groupTitle, message.otherHandleID,
               message.balloonBundleID, message.expressiveSendStyleID, message.isAudioMessage, message.error,
               message.dateEdited, message.dateRetracted, message.sourceRowID, importID});
    // Saved before the version, full-text and sighting inserts, which can change the last row id.
    const std::int64_t messageID = db.lastInsertRowID();
    // Without a version there is no full-text row either: text, sender, chat name and the indexed
    // flag then have no effect.
    if (message.withVersion) {
        // Sequence 0 is given outright because the message is new. Sender and chat name reach only
        // the full-text row; the message row names its sender and chat by id.
        insertVersion(messageID, 0,
                      {.text = message.text,
                       .bodyState = message.bodyState,
                       .attributedBody = message.attributedBody,
                       .messageSummaryInfo = message.messageSummaryInfo,
                       .importID = importID,
                       .indexed = message.indexed},
                      message.sender, message.chatName);
    }
    if (message.sighted) {
        // A second sighting of the same message by the same run is skipped, so accountForSource
        // counts the pair once.
        db.run("INSERT INTO sighting (import_id, message_id) SELECT ?, ? "
               "WHERE NOT EXISTS (SELECT 1 FROM sighting WHERE import_id = ? AND message_id = ?)",
               importID, messageID, importID, messageID);
    }
    return messageID;
}

// Shared by addMessage, which fixes the sequence number, and addVersion, which leaves it to the
// database. Returns the version's id, the one that parts and links refer to, not the message's.
std::int64_t FixtureArchive::insertVersion(std::int64_t messageID, std::optional<std::int64_t> seq,
                                           const VersionFixture& version, const std::string& sender,
                                           const std::string& chatName) {
    Connection& db = connection();
    // Absent and empty text stay distinct: nullopt is stored as NULL, u"" as an empty string. The
    // fixtures default to the empty string, so a test of missing text must set nullopt.
    const std::optional<std::string> text =
        version.text ? std::optional<std::string>(messagesource::toUTF8(*version.text)) : std::nullopt;
    // With maintenance run 3 and import id 0, the import id is NULL and no default run gets
    // created. With maintenance run 3 and import id 7, both are stored. With neither, the default
    // run is used.
    const std::optional<std::int64_t> importID =
        version.maintenanceID && version.importID == 0 ? std::nullopt : std::optional(run(version.importID));
    // A given seq wins; otherwise it is the message's highest plus one. Versions 0 and 1 lead to
    // 2, and a message without versions has no maximum, so -1 + 1 gives 0. The message id is
    // therefore bound twice, the second time for the subquery.
    db.run("INSERT INTO message_version (message_id, import_id, maintenance_id, seq, text, body_state, "
           "attributed_body, message_summary_info, text_hash) "
           "VALUES (?, ?, ?, COALESCE(?, (SELECT COALESCE(max(seq), -1) + 1 FROM message_version WHERE message_id = ?)), "
           "?, ?, ?, ?, NULL)",
           std::vector<sqlitekit::SQLiteBindable>{messageID, importID, version.maintenanceID, seq, messageID, text,
                                                  version.bodyState, version.attributedBody,
                                                  version.messageSummaryInfo});
    // Read before the full-text insert, which sets a row id of its own.
    const std::int64_t versionID = db.lastInsertRowID();
    if (version.indexed) {
        // The full-text row takes the version's id as its rowid, which is how a search hit leads
        // back to the version. Absent text is indexed as empty. Attachment names are left empty,
        // and addAttachment does not fill them in later.
        db.run("INSERT INTO message_fts (rowid, text, sender, chat_name, attachment_names) VALUES (?, ?, ?, ?, ?)",
               versionID, folded(text.value_or("")), folded(sender), folded(chatName), std::string());
    }
    return versionID;
}

// Shorthand for an indexed version without body blobs or a maintenance run; use the VersionFixture
// form for those.
std::int64_t FixtureArchive::addVersion(std::int64_t messageID, const std::u16string& text, std::int64_t importID,
                                        const std::string& bodyState) {
    return addVersion(messageID, VersionFixture{.text = text, .bodyState = bodyState, .importID = importID});
}

// Sender and chat name are empty here, so the full-text row of a later version matches on its text
// alone, even when the first version was indexed with both names.
std::int64_t FixtureArchive::addVersion(std::int64_t messageID, const VersionFixture& version) {
    return insertVersion(messageID, std::nullopt, version, "", "");
}

// Ordered by seq, not by id, since a version's place in the history is its sequence number. It
// throws for an unknown message too, as well as for one added with withVersion false.
std::int64_t FixtureArchive::latestVersionID(std::int64_t messageID) {
    const auto id = connection().scalarInt(
        "SELECT id FROM message_version WHERE message_id = ? ORDER BY seq DESC LIMIT 1", messageID);
    if (!id) throw std::out_of_range("message " + std::to_string(messageID) + " has no version");
    return *id;
}

// Takes a version's id, not a message's; latestVersionID gives it for a message just added. The
// range is stored as given and not checked against the text.
std::int64_t FixtureArchive::addPart(const PartFixture& part) {
    connection().run("INSERT INTO message_part (message_version_id, part_index, kind, text_range_location, "
                     "text_range_length, attachment_guid) VALUES (?, ?, ?, ?, ?, ?)",
                     part.versionID, part.partIndex, part.kind, part.textRangeLocation, part.textRangeLength,
                     part.attachmentGUID);
    return connection().lastInsertRowID();
}

// The host is not derived from the address: leave it out and the column is NULL, whatever the url
// says.
std::int64_t FixtureArchive::addLink(const LinkFixture& link) {
    connection().run("INSERT INTO message_link (message_version_id, ordinal, url, host) VALUES (?, ?, ?, ?)",
                     link.versionID, link.ordinal, link.url, link.host);
    return connection().lastInsertRowID();
}

// The raw date uses the same conversion as addMessage; without a delete date both columns are
// NULL.
std::int64_t FixtureArchive::addRecentlyDeleted(const RecentlyDeletedFixture& deleted) {
    std::optional<std::int64_t> raw;
    if (deleted.deleteDate) raw = static_cast<std::int64_t>((*deleted.deleteDate - 978307200.0) * 1e9);
    connection().run("INSERT INTO recently_deleted (message_id, import_id, chat_id, delete_date, delete_date_raw) "
                     "VALUES (?, ?, ?, ?, ?)",
                     deleted.messageID, run(deleted.importID), deleted.chatID, deleted.deleteDate, raw);
    return connection().lastInsertRowID();
}

// Fills text and leaves part_text NULL, with the same raw date conversion as addMessage.
std::int64_t FixtureArchive::addRecentlyDeletedPart(const RecentlyDeletedPartFixture& part) {
    const std::optional<std::int64_t> raw =
        part.deleteDate ? std::optional(static_cast<std::int64_t>((*part.deleteDate - 978307200.0) * 1e9))
                        : std::nullopt;
    // Part 2 with the text "hi" and no attachment gives "hash-2-hi-". Message, chat and delete
    // date do not enter, so two parts that agree in index, text and guid get the same hash unless
    // the test names one.
    const std::string hash = part.partHash.empty()
                                 ? "hash-" + std::to_string(part.partIndex) + "-" + part.text.value_or("") + "-" +
                                       part.attachmentGUID.value_or("")
                                 : part.partHash;
    connection().run(
        "INSERT INTO recently_deleted_part (message_id, first_import_id, chat_id, part_index, delete_date, "
        "delete_date_raw, part_text, part_hash, text, attachment_guid, body_state) "
        "VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)",
        std::vector<sqlitekit::SQLiteBindable>{part.messageID, run(part.firstImportID), part.chatID, part.partIndex,
                                               part.deleteDate, raw, hash, part.text, part.attachmentGUID,
                                               part.bodyState});
    return connection().lastInsertRowID();
}

// Only the attachment's row: stored bytes, their link and a state come from addBlob or storeBlob,
// linkBlob and addAttachmentState.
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

// Records a content without creating a file, so the digest and byte count are whatever the test
// says. Use storeBlob when something will read the bytes.
std::int64_t FixtureArchive::addBlob(const std::string& sha256, std::int64_t byteCount, const std::string& kind,
                                     std::int64_t importID) {
    connection().run(
        "INSERT INTO attachment_blob (sha256, byte_count, stored_at, import_id, verified_at, kind) "
        "VALUES (?, ?, 1700000200.0, ?, 1700000200.0, ?)",
        sha256, byteCount, run(importID), kind);
    return connection().lastInsertRowID();
}

// Joins by digest rather than by row id, so pass the same hex text that addBlob was given or
// storeBlob returned.
std::int64_t FixtureArchive::linkBlob(std::int64_t attachmentID, const std::string& sha256, std::int64_t importID) {
    connection().run("INSERT INTO attachment_blob_link (attachment_id, sha256, import_id) VALUES (?, ?, ?)",
                     attachmentID, sha256, run(importID));
    return connection().lastInsertRowID();
}

// Adds a row rather than changing an earlier one, so an attachment given two states in one run
// counts twice in accountForSource.
std::int64_t FixtureArchive::addAttachmentState(std::int64_t attachmentID, const std::string& state,
                                                std::int64_t importID, const std::optional<std::string>& detail) {
    connection().run("INSERT INTO attachment_state (attachment_id, import_id, state, detail) VALUES (?, ?, ?, ?)",
                     attachmentID, run(importID), state, detail);
    return connection().lastInsertRowID();
}

// The address book record id is 1 for each contact added here, so tests must tell contacts apart
// by value or row id.
std::int64_t FixtureArchive::addContact(const std::string& normalizedValue,
                                        const std::optional<std::string>& displayName, std::int64_t importID,
                                        const std::string& kind) {
    connection().run(
        "INSERT INTO contact (import_id, ab_record_id, display_name, normalized_value, kind) VALUES (?, ?, ?, ?, ?)",
        run(importID), std::int64_t{1}, displayName, normalizedValue, kind);
    return connection().lastInsertRowID();
}

// The creation time is fixed, so several overrides of one value differ in age only by their row
// ids.
std::int64_t FixtureArchive::addContactOverride(const std::string& normalizedValue,
                                                const std::optional<std::string>& displayName,
                                                std::optional<std::int64_t> suggestionID) {
    connection().run("INSERT INTO contact_override (normalized_value, display_name, created_at, suggestion_id) "
                     "VALUES (?, ?, ?, ?)",
                     normalizedValue, displayName, 1'700'000'300.0, suggestionID);
    return connection().lastInsertRowID();
}

// Name, digest and size are stored as stated; no companion file is written.
std::int64_t FixtureArchive::addCompanion(const CompanionFixture& companion) {
    connection().run("INSERT INTO attachment_companion (attachment_id, import_id, name, role, state, sha256, "
                     "declared_bytes, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     std::vector<sqlitekit::SQLiteBindable>{companion.attachmentID, run(companion.importID),
                                                            companion.name, companion.role, companion.state,
                                                            companion.sha256, companion.declaredBytes,
                                                            companion.detail});
    return connection().lastInsertRowID();
}

// The attachment comes first in the parameters but the guid comes first in the insert.
std::int64_t FixtureArchive::addAlias(std::int64_t attachmentID, const std::string& guid, std::int64_t importID,
                                      const std::string& matchedBy) {
    connection().run("INSERT INTO attachment_alias (guid, attachment_id, import_id, matched_by) VALUES (?, ?, ?, ?)",
                     guid, attachmentID, run(importID), matchedBy);
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::addProblem(const ProblemFixture& problem) {
    connection().run("INSERT INTO import_problem (import_id, stage, severity, source_table, source_rowid, guid, "
                     "reason) VALUES (?, ?, ?, ?, ?, ?, ?)",
                     run(problem.importID), problem.stage, problem.severity, problem.sourceTable, problem.sourceRowID,
                     problem.guid, problem.reason);
    return connection().lastInsertRowID();
}

// The parameter hides the member function run() here; a maintenance run has no import id to
// resolve.
std::int64_t FixtureArchive::addMaintenanceRun(const MaintenanceRunFixture& run) {
    connection().run("INSERT INTO maintenance_run (kind, started_at, finished_at, examined_count, appended_count, "
                     "still_undecodable_count, app_version) VALUES (?, ?, ?, ?, ?, ?, ?)",
                     run.kind, run.startedAt, run.finishedAt, run.examinedCount, run.appendedCount,
                     run.stillUndecodableCount, run.appVersion);
    return connection().lastInsertRowID();
}

// The chat is named by identifier and style, not by row id, so no chat row is needed. A changed
// decision is a further row; earlier ones stay.
std::int64_t FixtureArchive::addVisibility(const std::string& chatIdentifier, std::int64_t style, bool hidden,
                                           double createdAt) {
    connection().run("INSERT INTO assistant_visibility (chat_identifier, style, hidden, created_at) VALUES (?, ?, ?, ?)",
                     chatIdentifier, style, hidden, createdAt);
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::addSuggestion(const SuggestionFixture& suggestion) {
    connection().run("INSERT INTO contact_suggestion (normalized_value, display_name, source, evidence, confidence, "
                     "exact_match, run_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     suggestion.normalizedValue, suggestion.displayName, suggestion.source, suggestion.evidence,
                     suggestion.confidence, suggestion.exactMatch, suggestion.runID, suggestion.createdAt);
    return connection().lastInsertRowID();
}

std::int64_t FixtureArchive::addSuggestionRejection(std::int64_t suggestionID, double createdAt) {
    connection().run("INSERT INTO contact_suggestion_rejection (suggestion_id, created_at) VALUES (?, ?)",
                     suggestionID, createdAt);
    return connection().lastInsertRowID();
}

// Expects the id that addSuggestionRejection returned, not the id of the suggestion.
std::int64_t FixtureArchive::addRejectionReset(std::int64_t lastRejectionID, double createdAt) {
    connection().run("INSERT INTO contact_suggestion_rejection_reset (last_rejection_id, created_at) VALUES (?, ?)",
                     lastRejectionID, createdAt);
    return connection().lastInsertRowID();
}

// Two sightings and one attachment state under the run give counts of 2 and 1. The counts are
// taken at the time of the call and overwrite those given to addImportRun, so call it again after
// adding more.
void FixtureArchive::accountForSource(std::int64_t importID) {
    const std::int64_t id = run(importID);
    // The numbered parameter ?1 stands in three places, so the id is bound once.
    connection().run("UPDATE import_run SET source_message_count = (SELECT count(*) FROM sighting WHERE import_id = ?1),\n"
                     "  source_attachment_count = (SELECT count(*) FROM attachment_state WHERE import_id = ?1)\n"
                     "WHERE id = ?1",
                     id);
}

// No helper here calls this by itself; call it once the messages it should reflect are in.
void FixtureArchive::rebuildStats(std::int64_t latestImportID) {
    archive::ConversationStats::rebuild(connection(), run(latestImportID));
}

// The archive object stays, and the helpers keep using its connection, so finish inserting before
// closing.
void FixtureArchive::close() { archive_->close(); }

// A second archive that the caller owns. Destroy it before the fixture, which takes the folder
// away with it.
std::unique_ptr<archive::Archive> FixtureArchive::openReadOnly() const {
    return archive::Archive::open(folder_.path(), archive::Archive::Mode::readOnly, "0.0.0-test");
}

// The seed is not checked: 'a' gives 64 times "a", but only 0 to 9 and a to f make valid
// lower-case hex.
std::string fixtureDigest(char seed) { return std::string(64, seed); }

// The row is written last, so an exception while writing or placing the bytes leaves no row for
// them. Unlike addContactCard, it does not look for an existing row of the same digest.
std::string FixtureArchive::storeBlob(std::string_view content, const std::string& kind, std::int64_t importID) {
    archive::FileBlobIO io;
    const archive::BlobStore store(archive().layout, io);
    auto blob = store.begin();
    // The length is passed along, so content with zero bytes inside is stored whole.
    blob->write({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    const auto digest = blob->finish();
    store.verifyAndPlace(*blob, digest);
    addBlob(digest.hex(), static_cast<std::int64_t>(content.size()), kind, importID);
    return digest.hex();
}

std::int64_t FixtureArchive::addContactCard(const ContactCardFixture& card) {
    // Counts across all fixtures in the process, starting with "contact-card-1", so a card's guid
    // depends on what ran before; find the card by the returned id instead.
    static int serial = 0;
    const std::int64_t attachmentID =
        addAttachment({.guid = "contact-card-" + std::to_string(++serial),
                       .messageID = card.messageID,
                       .transferName = card.transferName,
                       .uti = card.uti,
                       .mimeType = card.mimeType,
                       .totalBytes = static_cast<std::int64_t>(card.content.size()),
                       .importID = card.importID});
    archive::FileBlobIO io;
    const archive::BlobStore store(archive().layout, io);
    auto blob = store.begin();
    blob->write({reinterpret_cast<const std::uint8_t*>(card.content.data()), card.content.size()});
    const auto digest = blob->finish();
    store.verifyAndPlace(*blob, digest);
    // Placing the same bytes again must not add a second row for their digest. The existing row
    // keeps its kind and run, even where this card names others.
    if (!connection().scalarInt("SELECT count(*) FROM attachment_blob WHERE sha256 = ?", digest.hex()).value_or(0)) {
        addBlob(digest.hex(), static_cast<std::int64_t>(card.content.size()), card.blobKind, card.importID);
    }
    linkBlob(attachmentID, digest.hex(), card.importID);
    // An unverified card differs only in this state: its bytes, blob row and link are there all
    // the same.
    addAttachmentState(attachmentID, card.verified ? "verified" : "copy_failed", card.importID);
    return attachmentID;
}

}  // namespace cobaltmere::testsupport
