/*
 * Retries the decoding of stored message bodies whose latest version is undecodable, and appends a
 * new version for each one that now resolves. The pass has two phases inside one transaction. It
 * first reads and decodes every candidate, holding the successes in memory, then writes the run
 * row with its final counts, and last the versions that refer to that row. Each version brings its
 * own parts, links and full-text row, written together by one helper. The run row has to come
 * before the versions because they carry its id, and the counts are known by then because decoding
 * is already over.
 */
#include "Archive/BodyRebuild.h"
#include "Archive/Archive.h"

#include "Archive/Search/FullTextRow.h"
#include "Archive/Search/SearchFields.h"
#include "MessageSource/JSONInteger.h"
#include "MessageSource/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::archive {

namespace {

using messagesource::AttachmentGUID;
using messagesource::BodyResolver;
using messagesource::BodyState;
using messagesource::Bytes;
using messagesource::MessageKind;
using messagesource::ResolvedBody;
using sqlitekit::Connection;

// The LEFT JOIN keeps messages that have no sender handle; an inner join would drop them from the
// pass and from its counts. The fixed order makes progress and the ids of the appended versions
// follow the message id.
constexpr std::string_view kCandidates =
    "SELECT v.message_id AS message_id, v.seq AS seq, v.attributed_body AS attributed_body,\n"
    "  v.message_summary_info AS summary, m.kind AS kind, m.item_type AS item_type,\n"
    "  m.date_retracted AS date_retracted, m.is_from_me AS from_me, m.chat_id AS chat_id,\n"
    "  h.address AS address, h.normalized AS normalized\n"
    "FROM latest_version lv\n"
    "JOIN message_version v ON v.id = lv.version_id\n"
    "JOIN message m ON m.id = v.message_id\n"
    "LEFT JOIN handle h ON h.id = m.sender_handle_id\n"
    "WHERE lv.body_state = 'undecodable'\n"
    "ORDER BY v.message_id";
constexpr std::string_view kAttachmentGUIDs = "SELECT guid FROM attachment WHERE message_id = ? ORDER BY id";
constexpr std::string_view kInsertRun =
    "INSERT INTO maintenance_run (kind, started_at, finished_at, examined_count, appended_count,\n"
    "  still_undecodable_count, app_version) VALUES ('rebuild_bodies', ?, ?, ?, ?, ?, ?)";
// Nine columns but eight placeholders: import_id is a literal NULL, so the second bound value is
// the maintenance id.
constexpr std::string_view kInsertVersion =
    "INSERT INTO message_version (message_id, import_id, maintenance_id, seq, text, body_state,\n"
    "  attributed_body, message_summary_info, text_hash) VALUES (?, NULL, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertPart =
    "INSERT INTO message_part (message_version_id, part_index, kind, text_range_location, text_range_length,\n"
    "  attachment_guid) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertLink =
    "INSERT INTO message_link (message_version_id, ordinal, url, host) VALUES (?, ?, ?, ?)";

// A message whose body now resolves, kept until every candidate has been decoded.
struct Kept {
    std::int64_t messageID = 0;
    // Already the number for the new version: a candidate read with seq 1 is kept with 2.
    std::int64_t seq = 0;
    ResolvedBody body;
    std::optional<Bytes> attributedBody;
    std::optional<Bytes> summary;
    bool fromMe = false;
    std::optional<std::string> address;
    std::optional<std::string> normalized;
    std::optional<std::int64_t> chatID;
};

// Fractional seconds since the clock's epoch, so 1500 ms after it becomes 1.5.
double timeSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The statement is prepared once by the caller and bound anew for each message. A row whose guid
// is NULL is skipped, so the list can be shorter than the message's attachment rows; the order is
// by attachment id.
std::vector<AttachmentGUID> attachmentGUIDs(sqlitekit::Statement& statement, std::int64_t messageID) {
    std::vector<AttachmentGUID> guids;
    for (const auto& row : statement.bind(messageID).all()) {
        if (auto guid = row.string("guid")) guids.emplace_back(std::move(*guid));
    }
    return guids;
}

// Writes one kept message. The version row goes first because its parts, links and full-text row
// all need its id. The insert statements are passed in so that they are prepared once for the
// whole pass.
void appendVersion(Connection& connection, const Kept& kept, std::int64_t maintenanceID,
                   const search::SearchFields& fields, sqlitekit::Statement& insertVersion,
                   sqlitekit::Statement& insertPart, sqlitekit::Statement& insertLink,
                   search::FullTextRowWriter& fullText) {
    // An absent text is bound as NULL, which stays distinct from a text that is present but empty.
    const std::optional<std::string> text =
        kept.body.text ? std::optional(messagesource::toUTF8(*kept.body.text)) : std::nullopt;
    insertVersion
        .bind(kept.messageID, maintenanceID, kept.seq, text, messagesource::toText(kept.body.state),
              kept.attributedBody, kept.summary, kept.body.textHash)
        .run();
    // Has to be read before the part and link inserts below, since those inserts change the
    // connection's last row id.
    const std::int64_t versionID = connection.lastInsertRowID();

    for (const auto& part : kept.body.parts) {
        const std::optional<std::string> guid =
            part.attachmentGUID ? std::optional(part.attachmentGUID->rawValue()) : std::nullopt;
        insertPart.bind(versionID, part.index, messagesource::toText(part.kind), part.location, part.length, guid)
            .run();
    }
    for (const auto& link : kept.body.links) {
        insertLink.bind(versionID, link.ordinal, link.url, link.host).run();
    }
    // A full-text row is written even without display text, with an empty text, so that the
    // sender, chat and attachment names are still indexed. For the owner's own messages the sender
    // is left empty and the handle is not looked up.
    fullText.insert({
        .versionID = versionID,
        .text = kept.body.displayText().value_or(u""),
        .sender = kept.fromMe ? std::string() : fields.sender(kept.address, kept.normalized),
        .chatName = fields.chatName(kept.chatID),
        .attachmentNames = fields.attachmentNames(kept.messageID),
    });
}

}  // namespace

RebuildBodiesError RebuildBodiesError::notWritable() {
    return RebuildBodiesError(Kind::notWritable, "the archive was opened read-only");
}

void to_json(nlohmann::json& json, const BodyRebuild& rebuild) {
    json = nlohmann::json{{"maintenanceID", rebuild.maintenanceID},
                          {"examined", rebuild.examined},
                          {"appended", rebuild.appended},
                          {"stillUndecodable", rebuild.stillUndecodable},
                          {"seconds", rebuild.seconds}};
}

// Members are assigned one by one, so when a later one is missing or mistyped, the earlier ones
// have already been overwritten in `rebuild`.
void from_json(const nlohmann::json& json, BodyRebuild& rebuild) {
    using messagesource::integerOrThrow;
    rebuild.maintenanceID = integerOrThrow<std::int64_t>(json.at("maintenanceID"));
    rebuild.examined = integerOrThrow<int>(json.at("examined"));
    rebuild.appended = integerOrThrow<int>(json.at("appended"));
    rebuild.stillUndecodable = integerOrThrow<int>(json.at("stillUndecodable"));
    json.at("seconds").get_to(rebuild.seconds);
}

BodyRebuild rebuildBodies(Archive& archive, std::string_view appVersion, const BodyResolver::Decoder& decode,
                          const BodyRebuildProgress& progress) {
    if (archive.mode == Archive::Mode::readOnly) throw RebuildBodiesError::notWritable();

    // Two clocks are read: the system clock gives the timestamps stored in the run row, the steady
    // clock measures the duration, which a change of the system time therefore cannot distort.
    const auto startedAt = std::chrono::system_clock::now();
    const auto startedClock = std::chrono::steady_clock::now();
    Connection& connection = archive.connection;

    // IMMEDIATE takes the write lock before the candidates are read, so no other writer can add a
    // version between reading a seq and inserting the next one.
    return connection.transaction(Connection::TransactionKind::immediate, [&] {
        // All rows are loaded, attributed bodies and summaries included, before the first is
        // decoded. This gives progress its total, at the cost of memory that grows with the number
        // of undecodable bodies.
        const std::vector<sqlitekit::Row> candidates = connection.query(kCandidates);
        const int total = static_cast<int>(candidates.size());
        auto guidStatement = connection.prepare(kAttachmentGUIDs);

        std::vector<Kept> kept;
        for (int index = 0; index < total; ++index) {
            if (progress) progress(index, total);
            const sqlitekit::Row& row = candidates[static_cast<std::size_t>(index)];
            const auto messageID = row.int64("message_id");
            const auto seq = row.int64("seq");
            // A skipped row was still counted in `total`, so it ends up among the still
            // undecodable.
            if (!messageID || !seq) continue;

            auto attributedBody = row.data("attributed_body");
            const auto guids = attachmentGUIDs(guidStatement, *messageID);
            // A missing or unrecognised kind is treated as an ordinary text message instead of
            // stopping the pass.
            const MessageKind kind =
                messagesource::messageKindFromText(row.string("kind").value_or("")).value_or(MessageKind::text);
            const bool retracted = !row.isNull("date_retracted");
            const std::int64_t itemType = row.int64("item_type").value_or(0);

            // The text argument is nullopt, so a result can come only from the attributed body.
            // The guids, the kind and the retraction are passed as the context for resolving it.
            ResolvedBody body =
                BodyResolver::resolve(std::nullopt, attributedBody, kind, guids, retracted, itemType, decode);
            // Any state other than ok is dropped, and the final subtraction counts it as still
            // undecodable: of 10 candidates with 3 ok, 1 empty and 6 failed, 3 are appended and 7
            // remain.
            if (body.state != BodyState::ok) continue;

            const auto fromMe = row.int64("from_me");
            // The attributed body may be moved only now, after resolve() has read it.
            kept.push_back({
                .messageID = *messageID,
                .seq = *seq + 1,
                .body = std::move(body),
                .attributedBody = std::move(attributedBody),
                .summary = row.data("summary"),
                .fromMe = fromMe.has_value() && *fromMe != 0,
                .address = row.string("address"),
                .normalized = row.string("normalized"),
                .chatID = row.int64("chat_id"),
            });
        }
        // Reported when decoding ends, before anything is inserted. It also runs with (0, 0) when
        // there were no candidates, and it does not mean that the pass has been committed.
        if (progress) progress(total, total);

        const int appended = static_cast<int>(kept.size());
        // The finishing time is taken here, ahead of the version inserts, while the returned
        // `seconds` is measured after them.
        connection.run(kInsertRun, timeSeconds(startedAt), timeSeconds(std::chrono::system_clock::now()),
                       total, appended, total - appended, appVersion);
        const std::int64_t maintenanceID = connection.lastInsertRowID();

        // With nothing to append, the statements and the search helpers are never set up, and the
        // run row alone is committed.
        if (!kept.empty()) {
            auto insertVersion = connection.prepare(kInsertVersion);
            auto insertPart = connection.prepare(kInsertPart);
            auto insertLink = connection.prepare(kInsertLink);
            search::FullTextRowWriter fullText(connection);
            const search::SearchFields fields(connection);
            for (const Kept& message : kept) {
                appendVersion(connection, message, maintenanceID, fields, insertVersion, insertPart, insertLink,
                              fullText);
            }
        }

        return BodyRebuild{
            .maintenanceID = maintenanceID,
            .examined = total,
            .appended = appended,
            .stillUndecodable = total - appended,
            .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedClock).count(),
        };
    });
}

}  // namespace cobaltmere::archive
