/*
 * Reads the archive's SQLite tables into plain values from which names can be looked for: handles
 * no contact names, address-book rows, contact cards sent as attachments, and texts exchanged with
 * a person. One person's handle rows travel as a list of row ids: unnamedHandles gets it from SQL
 * as joined text and stores it as integers, and textCorpus and conversationWindow turn it back
 * into text for the statement builders. The builders paste that text into the SQL as it is, so
 * they must be given only what idList makes. Both callers pass over a handle without ids before
 * building anything.
 */
#include "Enrichment/Sources/ArchiveCorpus.h"

#include "Archive/Search/SearchCharacters.h"
#include "MessageSource/Identifiers.h"
#include "MessageSource/UnicodeText.h"
#include "SQLiteKit/Row.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace cobaltmere::enrichment::ArchiveCorpus {

namespace {

using sqlitekit::Row;

// The views may point into temporary strings, such as the subquery ownerTextsSQL passes in. Those
// live until the call's full expression ends, so the pieces must be joined here and not kept.
std::string text(std::initializer_list<std::string_view> pieces) {
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    return joined;
}

archive::ArchiveDate dateOf(const Row& row) {
    // A NULL date counts as 0, so the row is kept with that date and not dropped.
    return archive::archiveDate(row.real("date").value_or(0));
}

bool isFromMe(const Row& row) {
    const auto value = row.int64("is_from_me");
    // NULL counts as not from the owner, the same as 0.
    return value && *value != 0;
}

// The samples of one statement; a row without text is not a sample.
void appendSamples(sqlitekit::Connection& connection, const std::string& sql, TextSample::Role role,
                   std::optional<bool> inGroup, std::vector<TextSample>& samples) {
    auto statement = connection.prepare(sql);
    while (const auto row = statement.step()) {
        auto sampleText = row->string("text");
        if (!sampleText) continue;
        // A caller that already knows the kind of chat passes it in and the style column is
        // ignored. Otherwise style 43 means a group; a message without a chat row has a NULL style
        // and counts as not in a group.
        const bool group = inGroup ? *inGroup : row->int64("style") == std::int64_t{43};
        samples.push_back(TextSample{std::move(*sampleText), dateOf(*row), role, group});
    }
}

std::string firstCharacters(const std::string& value, std::size_t count) {
    // Character ranges are measured in UTF-16 units, so the text is cut in that form and converted
    // back. Cutting the UTF-8 bytes at those offsets would split or misplace characters.
    const std::u16string units = messagesource::toUTF16(value);
    const std::vector<search::TextRange> characters = search::characterRanges(units);
    if (characters.size() <= count) return value;
    // The cut falls at the end of the last kept character: with a count of 2 and characters of 1
    // and 2 units, the last range is at 1 with length 2, so 3 units stay. The count must be at
    // least 1, because count - 1 is used as an index.
    const search::TextRange& last = characters[count - 1];
    return messagesource::toUTF8(std::u16string_view(units).substr(0, last.location + last.length));
}

// The stored file's bytes, or nothing when it is missing, unreadable or too large. The size
// is asked before anything is read.
std::optional<std::string> cardBytes(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code reports a missing file as a value; the other one would throw
    // and end the whole listing over one card.
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > kContactCardByteLimit) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after its size was asked gives fewer bytes and is refused, so no
    // half-read card gets out. An empty file passes as an empty string.
    if (file.bad() || static_cast<std::uintmax_t>(file.gcount()) != size) return std::nullopt;
    return bytes;
}

}  // namespace

// Handle rows that share a normalized value become one row, so ids 3 and 7 come back as the text
// "3,7". A contact_name row whose display_name is NULL does not count as a name, and its handle is
// still listed.
const std::string_view unnamedHandlesSQL =
    "SELECT h.normalized AS key, min(h.address) AS address, group_concat(h.id) AS ids\n"
    "FROM handle h\n"
    "WHERE NOT EXISTS (SELECT 1 FROM contact_name cn\n"
    "                  WHERE cn.normalized_value = h.normalized AND cn.display_name IS NOT NULL)\n"
    "GROUP BY h.normalized\n"
    "ORDER BY h.normalized";

// The newest import is chosen for each value separately. A value stored by imports 2 and 5 gives
// only the rows of 5, while one last stored by import 2 still appears. Several rows of that one
// import with the same value all stay.
const std::string_view contactSnapshotsSQL =
    "SELECT c.display_name, c.normalized_value, c.kind, c.import_id FROM contact c\n"
    "WHERE c.import_id = (SELECT max(import_id) FROM contact c2 WHERE c2.normalized_value = c.normalized_value)\n"
    "ORDER BY c.normalized_value, c.id";

// Any one sign is enough to make an attachment a card: the blob's kind, the uti, the MIME type or
// the file name. The left joins keep cards that have no blob row or no sender.
const std::string_view contactCardsSQL =
    "SELECT a.transfer_name, ac.sha256, m.date, m.is_from_me, h.normalized AS sender_key, h.address AS "
    "sender_address\n"
    "FROM attachment a\n"
    "JOIN attachment_current ac ON ac.attachment_id = a.id\n"
    "JOIN message m ON m.id = a.message_id\n"
    "LEFT JOIN attachment_blob b ON b.sha256 = ac.sha256\n"
    "LEFT JOIN handle h ON h.id = m.sender_handle_id\n"
    "WHERE ac.verified = 1\n"
    "  AND (b.kind = 'contact' OR lower(coalesce(a.uti, '')) IN ('public.vcard', 'public.contact')\n"
    "       OR lower(coalesce(a.mime_type, '')) LIKE '%vcard%'\n"
    "       OR lower(coalesce(a.transfer_name, '')) LIKE '%.vcf')\n"
    "ORDER BY m.date";

std::string personTextsSQL(std::string_view ids) {
    // The left join keeps messages that belong to no chat. The limit covers all the ids together,
    // not each one.
    return text({"SELECT lv.text, m.date, ch.style FROM message m\n"
                 "JOIN latest_version lv ON lv.message_id = m.id\n"
                 "LEFT JOIN chat ch ON ch.id = m.chat_id\n"
                 "WHERE m.sender_handle_id IN (",
                 ids,
                 ") AND m.is_from_me = 0 AND lv.body_state = 'ok' AND lv.text <> ''\n"
                 "ORDER BY m.date DESC LIMIT 300"});
}

std::string oneToOneChatsSQL(std::string_view ids) {
    // A chat that holds two of the ids is listed twice. That does no harm inside IN (...), which
    // is how ownerTextsSQL uses this statement, so it must stay a bare SELECT without a semicolon.
    return text({"SELECT ch.id FROM chat ch JOIN chat_handle x ON x.chat_id = ch.id\n"
                 "WHERE ch.style = 45 AND x.handle_id IN (",
                 ids, ")"});
}

std::string ownerTextsSQL(std::string_view ids) {
    return text({"SELECT lv.text, m.date, 45 AS style FROM message m\n"
                 "JOIN latest_version lv ON lv.message_id = m.id\n"
                 "WHERE m.chat_id IN (",
                 oneToOneChatsSQL(ids),
                 ") AND m.is_from_me = 1 AND lv.body_state = 'ok' AND lv.text <> ''\n"
                 "ORDER BY m.date DESC LIMIT 300"});
}

// The message before a reply is found by one row-value comparison on (date, id): the same rows
// as "earlier date, or same date and lower id", but SQLite seeks it in the chat's date index,
// where the two-way OR made it walk the chat back from its newest message for every reply.
std::string groupRepliesSQL(std::string_view ids) {
    // A row counts as a reply when the person did not send it, the message just before it in the
    // group is theirs, and their latest message is at most 900 behind: after one at 1000, a reply
    // at 1900 counts and one at 1901 does not. If two others answer in turn, only the first is
    // taken, since the second follows someone else's message. The IS NULL test is needed because
    // NULL NOT IN (...) is not true in SQL and would drop messages without a sender handle.
    return text({"SELECT lv.text, m.date, 43 AS style FROM message m\n"
                 "JOIN latest_version lv ON lv.message_id = m.id\n"
                 "JOIN chat ch ON ch.id = m.chat_id AND ch.style = 43\n"
                 "  AND ch.id IN (SELECT chat_id FROM chat_handle WHERE handle_id IN (",
                 ids,
                 "))\n"
                 "WHERE (m.sender_handle_id IS NULL OR m.sender_handle_id NOT IN (",
                 ids,
                 "))\n"
                 "  AND lv.body_state = 'ok' AND lv.text <> ''\n"
                 "  AND (SELECT p.sender_handle_id FROM message p\n"
                 "       WHERE p.chat_id = m.chat_id AND (p.date, p.id) < (m.date, m.id)\n"
                 "       ORDER BY p.date DESC, p.id DESC LIMIT 1) IN (",
                 ids,
                 ")\n"
                 "  AND m.date - (SELECT max(p.date) FROM message p\n"
                 "                WHERE p.chat_id = m.chat_id AND p.sender_handle_id IN (",
                 ids,
                 ") AND p.date <= m.date) <= 900\n"
                 "ORDER BY m.date DESC LIMIT 200"});
}

std::string chatNamesSQL(std::string_view ids) {
    // DISTINCT folds the repeats that arise when several ids sit in one chat or several chats
    // share a name.
    return text({"SELECT DISTINCT ch.display_name FROM chat ch JOIN chat_handle x ON x.chat_id = ch.id\n"
                 "WHERE ch.style = 45 AND x.handle_id IN (",
                 ids, ") AND coalesce(ch.display_name, '') <> ''"});
}

std::string conversationWindowSQL(std::string_view ids) {
    // The one bound parameter is the limit, which the caller must bind before stepping. SQLite
    // reads a negative limit as no limit.
    return text({"SELECT m.is_from_me, lv.text FROM message m\n"
                 "JOIN latest_version lv ON lv.message_id = m.id\n"
                 "WHERE m.chat_id IN (SELECT ch.id FROM chat ch JOIN chat_handle x ON x.chat_id = ch.id\n"
                 "                    WHERE ch.style = 45 AND x.handle_id IN (",
                 ids,
                 "))\n"
                 "  AND lv.body_state = 'ok' AND lv.text <> '' AND m.kind = 'text'\n"
                 "ORDER BY m.date DESC LIMIT ?"});
}

std::vector<std::int64_t> parsedIDs(std::string_view joined) {
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    // The bound includes the end so that a last piece after a trailing comma is still visited, as
    // an empty one. When no comma is left, the piece runs to the end and start moves past it,
    // which ends the loop.
    while (start <= joined.size()) {
        const std::size_t comma = std::min(joined.find(',', start), joined.size());
        const std::string_view piece = joined.substr(start, comma - start);
        std::int64_t id = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        // The whole piece must be consumed: "12a" parses as 12 but stops early, so it is dropped,
        // as is a number too large for 64 bits. The list "3,,x7,12" gives 3 and 12.
        if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) ids.push_back(id);
        start = comma + 1;
    }
    return ids;
}

std::string idList(const std::vector<std::int64_t>& ids) {
    std::string joined;
    for (const std::int64_t id : ids) {
        // A written number is never empty, so an empty string here means the first id, which takes
        // no comma before it.
        if (!joined.empty()) joined.push_back(',');
        joined += std::to_string(id);
    }
    return joined;
}

std::vector<EnrichmentHandle> unnamedHandles(archive::Archive& archive,
                                             const messagesource::PhoneNumberNormalizer& normalizer) {
    std::vector<EnrichmentHandle> handles;
    auto statement = archive.connection.prepare(unnamedHandlesSQL);
    while (const auto row = statement.step()) {
        auto key = row->string("key");
        auto address = row->string("address");
        if (!key || !address) continue;
        const auto ids = row->string("ids");
        EnrichmentHandle handle;
        // The identity must be taken before the address is moved out below.
        handle.identity = normalizer.identity(*address);
        handle.key = std::move(*key);
        handle.address = std::move(*address);
        if (ids) handle.handleIDs = parsedIDs(*ids);
        handles.push_back(std::move(handle));
    }
    return handles;
}

std::vector<ContactSnapshot> contactSnapshots(archive::Archive& archive) {
    std::vector<ContactSnapshot> snapshots;
    auto statement = archive.connection.prepare(contactSnapshotsSQL);
    while (const auto row = statement.step()) {
        auto name = row->string("display_name");
        auto value = row->string("normalized_value");
        const auto kind = row->string("kind");
        if (!name || !value || !kind) continue;
        // Left without a value on purpose of the branches below: each one either sets it or skips
        // the row, and a new branch must do the same.
        ContactKind contactKind;
        if (*kind == "phone") {
            contactKind = ContactKind::phone;
        } else if (*kind == "email") {
            contactKind = ContactKind::email;
        } else {
            continue;
        }
        snapshots.push_back(
            ContactSnapshot{std::move(*name), std::move(*value), contactKind, row->int64("import_id").value_or(0)});
    }
    return snapshots;
}

std::vector<SentContactCard> contactCards(archive::Archive& archive) {
    std::vector<SentContactCard> cards;
    auto statement = archive.connection.prepare(contactCardsSQL);
    while (const auto row = statement.step()) {
        const auto hex = row->string("sha256");
        const auto digest = hex ? messagesource::SHA256Digest::fromHex(*hex) : std::nullopt;
        if (!digest) continue;
        auto bytes = cardBytes(archive.layout.blob(*digest));
        if (!bytes) continue;
        SentContactCard card;
        card.data = std::move(*bytes);
        card.fileName = row->string("transfer_name");
        // For the owner's own messages the sender columns are ignored even if the row has them, so
        // a card is not credited to a handle that did not send it.
        if (!isFromMe(*row)) {
            card.senderKey = row->string("sender_key");
            card.senderAddress = row->string("sender_address");
        }
        card.date = dateOf(*row);
        cards.push_back(std::move(card));
    }
    return cards;
}

TextCorpus textCorpus(archive::Archive& archive, const std::vector<EnrichmentHandle>& handles) {
    TextCorpus corpus;
    for (const EnrichmentHandle& handle : handles) {
        // With no ids the statements would hold an empty IN list and could match nothing of this
        // person's.
        if (handle.handleIDs.empty()) continue;
        const std::string ids = idList(handle.handleIDs);
        std::vector<TextSample> samples;
        appendSamples(archive.connection, personTextsSQL(ids), TextSample::Role::fromThem, std::nullopt, samples);
        appendSamples(archive.connection, ownerTextsSQL(ids), TextSample::Role::toThem, false, samples);
        // The three lists are appended one after another and not merged by date, so samples as a
        // whole is not in date order. The owner's texts come from chats of style 45 and the
        // replies from style 43, so no message is in both.
        appendSamples(archive.connection, groupRepliesSQL(ids), TextSample::Role::toThem, true, samples);
        std::vector<std::string> names;
        auto statement = archive.connection.prepare(chatNamesSQL(ids));
        while (const auto row = statement.step()) {
            if (auto name = row->string("display_name")) names.push_back(std::move(*name));
        }
        // A second handle with the same key would replace the first one's samples. The handles
        // from unnamedHandles have distinct keys, because its statement groups by them.
        if (!samples.empty()) corpus.samples[handle.key] = std::move(samples);
        if (!names.empty()) corpus.chatNames[handle.key] = std::move(names);
    }
    return corpus;
}

std::vector<ConversationLine> conversationWindow(archive::Archive& archive, const EnrichmentHandle& handle,
                                                 std::int64_t limit) {
    if (handle.handleIDs.empty()) return {};
    auto statement = archive.connection.prepare(conversationWindowSQL(idList(handle.handleIDs)));
    statement.bind(limit);
    std::vector<ConversationLine> lines;
    while (const auto row = statement.step()) {
        lines.push_back(ConversationLine{isFromMe(*row), firstCharacters(row->string("text").value_or(""), 300)});
    }
    // The statement must sort newest first for its limit to keep the latest lines, so the order is
    // turned round here: rows dated 9, 8, 7 come out as 7, 8, 9.
    return {lines.rbegin(), lines.rend()};
}

}  // namespace cobaltmere::enrichment::ArchiveCorpus
