#pragma once

#include "MessageSource/Identifiers.h"
#include "MessageSource/Readers/SMSDatabaseError.h"
#include "MessageSource/Readers/StagedCopy.h"
#include "MessageSource/SourceRecords.h"
#include "SQLiteKit/Connection.h"
#include "SQLiteKit/Statement.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cobaltmere::messagesource {

// Reads one Messages database that has already been copied out of its home: the phone's
// "sms.db" as the importer stages it from a backup, or a snapshot of a Mac's "chat.db". It
// never opens a live database. Opening folds a non-empty "-wal" beside the copy into it (the
// only write it ever makes, to the copy), then reads the copy immutable. Columns and tables
// that only some system versions have read as NULL, so every version is read by one code path.
//
// Records carry the database's raw values; Apple timestamps stay unconverted (see AppleDate).
// Every operation runs on the caller's thread; one caller at a time. Statement failures throw
// sqlitekit::SQLiteError unchanged.
class SMSDatabase {
public:
    // A closed range of row ids.
    struct RowIDRange {
        std::int64_t lower;
        std::int64_t upper;
    };

    static constexpr std::array<std::string_view, 4> requiredTables = {"message", "chat", "handle",
                                                                       "chat_message_join"};
    // The message columns read, in the order of the statement's result and of
    // missingMessageColumns().
    static constexpr std::array<std::string_view, 27> messageColumns = {
        "ROWID", "guid", "text", "attributedBody", "handle_id", "is_from_me", "service", "date", "date_read",
        "date_delivered", "date_edited", "date_retracted", "error", "item_type", "group_action_type", "group_title",
        "other_handle", "associated_message_guid", "associated_message_type", "associated_message_emoji",
        "balloon_bundle_id", "expressive_send_style_id", "thread_originator_guid", "thread_originator_part",
        "message_summary_info", "is_audio_message", "cache_has_attachments"};
    static constexpr std::array<std::string_view, 3> requiredMessageColumns = {"ROWID", "guid", "date"};
    static constexpr std::array<std::string_view, 5> chatColumns = {"chat_identifier", "service_name", "style",
                                                                    "display_name", "group_id"};
    static constexpr std::array<std::string_view, 11> attachmentColumns = {
        "filename", "transfer_name", "uti", "mime_type", "total_bytes", "is_sticker", "hide_attachment",
        "is_outgoing", "created_date", "transfer_state", "original_guid"};

    // Opens the staged copy. Throws SMSDatabaseError notFound (no file), walNotReplayed (the log
    // still holds bytes after folding), missingTable (the first missing required table, or
    // "message." and a missing required column); SQLite errors of folding or opening propagate.
    // The fold waits up to `foldBusyTimeoutMilliseconds` for other connections to the copy.
    explicit SMSDatabase(const std::filesystem::path& stagedCopy,
                         std::int32_t foldBusyTimeoutMilliseconds = stagedcopy::foldBusyTimeoutMilliseconds);
    SMSDatabase(const SMSDatabase&) = delete;
    SMSDatabase& operator=(const SMSDatabase&) = delete;

    const std::filesystem::path& url() const { return url_; }
    // True when a non-empty "-wal" beside the copy was folded into it at open.
    bool walReplayed() const { return walReplayed_; }
    // The optional message columns the database lacks, in messageColumns order.
    const std::vector<std::string>& missingMessageColumns() const { return missingMessageColumns_; }

    // Up to `limit` messages with row id at least `from`, in row id order, each with its chats,
    // Recently Deleted state and recoverable parts. One query per side table per batch.
    std::vector<SourceMessage> messages(std::int64_t from, int limit);
    // The attachments joined to the messages of the range, by message row id; each list in
    // join row order. Empty when the database has no attachment tables.
    std::map<std::int64_t, std::vector<SourceAttachment>> attachments(RowIDRange forMessagesIn);
    std::vector<SourceAttachment> attachments(std::int64_t forMessage);
    // One entry per attachment guid; an attachment joined to several messages keeps the row of
    // its lowest message row id.
    std::map<AttachmentGUID, SourceAttachment> attachmentsByGUID();
    // In row id order, each with its member handles in join row order.
    std::vector<SourceChat> chats();
    std::vector<SourceHandle> handles();

    std::int64_t messageCount();
    std::int64_t messageCount(std::int64_t lowerRowID, std::int64_t upperRowID);
    // The attachments joined to at least one message, as the importer reads them; 0 when the
    // database has no attachment tables.
    std::int64_t attachmentCount();
    std::optional<std::int64_t> maxMessageRowID();
    std::optional<std::string> messageGUID(std::int64_t rowID);
    // The texts of "PRAGMA quick_check"; a sound database gives exactly {"ok"}.
    std::vector<std::string> quickCheck();
    // The key and value rows of "_SqliteDatabaseProperties"; empty without that table.
    std::map<std::string, std::string> databaseProperties();

    // Closes the connection; once only. The reader must not be used afterwards.
    void close();

private:
    const std::filesystem::path url_;
    bool walReplayed_ = false;
    std::vector<std::string> missingMessageColumns_;
    sqlitekit::Connection connection_;
    std::string messageSelect_;
    std::string chatSelect_;
    std::string attachmentSelect_;
    bool hasRecoverableJoin_ = false;
    bool hasRecoverableParts_ = false;
    bool hasChatHandleJoin_ = false;
    bool hasDatabaseProperties_ = false;
    std::optional<sqlitekit::Statement> messageStatement_;
};

}  // namespace cobaltmere::messagesource
