/*
 * Merges the source's messages into the archive, batch by batch. importMessages takes batches
 * already interpreted from a read-ahead and merges each in one transaction, so a cancelled run
 * keeps whole batches only. merge finds a message by its guid, adds it or appends a version when
 * its body has changed, then records the sighting and settles its attachments; insertVersion
 * writes a version with its parts, links and search row. The run's maps translate source row ids
 * into archive ids, while its counts and its list of attachment work grow as messages pass. The
 * prepared statements are shared throughout, and they also carry the guid filter and the cache of
 * sender names.
 */
#include "Importer/BackgroundCheckpoints.h"
#include "Importer/ImportEngine.h"
#include "Importer/ImportInterval.h"
#include "Importer/MessageReadAhead.h"
#include "MessageSource/AppleDate.h"
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"
#include "MessageSource/UnicodeText.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <set>
#include <string>
#include <thread>

namespace cobaltmere::importer {

namespace {

using messagesource::AppleDate;
using messagesource::SourceAttachment;
using messagesource::SourceMessage;

// The switch has no default, so a compiler can point out a severity added later; a value outside
// the enumeration counts as a warning.
ProblemSeverity severityOf(messagesource::ClassifierFinding::Severity severity) {
    switch (severity) {
    case messagesource::ClassifierFinding::Severity::info: return ProblemSeverity::info;
    case messagesource::ClassifierFinding::Severity::warning: return ProblemSeverity::warning;
    case messagesource::ClassifierFinding::Severity::error: return ProblemSeverity::error;
    }
    return ProblemSeverity::warning;
}

// Absent for absent and empty texts alike: the archive keeps no empty identifiers.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (text && !text->empty()) return text;
    return std::nullopt;
}

std::optional<std::string> utf8(const std::optional<std::u16string>& text) {
    if (!text) return std::nullopt;
    return messagesource::toUTF8(*text);
}

// Plain texts have no counter of their own; they show only in the totals.
void count(archive::ImportReport::Counts& counts, messagesource::MessageKind kind) {
    using messagesource::MessageKind;
    switch (kind) {
    case MessageKind::tapback: ++counts.tapbacks; break;
    case MessageKind::sticker: ++counts.stickers; break;
    case MessageKind::system: ++counts.systemEvents; break;
    case MessageKind::app: ++counts.appMessages; break;
    case MessageKind::audio: ++counts.audioMessages; break;
    case MessageKind::location: ++counts.locations; break;
    case MessageKind::text: break;
    }
}

// A commit that does not sync the write-ahead log is lost to a power failure, never to a killed
// process, and then leaves the archive as an import cut off at an earlier batch, which recovery
// already handles. So the stage's batches are synced by the first commit after it rather than
// each by its own: waiting for those syncs cost the writer about a tenth of the stage.
class LogSyncedAfterStage {
public:
    // The old setting is read before the body changes it. Should SQLite give no answer, 2 (FULL)
    // is assumed, so that what is put back is the stricter setting.
    explicit LogSyncedAfterStage(sqlitekit::Connection& connection)
        : connection_(connection), previous_(connection.scalarInt("PRAGMA synchronous").value_or(2)) {
        // SQLite refuses to change this inside a transaction, so the object must be made and
        // destroyed outside one.
        connection_.execute("PRAGMA synchronous = NORMAL");
    }
    // A connection that cannot take the setting back is closed, and syncs nothing any more.
    ~LogSyncedAfterStage() {
        try {
            connection_.execute("PRAGMA synchronous = " + std::to_string(previous_));
        } catch (...) {
        }
    }
    LogSyncedAfterStage(const LogSyncedAfterStage&) = delete;
    LogSyncedAfterStage& operator=(const LogSyncedAfterStage&) = delete;

private:
    sqlitekit::Connection& connection_;
    const std::int64_t previous_;
};

// The batch size as the reader takes it.
int batchLimit(std::int64_t batchSize) {
    // An empty batch ends the stage, so the limit must be at least one: 0 becomes 1, and
    // 5,000,000,000 becomes 2,147,483,647.
    return static_cast<int>(std::clamp<std::int64_t>(batchSize, 1, std::numeric_limits<int>::max()));
}

}  // namespace

// Ends when the source runs out or the cancel flag is raised. The flag is looked at between
// batches, never within one, and the batches committed before it stay in the archive.
void ImportEngine::importMessages(RunState& run) {
    if (!run.sms) return;
    archive::ImportReport::Counts& counts = run.report.counts;
    // At least 1, so that the progress division below holds for an empty source.
    const double total = counts.messagesInSource < 2 ? 1.0 : static_cast<double>(counts.messagesInSource);
    reportStage(ImportStage::messages, 0.0);
    MessageStatements statements(connection());
    // Asked before this stage writes anything. Without an answer the archive counts as having
    // messages, which leaves the filter out and has every guid looked up.
    if (connection().scalarInt("SELECT EXISTS (SELECT 1 FROM message)").value_or(1) == 0) {
        statements.archivedGUIDs.emplace(counts.messagesInSource);
    }
    // Locals are destroyed in reverse order, on the early returns too: the read-ahead and the
    // checkpoints end before the sync setting is put back, and the statements go last.
    const LogSyncedAfterStage logSync(connection());
    BackgroundCheckpoints checkpoints(connection(), archive.layout.database());
    // One empty list for all messages without attachments, so that the choice below yields a
    // reference and copies no list.
    const std::vector<SourceAttachment> noAttachments;
    // Two batches ahead keep the writer fed through an uneven batch while a batch of 2,000
    // messages stays a few MiB.
    MessageReadAhead ahead(*run.sms, batchLimit(options.batchSize), 2);

    std::int64_t batches = 0;
    for (;;) {
        if (cancelFlag->isRaised()) {
            run.cancelled = true;
            return;
        }
        const InterpretedBatch batch = ahead.next();
        if (batch.messages.empty()) {
            // The flag may have been raised while next() was waiting, so an empty batch alone does
            // not prove that the source was read to its end.
            if (cancelFlag->isRaised()) run.cancelled = true;
            return;
        }
        {
            const ImportInterval interval(*options.intervals, ImportIntervalName::messageBatch);
            // Immediate takes the write lock at the start, so a competing writer shows up before
            // any merging is done and not halfway through.
            connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
                statements.holdSearchRows();
                for (std::size_t i = 0; i < batch.messages.size(); ++i) {
                    const SourceMessage& message = batch.messages[i];
                    const auto joined = batch.attachments.find(message.rowID);
                    // Interpretations are matched to messages by position; the two lists must stay
                    // in the same order.
                    merge(message, joined == batch.attachments.end() ? noAttachments : joined->second,
                          batch.interpreted[i], run, statements);
                }
                // Last in the transaction, so that a batch's versions and their search rows are
                // committed together or not at all.
                statements.writeHeldSearchRows();
            });
            checkpoints.committed();
        }
        // Counted after the commit, so a batch that throws does not move the progress on.
        counts.messagesRead += static_cast<std::int64_t>(batch.messages.size());
        ++batches;
        // With 10,000 messages counted beforehand, 4,000 read gives 0.4. A source that yields more
        // than was counted, say 10,050, stays at 1.0.
        reportStage(ImportStage::messages, std::clamp(static_cast<double>(counts.messagesRead) / total, 0.0, 1.0));
        // Raises the same flag as any other cancellation: with a value of 3, the third batch is
        // committed and the check at the top of the loop then marks the run cancelled.
        if (options.cancelAfterMessageBatches && batches >= *options.cancelAfterMessageBatches) cancelFlag->raise();
        std::this_thread::yield();
    }
}

// For a caller that has no interpretation at hand: it is worked out here, from the message and its
// attachment guids in their given order.
void ImportEngine::merge(const SourceMessage& message, const std::vector<SourceAttachment>& attachments,
                         RunState& run, MessageStatements& s) {
    std::vector<messagesource::AttachmentGUID> attachmentGUIDs;
    attachmentGUIDs.reserve(attachments.size());
    for (const SourceAttachment& attachment : attachments) attachmentGUIDs.push_back(attachment.guid);
    merge(message, attachments, messagesource::MessageInterpreter::interpret(message, attachmentGUIDs), run, s);
}

// Merges one message. The order matters: the message row must exist before its version, sighting,
// recently deleted row and attachments, which all carry its id. importMessages calls this inside
// the batch's transaction.
void ImportEngine::merge(const SourceMessage& message, const std::vector<SourceAttachment>& attachments,
                         const messagesource::MessageInterpreter::Result& interpreted, RunState& run,
                         MessageStatements& s) {
    archive::ImportReport::Counts& counts = run.report.counts;
    const std::string& guid = message.guid.rawValue();
    const auto warn = [&](const char* table, const std::string& reason) {
        problem(run, ImportStage::messages, ProblemSeverity::warning, std::string(table), message.rowID, guid, reason);
    };

    const messagesource::Classification& classification = interpreted.classification;
    const messagesource::ResolvedBody& body = interpreted.body;

    for (const auto* findings : {&classification.findings, &body.findings}) {
        for (const messagesource::ClassifierFinding& finding : *findings) {
            problem(run, ImportStage::messages, severityOf(finding.severity), std::string("message"), message.rowID,
                    guid, finding.reason);
        }
    }

    // Chat: the first join; a message that survives only in Recently Deleted takes its chat
    // from there.
    const std::vector<std::int64_t>* joins = &message.chatRowIDs;
    // Follows the list the joins came from, so that a warning names the right source table.
    const char* joinTable = "chat_message_join";
    bool joinsFromRecentlyDeleted = false;
    if (joins->empty() && message.isInRecentlyDeleted()) {
        joins = &message.recoverableChatRowIDs;
        joinTable = "chat_recoverable_message_join";
        joinsFromRecentlyDeleted = true;
    }
    std::optional<std::int64_t> chatID;
    if (joins->empty()) {
        warn("chat_message_join", "joined to no chat; stored without one");
    } else {
        // Only the first join decides. With joins 7 and 9, where 7 is unknown and 9 is archive
        // chat 3, the message is stored without a chat and the second warning says "archive chat
        // none, also joined to 3".
        if (const auto found = run.chatIDs.find(joins->front()); found != run.chatIDs.end()) {
            chatID = found->second;
        } else {
            warn(joinTable, "joined to a chat row that sms.db does not have; stored without a chat");
        }
        if (joins->size() > 1) {
            std::string others;
            for (std::size_t i = 1; i < joins->size(); ++i) {
                const auto other = run.chatIDs.find((*joins)[i]);
                // Unknown chats are left out of the list but still count in the number the warning
                // gives.
                if (other == run.chatIDs.end()) continue;
                if (!others.empty()) others += ", ";
                others += std::to_string(other->second);
            }
            warn(joinTable, "joined to " + std::to_string(joins->size()) + " chats; stored in archive chat " +
                                (chatID ? std::to_string(*chatID) : std::string("none")) + ", also joined to " +
                                others);
        }
    }

    if (!chatID) ++counts.messagesWithoutChat;
    // Made with the first message, so a source that has messages but none recently deleted reports
    // zeros rather than nothing.
    if (!counts.recentlyDeleted) counts.recentlyDeleted.emplace();
    if (message.isInRecentlyDeleted()) {
        ++counts.recentlyDeleted->messages;
        if (joinsFromRecentlyDeleted && chatID) ++counts.recentlyDeleted->chatFromRecentlyDeleted;
    }
    count(counts, classification.kind);
    if (message.threadOriginatorGUID && !message.threadOriginatorGUID->empty()) ++counts.replies;
    switch (body.state) {
    case messagesource::BodyState::empty:
        ++counts.bodiesEmpty;
        // A retracted message with an empty body counts in both numbers.
        if (AppleDate::unixSecondsIfSet(message.dateRetracted)) ++counts.bodiesRetracted;
        break;
    case messagesource::BodyState::undecodable: ++counts.bodiesUndecodable; break;
    case messagesource::BodyState::noBody: ++counts.bodiesMissing; break;
    case messagesource::BodyState::ok:
        // Only bodies that had no plain text and were read from the attributed one are counted; an
        // ordinary body adds to no counter here.
        if (!message.text && message.attributedBody) ++counts.bodiesDecodedFromAttributedBody;
        break;
    }

    // Identity: the guid alone.
    std::optional<sqlitekit::Row> archived;
    // The filter may answer yes for a guid it does not hold, so a yes still needs the lookup,
    // while a no settles that the message is new.
    if (!s.archivedGUIDs || s.archivedGUIDs->mayHold(guid)) {
        archived = s.lookup.bind(guid).step();
        s.lookup.reset();
    }
    std::int64_t messageID = 0;
    std::optional<std::int64_t> latestVersionID;
    const bool seenBefore = archived && archived->int64("id");
    if (seenBefore) {
        messageID = *archived->int64("id");
        // Stays at the version archived before this merge, even when a new one is appended below.
        // Attachment matching needs that older version's placeholders, which carry the guids the
        // archive knows.
        latestVersionID = archived->int64("version_id");
        ++counts.messagesSeenBefore;
        const auto archivedHash = archived->string("text_hash");
        // Only the body's hash decides. A source that differs in other fields, such as the read
        // date, leaves the archived message row as it is. A missing hash counts as a change; if
        // the newest version has seq 2, the new one gets 3.
        if (!archivedHash || *archivedHash != body.textHash) {
            insertVersion(messageID, archived->int64("seq").value_or(0) + 1, message, body, chatID, attachments, run,
                          s, counts);
            ++counts.versionsAppended;
        }
    } else {
        // Row id 0 stands for no handle, and an unknown handle is treated the same: the column
        // stays empty and the message is still stored.
        const auto handleID = [&](std::int64_t rowID) -> std::optional<std::int64_t> {
            if (rowID == 0) return std::nullopt;
            const auto found = run.handleIDs.find(rowID);
            if (found == run.handleIDs.end()) return std::nullopt;
            return found->second;
        };
        const std::optional<messagesource::AssociatedTarget>& target = classification.associated;
        // Values are bound by position and must follow the column order of insertMessageSQL. The
        // sender is left out for one's own messages, and the date goes in twice, converted to Unix
        // seconds and as the source has it.
        s.insertMessage
            .bind(guid, chatID, message.isFromMe ? std::nullopt : handleID(message.handleRowID), message.isFromMe,
                  message.service.value_or(""), AppleDate::unixSeconds(message.date), message.date,
                  AppleDate::unixSecondsIfSet(message.dateDelivered), AppleDate::unixSecondsIfSet(message.dateRead),
                  messagesource::toText(classification.kind),
                  target ? std::optional<std::string>(target->guid) : std::nullopt,
                  target ? target->part : std::nullopt, message.associatedMessageType,
                  nonEmpty(message.associatedMessageEmoji), nonEmpty(message.threadOriginatorGUID),
                  message.threadOriginatorPart, message.itemType, message.groupActionType, message.groupTitle,
                  handleID(message.otherHandle), nonEmpty(message.balloonBundleID),
                  nonEmpty(message.expressiveSendStyleID), message.isAudioMessage, message.error,
                  AppleDate::unixSecondsIfSet(message.dateEdited), AppleDate::unixSecondsIfSet(message.dateRetracted),
                  message.rowID, run.runID)
            .run();
        // Read at once, since the next insert on this connection replaces the value.
        messageID = connection().lastInsertRowID();
        // Keeps the filter complete: without this, a guid that comes twice in the source would be
        // taken for new the second time.
        if (s.archivedGUIDs) s.archivedGUIDs->add(guid);
        ++counts.messagesNew;
        insertVersion(messageID, 0, message, body, chatID, attachments, run, s, counts);
    }

    // One sighting per message and run. A message this run has just added has none yet; one
    // found in the archive may have been seen by this run already (its guid read twice).
    bool sightedByThisRun = false;
    if (seenBefore) {
        sightedByThisRun = s.sightingExists.bind(run.runID, messageID).step().has_value();
        s.sightingExists.reset();
    }
    if (!sightedByThisRun) s.insertSighting.bind(run.runID, messageID).run();
    recordRecentlyDeleted(message, attachments, messageID, chatID, run, s);

    // Attachments: by guid, by alias, by a match with one this message already has, else new.
    std::set<std::int64_t> claimed;
    // Both are loaded at most once a message, and only when an attachment of a message seen before
    // is found neither by guid nor by alias.
    std::optional<std::vector<AttachmentIdentity::Existing>> existing;
    std::optional<std::map<int, std::string>> placeholders;
    for (const SourceAttachment& attachment : attachments) {
        ++counts.attachmentsReferenced;
        const std::string& attachmentGUID = attachment.guid.rawValue();
        std::optional<std::int64_t> attachmentID;
        if (auto row = s.lookupAttachment.bind(attachmentGUID).step()) attachmentID = row->int64("id");
        s.lookupAttachment.reset();
        if (!attachmentID) {
            if (auto row = s.lookupAlias.bind(attachmentGUID).step()) attachmentID = row->int64("attachment_id");
            s.lookupAlias.reset();
        }
        // A message added just now has no earlier version, so there is nothing to match against
        // and its unknown attachments are new.
        if (!attachmentID && latestVersionID) {
            if (!existing) existing = existingAttachments(messageID, s);
            if (!placeholders) placeholders = archivedPlaceholders(*latestVersionID, s);
            std::optional<int> partIndex;
            for (const messagesource::MessagePart& part : body.parts) {
                // The same condition as in placeholdersOfVersionSQL, attachment parts with a text
                // location, so the index is comparable with the archived placeholders. Without
                // such a part the match gets no index.
                if (part.kind == messagesource::MessagePart::Kind::attachment && part.location &&
                    part.attachmentGUID == attachment.guid) {
                    partIndex = part.index;
                    break;
                }
            }
            if (const auto matched = AttachmentIdentity::match(attachment, partIndex, *placeholders, *existing, claimed)) {
                // Remembers the match: the next time this guid comes, the alias lookup finds the
                // attachment and no matching is needed.
                s.insertAlias
                    .bind(attachmentGUID, matched->attachmentID, run.runID, AttachmentIdentity::toText(matched->rule))
                    .run();
                attachmentID = matched->attachmentID;
                counts.attachmentsMatchedAcrossSources = counts.attachmentsMatchedAcrossSources.value_or(0) + 1;
            }
        }
        if (!attachmentID) {
            std::optional<double> created;
            if (attachment.createdDate) created = AppleDate::unixSeconds(*attachment.createdDate);
            s.insertAttachment
                .bind(attachmentGUID, messageID, attachment.filename, attachment.transferName, attachment.uti,
                      attachment.mimeType, attachment.totalBytes, attachment.isSticker, attachment.hideAttachment,
                      attachment.isOutgoing, created, run.runID)
                .run();
            attachmentID = connection().lastInsertRowID();
        }
        // Done however the attachment was found, so that the match for a later attachment of this
        // message knows which archived rows are already taken.
        claimed.insert(*attachmentID);
        // Queued for attachments already archived as well as for new ones, one entry for each
        // reference.
        run.attachmentWork.push_back(AttachmentWork{*attachmentID, attachment, message.guid});
    }
}

// The message's archived attachments in id order, each with the other guids it is known by. The
// aliases are fetched first in a single query and grouped by attachment, which saves a query for
// each attachment.
std::vector<AttachmentIdentity::Existing> ImportEngine::existingAttachments(std::int64_t messageID,
                                                                            MessageStatements& s) {
    std::map<std::int64_t, std::vector<std::string>> aliases;
    for (const sqlitekit::Row& row : s.aliasesOfMessage.bind(messageID).all()) {
        const auto attachmentID = row.int64("attachment_id");
        const auto guid = row.string("guid");
        if (attachmentID && guid) aliases[*attachmentID].push_back(*guid);
    }
    std::vector<AttachmentIdentity::Existing> existing;
    for (const sqlitekit::Row& row : s.attachmentsOfMessage.bind(messageID).all()) {
        const auto id = row.int64("id");
        const auto guid = row.string("guid");
        // A row without an id or guid cannot be linked to or compared, so it is left out.
        if (!id || !guid) continue;
        AttachmentIdentity::Existing attachment{
            .id = *id,
            .guid = *guid,
            .aliases = {},
            .transferName = row.string("transfer_name"),
            .totalBytes = row.int64("total_bytes").value_or(0),
            .isHidden = row.boolean("hide_attachment").value_or(false),
            .isSticker = row.boolean("is_sticker").value_or(false),
        };
        if (const auto found = aliases.find(*id); found != aliases.end()) attachment.aliases = found->second;
        existing.push_back(std::move(attachment));
    }
    return existing;
}

// Maps the part index to the attachment guid for the parts of one version that stand at a place in
// its text.
std::map<int, std::string> ImportEngine::archivedPlaceholders(std::int64_t versionID, MessageStatements& s) {
    std::map<int, std::string> placeholders;
    for (const sqlitekit::Row& row : s.placeholdersOfVersion.bind(versionID).all()) {
        const auto index = row.int64("part_index");
        const auto guid = row.string("attachment_guid");
        // Checked before the cast: an index such as 2,147,483,648 does not fit an int and would
        // turn into another part's number.
        if (!index || !guid || *index < INT_MIN || *index > INT_MAX) continue;
        placeholders[static_cast<int>(*index)] = *guid;
    }
    return placeholders;
}

// Writes one version and everything that hangs on it. The caller picks seq, 0 for a new message
// and otherwise one above the newest; the attachments serve only to put their names in the search
// row.
void ImportEngine::insertVersion(std::int64_t messageID, std::int64_t seq, const SourceMessage& message,
                                 const messagesource::ResolvedBody& body, std::optional<std::int64_t> chatID,
                                 const std::vector<SourceAttachment>& attachments, RunState& run,
                                 MessageStatements& s, archive::ImportReport::Counts& counts) {
    s.insertVersion
        .bind(messageID, run.runID, seq, utf8(body.text), messagesource::toText(body.state), message.attributedBody,
              message.messageSummaryInfo, body.textHash)
        .run();
    // Must be read before the parts and links are inserted, as each of those inserts changes the
    // connection's last row id.
    const std::int64_t versionID = connection().lastInsertRowID();
    for (const messagesource::MessagePart& part : body.parts) {
        std::optional<std::string> attachmentGUID;
        if (part.attachmentGUID) attachmentGUID = part.attachmentGUID->rawValue();
        s.insertPart.bind(versionID, part.index, messagesource::toText(part.kind), part.location, part.length,
                          attachmentGUID)
            .run();
    }
    for (const messagesource::DetectedLink& link : body.links) {
        s.insertLink.bind(versionID, link.ordinal, link.url, link.host).run();
    }
    // Counts the links of versions written, so a message whose body has not changed adds none.
    counts.links += static_cast<std::int64_t>(body.links.size());

    search::FullTextRow row{.versionID = versionID};
    if (auto display = body.displayText()) row.text = std::move(*display);
    // One's own messages get no sender in the search row.
    if (!message.isFromMe) {
        // Normalizing and formatting an address costs more than the rows it names, so each
        // handle's is worked out once a stage.
        auto [sender, isNew] = s.searchSenders.try_emplace(message.handleRowID);
        // The entry is made empty and filled only here. A handle without an address therefore
        // keeps an empty sender and is not looked up again.
        if (isNew) {
            if (const auto address = run.handleAddresses.find(message.handleRowID);
                address != run.handleAddresses.end()) {
                // Contacts are found by the normalized address, so different spellings of one
                // number can reach the same name. Without a contact, the address is formatted as
                // the source gave it.
                const auto name =
                    run.contactNames.find(messagesource::ContactNormalizer::normalize(address->second, options.phones));
                sender->second = name != run.contactNames.end()
                                     ? name->second
                                     : messagesource::PhoneNumberFormatter::format(address->second);
            }
        }
        // Copied, not moved: the cached name serves the handle's later messages.
        row.sender = sender->second;
    }
    if (chatID) {
        // Keyed by the archive's chat id, not by the source's row id.
        if (const auto name = run.chatNames.find(*chatID); name != run.chatNames.end()) row.chatName = name->second;
    }
    bool firstName = true;
    for (const SourceAttachment& attachment : attachments) {
        // An attachment without a name adds no separator either: "a.jpg", none and "b.pdf" give
        // "a.jpg b.pdf".
        if (!attachment.transferName) continue;
        if (!firstName) row.attachmentNames += ' ';
        row.attachmentNames += *attachment.transferName;
        firstName = false;
    }
    // During importMessages this only sets the row aside; it reaches the index when the batch's
    // held rows are written.
    s.writeSearchRow(std::move(row));
}

}  // namespace cobaltmere::importer
