// Message resolution of the archive reader: rows of the message table become transcript
// messages with their latest body, parts, Recently Deleted state, attachments, stickers,
// reactions, reply quotes, group events and people, in a fixed number of batched statements.
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderRows.h"
#include "Archive/Reader/TranscriptSQL.h"

#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/MessageClassifier.h"
#include "MessageSource/UnicodeText.h"

#include <map>
#include <set>
#include <unordered_map>

namespace cobaltmere::archive {

namespace {

using messagesource::BodyResolver;
using messagesource::MessageClassifier;
using messagesource::TapbackReaction;
using sqlitekit::Row;
using sqlitekit::SQLiteBindable;

// Placing codes count up from 2000 and take-backs from 3000 with the same index, so 2003 and 3003
// speak of the same reaction.
constexpr std::int64_t kFirstReaction = 2000;
constexpr std::int64_t kFirstTakeBack = 3000;

// What step 2 of resolveInTurn() keeps of a message: its newest version only, with the number of
// versions and whether it was unsent. The text is optional because a version can lack a readable
// body, which the state then tells.
struct LatestVersion {
    std::int64_t versionID = 0;
    std::optional<std::u16string> text;
    std::string state;
    std::int64_t count = 1;
    bool unsent = false;
};

// Null stays distinct from empty text.
std::optional<std::u16string> utf16(const Row& row, std::string_view column) {
    const auto text = row.string(column);
    if (!text) return std::nullopt;
    return messagesource::toUTF16(*text);
}

std::optional<ArchiveDate> dateOf(const Row& row, std::string_view column) {
    const auto seconds = row.real(column);
    if (!seconds) return std::nullopt;
    return archiveDate(*seconds);
}

bool flag(const Row& row, std::string_view column) { return row.int64(column).value_or(0) != 0; }

// Gives nothing both for a row without a handle and for a handle the lookup did not return, so
// callers need not tell the two apart.
std::optional<Participant> participantOf(const ArchiveReader::ParticipantMap& participants,
                                         std::optional<std::int64_t> handleID) {
    if (!handleID) return std::nullopt;
    const auto found = participants.find(*handleID);
    if (found == participants.end()) return std::nullopt;
    return found->second;
}

// One reaction from a row holding "type", "emoji", "part", "sender", "is_from_me" and "date";
// a take-back reads as the reaction it takes back. None for a code outside the table.
std::optional<TapbackInfo> tapbackOf(const Row& row, const ArchiveReader::ParticipantMap& participants) {
    const std::int64_t code = row.int64("type").value_or(0);
    // Both ranges fold onto one index: 2004 and 3004 give 4. A code below 2000 turns negative
    // (1999 gives -1) and a stray one such as 2500 gives 500, and the next check drops both.
    const std::int64_t index = code >= kFirstTakeBack ? code - kFirstTakeBack : code - kFirstReaction;
    if (index < 0 || index > 6) return std::nullopt;
    const auto reaction = messagesource::tapbackReactionFromRawValue(static_cast<int>(index));
    if (!reaction) return std::nullopt;
    TapbackInfo tapback;
    // Always the placing code, so a take-back of 3004 is stored as 2004.
    tapback.type = kFirstReaction + index;
    // A reaction without a fixed glyph shows the emoji stored in the row, and a question mark when
    // the row has none.
    if (const auto glyph = messagesource::glyph(*reaction)) {
        tapback.glyph = std::string(*glyph);
    } else {
        tapback.glyph = row.string("emoji").value_or("\u2753");
    }
    tapback.name = std::string(messagesource::name(*reaction));
    tapback.sender = participantOf(participants, row.int64("sender"));
    tapback.isFromMe = flag(row, "is_from_me");
    tapback.part = row.int64("part");
    tapback.date = archiveDate(row.real("date").value_or(0));
    return tapback;
}

// One person's one reaction on one message: who, the placing code, the emoji. A take-back has
// the key of what it takes back; the part reacted to is not in the key.
std::string reactionKey(const Row& row) {
    // For sender 7, code 3001 and no emoji the key is "7|2001|", the same as for the 2001 it
    // cancels. The user's own reactions go under "me" whatever handle the row holds, and a missing
    // sender counts as 0.
    std::string key = flag(row, "is_from_me") ? "me" : std::to_string(row.int64("sender").value_or(0));
    std::int64_t code = row.int64("type").value_or(0);
    // 1000 is the distance between kFirstTakeBack and kFirstReaction, so this must change with
    // them.
    if (code >= kFirstTakeBack) code -= 1000;
    key += '|';
    key += std::to_string(code);
    key += '|';
    key += row.string("emoji").value_or("");
    return key;
}

// The effect's display name from the effect table; none for an identifier it lacks.
std::optional<std::string> effectNameOf(const std::string& identifier) {
    const auto& effects = MessageClassifier::knownEffects();
    const auto found = effects.find(identifier);
    if (found == effects.end()) return std::nullopt;
    return found->second;
}

// A reaction's target's reactions: the key order of first appearance, and each key's latest
// reaction (none after a take-back).
struct ReactionState {
    // Keys stay here after a take-back, so a reaction placed again returns to its first position.
    std::vector<std::string> order;
    std::map<std::string, std::optional<TapbackInfo>> latest;
};

}  // namespace

// Opens the operation that resolveInTurn() needs around it. Code already inside an operation can
// call resolveInTurn() directly, as it opens none itself.
std::vector<TranscriptMessage> ArchiveReader::resolve(const std::vector<Row>& rows) {
    return operation({}, [&] { return resolveInTurn(rows); });
}

// Steps 1 to 10 fetch everything the page needs into maps, and steps 11 and 12 only look things
// up, so the number of statements does not grow with the page. The result has one message per
// input row, in input order, even for a row with no id or no version.
std::vector<TranscriptMessage> ArchiveReader::resolveInTurn(const std::vector<Row>& rows) {
    if (rows.empty()) return {};
    sqlitekit::Connection& connection = connectionInTurn();

    // 1. Ids and guids of the page.
    std::vector<std::int64_t> messageIDs;
    std::vector<std::string> guids;
    for (const Row& row : rows) {
        if (const auto id = row.int64("id")) messageIDs.push_back(*id);
        if (auto guid = row.string("guid")) guids.push_back(std::move(*guid));
    }
    // Integers written out as text, which is why the statements below can splice the list in
    // without binding anything.
    const std::string idList = ReaderRows::decimalList(messageIDs);

    // 2. Latest versions.
    std::unordered_map<std::int64_t, LatestVersion> latest;
    if (!messageIDs.empty()) {
        for (const Row& row : connection.query(TranscriptSQL::latestVersions(idList), std::span<const SQLiteBindable>())) {
            const auto mid = row.int64("mid");
            const auto vid = row.int64("vid");
            if (!mid || !vid) continue;
            // Filled by position, so the values must follow the field order of LatestVersion.
            latest[*mid] = LatestVersion{*vid, utf16(row, "text"), row.string("state").value_or("ok"),
                                         row.int64("n").value_or(1), row.boolean("unsent").value_or(false)};
        }
    }

    // 3. Parts of those versions.
    std::unordered_map<std::int64_t, std::vector<MessagePartInfo>> parts;
    // Parts are fetched and keyed by version id, not message id. Step 12 reaches them through the
    // message's latest version, so parts of earlier versions never show.
    if (!latest.empty()) {
        std::vector<std::int64_t> versionIDs;
        versionIDs.reserve(latest.size());
        for (const auto& [message, version] : latest) versionIDs.push_back(version.versionID);
        for (const Row& row : connection.query(TranscriptSQL::parts(ReaderRows::decimalList(versionIDs)),
                                               std::span<const SQLiteBindable>())) {
            const auto vid = row.int64("vid");
            if (!vid) continue;
            parts[*vid].push_back(MessagePartInfo{row.int64("part_index").value_or(0), row.string("kind").value_or("text"),
                                                  row.int64("loc"), row.int64("len"), row.string("attachment_guid")});
        }
    }

    // 4. Recently deleted, as the latest run that saw it there recorded it.
    std::unordered_map<std::int64_t, RecentlyDeletedInfo> recentlyDeleted;
    // 5. Deleted parts, every recorded row.
    std::unordered_map<std::int64_t, std::vector<DeletedPartInfo>> deletedParts;
    // 6. The page's attachments.
    std::unordered_map<std::int64_t, std::vector<AttachmentInfo>> attachments;
    if (!messageIDs.empty()) {
        for (const Row& row : connection.query(TranscriptSQL::recentlyDeleted(idList), std::span<const SQLiteBindable>())) {
            const auto mid = row.int64("mid");
            const auto importID = row.int64("import_id");
            if (!mid || !importID) continue;
            // The entry itself marks the message as recently deleted. Its date may be absent
            // without undoing that.
            recentlyDeleted[*mid] = RecentlyDeletedInfo{dateOf(row, "delete_date"), *importID};
        }
        for (const Row& row : connection.query(TranscriptSQL::deletedParts(idList), std::span<const SQLiteBindable>())) {
            const auto mid = row.int64("mid");
            if (!mid) continue;
            deletedParts[*mid].push_back(DeletedPartInfo{row.int64("part_index").value_or(0), dateOf(row, "delete_date"),
                                                         utf16(row, "text"), row.string("attachment_guid"),
                                                         row.string("body_state").value_or("ok")});
        }
        // The condition uses the alias a for the attachment table, as the other callers of this
        // lookup here do.
        for (AttachmentInfo& attachment : attachmentInfosInTurn("a.message_id IN (" + idList + ")")) {
            attachments[attachment.messageID].push_back(std::move(attachment));
        }
    }

    // 7. Reactions and stickers placed on the page's messages, from any conversation.
    std::vector<Row> reactionRows;
    if (!guids.empty()) {
        // Guids are text, so they are bound rather than spliced. The statement is built for
        // exactly this many parameters, and the two counts must agree.
        const std::vector<SQLiteBindable> bound(guids.begin(), guids.end());
        reactionRows = connection.query(TranscriptSQL::reactions(guids.size()), bound);
    }

    // 8. The stickers' own attachments.
    std::unordered_map<std::int64_t, std::vector<AttachmentInfo>> stickerAttachments;
    {
        std::vector<std::int64_t> stickerIDs;
        // A sticker's image belongs to the sticker's own message, not to the message it was placed
        // on, so it takes a second attachment lookup by the sticker ids.
        for (const Row& row : reactionRows) {
            if (row.string("kind") != "sticker") continue;
            if (const auto id = row.int64("id")) stickerIDs.push_back(*id);
        }
        if (!stickerIDs.empty()) {
            for (AttachmentInfo& attachment :
                 attachmentInfosInTurn("a.message_id IN (" + ReaderRows::decimalList(stickerIDs) + ")")) {
                stickerAttachments[attachment.messageID].push_back(std::move(attachment));
            }
        }
    }

    // 9. The messages replied to.
    std::unordered_map<std::string, Row> replyRows;
    {
        // A set, so ten replies to one message bind its guid once.
        std::set<std::string> replyGUIDs;
        for (const Row& row : rows) {
            if (auto guid = row.string("reply_to_guid")) replyGUIDs.insert(std::move(*guid));
        }
        if (!replyGUIDs.empty()) {
            const std::vector<SQLiteBindable> bound(replyGUIDs.begin(), replyGUIDs.end());
            for (Row& row : connection.query(TranscriptSQL::replies(replyGUIDs.size()), bound)) {
                auto guid = row.string("guid");
                if (!guid) continue;
                // The guid was copied out of the row above, before the row is moved into the map.
                replyRows.insert_or_assign(std::move(*guid), std::move(row));
            }
        }
    }

    // 10. Everyone the page names, in one lookup.
    ParticipantMap participants;
    {
        // Must come after steps 7 and 9, because people who only reacted or were only quoted are
        // found in those rows. The set asks for each handle once, however often the page names it.
        std::set<std::int64_t> handles;
        for (const Row& row : rows) {
            if (const auto sender = row.int64("sender")) handles.insert(*sender);
            if (const auto other = row.int64("other_handle")) handles.insert(*other);
        }
        for (const Row& row : reactionRows) {
            if (const auto sender = row.int64("sender")) handles.insert(*sender);
        }
        for (const auto& [guid, row] : replyRows) {
            if (const auto sender = row.int64("sender")) handles.insert(*sender);
        }
        const std::vector<std::int64_t> handleIDs(handles.begin(), handles.end());
        participants = participantsInTurn(handleIDs);
    }

    // 11. Stickers and reactions per target; a take-back cancels the reaction it names.
    std::unordered_map<std::string, std::vector<AttachmentInfo>> stickers;
    std::unordered_map<std::string, ReactionState> reactionStates;
    for (const Row& row : reactionRows) {
        const auto target = row.string("target");
        if (!target) continue;
        if (row.string("kind") == "sticker") {
            const auto id = row.int64("id");
            if (!id) continue;
            const auto found = stickerAttachments.find(*id);
            // A sticker without an attachment has nothing to draw and is left out.
            if (found == stickerAttachments.end()) continue;
            auto& placed = stickers[*target];
            placed.insert(placed.end(), found->second.begin(), found->second.end());
            continue;
        }
        ReactionState& state = reactionStates[*target];
        const std::string key = reactionKey(row);
        // A key is listed at its first appearance only, even when that first row is a take-back.
        if (!state.latest.contains(key)) state.order.push_back(key);
        // The last row for a key wins, so the outcome rests on the order in which the statement
        // returns the rows. With 2001 followed by 3001 the key ends up empty and nothing is shown.
        // A further 2001 fills it again. A code that tapbackOf() does not know also leaves the key
        // empty.
        state.latest[key] = row.int64("type").value_or(0) < kFirstTakeBack ? tapbackOf(row, participants) : std::nullopt;
    }

    // 12. One message per row, in row order.
    const std::map<std::string, std::string> reactionColumns = {
        {"associated_type", "type"}, {"associated_emoji", "emoji"}, {"associated_part", "part"}};
    std::vector<TranscriptMessage> messages;
    messages.reserve(rows.size());
    for (const Row& row : rows) {
        TranscriptMessage::Fields fields;
        fields.id = row.int64("id").value_or(0);
        fields.guid = row.string("guid").value_or("");
        fields.chatID = row.int64("chat_id");
        fields.date = archiveDate(row.real("date").value_or(0));
        fields.dateDelivered = dateOf(row, "date_delivered");
        fields.dateRead = dateOf(row, "date_read");
        fields.isFromMe = flag(row, "is_from_me");
        // For the user's own messages the sender stays empty even if the row holds a handle.
        if (!fields.isFromMe) fields.sender = participantOf(participants, row.int64("sender"));
        fields.service = row.string("service").value_or("");
        fields.kind = row.string("kind").value_or("text");

        // A row without an id takes the same path as a message without a version.
        const auto version = row.int64("id") ? latest.find(*row.int64("id")) : latest.end();
        if (version == latest.end()) {
            fields.bodyState = "no_body";
        } else {
            fields.bodyState = version->second.state;
            // The text is handed on only in state "ok". For other states both text fields stay
            // empty and bodyState says why.
            if (fields.bodyState == "ok" && version->second.text) {
                fields.text = BodyResolver::removingPlaceholders(*version->second.text);
                // Kept next to the cleaned text with its placeholders still in place.
                fields.rawText = version->second.text;
            }
            const auto versionParts = parts.find(version->second.versionID);
            if (versionParts != parts.end()) fields.parts = versionParts->second;
            fields.versionCount = version->second.count;
        }

        if (const auto found = attachments.find(fields.id); found != attachments.end()) fields.attachments = found->second;
        // The guid was set above for every row, so it can be dereferenced here and below.
        if (const auto found = stickers.find(*fields.guid); found != stickers.end()) fields.stickers = found->second;
        if (const auto found = reactionStates.find(*fields.guid); found != reactionStates.end()) {
            for (const std::string& key : found->second.order) {
                // Each key in order was also given an entry in latest in step 11, so at() finds
                // it. Reactions taken back are empty there and are skipped.
                if (const auto& reaction = found->second.latest.at(key)) fields.tapbacks.push_back(*reaction);
            }
        }

        // A reply always gets a preview. When the quoted message is not in the archive, the
        // preview carries its guid alone, without message id, sender or snippet.
        if (auto replyGUID = row.string("reply_to_guid")) {
            ReplyPreview reply;
            reply.guid = *replyGUID;
            if (const auto found = replyRows.find(*replyGUID); found != replyRows.end()) {
                const Row& quoted = found->second;
                reply.messageID = quoted.int64("id");
                reply.isFromMe = flag(quoted, "is_from_me");
                // A quote of the user's own message is marked by isFromMe and gets no name.
                if (!reply.isFromMe) {
                    if (const auto sender = participantOf(participants, quoted.int64("sender"))) {
                        reply.senderName = sender->displayName();
                    }
                }
                if (const auto text = utf16(quoted, "text")) reply.snippet = BodyResolver::removingPlaceholders(*text);
            }
            fields.replyTo = std::move(reply);
        }
        fields.replyToPart = row.string("reply_to_part");

        fields.dateEdited = dateOf(row, "date_edited");
        fields.dateRetracted = dateOf(row, "date_retracted");
        // The latest version knows of an unsend a later import saw; without one, the row alone.
        fields.isUnsent = version != latest.end() ? version->second.unsent : fields.dateRetracted.has_value();
        // The empty version an unsend leaves is no edit.
        const bool unsentLater = fields.isUnsent && !fields.dateRetracted;
        // Two versions with a later unsend count as 2 - 1 = 1, which is not an edit. Three
        // versions leave 2, so the message was edited before it was unsent. An edit date settles
        // it whatever the count.
        fields.isEdited = fields.dateEdited.has_value() || fields.versionCount - (unsentLater ? 1 : 0) > 1;
        if (const auto effect = row.string("effect")) fields.effectName = effectNameOf(*effect);
        fields.balloonBundleID = row.string("balloon");
        if (fields.kind == "app" && fields.balloonBundleID) {
            fields.appName = MessageClassifier::appName(*fields.balloonBundleID);
        }
        const std::int64_t itemType = row.int64("item_type").value_or(0);
        // A non-zero item type brings event details to a message of any kind, and a system message
        // has them even with type 0.
        if (fields.kind == "system" || itemType != 0) {
            fields.system = SystemEventInfo{itemType, row.int64("group_action_type").value_or(0),
                                            row.string("group_title"),
                                            participantOf(participants, row.int64("other_handle"))};
        }
        // A reaction that is itself a row of the page is shown as a message of its own. Its
        // columns have other names than those of the reactions statement, so they are renamed to
        // what tapbackOf() reads. The sender, direction and date already match.
        if (fields.kind == "tapback") {
            fields.orphanTapback = tapbackOf(ReaderRows::renamed(row, reactionColumns), participants);
        }
        fields.associatedGUID = row.string("associated_guid");
        fields.error = row.int64("error").value_or(0);

        // The fields are moved from here on, so what follows reads the id from the message.
        TranscriptMessage message(std::move(fields));
        // Deletion details are set on the finished message rather than through its fields.
        if (const auto found = recentlyDeleted.find(message.id); found != recentlyDeleted.end()) {
            message.recentlyDeleted = found->second;
        }
        if (const auto found = deletedParts.find(message.id); found != deletedParts.end()) {
            message.deletedParts = found->second;
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

}  // namespace cobaltmere::archive
