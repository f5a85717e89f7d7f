// Transcript windows of the archive reader: pages of a conversation around an anchor, single
// messages, raw bodies, message dates and the date range of a conversation.
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/TranscriptPaging.h"

#include <limits>

namespace cobaltmere::archive {

namespace {

using sqlitekit::Row;
using sqlitekit::SQLiteBindable;

// A message is part of a transcript unless it is a reaction or sticker placed on a message the
// archive holds (anywhere): those show on their target instead.
constexpr std::string_view kVisible =
    "(m.kind NOT IN ('tapback', 'sticker') OR m.associated_guid IS NULL\n"
    " OR NOT EXISTS (SELECT 1 FROM message t WHERE t.guid = m.associated_guid))";

constexpr std::string_view kBeforeKey = " AND (m.date, m.id) < (?, ?)";
constexpr std::string_view kAfterKey = " AND (m.date, m.id) > (?, ?)";
constexpr std::string_view kFromKey = " AND (m.date, m.id) >= (?, ?)";
constexpr std::string_view kNewestFirst = " ORDER BY m.date DESC, m.id DESC LIMIT ?";
constexpr std::string_view kOldestFirst = " ORDER BY m.date ASC, m.id ASC LIMIT ?";

// A position in transcript order: (date, id).
struct Key {
    double date = 0;
    std::int64_t id = 0;
};

}  // namespace

const std::string& ArchiveReader::messageColumnsSQL() {
    static const std::string columns =
        "SELECT m.id AS id, m.guid AS guid, m.chat_id AS chat_id, m.sender_handle_id AS sender, m.is_from_me AS "
        "is_from_me,\n"
        "m.service AS service, m.date AS date, m.date_delivered AS date_delivered, m.date_read AS date_read, m.kind AS "
        "kind,\n"
        "m.associated_guid AS associated_guid, m.associated_part AS associated_part, m.associated_type AS "
        "associated_type,\n"
        "m.associated_emoji AS associated_emoji, m.reply_to_guid AS reply_to_guid, m.reply_to_part AS reply_to_part,\n"
        "m.item_type AS item_type, m.group_action_type AS group_action_type, m.group_title AS group_title,\n"
        "m.other_handle_id AS other_handle, m.balloon_bundle_id AS balloon, m.expressive_send_style_id AS effect,\n"
        "m.error AS error, m.date_edited AS date_edited, m.date_retracted AS date_retracted ";
    return columns;
}

TranscriptWindow ArchiveReader::transcriptWindow(std::span<const std::int64_t> chatIDs, const TranscriptAnchor& anchor,
                                                 TranscriptDirection direction, std::int64_t count) {
    return operation(ReaderInterval::transcriptWindow,
                     [&] { return transcriptWindowInTurn(chatIDs, anchor, direction, count); });
}

TranscriptWindow ArchiveReader::transcriptWindowInTurn(std::span<const std::int64_t> chatIDs,
                                                       const TranscriptAnchor& anchor, TranscriptDirection direction,
                                                       std::int64_t count) {
    if (chatIDs.empty() || count <= 0) return {};
    sqlitekit::Connection& connection = connectionInTurn();
    const std::int64_t size = TranscriptPaging::pageSize(count);
    const std::string head =
        messageColumnsSQL() + "FROM message m WHERE " + chatCondition(chatIDs, "m.chat_id") + " AND " + std::string(kVisible);

    std::optional<Key> key;
    switch (anchor.kind()) {
        case TranscriptAnchor::Kind::message: {
            const std::vector<Row> rows = connection.query("SELECT date, id FROM message WHERE id = ?", *anchor.messageID());
            // A message id that names no message places no page: the window is empty rather
            // than some page out of transcript order.
            if (rows.empty()) return {};
            key = Key{rows.front().real("date").value_or(0), rows.front().int64("id").value_or(*anchor.messageID())};
            break;
        }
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
            statement.bind(key->date, key->id, limit);
        }
        return statement.all();
    };

    TranscriptPaging::Page<Row> page;
    if (anchor.kind() == TranscriptAnchor::Kind::newest) {
        page = TranscriptPaging::fromNewestFirst(fetch({}, kNewestFirst, size + 1), size, false);
    } else if (anchor.kind() == TranscriptAnchor::Kind::oldest) {
        page = TranscriptPaging::fromOldestFirst(fetch({}, kOldestFirst, size + 1), size, false);
    } else if (direction == TranscriptDirection::before) {
        page = TranscriptPaging::fromNewestFirst(fetch(kBeforeKey, kNewestFirst, size + 1), size, true);
    } else if (direction == TranscriptDirection::after) {
        page = TranscriptPaging::fromOldestFirst(fetch(kAfterKey, kOldestFirst, size + 1), size, true);
    } else {
        const TranscriptPaging::AroundSplit split = TranscriptPaging::aroundSplit(size);
        std::vector<Row> before = fetch(kBeforeKey, kNewestFirst, split.before + 1);
        std::vector<Row> from = fetch(kFromKey, kOldestFirst, split.fromAnchor + 1);
        page = TranscriptPaging::around(std::move(before), std::move(from), split);
    }

    TranscriptWindow window;
    window.messages = resolveInTurn(page.rows);
    window.hasMoreBefore = page.hasMoreBefore;
    window.hasMoreAfter = page.hasMoreAfter;
    if (anchor.kind() == TranscriptAnchor::Kind::message) {
        const std::int64_t anchorID = *anchor.messageID();
        for (std::size_t position = 0; position < window.messages.size(); ++position) {
            if (window.messages[position].id == anchorID) {
                window.anchorIndex = static_cast<std::int64_t>(position);
                break;
            }
        }
    } else if (anchor.kind() == TranscriptAnchor::Kind::date && direction == TranscriptDirection::around &&
               page.anchorPosition) {
        // The first message at or after the date.
        window.anchorIndex = static_cast<std::int64_t>(*page.anchorPosition);
    }
    return window;
}

std::optional<TranscriptMessage> ArchiveReader::message(std::int64_t messageID) {
    return operation({}, [&]() -> std::optional<TranscriptMessage> {
        const std::vector<Row> rows =
            connectionInTurn().query(messageColumnsSQL() + "FROM message m WHERE m.id = ?", messageID);
        if (rows.empty()) return std::nullopt;
        std::vector<TranscriptMessage> messages = resolveInTurn(rows);
        return std::move(messages.front());
    });
}

std::optional<sqlitekit::Bytes> ArchiveReader::rawBody(std::int64_t messageID) {
    return operation(ReaderInterval::rawBody, [&]() -> std::optional<sqlitekit::Bytes> {
        const std::vector<Row> rows = connectionInTurn().query(
            "SELECT attributed_body AS body FROM message_version\nWHERE message_id = ? ORDER BY seq DESC LIMIT 1",
            messageID);
        if (rows.empty()) return std::nullopt;
        return rows.front().data("body");
    });
}

std::optional<ArchiveDate> ArchiveReader::messageDate(std::int64_t messageID) {
    return operation({}, [&]() -> std::optional<ArchiveDate> {
        const std::vector<Row> rows = connectionInTurn().query("SELECT date FROM message WHERE id = ?", messageID);
        if (rows.empty()) return std::nullopt;
        const auto date = rows.front().real("date");
        if (!date) return std::nullopt;
        return archiveDate(*date);
    });
}

std::optional<ArchiveReader::DateRange> ArchiveReader::dateRange(std::span<const std::int64_t> chatIDs) {
    return operation({}, [&]() -> std::optional<DateRange> {
        if (chatIDs.empty()) return std::nullopt;
        const std::vector<Row> rows = connectionInTurn().query(
            "SELECT min(date) AS lo, max(date) AS hi FROM message WHERE " + chatCondition(chatIDs, "chat_id"),
            std::span<const SQLiteBindable>());
        if (rows.empty()) return std::nullopt;
        const auto first = rows.front().real("lo");
        const auto last = rows.front().real("hi");
        if (!first || !last) return std::nullopt;
        return DateRange{archiveDate(*first), archiveDate(*last)};
    });
}

}  // namespace cobaltmere::archive
