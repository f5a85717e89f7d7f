#pragma once
// The baseline of the import benchmarks: the rows a first import writes for every message of a
// Messages database (message, version, parts, links, sighting, recently deleted row,
// attachments, folded search row), every value worked out before the clock starts, and a bare
// loop of prepared statements that writes exactly those rows, in transactions of a batch, each
// transaction's search rows last as the merge writes them. What the merge does besides (reading,
// interpreting, looking up, deciding) is what the ratio against this loop measures.

#include "Archive/Archive.h"
#include "Archive/Search/FullTextRow.h"
#include "Importer/ImportEngine.h"
#include "Importer/MessageStatements.h"
#include "Importer/RunState.h"
#include "MessageSource/AppleDate.h"
#include "MessageSource/Body/MessageInterpreter.h"
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "MessageSource/Readers/SMSDatabase.h"
#include "MessageSource/UnicodeText.h"
#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::bench {

// Every value a first import binds for one message, as its merge binds it.
struct BareMessage {
    // message
    std::string guid;
    std::optional<std::int64_t> chatID;
    std::optional<std::int64_t> senderID;
    bool isFromMe = false;
    std::string service;
    double date = 0;
    std::int64_t dateRaw = 0;
    std::optional<double> dateDelivered, dateRead;
    std::string kind;
    std::optional<std::string> associatedGUID;
    std::optional<std::int64_t> associatedPart;
    std::int64_t associatedType = 0;
    std::optional<std::string> associatedEmoji, replyToGUID, replyToPart;
    std::int64_t itemType = 0, groupActionType = 0;
    std::optional<std::string> groupTitle;
    std::optional<std::int64_t> otherHandleID;
    std::optional<std::string> balloonBundleID, expressiveSendStyleID;
    bool isAudioMessage = false;
    std::int64_t error = 0;
    std::optional<double> dateEdited, dateRetracted;
    std::int64_t rowID = 0;
    // message_version
    std::optional<std::string> text;
    std::string bodyState;
    std::optional<messagesource::Bytes> attributedBody, messageSummaryInfo;
    std::string textHash;
    struct Part {
        int index;
        std::string kind;
        std::optional<int> location, length;
        std::optional<std::string> attachmentGUID;
    };
    std::vector<Part> parts;
    std::vector<messagesource::DetectedLink> links;
    // recently_deleted, when the message is in Recently Deleted
    bool recentlyDeleted = false;
    std::optional<std::int64_t> deletedFromChatID;
    std::optional<double> deleteDate;
    std::optional<std::int64_t> deleteDateRaw;
    // attachment
    struct Attachment {
        std::string guid;
        std::optional<std::string> filename, transferName, uti, mimeType;
        std::int64_t totalBytes;
        bool isSticker, hideAttachment, isOutgoing;
        std::optional<double> created;
    };
    std::vector<Attachment> attachments;
    // message_fts, less the version id
    search::FullTextRow search;
};

// A fresh archive holding what an import has written before its first message: a run, and the
// handles and chats of a Messages database with the maps from its row ids to theirs. Handles
// and chats get the same ids in every such archive of the same database.
class BareArchive {
public:
    explicit BareArchive(const std::filesystem::path& smsPath) : folder_("cobaltmere-bench-bare") {
        archive = archive::Archive::open(folder_.path(), archive::Archive::Mode::readWrite, "bench");
        engine_ = std::make_unique<Engine>(*archive, importer::ImportOptions());
        run = importer::RunState::forMacCapture(*engine_, folder_.path(), std::nullopt, std::nullopt, false);
        run->sms = std::make_unique<messagesource::SMSDatabase>(smsPath);
        engine_->importHandlesAndChats(*run);
        run->sms->close();
        run->sms.reset();
    }
    ~BareArchive() {
        run.reset();
        engine_.reset();
        archive.reset();
    }
    BareArchive(const BareArchive&) = delete;
    BareArchive& operator=(const BareArchive&) = delete;

    std::unique_ptr<archive::Archive> archive;
    std::unique_ptr<importer::RunState> run;

private:
    class Engine : public importer::ImportEngine {
    public:
        using ImportEngine::ImportEngine;
        using ImportEngine::importHandlesAndChats;
    };
    testsupport::TempDirectory folder_;
    std::unique_ptr<Engine> engine_;
};

namespace detail {

inline std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

inline std::optional<std::int64_t> mapped(const std::map<std::int64_t, std::int64_t>& ids, std::int64_t rowID) {
    if (rowID == 0) return std::nullopt;
    const auto found = ids.find(rowID);
    return found == ids.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace detail

// The rows of every message of the Messages database at `smsPath`, in row-id order, read in
// batches of `batch` and interpreted as the import reads and interprets them, with the archive
// ids of `names` (a BareArchive of the same database). Aborts on a message the loop does not
// write as the merge would (one with deleted parts).
inline std::vector<BareMessage> bareMessages(const std::filesystem::path& smsPath, const BareArchive& names,
                                             int batch) {
    using messagesource::AppleDate;
    const importer::RunState& run = *names.run;
    std::vector<BareMessage> rows;
    messagesource::SMSDatabase reader(smsPath);
    std::int64_t start = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        const auto messages = reader.messages(start, batch);
        if (messages.empty()) break;
        const auto attachments = reader.attachments({messages.front().rowID, messages.back().rowID});
        for (const messagesource::SourceMessage& message : messages) {
            if (!message.deletedParts.empty()) std::abort();
            const auto joined = attachments.find(message.rowID);
            const std::vector<messagesource::SourceAttachment> none;
            const auto& own = joined == attachments.end() ? none : joined->second;
            std::vector<messagesource::AttachmentGUID> attachmentGUIDs;
            for (const auto& attachment : own) attachmentGUIDs.push_back(attachment.guid);
            const auto interpreted = messagesource::MessageInterpreter::interpret(message, attachmentGUIDs);
            const auto& body = interpreted.body;
            const auto& target = interpreted.classification.associated;

            BareMessage row;
            const auto& joins = message.chatRowIDs.empty() && message.isInRecentlyDeleted()
                                    ? message.recoverableChatRowIDs
                                    : message.chatRowIDs;
            if (!joins.empty()) row.chatID = detail::mapped(run.chatIDs, joins.front());
            row.guid = message.guid.rawValue();
            if (!message.isFromMe) row.senderID = detail::mapped(run.handleIDs, message.handleRowID);
            row.isFromMe = message.isFromMe;
            row.service = message.service.value_or("");
            row.date = AppleDate::unixSeconds(message.date);
            row.dateRaw = message.date;
            row.dateDelivered = AppleDate::unixSecondsIfSet(message.dateDelivered);
            row.dateRead = AppleDate::unixSecondsIfSet(message.dateRead);
            row.kind = messagesource::toText(interpreted.classification.kind);
            if (target) {
                row.associatedGUID = target->guid;
                row.associatedPart = target->part;
            }
            row.associatedType = message.associatedMessageType;
            row.associatedEmoji = detail::nonEmpty(message.associatedMessageEmoji);
            row.replyToGUID = detail::nonEmpty(message.threadOriginatorGUID);
            row.replyToPart = message.threadOriginatorPart;
            row.itemType = message.itemType;
            row.groupActionType = message.groupActionType;
            row.groupTitle = message.groupTitle;
            row.otherHandleID = detail::mapped(run.handleIDs, message.otherHandle);
            row.balloonBundleID = detail::nonEmpty(message.balloonBundleID);
            row.expressiveSendStyleID = detail::nonEmpty(message.expressiveSendStyleID);
            row.isAudioMessage = message.isAudioMessage;
            row.error = message.error;
            row.dateEdited = AppleDate::unixSecondsIfSet(message.dateEdited);
            row.dateRetracted = AppleDate::unixSecondsIfSet(message.dateRetracted);
            row.rowID = message.rowID;

            if (body.text) row.text = messagesource::toUTF8(*body.text);
            row.bodyState = messagesource::toText(body.state);
            row.attributedBody = message.attributedBody;
            row.messageSummaryInfo = message.messageSummaryInfo;
            row.textHash = body.textHash;
            for (const auto& part : body.parts) {
                row.parts.push_back({part.index, std::string(messagesource::toText(part.kind)), part.location,
                                     part.length,
                                     part.attachmentGUID ? std::optional(part.attachmentGUID->rawValue())
                                                         : std::nullopt});
            }
            row.links = body.links;

            if (message.isInRecentlyDeleted()) {
                row.recentlyDeleted = true;
                const auto found = run.chatIDs.find(message.recoverableChatRowIDs.front());
                if (found != run.chatIDs.end()) row.deletedFromChatID = found->second;
                row.deleteDate = AppleDate::unixSecondsIfSet(message.recentlyDeletedDate);
                row.deleteDateRaw = message.recentlyDeletedDate;
            }

            for (const auto& attachment : own) {
                std::optional<double> created;
                if (attachment.createdDate) created = AppleDate::unixSeconds(*attachment.createdDate);
                row.attachments.push_back({attachment.guid.rawValue(), attachment.filename, attachment.transferName,
                                           attachment.uti, attachment.mimeType, attachment.totalBytes,
                                           attachment.isSticker, attachment.hideAttachment, attachment.isOutgoing,
                                           created});
                if (!attachment.transferName) continue;
                if (!row.search.attachmentNames.empty()) row.search.attachmentNames += ' ';
                row.search.attachmentNames += *attachment.transferName;
            }
            if (auto display = body.displayText()) row.search.text = std::move(*display);
            if (!message.isFromMe) {
                if (const auto address = run.handleAddresses.find(message.handleRowID);
                    address != run.handleAddresses.end()) {
                    const auto name = run.contactNames.find(
                        messagesource::ContactNormalizer::normalize(address->second, importer::ImportOptions().phones));
                    row.search.sender = name != run.contactNames.end()
                                            ? name->second
                                            : messagesource::PhoneNumberFormatter::format(address->second);
                }
            }
            if (row.chatID) {
                if (const auto name = run.chatNames.find(*row.chatID); name != run.chatNames.end())
                    row.search.chatName = name->second;
            }
            rows.push_back(std::move(row));
        }
        if (messages.back().rowID == std::numeric_limits<std::int64_t>::max()) break;
        start = messages.back().rowID + 1;
    }
    reader.close();
    return rows;
}

// Writes `rows` as run `runID` into the archive behind `db` (a BareArchive of the same
// database), `batch` messages a transaction, through statements prepared once. With
// `searchRowsLast`, each transaction's search rows are written after its other rows, as the
// merge writes them; else each with its message. `afterCommit`, when given, is called after
// each transaction.
inline void writeBareMessages(sqlitekit::Connection& db, std::int64_t runID, const std::vector<BareMessage>& rows,
                              std::size_t batch, bool searchRowsLast = true,
                              const std::function<void()>& afterCommit = {}) {
    using importer::MessageStatements;
    auto message = db.prepare(MessageStatements::insertMessageSQL);
    auto version = db.prepare(MessageStatements::insertVersionSQL);
    auto part = db.prepare(MessageStatements::insertPartSQL);
    auto link = db.prepare(MessageStatements::insertLinkSQL);
    auto sighting = db.prepare(MessageStatements::insertSightingSQL);
    auto recentlyDeleted = db.prepare("INSERT INTO recently_deleted (message_id, import_id, chat_id, delete_date, "
                                      "delete_date_raw) VALUES (?, ?, ?, ?, ?)");
    auto attachment = db.prepare(MessageStatements::insertAttachmentSQL);
    search::FullTextRowWriter fts(db);
    std::vector<search::FullTextRow> held;
    for (std::size_t start = 0; start < rows.size(); start += batch) {
        db.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
            for (std::size_t i = start; i < std::min(rows.size(), start + batch); ++i) {
                const BareMessage& row = rows[i];
                message
                    .bind(row.guid, row.chatID, row.senderID, row.isFromMe, row.service, row.date, row.dateRaw,
                          row.dateDelivered, row.dateRead, row.kind, row.associatedGUID, row.associatedPart,
                          row.associatedType, row.associatedEmoji, row.replyToGUID, row.replyToPart, row.itemType,
                          row.groupActionType, row.groupTitle, row.otherHandleID, row.balloonBundleID,
                          row.expressiveSendStyleID, row.isAudioMessage, row.error, row.dateEdited,
                          row.dateRetracted, row.rowID, runID)
                    .run();
                const std::int64_t messageID = db.lastInsertRowID();
                version
                    .bind(messageID, runID, 0, row.text, row.bodyState, row.attributedBody, row.messageSummaryInfo,
                          row.textHash)
                    .run();
                const std::int64_t versionID = db.lastInsertRowID();
                for (const BareMessage::Part& p : row.parts) {
                    part.bind(versionID, p.index, p.kind, p.location, p.length, p.attachmentGUID).run();
                }
                for (const messagesource::DetectedLink& l : row.links) {
                    link.bind(versionID, l.ordinal, l.url, l.host).run();
                }
                search::FullTextRow searchRow = row.search;
                searchRow.versionID = versionID;
                if (searchRowsLast) {
                    held.push_back(std::move(searchRow));
                } else {
                    fts.insert(searchRow);
                }
                sighting.bind(runID, messageID).run();
                if (row.recentlyDeleted) {
                    recentlyDeleted.bind(messageID, runID, row.deletedFromChatID, row.deleteDate, row.deleteDateRaw)
                        .run();
                }
                for (const BareMessage::Attachment& a : row.attachments) {
                    attachment
                        .bind(a.guid, messageID, a.filename, a.transferName, a.uti, a.mimeType, a.totalBytes,
                              a.isSticker, a.hideAttachment, a.isOutgoing, a.created, runID)
                        .run();
                }
            }
            for (const search::FullTextRow& searchRow : held) fts.insert(searchRow);
            held.clear();
        });
        if (afterCommit) afterCommit();
    }
}

// Whether two archives hold the same message rows (messages, versions, parts, links,
// sightings, recently deleted rows, attachments, search terms), row by row in id order. Each is
// read whole: for a check before a benchmark's clock starts.
inline bool sameMessageRows(sqlitekit::Connection& one, sqlitekit::Connection& other) {
    const auto rowsOf = [](sqlitekit::Connection& db, const std::string& sql) {
        std::vector<std::vector<sqlitekit::SQLiteValue>> values;
        auto statement = db.prepare(sql);
        while (const auto row = statement.step()) values.push_back(row->values());
        return values;
    };
    for (sqlitekit::Connection* db : {&one, &other}) {
        db->execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.bare_terms USING fts5vocab(main, message_fts, instance)");
    }
    for (const char* table : {"message", "message_version", "message_part", "message_link", "sighting",
                              "recently_deleted", "attachment"}) {
        const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY rowid";
        if (rowsOf(one, sql) != rowsOf(other, sql)) return false;
    }
    const std::string terms = "SELECT doc, col, offset, term FROM temp.bare_terms ORDER BY doc, col, offset";
    return rowsOf(one, terms) == rowsOf(other, terms);
}

}  // namespace cobaltmere::bench
