/*
 * Opens a staged copy of a Messages SQLite database and turns its rows into Source records. The
 * constructor folds a copied log into the file, opens the result as an immutable reader, checks
 * the required tables and message columns, and builds the SELECT texts for messages, chats and
 * attachments around the columns this copy has, with NULL in place of absent ones. messages()
 * pages by ROWID through one kept statement and joins chats, deletions and deleted parts in
 * memory, while the other readers prepare what they need per call. Optional tables are noted at
 * construction, and readers that depend on them return empty results without them. After close()
 * nothing more can be read.
 */
#include "MessageSource/Readers/SMSDatabase.h"

#include "MessageSource/Readers/StagedCopy.h"
#include "MessageSource/UnicodeText.h"
#include "SQLiteKit/OpenOptions.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <unordered_set>

// Every result column carries an AS name: SQLite otherwise names it as the table declares it
// (in any case, or "rowid" for an undeclared ROWID), and rows are read by exact name.
namespace cobaltmere::messagesource {

using sqlitekit::Row;

namespace {

std::string lowercased(std::string_view text) {
    std::string result(text);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Column presence is tested case-insensitively: SQLite itself treats column names so.
std::unordered_set<std::string> lowercasedColumns(sqlitekit::Connection& connection, std::string_view table) {
    std::unordered_set<std::string> names;
    for (const auto& name : connection.columnNames(std::string(table))) names.insert(lowercased(name));
    return names;
}

// An absent column is still selected, as NULL under its own name, so row readers find every name
// they ask for. With alias c, display_name gives "c.display_name AS display_name" when present and
// "NULL AS display_name" when not.
std::string columnOrNull(const std::unordered_set<std::string>& present, std::string_view alias,
                         std::string_view column) {
    std::string name(column);
    if (present.contains(lowercased(column))) return std::string(alias) + "." + name + " AS " + name;
    return "NULL AS " + name;
}

// The log has to be folded in before the final open, because SQLite reads an immutable database
// without looking at its log, and rows still in there would go unseen. walReplayed is written only
// when a log was folded; otherwise it keeps the caller's value.
sqlitekit::Connection openStagedCopy(const std::filesystem::path& path, std::int32_t foldBusyTimeoutMilliseconds,
                                     bool& walReplayed) {
    std::error_code ignored;
    // A lookup that fails counts as a missing file, since the error code overload then returns
    // false.
    if (!std::filesystem::exists(path, ignored)) throw SMSDatabaseError::notFound(path.string());
    if (stagedcopy::foldLogIfPresent(path, foldBusyTimeoutMilliseconds)) {
        // A log that still holds bytes after the fold means some changes did not reach the main
        // file, so the copy is refused. An empty log, or one without a size, passes.
        std::optional<std::uintmax_t> remaining = stagedcopy::logSize(path);
        if (remaining && *remaining > 0) throw SMSDatabaseError::walNotReplayed(path.string());
        walReplayed = true;
    }
    return sqlitekit::Connection(path.string(), sqlitekit::OpenOptions::immutableReader());
}

std::int64_t int64Or(const Row& row, std::string_view column, std::int64_t fallback) {
    return row.int64(column).value_or(fallback);
}

std::int64_t intOr0(const Row& row, std::string_view column) { return row.int64(column).value_or(0); }

// NULL and an absent column count as false, like 0; any other number is true.
bool flag(const Row& row, std::string_view column) { return row.int64(column).value_or(0) != 0; }

// Message rows are read by position, since the statement's columns are fixed, when a cell holds
// the storage class its column normally has; any other cell goes through Row's conversions by
// name, so the reading rules stay Row's. This keeps the per-row cost near a bare step.
class MessageCells {
public:
    // Keeps only a reference, so the row must outlive this object.
    explicit MessageCells(const Row& row) : row_(row) {}

    template <std::size_t position>
    std::optional<std::int64_t> int64() const {
        // Positions hold because the constructor writes messageSelect_ with one expression per
        // entry of messageColumns, in the same order. Leaving a column out there would shift every
        // later cell.
        const sqlitekit::SQLiteValue& cell = row_[position];
        if (auto value = cell.asInteger()) return value;
        if (cell.isNull()) return std::nullopt;
        // A cell of another storage class, such as text in a date column, ends up here. The name
        // comes from the same array as the position, so both ways read the same column.
        return row_.int64(SMSDatabase::messageColumns[position]);
    }
    template <std::size_t position>
    std::int64_t integer() const {
        return int64<position>().value_or(0);
    }
    template <std::size_t position>
    bool flag() const {
        return int64<position>().value_or(0) != 0;
    }
    template <std::size_t position>
    std::optional<std::string> string() const {
        const sqlitekit::SQLiteValue& cell = row_[position];
        if (const std::string* text = cell.asText()) return *text;
        if (cell.isNull()) return std::nullopt;
        return row_.string(SMSDatabase::messageColumns[position]);
    }
    template <std::size_t position>
    std::optional<std::u16string> text() const {
        const sqlitekit::SQLiteValue& cell = row_[position];
        if (const std::string* text = cell.asText()) return toUTF16(*text);
        if (cell.isNull()) return std::nullopt;
        // The fallback is converted to UTF-16 like the direct path, so callers cannot tell which
        // one was taken.
        if (auto text = row_.string(SMSDatabase::messageColumns[position])) return toUTF16(*text);
        return std::nullopt;
    }
    template <std::size_t position>
    std::optional<Bytes> data() const {
        const sqlitekit::SQLiteValue& cell = row_[position];
        if (const Bytes* bytes = cell.asBlob()) return *bytes;
        if (cell.isNull()) return std::nullopt;
        return row_.data(SMSDatabase::messageColumns[position]);
    }

private:
    const Row& row_;
};

// Used as a template argument, so it runs during compilation. A misspelt name reaches the throw,
// which is not allowed in a constant expression, and the build stops instead of reading a wrong
// cell.
constexpr std::size_t messageColumn(std::string_view name) {
    for (std::size_t i = 0; i < SMSDatabase::messageColumns.size(); ++i) {
        if (SMSDatabase::messageColumns[i] == name) return i;
    }
    throw "not a message column";
}

// The most records a batch makes room for before its first row; a larger batch grows as it fills.
constexpr int reservedBatchMessages = 10'000;

// Fills only what the message row itself holds; messages() adds chats, deletions and deleted parts
// later. NULL becomes 0 for date, handle_id and the numeric codes, but stays nullopt for the read,
// delivered, edited and retracted dates, which keeps "not recorded" apart from 0 there.
SourceMessage messageFrom(const Row& row) {
    const MessageCells cells(row);
    return SourceMessage{
        .rowID = cells.int64<messageColumn("ROWID")>().value_or(0),
        .guid = MessageGUID(cells.string<messageColumn("guid")>().value_or("")),
        .text = cells.text<messageColumn("text")>(),
        .attributedBody = cells.data<messageColumn("attributedBody")>(),
        .handleRowID = cells.int64<messageColumn("handle_id")>().value_or(0),
        .isFromMe = cells.flag<messageColumn("is_from_me")>(),
        .service = cells.string<messageColumn("service")>(),
        .date = cells.int64<messageColumn("date")>().value_or(0),
        .dateRead = cells.int64<messageColumn("date_read")>(),
        .dateDelivered = cells.int64<messageColumn("date_delivered")>(),
        .dateEdited = cells.int64<messageColumn("date_edited")>(),
        .dateRetracted = cells.int64<messageColumn("date_retracted")>(),
        .error = cells.integer<messageColumn("error")>(),
        .itemType = cells.integer<messageColumn("item_type")>(),
        .groupActionType = cells.integer<messageColumn("group_action_type")>(),
        .groupTitle = cells.string<messageColumn("group_title")>(),
        .otherHandle = cells.int64<messageColumn("other_handle")>().value_or(0),
        .associatedMessageGUID = cells.string<messageColumn("associated_message_guid")>(),
        .associatedMessageType = cells.integer<messageColumn("associated_message_type")>(),
        .associatedMessageEmoji = cells.string<messageColumn("associated_message_emoji")>(),
        .balloonBundleID = cells.string<messageColumn("balloon_bundle_id")>(),
        .expressiveSendStyleID = cells.string<messageColumn("expressive_send_style_id")>(),
        .threadOriginatorGUID = cells.string<messageColumn("thread_originator_guid")>(),
        .threadOriginatorPart = cells.string<messageColumn("thread_originator_part")>(),
        .messageSummaryInfo = cells.data<messageColumn("message_summary_info")>(),
        .isAudioMessage = cells.flag<messageColumn("is_audio_message")>(),
        .cacheHasAttachments = cells.flag<messageColumn("cache_has_attachments")>(),
    };
}

SourceAttachment attachmentFrom(const Row& row) {
    std::optional<AttachmentGUID> original;
    // Empty text is treated like NULL, so originalGUID is set only when there is a guid to refer
    // to.
    if (auto text = row.string("original_guid"); text && !text->empty()) original = AttachmentGUID(*text);
    return SourceAttachment{
        .rowID = int64Or(row, "ROWID", 0),
        .guid = AttachmentGUID(row.string("guid").value_or("")),
        .messageRowID = int64Or(row, "message_id", 0),
        .filename = row.string("filename"),
        .transferName = row.string("transfer_name"),
        .uti = row.string("uti"),
        .mimeType = row.string("mime_type"),
        .totalBytes = int64Or(row, "total_bytes", 0),
        .isSticker = flag(row, "is_sticker"),
        .hideAttachment = flag(row, "hide_attachment"),
        .isOutgoing = flag(row, "is_outgoing"),
        .createdDate = row.int64("created_date"),
        .transferState = intOr0(row, "transfer_state"),
        .originalGUID = std::move(original),
    };
}

}  // namespace

// The copy is folded and opened in the initializer list, from url_, so url_ must stay declared
// before connection_. By the time the body runs the connection is usable, and a throw from the
// body closes it again through its destructor.
SMSDatabase::SMSDatabase(const std::filesystem::path& stagedCopy, std::int32_t foldBusyTimeoutMilliseconds)
    : url_(stagedCopy), connection_(openStagedCopy(url_, foldBusyTimeoutMilliseconds, walReplayed_)) {
    std::vector<std::string> tableList = connection_.tableNames();
    // The transparent comparator lets the string_view names be looked up without building a string
    // for each.
    std::set<std::string, std::less<>> tables(tableList.begin(), tableList.end());
    // Stops at the first table that is missing. Readers can then query the required tables without
    // checks of their own.
    for (std::string_view required : requiredTables) {
        if (!tables.contains(required)) throw SMSDatabaseError::missingTable(std::string(required));
    }

    auto messageColumnsPresent = lowercasedColumns(connection_, "message");
    std::string expressions;
    // Each pass adds exactly one expression, real or NULL, because MessageCells reads the result
    // by position.
    for (std::string_view column : messageColumns) {
        if (!expressions.empty()) expressions += ", ";
        if (messageColumnsPresent.contains(lowercased(column))) {
            expressions += "m." + std::string(column) + " AS " + std::string(column);
            continue;
        }
        // A missing required column is reported through the table error as "message." and its
        // name. Any other missing column is read as NULL and noted in missingMessageColumns_.
        if (std::find(requiredMessageColumns.begin(), requiredMessageColumns.end(), column) !=
            requiredMessageColumns.end()) {
            throw SMSDatabaseError::missingTable("message." + std::string(column));
        }
        missingMessageColumns_.emplace_back(column);
        expressions += "NULL AS " + std::string(column);
    }
    // The first parameter is the lowest ROWID wanted, itself included, and the second the batch
    // size. After a batch that ended at 120 the next one starts from 121; gaps do no harm, and
    // starting from a key spares SQLite the walk over earlier rows that an OFFSET would need.
    messageSelect_ = "SELECT " + expressions + " FROM message m WHERE m.ROWID >= ? ORDER BY m.ROWID LIMIT ?";

    auto chatColumnsPresent = lowercasedColumns(connection_, "chat");
    expressions.clear();
    for (std::string_view column : chatColumns) {
        if (!expressions.empty()) expressions += ", ";
        expressions += columnOrNull(chatColumnsPresent, "c", column);
    }
    chatSelect_ = "SELECT c.ROWID AS ROWID, c.guid AS guid, " + expressions + " FROM chat c ORDER BY c.ROWID";

    // Looked up once here because preparing a statement on an absent table fails; the readers test
    // these flags first.
    hasRecoverableJoin_ = tables.contains("chat_recoverable_message_join");
    hasRecoverableParts_ = tables.contains("recoverable_message_part");
    hasChatHandleJoin_ = tables.contains("chat_handle_join");
    hasDatabaseProperties_ = tables.contains("_SqliteDatabaseProperties");

    // Both tables are needed. When either is absent attachmentSelect_ stays empty, and that is
    // what the attachment readers test.
    if (tables.contains("attachment") && tables.contains("message_attachment_join")) {
        auto attachmentColumnsPresent = lowercasedColumns(connection_, "attachment");
        expressions.clear();
        for (std::string_view column : attachmentColumns) {
            if (!expressions.empty()) expressions += ", ";
            expressions += columnOrNull(attachmentColumnsPresent, "a", column);
        }
        // The inner join drops join rows whose attachment no longer exists. An attachment joined
        // to two messages comes out twice, once under each message_id, and the order by j.ROWID
        // fixes the sequence within a message.
        attachmentSelect_ = "SELECT a.ROWID AS ROWID, a.guid AS guid, j.message_id AS message_id, " + expressions +
                            " FROM message_attachment_join j JOIN attachment a ON a.ROWID = j.attachment_id "
                            "WHERE j.message_id BETWEEN ? AND ? ORDER BY j.message_id, j.ROWID";
    }
}

// Works in two phases: the message rows come first, then each side table is read once for the
// ROWID span of the batch and matched in memory. That takes at most three further queries per
// batch, however many messages it holds.
std::vector<SourceMessage> SMSDatabase::messages(std::int64_t from, int limit) {
    // Prepared on first use and then kept, since paging runs the same text again and again.
    if (!messageStatement_) messageStatement_.emplace(connection_.prepare(messageSelect_));
    // Each row becomes its record as it is stepped, so a batch never holds rows and records at once.
    // The room is made once: growing a vector of records this large moves every record into
    // fresh memory at each doubling, which cost more than reading the rows.
    std::vector<SourceMessage> messages;
    // The clamp keeps a negative limit from turning into a huge size: -1 reserves nothing, 500
    // reserves 500 and 50,000 reserves 10,000. It bounds only the reservation; the query still
    // gets the limit as given.
    messages.reserve(static_cast<std::size_t>(std::clamp(limit, 0, reservedBatchMessages)));
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> last;
    messageStatement_->bind(from, limit);
    while (std::optional<Row> row = messageStatement_->step()) {
        const std::optional<std::int64_t> rowID = MessageCells(*row).int64<messageColumn("ROWID")>();
        // Rows arrive in ROWID order, so the first and last ones seen are the two ends of the
        // batch.
        if (messages.empty()) first = rowID;
        last = rowID;
        messages.push_back(messageFrom(*row));
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // batch depends on this.
    messageStatement_->reset();
    if (messages.empty() || !first || !last) return {};

    std::unordered_map<std::int64_t, std::vector<std::int64_t>> chatsOf;
    // For a batch from 101 to 180 this reads the join rows of 101 through 180. Rows for ids that
    // match no message in the batch are collected but never looked up. Ordering by the join's
    // ROWID keeps a message's chats in the order they were joined.
    for (const Row& row : connection_
                              .prepare("SELECT message_id AS message_id, chat_id AS chat_id FROM chat_message_join "
                                       "WHERE message_id BETWEEN ? AND ? ORDER BY message_id, ROWID")
                              .bind(*first, *last)
                              .all()) {
        auto message = row.int64("message_id");
        auto chat = row.int64("chat_id");
        // A join row with NULL on either side links nothing and is skipped.
        if (message && chat) chatsOf[*message].push_back(*chat);
    }

    std::unordered_map<std::int64_t, std::vector<std::int64_t>> recoverableChatsOf;
    std::unordered_map<std::int64_t, std::int64_t> deleteDateOf;
    if (hasRecoverableJoin_) {
        for (const Row& row : connection_
                                  .prepare("SELECT message_id AS message_id, chat_id AS chat_id, delete_date AS delete_date "
                                           "FROM chat_recoverable_message_join\n"
                                           "WHERE message_id BETWEEN ? AND ? ORDER BY message_id, chat_id")
                                  .bind(*first, *last)
                                  .all()) {
            auto message = row.int64("message_id");
            auto chat = row.int64("chat_id");
            if (!message || !chat) continue;
            recoverableChatsOf[*message].push_back(*chat);
            // Keeps the first date found, and rows come by ascending chat_id, so the lowest chat
            // that has a date wins. If chat 3 has none, chat 7 has 500 and chat 9 has 600, the
            // result is 500.
            if (auto date = row.int64("delete_date")) deleteDateOf.try_emplace(*message, *date);
        }
    }

    std::unordered_map<std::int64_t, std::vector<SourceDeletedPart>> partsOf;
    if (hasRecoverableParts_) {
        for (const Row& row :
             connection_
                 .prepare("SELECT message_id AS message_id, chat_id AS chat_id, part_index AS part_index, "
                          "delete_date AS delete_date, part_text AS part_text FROM recoverable_message_part\n"
                          "WHERE message_id BETWEEN ? AND ? ORDER BY message_id, part_index, chat_id")
                 .bind(*first, *last)
                 .all()) {
            auto message = row.int64("message_id");
            // Only message_id is required here. Unlike in the joins above, a part with a NULL
            // chat_id is kept, with chatRowID left empty.
            if (!message) continue;
            partsOf[*message].push_back(SourceDeletedPart{
                .chatRowID = row.int64("chat_id"),
                .partIndex = intOr0(row, "part_index"),
                .deleteDate = row.int64("delete_date"),
                .partText = row.data("part_text").value_or(Bytes{}),
            });
        }
    }

    // ROWIDs are unique in the message table, so no two messages share an entry and the lists can
    // be moved out. A message without an entry keeps what messageFrom() gave it.
    for (SourceMessage& message : messages) {
        if (auto found = chatsOf.find(message.rowID); found != chatsOf.end()) {
            message.chatRowIDs = std::move(found->second);
        }
        if (auto found = recoverableChatsOf.find(message.rowID); found != recoverableChatsOf.end()) {
            message.recoverableChatRowIDs = std::move(found->second);
        }
        if (auto found = deleteDateOf.find(message.rowID); found != deleteDateOf.end()) {
            message.recentlyDeletedDate = found->second;
        }
        if (auto found = partsOf.find(message.rowID); found != partsOf.end()) {
            message.deletedParts = std::move(found->second);
        }
    }
    return messages;
}

// Both ends of the range are included. A message without attachments has no entry in the result,
// so callers must look it up and not assume it is there.
std::map<std::int64_t, std::vector<SourceAttachment>> SMSDatabase::attachments(RowIDRange forMessagesIn) {
    std::map<std::int64_t, std::vector<SourceAttachment>> result;
    if (attachmentSelect_.empty()) return result;
    for (const Row& row :
         connection_.prepare(attachmentSelect_).bind(forMessagesIn.lower, forMessagesIn.upper).all()) {
        SourceAttachment attachment = attachmentFrom(row);
        result[attachment.messageRowID].push_back(std::move(attachment));
    }
    return result;
}

std::vector<SourceAttachment> SMSDatabase::attachments(std::int64_t forMessage) {
    // A range with equal ends selects just this message, so the map holds at most one entry.
    auto byMessage = attachments(RowIDRange{forMessage, forMessage});
    auto found = byMessage.find(forMessage);
    return found == byMessage.end() ? std::vector<SourceAttachment>{} : std::move(found->second);
}

std::map<AttachmentGUID, SourceAttachment> SMSDatabase::attachmentsByGUID() {
    std::map<AttachmentGUID, SourceAttachment> result;
    if (attachmentSelect_.empty()) return result;
    // max() over an empty join table is NULL, which arrives as nullopt: no message has an
    // attachment and there is nothing to read.
    std::optional<std::int64_t> highest = connection_.scalarInt("SELECT max(message_id) AS m FROM message_attachment_join");
    if (!highest) return result;
    // The map walks message ids upwards, so an attachment joined to several messages keeps
    // the row of its lowest message id.
    for (auto& [message, list] : attachments(RowIDRange{std::numeric_limits<std::int64_t>::min(), *highest})) {
        for (auto& attachment : list) {
            // The key needs a guid of its own, because the record moved into the map keeps its
            // guid as well.
            AttachmentGUID guid = attachment.guid;
            result.try_emplace(std::move(guid), std::move(attachment));
        }
    }
    return result;
}

std::vector<SourceChat> SMSDatabase::chats() {
    // Members are gathered before the chats, so one query serves them all and each chat takes its
    // list with a single lookup. Without the join table every chat simply has no members from
    // here.
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> membersOf;
    if (hasChatHandleJoin_) {
        for (const Row& row :
             connection_.prepare("SELECT chat_id AS chat_id, handle_id AS handle_id FROM chat_handle_join "
                                 "ORDER BY chat_id, ROWID").all()) {
            auto chat = row.int64("chat_id");
            auto handle = row.int64("handle_id");
            if (chat && handle) membersOf[*chat].push_back(*handle);
        }
    }
    std::vector<SourceChat> chats;
    for (const Row& row : connection_.prepare(chatSelect_).all()) {
        SourceChat chat{
            .rowID = int64Or(row, "ROWID", 0),
            .guid = ChatGUID(row.string("guid").value_or("")),
            .chatIdentifier = row.string("chat_identifier"),
            .serviceName = row.string("service_name"),
            .style = intOr0(row, "style"),
            .displayName = row.string("display_name"),
            .groupID = row.string("group_id"),
        };
        if (auto found = membersOf.find(chat.rowID); found != membersOf.end()) chat.handleRowIDs = found->second;
        chats.push_back(std::move(chat));
    }
    return chats;
}

std::vector<SourceHandle> SMSDatabase::handles() {
    auto present = lowercasedColumns(connection_, "handle");
    std::string sql = "SELECT ROWID AS ROWID, id AS id, ";
    // An absent service becomes empty text because the record holds it as a plain string. The two
    // columns below become NULL, which their optional fields can express.
    sql += present.contains("service") ? "service AS service" : "'' AS service";
    sql += ", ";
    sql += present.contains("country") ? "country AS country" : "NULL AS country";
    sql += ", ";
    sql += present.contains("uncanonicalized_id") ? "uncanonicalized_id AS uncanonicalized_id"
                                                   : "NULL AS uncanonicalized_id";
    sql += " FROM handle ORDER BY ROWID";

    std::vector<SourceHandle> handles;
    for (const Row& row : connection_.prepare(sql).all()) {
        handles.push_back(SourceHandle{
            .rowID = int64Or(row, "ROWID", 0),
            .address = row.string("id").value_or(""),
            .service = row.string("service").value_or(""),
            .country = row.string("country"),
            .uncanonicalizedID = row.string("uncanonicalized_id"),
        });
    }
    return handles;
}

std::int64_t SMSDatabase::messageCount() { return connection_.scalarInt("SELECT count(*) FROM message").value_or(0); }

// Both bounds are included, so 10 and 12 cover up to three rows; a lower bound above the upper one
// counts 0.
std::int64_t SMSDatabase::messageCount(std::int64_t lowerRowID, std::int64_t upperRowID) {
    return connection_.scalarInt("SELECT count(*) FROM message WHERE ROWID BETWEEN ? AND ?", lowerRowID, upperRowID)
        .value_or(0);
}

std::int64_t SMSDatabase::attachmentCount() {
    // Without the attachment tables there is nothing to count. Below, DISTINCT makes an attachment
    // shared by two messages count once, and the join leaves out ids whose attachment row is gone.
    if (attachmentSelect_.empty()) return 0;
    // What the importer reads: attachments reach it only through a message's join, so a row no
    // message joins is never read and must not be counted as one it failed to store.
    return connection_
        .scalarInt("SELECT count(DISTINCT j.attachment_id) FROM message_attachment_join j\n"
                   "JOIN attachment a ON a.ROWID = j.attachment_id\n"
                   "WHERE j.message_id IN (SELECT ROWID FROM message)")
        .value_or(0);
}

std::optional<std::int64_t> SMSDatabase::maxMessageRowID() {
    // max() over an empty table still returns one row, holding NULL, so an empty table gives
    // nullopt through int64() and not through the test for no rows.
    auto rows = connection_.prepare("SELECT max(ROWID) AS m FROM message").all();
    return rows.empty() ? std::nullopt : rows.front().int64("m");
}

std::optional<std::string> SMSDatabase::messageGUID(std::int64_t rowID) {
    auto rows = connection_.prepare("SELECT guid AS guid FROM message WHERE ROWID = ?").bind(rowID).all();
    // nullopt stands for two cases a caller cannot tell apart: no message with this ROWID, or one
    // whose guid is NULL.
    return rows.empty() ? std::nullopt : rows.front().string("guid");
}

// Passes on SQLite's own report, one entry per line, without judging it: a sound file gives just
// "ok", and a damaged one gives a list of problems. MacMessagesSnapshot::take() compares the whole
// list with that single "ok". The cell is taken by position, so the name SQLite gives the column
// does not matter.
std::vector<std::string> SMSDatabase::quickCheck() {
    std::vector<std::string> lines;
    for (const Row& row : connection_.prepare("PRAGMA quick_check").all()) {
        if (row.values().empty()) continue;
        if (const std::string* text = row.values().front().asText()) lines.push_back(*text);
    }
    return lines;
}

std::map<std::string, std::string> SMSDatabase::databaseProperties() {
    std::map<std::string, std::string> properties;
    if (!hasDatabaseProperties_) return properties;
    for (const Row& row : connection_.prepare("SELECT key AS key, value AS value FROM _SqliteDatabaseProperties").all()) {
        auto key = row.string("key");
        // A row without a key has nothing to be filed under. A NULL value, by contrast, is kept as
        // empty text, and if a key came twice the later row would win.
        if (!key) continue;
        properties[*key] = row.string("value").value_or("");
    }
    return properties;
}

void SMSDatabase::close() {
    // This resets the optional and so destroys the statement, unlike the rewind through -> in
    // messages(). It has to come first, because SQLite cannot finish closing a connection that
    // still has a prepared statement.
    messageStatement_.reset();
    connection_.close();
}

}  // namespace cobaltmere::messagesource
