// The archive-wide listings of the archive reader: every visible attachment (the gallery) and
// every web link of the messages' latest versions.
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderText.h"
#include "Archive/Reader/TranscriptSQL.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <numeric>
#include <ostream>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Row;

// Indexed by the value of GallerySort, so the words must stay in the order of the enum's values.
constexpr std::array<std::string_view, 4> kGallerySortWords = {"newest", "oldest", "largest", "name"};

// A message from the owner has no sender even when its row names a handle. A handle without a
// participant also gives none.
std::optional<Participant> senderOf(bool isFromMe, const std::optional<std::int64_t>& handle,
                                    const ArchiveReader::ParticipantMap& participants) {
    if (isFromMe || !handle) return std::nullopt;
    const auto found = participants.find(*handle);
    if (found == participants.end()) return std::nullopt;
    return found->second;
}

// Falls back to totalBytes when byteCount is absent, so an attachment without it still has a place
// in the size order.
std::int64_t sizeOf(const GalleryItem& item) {
    return item.attachment.byteCount.value_or(item.attachment.totalBytes);
}

// Sorts positions rather than the items themselves, then moves each item into place once: an item
// is large, and a gallery of the whole archive has hundreds of thousands.
template <typename Before>
void sortBy(std::vector<GalleryItem>& items, Before before) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The comparison gets positions in the original order. Nothing moves until the sort is done,
    // so callers may look up items, or keys built beside them, by these positions.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(a, b); });
    // Follows each cycle of the permutation: place i takes the item at order[i].
    std::vector<bool> placed(items.size(), false);
    // Items C, A, B have the order 1, 2, 0. From place 0, C is set aside, A moves to place 0 and B
    // to place 1; order[2] is 0, which closes the cycle, and C goes to place 2.
    for (std::size_t start = 0; start < items.size(); ++start) {
        // Skips places an earlier cycle has filled and items that already stand where they belong.
        if (placed[start] || order[start] == start) continue;
        GalleryItem first = std::move(items[start]);
        std::size_t place = start;
        while (order[place] != start) {
            items[place] = std::move(items[order[place]]);
            placed[place] = true;
            place = order[place];
        }
        items[place] = std::move(first);
        placed[place] = true;
    }
}

// Equal dates or sizes are settled by id, in the same direction as the dates for newest and
// oldest, and higher id first for largest. That keeps a list cut by a limit the same from call to
// call.
void sortGallery(std::vector<GalleryItem>& items, GallerySort sort) {
    switch (sort) {
        case GallerySort::newest:
            sortBy(items, [&](std::size_t x, std::size_t y) {
                const GalleryItem& a = items[x];
                const GalleryItem& b = items[y];
                if (a.date != b.date) return a.date > b.date;
                return a.id() > b.id();
            });
            return;
        case GallerySort::oldest:
            sortBy(items, [&](std::size_t x, std::size_t y) {
                const GalleryItem& a = items[x];
                const GalleryItem& b = items[y];
                if (a.date != b.date) return a.date < b.date;
                return a.id() < b.id();
            });
            return;
        case GallerySort::largest:
            sortBy(items, [&](std::size_t x, std::size_t y) {
                const GalleryItem& a = items[x];
                const GalleryItem& b = items[y];
                if (sizeOf(a) != sizeOf(b)) return sizeOf(a) > sizeOf(b);
                return a.id() > b.id();
            });
            return;
        case GallerySort::name: {
            // One collation key per item rather than a collation at every comparison.
            std::vector<std::string> keys;
            keys.reserve(items.size());
            for (const GalleryItem& item : items) {
                // An attachment without a transfer name is sorted by its guid, so it still has a
                // definite place among the names.
                keys.push_back(ReaderText::localizedSortKey(item.attachment.transferName ? *item.attachment.transferName
                                                                                         : item.attachment.guid));
            }
            sortBy(items, [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
            return;
        }
    }
}

std::string lowerCased(std::string_view text) {
    std::string lower;
    // The root locale makes the result independent of the user's language; under Turkish rules,
    // for instance, "I" would not become "i".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return lower;
}

// The text matched literally inside a LIKE pattern with ESCAPE '\'.
std::string escapedForLike(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        // The backslash is escaped too, since it is the escape character itself: "a_b" becomes
        // "a\_b", and a single backslash becomes two.
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Only the version with the highest seq counts, so a link that an edit removed is not listed. The
// text ends inside its WHERE clause, which lets links() append further conditions with AND.
constexpr std::string_view kLinksSQL =
    "SELECT l.message_version_id AS vid, l.ordinal AS ordinal, l.url AS url, l.host AS host, m.id AS mid,\n"
    "       m.chat_id AS chat_id, m.date AS date, m.is_from_me AS is_from_me, m.sender_handle_id AS sender\n"
    "FROM message_link l JOIN message_version v ON v.id = l.message_version_id JOIN message m ON m.id = v.message_id\n"
    "WHERE v.seq = (SELECT max(seq) FROM message_version w WHERE w.message_id = v.message_id)";

}  // namespace

std::string_view toText(GallerySort sort) { return kGallerySortWords[static_cast<std::size_t>(sort)]; }

std::optional<GallerySort> gallerySortFromText(std::string_view word) {
    // The match is exact: "newest" is found, while "Newest" or an unknown word gives nothing.
    for (const GallerySort sort : allGallerySorts) {
        if (toText(sort) == word) return sort;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, GallerySort sort) { return out << toText(sort); }

namespace {

// The chat, date, sender and direction both item kinds end with, for test output.
template <typename Item>
std::ostream& printPlace(std::ostream& out, const Item& item) {
    // Also writes the closing brace for the one that both operators below open.
    if (item.chatID) {
        out << *item.chatID;
    } else {
        out << "none";
    }
    out << ", date " << secondsSince1970(item.date) << ", sender ";
    if (item.sender) {
        out << *item.sender;
    } else {
        out << "none";
    }
    return out << (item.isFromMe ? ", from me}" : "}");
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const GalleryItem& item) {
    out << "GalleryItem{" << item.attachment << ", chat ";
    return printPlace(out, item);
}

std::ostream& operator<<(std::ostream& out, const LinkItem& item) {
    out << "LinkItem{" << item.id << ", \"" << item.url << "\", host " << item.host.value_or("none") << ", message "
        << item.messageID << ", chat ";
    return printPlace(out, item);
}

std::vector<GalleryItem> ArchiveReader::attachments(const std::optional<std::string>& kind, GallerySort sort,
                                                    bool missingOnly,
                                                    const std::optional<std::vector<std::int64_t>>& chatIDs,
                                                    std::optional<std::int64_t> limit) {
    // Rows are filtered as they are read, then given senders, companions and aliases by one lookup
    // each for the whole list, and finally sorted and cut to the limit.
    return operation(ReaderInterval::attachments, [&] {
        std::string where = "a.hide_attachment = 0";
        // No list and an empty list both mean every chat. Without the second check an empty list
        // would select nothing, because chatCondition then returns "0".
        if (chatIDs && !chatIDs->empty()) {
            // chatCondition reaches the messages without a chat (-1) as well as real chats.
            where += " AND a.message_id IN (SELECT id FROM message WHERE " + chatCondition(*chatIDs, "chat_id") + ")";
        }
        // The carrying messages come with the attachment rows rather than from a second
        // statement naming every message; rows become items as they are stepped through, so a
        // gallery of the whole archive is held once.
        sqlitekit::Statement statement = connectionInTurn().prepare(TranscriptSQL::attachmentsWithMessages(where));
        statement.bind({});
        std::vector<GalleryItem> items;
        std::vector<std::int64_t> senders;
        std::vector<std::optional<std::int64_t>> senderOfItem;
        while (const std::optional<Row> row = statement.step()) {
            AttachmentInfo record = attachmentInfo(*row);
            // The kind and state are tested on the finished record, before it is moved into the
            // item below.
            if (kind && record.kind != *kind) continue;
            if (missingOnly && record.state != "missing") continue;
            GalleryItem item{.attachment = std::move(record), .date = archiveDate(row->real("date").value_or(0))};
            item.chatID = row->int64("chat_id");
            item.isFromMe = row->int64("is_from_me").value_or(0) != 0;
            const std::optional<std::int64_t> sender = row->int64("sender");
            if (sender) senders.push_back(*sender);
            // Pushed for every kept item, even when NULL, so that it lines up with items by index.
            // senders holds only real handles, possibly repeated, and serves the lookup alone.
            senderOfItem.push_back(sender);
            items.push_back(std::move(item));
        }
        // With nothing kept, the participant, companion and alias lookups are skipped.
        if (items.empty()) return items;
        const ParticipantMap participants = participantsInTurn(senders);
        std::vector<std::int64_t> ids;
        ids.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Filled in before sorting, because senderOfItem follows the order in which the rows
            // were read.
            items[i].sender = senderOf(items[i].isFromMe, senderOfItem[i], participants);
            ids.push_back(items[i].id());
        }
        auto companions = companionsInTurn(ids);
        auto aliases = aliasesInTurn(ids);
        for (GalleryItem& item : items) {
            if (const auto found = companions.find(item.id()); found != companions.end()) {
                item.attachment.companions = std::move(found->second);
            }
            if (const auto found = aliases.find(item.id()); found != aliases.end()) {
                item.attachment.aliases = std::move(found->second);
            }
        }
        // Has to come before the limit, which keeps the first items of the requested order.
        sortGallery(items, sort);
        if (limit) {
            // A negative limit asks for nothing.
            const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(0, *limit));
            if (items.size() > wanted) items.erase(items.begin() + static_cast<std::ptrdiff_t>(wanted), items.end());
        }
        return items;
    });
}

std::vector<LinkItem> ArchiveReader::links(const std::optional<std::string>& host) {
    return operation(ReaderInterval::links, [&] {
        std::string sql(kLinksSQL);
        std::vector<sqlitekit::SQLiteBindable> bindings;
        if (host) {
            // The host is matched as written: "%" and "_" in it are no wildcards.
            const std::string wanted = lowerCased(*host);
            // The parentheses matter: AND binds tighter than OR, so without them the second test
            // would also let in links of older versions.
            sql += " AND (l.host = ? OR l.host LIKE ? ESCAPE '\\')";
            bindings.emplace_back(wanted);
            bindings.emplace_back("%." + escapedForLike(wanted));
        }
        // Added last, since the host condition must come before it. Links of one message follow
        // their ordinal.
        sql += " ORDER BY m.date DESC, m.id DESC, l.ordinal";
        const std::vector<Row> rows = connectionInTurn().prepare(sql).bind(bindings).all();

        std::vector<std::int64_t> senders;
        // Handles are gathered first, so that one lookup covers all rows.
        for (const Row& row : rows) {
            if (const auto sender = row.int64("sender")) senders.push_back(*sender);
        }
        const ParticipantMap participants = participantsInTurn(senders);

        std::vector<LinkItem> links;
        links.reserve(rows.size());
        for (const Row& row : rows) {
            const bool isFromMe = row.int64("is_from_me").value_or(0) != 0;
            // A version can hold several links, so the id joins both numbers: version 12 with
            // ordinal 3 gives "12-3".
            links.push_back({.id = std::to_string(row.int64("vid").value_or(0)) + "-" +
                                   std::to_string(row.int64("ordinal").value_or(0)),
                             .url = row.string("url").value_or(""),
                             .host = row.string("host"),
                             .messageID = row.int64("mid").value_or(0),
                             .chatID = row.int64("chat_id"),
                             .date = archiveDate(row.real("date").value_or(0)),
                             .sender = senderOf(isFromMe, row.int64("sender"), participants),
                             .isFromMe = isFromMe});
        }
        return links;
    });
}

}  // namespace cobaltmere::archive
