// Transcript windows of the archive reader: pages of a conversation around an anchor, single
// messages, raw bodies, message dates and the date range of a conversation.
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/TranscriptPaging.h"
#include "Archive/Reader/TranscriptSQL.h"

#include <limits>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Row;
using sqlitekit::SQLiteBindable;

// A position in transcript order: (date, id).
struct Key {
    // Holds seconds since 1970, the unit that secondsSince1970 gives for a date anchor.
    double date = 0;
    // Settles the order of messages that share a date, so that a page boundary can fall between
    // two of them.
    std::int64_t id = 0;
};

}  // namespace

const std::string& ArchiveReader::messageColumnsSQL() { return TranscriptSQL::messageColumns(); }

// Only opens the operation. The work is in transcriptWindowInTurn, which uses connectionInTurn and
// resolveInTurn and so has to be called from inside one.
TranscriptWindow ArchiveReader::transcriptWindow(std::span<const std::int64_t> chatIDs, const TranscriptAnchor& anchor,
                                                 TranscriptDirection direction, std::int64_t count) {
    return operation(ReaderInterval::transcriptWindow,
                     [&] { return transcriptWindowInTurn(chatIDs, anchor, direction, count); });
}

TranscriptWindow ArchiveReader::transcriptWindowInTurn(std::span<const std::int64_t> chatIDs,
                                                       const TranscriptAnchor& anchor, TranscriptDirection direction,
                                                       std::int64_t count) {
    // Without chats or with a count of zero or less the answer is a default window, given before
    // the connection is asked for.
    if (chatIDs.empty() || count <= 0) return {};
    sqlitekit::Connection& connection = connectionInTurn();
    const std::int64_t size = TranscriptPaging::pageSize(count);
    const std::string head = TranscriptSQL::windowHead(chatIDs);

    // Stays empty for the newest and oldest anchors. Their branches below pass fetch an empty key
    // condition, and that is what keeps the key from being dereferenced there.
    std::optional<Key> key;
    switch (anchor.kind()) {
        case TranscriptAnchor::Kind::message: {
            // The lookup is given the message id alone, not the chats, so it does not check that
            // the anchor belongs to the requested conversation.
            const std::vector<Row> rows = connection.query(TranscriptSQL::anchorKey, *anchor.messageID());
            // A message id that names no message places no page: the window is empty rather
            // than some page out of transcript order.
            if (rows.empty()) return {};
            // An anchor without a date is placed at 0, the start of 1970.
            key = Key{rows.front().real("date").value_or(0), rows.front().int64("id").value_or(*anchor.messageID())};
            break;
        }
        // The smallest possible id puts the key ahead of every message with that date: for date
        // 100 the key is (100, minimum), so message (100, 7) comes after it.
        case TranscriptAnchor::Kind::date:
            // The instant where the date begins: messages at exactly that date count as at or
            // after it, so a date taken from a message finds that message again.
            key = Key{secondsSince1970(*anchor.date()), std::numeric_limits<std::int64_t>::min()};
            break;
        case TranscriptAnchor::Kind::newest:
        case TranscriptAnchor::Kind::oldest:
            break;
    }

    // Runs head + key condition + order with the key (when one is used) and the limit bound.
    const auto fetch = [&](std::string_view keyCondition, std::string_view order, std::int64_t limit) {
        std::string sql = head;
        sql += keyCondition;
        sql += order;
        sqlitekit::Statement statement = connection.prepare(sql);
        if (keyCondition.empty()) {
            statement.bind(limit);
        } else {
            // The values must follow the order of the placeholders in the joined text: date and id
            // from the key condition, then the limit. Chat ids are not bound, because windowHead
            // has already taken them.
            statement.bind(key->date, key->id, limit);
        }
        return statement.all();
    };

    TranscriptPaging::Page<Row> page;
    // For the newest and oldest anchors the direction is ignored. Each fetch asks for one row more
    // than the page holds, so that paging can tell whether messages lie beyond it: for a size of
    // 50, a 51st row means there are more. The last argument is false when the page starts at an
    // end of the transcript and true when it starts from an anchor.
    if (anchor.kind() == TranscriptAnchor::Kind::newest) {
        page = TranscriptPaging::fromNewestFirst(fetch({}, TranscriptSQL::newestFirst, size + 1), size, false);
    } else if (anchor.kind() == TranscriptAnchor::Kind::oldest) {
        page = TranscriptPaging::fromOldestFirst(fetch({}, TranscriptSQL::oldestFirst, size + 1), size, false);
    } else if (direction == TranscriptDirection::before) {
        // Read newest first so that the limit keeps the messages nearest the anchor; oldest first
        // would return the beginning of the conversation instead.
        page = TranscriptPaging::fromNewestFirst(fetch(TranscriptSQL::beforeKey, TranscriptSQL::newestFirst, size + 1), size, true);
    } else if (direction == TranscriptDirection::after) {
        page = TranscriptPaging::fromOldestFirst(fetch(TranscriptSQL::afterKey, TranscriptSQL::oldestFirst, size + 1), size, true);
    } else {
        // Two queries run outwards from the key, one towards older and one towards newer messages,
        // each with its own extra row. The split goes to TranscriptPaging::around as well, since
        // the row counts alone do not say how many were wanted on each side.
        const TranscriptPaging::AroundSplit split = TranscriptPaging::aroundSplit(size);
        std::vector<Row> before = fetch(TranscriptSQL::beforeKey, TranscriptSQL::newestFirst, split.before + 1);
        std::vector<Row> from = fetch(TranscriptSQL::fromKey, TranscriptSQL::oldestFirst, split.fromAnchor + 1);
        page = TranscriptPaging::around(std::move(before), std::move(from), split);
    }

    TranscriptWindow window;
    // Must give one message for each row, in the same order: page.anchorPosition counts in rows
    // but is used below as an index into the messages.
    window.messages = resolveInTurn(page.rows);
    window.hasMoreBefore = page.hasMoreBefore;
    window.hasMoreAfter = page.hasMoreAfter;
    // Searched by id in the finished page. If the page does not contain the anchor message,
    // anchorIndex is left as it was.
    if (anchor.kind() == TranscriptAnchor::Kind::message) {
        const std::int64_t anchorID = *anchor.messageID();
        for (std::size_t position = 0; position < window.messages.size(); ++position) {
            if (window.messages[position].id == anchorID) {
                window.anchorIndex = static_cast<std::int64_t>(position);
                break;
            }
        }
    } else if (anchor.kind() == TranscriptAnchor::Kind::date && direction == TranscriptDirection::around &&
               !window.messages.empty()) {
        // The first message at or after the date; past the last message, the last one, so the
        // transcript always has a message to land on.
        window.anchorIndex = static_cast<std::int64_t>(page.anchorPosition.value_or(window.messages.size() - 1));
    }
    return window;
}

// Runs the row through the same resolveInTurn step as the windows. Taking the front of the result
// relies on that step giving a message for the row.
std::optional<TranscriptMessage> ArchiveReader::message(std::int64_t messageID) {
    return operation({}, [&]() -> std::optional<TranscriptMessage> {
        const std::vector<Row> rows =
            connectionInTurn().query(TranscriptSQL::oneMessage(), messageID);
        if (rows.empty()) return std::nullopt;
        std::vector<TranscriptMessage> messages = resolveInTurn(rows);
        return std::move(messages.front());
    });
}

// No value means that the id is unknown or that the row yields no body. The bytes are handed out
// as read, without decoding.
std::optional<sqlitekit::Bytes> ArchiveReader::rawBody(std::int64_t messageID) {
    return operation(ReaderInterval::rawBody, [&]() -> std::optional<sqlitekit::Bytes> {
        const std::vector<Row> rows = connectionInTurn().query(TranscriptSQL::rawBody, messageID);
        if (rows.empty()) return std::nullopt;
        return rows.front().data("body");
    });
}

// A message without a date gives no value, just like an unknown id. This differs from a window
// anchor, where a missing date counts as 0.
std::optional<ArchiveDate> ArchiveReader::messageDate(std::int64_t messageID) {
    return operation({}, [&]() -> std::optional<ArchiveDate> {
        const std::vector<Row> rows = connectionInTurn().query(TranscriptSQL::messageDate, messageID);
        if (rows.empty()) return std::nullopt;
        const auto date = rows.front().real("date");
        if (!date) return std::nullopt;
        return archiveDate(*date);
    });
}

std::optional<ArchiveReader::DateRange> ArchiveReader::dateRange(std::span<const std::int64_t> chatIDs) {
    return operation({}, [&]() -> std::optional<DateRange> {
        if (chatIDs.empty()) return std::nullopt;
        // The chat ids are passed to the function that builds the statement, so the list of bound
        // values is empty.
        const std::vector<Row> rows = connectionInTurn().query(TranscriptSQL::dateRange(chatIDs),
                                                                   std::span<const SQLiteBindable>());
        if (rows.empty()) return std::nullopt;
        const auto first = rows.front().real("lo");
        const auto last = rows.front().real("hi");
        // A row alone does not prove that there is a range: if either end has no value, the result
        // is none rather than a half-open range.
        if (!first || !last) return std::nullopt;
        return DateRange{archiveDate(*first), archiveDate(*last)};
    });
}

}  // namespace cobaltmere::archive
