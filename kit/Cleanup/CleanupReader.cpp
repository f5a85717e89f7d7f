/*
 * Answers questions about backup runs, messages, attachments and chats from the archive's SQLite
 * database over one read-only connection. Methods prepare a query, bind the run where one is asked
 * about, and turn rows into value structs through summaryOf, messageFactOf and attachmentFactOf,
 * which reject a row that lacks a required column. The structs then judge themselves: classes,
 * completeness and counts come from their fields without another query. The lookups by message
 * reuse two statements kept in the reader, which close() drops before it closes the connection.
 * Where several statements must agree, as in the counts per chat, they run inside one deferred
 * transaction.
 */
#include "Cleanup/CleanupReader.h"

#include "Archive/ProtectedTables.h"

#include <algorithm>
#include <unordered_map>

namespace cobaltmere::cleanup {

namespace {

using sqlitekit::Connection;
using sqlitekit::OpenOptions;
using sqlitekit::Row;

// How long SQLite keeps retrying when another connection holds a conflicting lock, before the
// statement fails as busy.
constexpr std::int32_t busyTimeoutMilliseconds = 5000;

// Ends in "FROM " so that each caller appends its table and conditions. summaryOf reads these
// columns by name, so a renamed column has to change in both places.
constexpr const char* runColumns = "SELECT id, status, backup_date, backup_path, backup_udid FROM ";

// One statement shape for every message question; the run is parameter 1.
constexpr const char* messageFactSQL =
    "SELECT m.id AS id, m.guid AS guid, m.chat_id AS chat_id,\n"
    "       EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?1 AND s.message_id = m.id) AS sighted,\n"
    "       (SELECT v.body_state FROM message_version v WHERE v.message_id = m.id\n"
    "        ORDER BY v.seq DESC LIMIT 1) AS body_state\n"
    "FROM message m\n";

// What an attachment `a` is in run ?1 beyond its own row, shared by both shapes below so that
// they can never differ. Sizes, links and companions are worked out here, so the advisor never
// reads a stored file. A linked stored content always has a size, so having one is having
// stored_bytes.
#define COBALTMERE_ATTACHMENT_STATE \
    "(SELECT st.state FROM attachment_state st WHERE st.attachment_id = a.id AND st.import_id = ?1 LIMIT 1)"
// max() over no rows is NULL, which is how an attachment without stored content is told from one
// whose content is 0 bytes long. With several linked contents the largest counts, not the sum: 40
// and 100 bytes give 100.
#define COBALTMERE_STORED_BYTES                                                                      \
    "(SELECT max(b.byte_count) FROM attachment_blob_link l JOIN attachment_blob b ON b.sha256 = l.sha256\n" \
    "  WHERE l.attachment_id = a.id)"
// Counts companions in whatever state, so one that could not be stored still raises this number
// above the archived count.
#define COBALTMERE_COMPANIONS_FOUND \
    "(SELECT count(*) FROM attachment_companion x WHERE x.attachment_id = a.id AND x.import_id = ?1)"
// A companion of zero bytes counts as archived by its state alone, while a verified one also needs
// its content to be present in attachment_blob. With one of each and a third in another state, the
// result is 2 of 3 found.
#define COBALTMERE_COMPANIONS_ARCHIVED                                                                \
    "(SELECT count(*) FROM attachment_companion x WHERE x.attachment_id = a.id AND x.import_id = ?1\n"     \
    "   AND (x.state = 'zero_bytes' OR (x.state = 'verified'\n"                                          \
    "        AND EXISTS (SELECT 1 FROM attachment_blob b WHERE b.sha256 = x.sha256))))"
// Selecting blobs by IN, rather than joining companions, keeps a content shared by two companions
// from being added twice. Contents linked to the attachment itself are left out because
// isComplete() adds stored_bytes to this sum and would otherwise count them again. With no
// matching blob the sum is NULL, which attachmentFactOf reads as 0.
#define COBALTMERE_COMPANION_BYTES                                                                    \
    "(SELECT sum(b.byte_count) FROM attachment_blob b\n"                                              \
    " WHERE b.sha256 IN (SELECT x.sha256 FROM attachment_companion x WHERE x.attachment_id = a.id\n"  \
    "                      AND x.import_id = ?1 AND x.state = 'verified')\n"                          \
    "   AND b.sha256 NOT IN (SELECT l.sha256 FROM attachment_blob_link l WHERE l.attachment_id = a.id))"

// One statement shape for every attachment question; the run is parameter 1.
constexpr const char* attachmentFactSQL =
    "SELECT a.id AS id, a.guid AS guid, a.message_id AS message_id, a.total_bytes AS total_bytes,\n"
    "       a.hide_attachment AS hide_attachment, m.guid AS message_guid, m.chat_id AS chat_id,\n"
    "       " COBALTMERE_ATTACHMENT_STATE " AS state,\n"
    "       EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?1 AND s.message_id = a.message_id) AS sighted,\n"
    "       " COBALTMERE_STORED_BYTES " AS stored_bytes,\n"
    "       " COBALTMERE_COMPANIONS_FOUND " AS companions_found,\n"
    "       " COBALTMERE_COMPANIONS_ARCHIVED " AS companions_archived,\n"
    "       " COBALTMERE_COMPANION_BYTES " AS companion_bytes\n"
    "FROM attachment a CROSS JOIN message m ON m.id = a.message_id\n";

// The same facts of every attachment whose message run ?1 sighted, for the ranking, which counts
// and never names: no identifiers (left empty), and the three companion questions asked only
// of an attachment that has a companion in the run (most have none; absent reads as 0).
constexpr const char* unnamedSightedAttachmentSQL =
    "SELECT a.id AS id, '' AS guid, a.message_id AS message_id, a.total_bytes AS total_bytes,\n"
    "       a.hide_attachment AS hide_attachment, '' AS message_guid, m.chat_id AS chat_id,\n"
    "       " COBALTMERE_ATTACHMENT_STATE " AS state,\n"
    "       1 AS sighted,\n"
    "       " COBALTMERE_STORED_BYTES " AS stored_bytes,\n"
    "       CASE WHEN c.attachment_id IS NOT NULL THEN " COBALTMERE_COMPANIONS_FOUND " END AS companions_found,\n"
    "       CASE WHEN c.attachment_id IS NOT NULL THEN " COBALTMERE_COMPANIONS_ARCHIVED " END\n"
    "         AS companions_archived,\n"
    "       CASE WHEN c.attachment_id IS NOT NULL THEN " COBALTMERE_COMPANION_BYTES " END AS companion_bytes\n"
    "FROM attachment a CROSS JOIN message m ON m.id = a.message_id\n"
    "     LEFT JOIN (SELECT DISTINCT attachment_id FROM attachment_companion WHERE import_id = ?1) c\n"
    "       ON c.attachment_id = a.id\n"
    "WHERE EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?1 AND s.message_id = a.message_id)";

#undef COBALTMERE_ATTACHMENT_STATE
#undef COBALTMERE_STORED_BYTES
#undef COBALTMERE_COMPANIONS_FOUND
#undef COBALTMERE_COMPANIONS_ARCHIVED
#undef COBALTMERE_COMPANION_BYTES

// A NULL column reads as false.
bool isTrue(const Row& row, std::string_view column) { return row.int64(column).value_or(0) != 0; }

// Gives no summary when the id or status is absent, or when the status text is not one
// importRunStatusFromText knows. A missing date, path or UDID does not reject the run: the date
// keeps its default and the texts become empty.
std::optional<ImportRunSummary> summaryOf(const Row& row) {
    const auto id = row.int64("id");
    const auto statusText = row.string("status");
    if (!id || !statusText) return std::nullopt;
    const auto status = importRunStatusFromText(*statusText);
    if (!status) return std::nullopt;
    ImportRunSummary summary;
    summary.id = *id;
    summary.status = *status;
    if (const auto seconds = row.real("backup_date")) summary.backupDate = dateFromSeconds(*seconds);
    summary.backupPath = row.string("backup_path").value_or("");
    summary.backupUDID = row.string("backup_udid").value_or("");
    return summary;
}

// Only the id and guid are required. The chat and the newest body state stay optional, so a
// message without any version is still reported, with no body state.
std::optional<MessageFact> messageFactOf(const Row& row) {
    const auto id = row.int64("id");
    const auto guid = row.string("guid");
    if (!id || !guid) return std::nullopt;
    return MessageFact{.messageID = *id,
                       .guid = MessageGUID(*guid),
                       .chatID = row.int64("chat_id"),
                       .sighted = isTrue(row, "sighted"),
                       .latestBodyState = row.string("body_state")};
}

// Both message columns are required as well as the attachment's own. The unnamed query selects
// constant text for the two guids, not NULL, so its rows pass the same check and one converter
// serves both statements.
std::optional<AttachmentFact> attachmentFactOf(const Row& row) {
    const auto id = row.int64("id");
    const auto guid = row.string("guid");
    const auto messageID = row.int64("message_id");
    const auto messageGUID = row.string("message_guid");
    if (!id || !guid || !messageID || !messageGUID) return std::nullopt;
    // NULL sizes and companion counts become 0, but stored_bytes stays optional because its
    // presence is what hasBlob means. An attachment with a linked content of 0 bytes therefore has
    // hasBlob true and storedBytes 0. Designated initializers must keep the order in which the
    // struct declares its members.
    return AttachmentFact{.attachmentID = *id,
                          .guid = AttachmentGUID(*guid),
                          .messageID = *messageID,
                          .messageGUID = MessageGUID(*messageGUID),
                          .chatID = row.int64("chat_id"),
                          .totalBytes = row.int64("total_bytes").value_or(0),
                          .isHidden = isTrue(row, "hide_attachment"),
                          .state = row.string("state"),
                          .hasBlob = row.int64("stored_bytes").has_value(),
                          .messageSighted = isTrue(row, "sighted"),
                          .storedBytes = row.int64("stored_bytes"),
                          .companionsFound = static_cast<int>(row.int64("companions_found").value_or(0)),
                          .companionsArchived = static_cast<int>(row.int64("companions_archived").value_or(0)),
                          .companionBytes = row.int64("companion_bytes").value_or(0)};
}

// Steps through the statement, keeping what `convert` makes of each row: a whole run's rows
// never sit in memory twice.
template <typename Fact, typename Convert>
std::vector<Fact> collect(sqlitekit::Statement& statement, Convert convert) {
    // A row that convert turns down is skipped without an error, so the result can be shorter than
    // the number of rows stepped.
    std::vector<Fact> facts;
    while (const auto row = statement.step()) {
        if (auto fact = convert(*row)) facts.push_back(std::move(*fact));
    }
    return facts;
}

// A deferred transaction takes no lock when it begins; the first read fixes the state that the
// later reads in the body also see. What the body returns is passed through.
template <typename Body>
auto deferred(Connection& connection, Body&& body) {
    return connection.transaction(Connection::TransactionKind::deferred, std::forward<Body>(body));
}

}  // namespace

// The state belongs to one run, while hasBlob comes from links that carry no run. Both are needed:
// content that is linked does not make the attachment stored for a run that did not record it as
// verified.
bool AttachmentFact::isStored() const { return state && *state == "verified" && hasBlob; }

// Each companion found must be archived, and the bytes held must reach the recorded total. For a
// total of 100, 60 stored plus 40 in companions is complete and 60 plus 39 is not. More bytes than
// the total also pass, and a total of 0 leaves only the companion test.
bool AttachmentFact::isComplete() const {
    return companionsArchived == companionsFound && storedBytes.value_or(0) + companionBytes >= totalBytes;
}

// The order matters. A state of "verified" that isVerified() does not confirm matches neither name
// below it and ends as unverified, as does a state text not listed here.
AttachmentFact::Class AttachmentFact::classification() const {
    if (!state) return Class::unverified;
    if (isVerified()) return Class::verified;
    if (*state == "hidden") return Class::hidden;
    if (*state == "missing") return Class::missing;
    return Class::unverified;
}

// An empty display name is treated like a missing one, so the identifier is shown instead of a
// blank.
std::string ChatSummary::fallbackName() const {
    return displayName && !displayName->empty() ? *displayName : identifier;
}

// Messages the run did not sight are skipped entirely. Each sighted one lands in exactly one of
// the three groups, so archived, noBody and unarchived always add up to onPhone.
MessageCounts MessageCounts::of(const std::vector<MessageFact>& messages) {
    MessageCounts counts;
    for (const MessageFact& message : messages) {
        if (!message.sighted) continue;
        ++counts.onPhone;
        if (message.isArchived()) {
            ++counts.archived;
        } else if (message.isNoBody()) {
            ++counts.noBody;
        } else {
            ++counts.unarchived;
        }
    }
    return counts;
}

// A run whose source counts were never recorded cannot be judged and is not complete. Recorded
// counts of 0 are different: they pass with no sightings. The comparison is "at least", so 10
// source messages are covered by 10 or 11 sightings but not by 9.
bool RunCompleteness::isComplete() const {
    return sourceMessages && sourceAttachments && sightings >= *sourceMessages && attachmentStates >= *sourceAttachments;
}

std::ostream& operator<<(std::ostream& out, const MessageFact& fact) {
    return out << "message " << fact.messageID << " " << fact.guid << " sighted=" << fact.sighted
               << " body=" << fact.latestBodyState.value_or("(none)");
}

// A stored size of -1 means no linked content, which keeps it apart from a content of 0 bytes:
// "stored=-1/2048" against "stored=0/2048". The companion pair reads archived over found.
std::ostream& operator<<(std::ostream& out, const AttachmentFact& fact) {
    return out << "attachment " << fact.attachmentID << " " << fact.guid << " state=" << fact.state.value_or("(none)")
               << " blob=" << fact.hasBlob << " stored=" << fact.storedBytes.value_or(-1) << "/" << fact.totalBytes
               << " companions=" << fact.companionsArchived << "/" << fact.companionsFound;
}

// The display name, identifier and handles are left out of the text.
std::ostream& operator<<(std::ostream& out, const ChatSummary& chat) {
    return out << "chat " << chat.chatID << " " << chat.guid << " style=" << chat.style;
}

// The archive root is taken to be the directory that directly holds the database file. The
// connection is opened read-only under the reader policy of the protected tables, and the tuning
// SQL runs before any query can.
CleanupReader::CleanupReader(const std::filesystem::path& databaseFile)
    : connection(databaseFile.string(), OpenOptions(OpenOptions::Mode::readOnly, false, true, busyTimeoutMilliseconds,
                                                    archive::ProtectedTables::readerPolicy())),
      archiveRoot_(databaseFile.parent_path()) {
    // The same page cache as every other connection of the archive: a whole run is read at once.
    connection.execute(archive::Archive::connectionTuningSQL);
}

// Takes only the database path from the archive and opens a separate connection, so reads here do
// not share a transaction with the archive's own connection.
CleanupReader::CleanupReader(const archive::Archive& archive) : CleanupReader(archive.layout.database()) {}

// Steps once and looks at no further row. If that row cannot be summarised the answer is empty; an
// older run is not tried in its place.
std::optional<ImportRunSummary> CleanupReader::firstRun(const std::string& sql,
                                                        const std::vector<sqlitekit::SQLiteBindable>& values) {
    auto statement = connection.prepare(sql);
    statement.bind(values);
    const auto row = statement.step();
    return row ? summaryOf(*row) : std::nullopt;
}

// Newest means the highest id, not the latest backup date, and the status does not matter.
std::optional<ImportRunSummary> CleanupReader::latestRun() {
    return firstRun(std::string(runColumns) + "backup_import_run ORDER BY id DESC LIMIT 1", {});
}

std::optional<ImportRunSummary> CleanupReader::latestCompletedRun() {
    return firstRun(std::string(runColumns) + "backup_import_run WHERE status = 'completed' ORDER BY id DESC LIMIT 1",
                    {});
}

// Yields one entry for each backup UDID that has a completed run, most recent first; a phone with
// no completed run does not appear. The device name comes from the newest run of that phone that
// has a non-empty one, so a later run without a name does not blank it.
std::vector<PhoneRuns> CleanupReader::phoneRuns() {
    auto statement = connection.prepare(
        "SELECT r.id, r.status, r.backup_date, r.backup_path, r.backup_udid,\n"
        "       (SELECT max(n.id) FROM backup_import_run n WHERE n.backup_udid = r.backup_udid) AS newest_id,\n"
        "       (SELECT d.device_name FROM backup_import_run d WHERE d.backup_udid = r.backup_udid\n"
        "          AND coalesce(d.device_name, '') <> '' ORDER BY d.id DESC LIMIT 1) AS device_name\n"
        "FROM backup_import_run r\n"
        "WHERE r.id IN (SELECT max(id) FROM backup_import_run WHERE status = 'completed' GROUP BY backup_udid)\n"
        "ORDER BY r.id DESC");
    // Pairs each phone with the id of its newest run of any status. Runs with a NULL UDID form one
    // group, but the newest_id comparison never matches NULL, so such an entry falls back to its
    // completed run's own id.
    std::vector<std::pair<PhoneRuns, std::int64_t>> found;
    while (const auto row = statement.step()) {
        const auto completed = summaryOf(*row);
        if (!completed) continue;
        found.emplace_back(PhoneRuns{*completed, completed, row->string("device_name").value_or("")},
                           row->int64("newest_id").value_or(completed->id));
    }
    // latestRun already holds the completed run and is replaced only when a newer one exists. With
    // run 4 completed and run 6 failed, completedRun stays 4 and latestRun becomes 6; if 4 is the
    // newest, both are 4.
    std::vector<PhoneRuns> phones;
    phones.reserve(found.size());
    for (auto& [phone, newestID] : found) {
        // A later run of the phone that is not completed: read it, an unreadable one stays absent.
        if (newestID != phone.completedRun.id) phone.latestRun = run(newestID);
        phones.push_back(std::move(phone));
    }
    return phones;
}

// Looks the id up in import_run, whereas latestRun and latestCompletedRun select from
// backup_import_run.
std::optional<ImportRunSummary> CleanupReader::run(std::int64_t importID) {
    return firstRun(std::string(runColumns) + "import_run WHERE id = ?", {importID});
}

// Sets what the source claimed to hold beside what was recorded for the run, for
// RunCompleteness::isComplete() to compare.
RunCompleteness CleanupReader::completeness(std::int64_t importID) {
    const auto rows = connection.query(
        "SELECT r.source_message_count AS source_messages, r.source_attachment_count AS source_attachments,\n"
        "       (SELECT count(*) FROM sighting s WHERE s.import_id = r.id) AS sightings,\n"
        "       (SELECT count(*) FROM attachment_state st WHERE st.import_id = r.id) AS states\n"
        "FROM import_run r WHERE r.id = ?",
        importID);
    RunCompleteness result;
    // An unknown run id gives the default result instead of an error.
    if (rows.empty()) return result;
    // The source counts stay optional, because a NULL here means unknown and must not be taken for
    // a source with nothing in it.
    result.sourceMessages = rows.front().int64("source_messages");
    result.sourceAttachments = rows.front().int64("source_attachments");
    result.sightings = rows.front().int64("sightings").value_or(0);
    result.attachmentStates = rows.front().int64("states").value_or(0);
    return result;
}

std::vector<MessageFact> CleanupReader::sightedMessages(std::int64_t importID) {
    auto statement = connection.prepare(
        std::string(messageFactSQL) + "WHERE m.id IN (SELECT s.message_id FROM sighting s WHERE s.import_id = ?1)");
    statement.bind(importID);
    return collect<MessageFact>(statement, messageFactOf);
}

// Returns counts keyed by chat id. A chat without a sighted message has no entry, and sighted
// messages that belong to no chat are not counted at all.
std::map<std::int64_t, MessageCounts> CleanupReader::sightedMessageCounts(std::int64_t importID) {
    // Looking up each sighted message's newest version would cost a seek into the version table
    // per message. Instead the few sighted messages that are not archived are found first:
    // those without any version by merging the run's sightings with the versions' index (both
    // in message order), and those whose newest body is "no_body" through the index on body
    // states (a seq is unique per message, so a message has one newest version). Then every
    // sighted message is counted by its chat, as archived unless it is one of those.
    const auto count = [&] {
        // The two queries cannot name the same message: one finds messages with no version, the
        // other needs a version to look at.
        std::vector<std::pair<std::int64_t, bool>> exceptions;  // message id, no-body (else no version)
        const auto collectInto = [&](const char* sql, bool noBody) {
            auto statement = connection.prepare(sql);
            statement.bind(importID);
            while (const auto row = statement.step()) {
                if (const auto id = row->values()[0].asInteger()) exceptions.emplace_back(*id, noBody);
            }
        };
        collectInto("SELECT message_id FROM sighting WHERE import_id = ?1\n"
                    "EXCEPT SELECT message_id FROM message_version ORDER BY 1",
                    false);
        collectInto("SELECT v.message_id FROM message_version v WHERE v.body_state = 'no_body'\n"
                    "  AND NOT EXISTS (SELECT 1 FROM message_version w WHERE w.message_id = v.message_id\n"
                    "                    AND w.seq > v.seq)\n"
                    "  AND EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?1 AND s.message_id = v.message_id)",
                    true);
        // lower_bound below needs order across the whole list, and the second query's rows were
        // appended after the first's.
        std::sort(exceptions.begin(), exceptions.end());

        auto statement = connection.prepare(
            "SELECT s.message_id, m.chat_id FROM sighting s CROSS JOIN message m ON m.id = s.message_id\n"
            "WHERE s.import_id = ?1 AND m.chat_id IS NOT NULL");
        statement.bind(importID);
        // Rows are counted as they are stepped, so the run's messages are never held in memory.
        std::unordered_map<std::int64_t, MessageCounts> counts;
        std::int64_t lastChat = 0;
        MessageCounts* chat = nullptr;
        while (const auto row = statement.step()) {
            const auto& values = row->values();
            const auto messageID = values[0].asInteger();
            const auto chatID = values[1].asInteger();
            if (!messageID || !chatID) continue;
            // Neighbouring rows of the same chat reuse the pointer and skip the hash lookup. The
            // pointer stays valid while other chats are inserted, because unordered_map does not
            // move its elements when it rehashes.
            if (chat == nullptr || *chatID != lastChat) {
                chat = &counts[*chatID];
                lastChat = *chatID;
            }
            ++chat->onPhone;
            const auto found = exceptions.empty()
                                   ? exceptions.end()
                                   : std::lower_bound(exceptions.begin(), exceptions.end(),
                                                      std::pair<std::int64_t, bool>(*messageID, false));
            // The search key uses false, which sorts before true, so it finds a message's entry of
            // either kind. With exceptions (5, false) and (9, true), message 9 finds its own entry
            // and counts as noBody, message 5 as unarchived, and message 7 lands on the entry for
            // 9, differs, and counts as archived.
            if (found == exceptions.end() || found->first != *messageID) {
                ++chat->archived;
            } else if (found->second) {
                ++chat->noBody;
            } else {
                ++chat->unarchived;
            }
        }
        // Copied into an ordered map, so callers walk the chats by ascending id.
        return std::map<std::int64_t, MessageCounts>(counts.begin(), counts.end());
    };
    // The three statements must see one state of the archive.
    return connection.isInTransaction() ? count() : deferred(connection, count);
}

// Pairs attachment ids with content digests, first for the attachments' own contents and then for
// their verified companions, leaving out hidden attachments and digests without a stored blob.
// UNION ALL keeps repeats: a digest that is both linked and a companion's appears twice, and one
// shared by several attachments appears for each.
std::vector<std::pair<std::int64_t, std::string>> CleanupReader::storedFiles(std::int64_t importID) {
    auto statement = connection.prepare(
        "SELECT l.attachment_id AS attachment_id, l.sha256 AS sha256\n"
        "FROM attachment a CROSS JOIN attachment_blob_link l ON l.attachment_id = a.id\n"
        "WHERE a.hide_attachment = 0\n"
        "  AND EXISTS (SELECT 1 FROM attachment_blob b WHERE b.sha256 = l.sha256)\n"
        "  AND EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?1 AND s.message_id = a.message_id)\n"
        "UNION ALL\n"
        "SELECT x.attachment_id, x.sha256\n"
        "FROM attachment_companion x CROSS JOIN attachment a ON a.id = x.attachment_id\n"
        "WHERE x.import_id = ?1 AND x.state = 'verified' AND a.hide_attachment = 0\n"
        "  AND EXISTS (SELECT 1 FROM attachment_blob b WHERE b.sha256 = x.sha256)\n"
        "  AND EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?1 AND s.message_id = a.message_id)");
    statement.bind(importID);
    std::vector<std::pair<std::int64_t, std::string>> files;
    while (const auto row = statement.step()) {
        const auto& values = row->values();
        const auto id = values[0].asInteger();
        // The text belongs to the row, which is replaced at the next step, so emplace_back copies
        // it.
        const std::string* digest = values[1].asText();
        if (id && digest != nullptr) files.emplace_back(*id, *digest);
    }
    return files;
}

// SQLite does not reorder a CROSS JOIN, so the query walks attachments and looks up each one's
// message by id.
std::vector<AttachmentFact> CleanupReader::sightedAttachments(std::int64_t importID) {
    auto statement = connection.prepare(
        std::string(attachmentFactSQL) +
        "WHERE EXISTS (SELECT 1 FROM sighting s WHERE s.import_id = ?1 AND s.message_id = a.message_id)");
    statement.bind(importID);
    return collect<AttachmentFact>(statement, attachmentFactOf);
}

// The guid fields of these facts carry no identity; use attachmentID and messageID to tell the
// facts apart.
std::vector<AttachmentFact> CleanupReader::sightedAttachmentsUnnamed(std::int64_t importID) {
    auto statement = connection.prepare(unnamedSightedAttachmentSQL);
    statement.bind(importID);
    return collect<AttachmentFact>(statement, attachmentFactOf);
}

// The kept statements go first, since SQLite does not fully close a connection while prepared
// statements remain on it.
void CleanupReader::close() {
    messageByGUID_.reset();
    attachmentsByMessage_.reset();
    connection.close();
}

// The SQL is used only on the first call for a slot and ignored afterwards, so a slot must always
// be given the same text. Values that vary belong in bound parameters. The reference holds until
// close() empties the slot.
sqlitekit::Statement& CleanupReader::kept(std::optional<sqlitekit::Statement>& slot, const std::string& sql) {
    if (!slot) slot.emplace(connection.prepare(sql));
    return *slot;
}

// The run does not filter the result: a message it did not sight is still returned, with sighted
// false.
std::optional<MessageFact> CleanupReader::message(const MessageGUID& guid, std::int64_t importID) {
    auto& statement = kept(messageByGUID_, std::string(messageFactSQL) + "WHERE m.guid = ?2");
    statement.bind(importID, guid.rawValue());
    const auto row = statement.step();
    // Only one row was stepped, so the statement is still active. Resetting it ends its read and
    // makes it ready for the next call, as SQLite refuses to bind values to a statement that is
    // mid-run.
    statement.reset();
    return row ? messageFactOf(*row) : std::nullopt;
}

// Returns the attachments whether or not the run sighted the message, in no promised order. An
// unknown message id gives an empty list.
std::vector<AttachmentFact> CleanupReader::attachments(std::int64_t messageID, std::int64_t importID) {
    auto& statement = kept(attachmentsByMessage_, std::string(attachmentFactSQL) + "WHERE a.message_id = ?2");
    statement.bind(importID, messageID);
    auto facts = collect<AttachmentFact>(statement, attachmentFactOf);
    statement.reset();
    return facts;
}

// Finds an attachment by its own guid or by an alias. The comparison in ORDER BY yields 1 for an
// own guid and 0 for an alias, so DESC puts the own match first; among aliases the lowest id wins.
std::optional<AttachmentFact> CleanupReader::attachment(const AttachmentGUID& guid, std::int64_t importID) {
    // Its own identifier wins over an alias that happens to be the same text.
    auto statement = connection.prepare(
        std::string(attachmentFactSQL) +
        "WHERE a.id IN (SELECT id FROM attachment WHERE guid = ?2\n"
        "               UNION SELECT attachment_id FROM attachment_alias WHERE guid = ?2)\n"
        "ORDER BY a.guid = ?2 DESC, a.id LIMIT 1");
    statement.bind(importID, guid.rawValue());
    const auto row = statement.step();
    return row ? attachmentFactOf(*row) : std::nullopt;
}

// Ids with no chat row are absent from the result. Both tables are read in full and filtered here,
// so the set's size never shapes the SQL. The two queries open no transaction themselves; a caller
// that needs them to agree must hold one, as chat() does.
std::map<std::int64_t, ChatSummary> CleanupReader::chats(const std::set<std::int64_t>& ids) {
    std::map<std::int64_t, ChatSummary> result;
    if (ids.empty()) return result;
    std::map<std::int64_t, std::vector<HandleKey>> handles;
    {
        auto statement = connection.prepare(
            "SELECT ch.chat_id AS chat_id, h.address AS address, h.service AS service\n"
            "FROM chat_handle ch JOIN handle h ON h.id = ch.handle_id ORDER BY ch.chat_id, h.id");
        // Handles are gathered before the chats and arrive ordered by handle id, which gives each
        // chat a stable handle order. One without an address or service is dropped, but its chat
        // is kept.
        while (const auto row = statement.step()) {
            const auto chatID = row->int64("chat_id");
            if (!chatID || !ids.contains(*chatID)) continue;
            const auto address = row->string("address");
            const auto service = row->string("service");
            if (!address || !service) continue;
            handles[*chatID].emplace_back(*address, *service);
        }
    }
    auto statement =
        connection.prepare("SELECT id, guid, chat_identifier, service, style, display_name FROM chat");
    while (const auto row = statement.step()) {
        const auto id = row->int64("id");
        const auto guid = row->string("guid");
        if (!id || !guid || !ids.contains(*id)) continue;
        ChatSummary chat;
        chat.chatID = *id;
        chat.guid = ChatGUID(*guid);
        chat.identifier = row->string("chat_identifier").value_or("");
        chat.service = row->string("service").value_or("");
        chat.style = static_cast<int>(row->int64("style").value_or(0));
        chat.displayName = row->string("display_name");
        if (const auto found = handles.find(*id); found != handles.end()) chat.handles = std::move(found->second);
        result.emplace(*id, std::move(chat));
    }
    return result;
}

// The transaction lets the handles and the chat row come from the same state of the database.
std::optional<ChatSummary> CleanupReader::chat(std::int64_t id) {
    return deferred(connection, [&]() -> std::optional<ChatSummary> {
        auto found = chats({id});
        if (found.empty()) return std::nullopt;
        return std::move(found.begin()->second);
    });
}

// Joins the ids as decimal text in ascending order without repeats, as the set supplies them: 12,
// 3 and 7 become "3, 7, 12". An empty set gives empty text.
std::string CleanupReader::idList(const std::set<std::int64_t>& chatIDs) {
    std::string text;
    for (const std::int64_t id : chatIDs) {
        if (!text.empty()) text += ", ";
        text += std::to_string(id);
    }
    return text;
}

}  // namespace cobaltmere::cleanup
