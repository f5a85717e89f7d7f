/*
 * Turns one search into a SELECT and the positional values for its placeholders. Both builders,
 * the constructor for a page and rankOrdered for reading in rank order, first write a head that
 * gives message the alias m and message_version the alias mv. They then collect conditions as
 * strings, let appendFilters add the query's own, and join the lot with AND. The predicate helpers
 * name m and mv directly, so a new head has to define both. Values are matched to placeholders by
 * position alone, so SQL text and its bindings must be added in the same order.
 */
#include "Archive/Search/SearchSQL.h"

#include "Archive/AttachmentStateSQL.h"
#include "Archive/Reader/TranscriptSQL.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace cobaltmere::search {

namespace {

using sqlitekit::SQLiteValue;

// Shared by the statement heads so that their result columns keep the same names. It ends without
// a comma; the caller adds the rank column, whose source differs between the shapes.
const std::string& columnList() {
    static const std::string columns =
    "m.id AS message_id, m.guid AS guid, m.chat_id AS chat_id, m.date AS date, m.is_from_me AS is_from_me, "
    "m.sender_handle_id AS sender_handle_id, m.service AS service, m.kind AS kind, mv.id AS version_id, "
    "mv.text AS text, mv.body_state AS body_state, " +
    archive::TranscriptSQL::unsent("m", "mv") + " AS unsent";
    return columns;
}

// Keeps the version with the highest seq. For a message without versions max gives NULL, the
// comparison is not true, and no version row joins.
constexpr std::string_view latestVersion = "mv.seq = (SELECT max(v.seq) FROM message_version v WHERE v.message_id = m.id)";

// Left without a closing parenthesis so that a caller can add a further test on alias a before
// closing EXISTS, as the sticker predicate does.
constexpr std::string_view visibleAttachment = "SELECT 1 FROM attachment a WHERE a.message_id = m.id AND a.hide_attachment = 0";

// How to recognize one media kind: word is compared with the kind recorded on the blob, while
// mimePattern and utis count only where no kind is recorded.
struct KindFallbacks {
    SearchQuery::Content content;
    std::string_view word;
    std::optional<std::string_view> mimePattern;
    std::vector<std::string_view> utis;
};

// The strings are compared with lower(...) columns and written between single quotes in the SQL,
// so new entries must be lower case and free of quotes.
const std::vector<KindFallbacks>& kindFallbacks() {
    static const std::vector<KindFallbacks> table = {
        {SearchQuery::Content::image,
         "image",
         "image/%",
         {"public.image", "public.jpeg", "public.png", "public.heic", "public.heif", "com.compuserve.gif", "public.tiff",
          "org.webmproject.webp", "com.apple.private.auto-loop-gif"}},
        {SearchQuery::Content::video,
         "video",
         "video/%",
         {"public.movie", "public.video", "public.mpeg-4", "com.apple.quicktime-movie", "public.avi", "public.3gpp"}},
        {SearchQuery::Content::audio,
         "audio",
         "audio/%",
         {"public.audio", "com.apple.m4a-audio", "public.mp3", "com.apple.coreaudio-format", "public.aiff-audio",
          "com.microsoft.waveform-audio"}},
        {SearchQuery::Content::pdf, "pdf", "application/pdf", {"com.adobe.pdf"}},
    };
    return table;
}

// The LEFT JOINs keep attachments that have no blob, whose b.kind is then NULL. For pdf the last
// test reads: b.kind = 'pdf' OR (b.kind IS NULL AND (lower(a.mime_type) LIKE 'application/pdf' OR
// lower(a.uti) IN ('com.adobe.pdf'))). A table row needs a MIME pattern or at least one UTI, since
// with neither the SQL would contain an empty pair of parentheses.
std::string kindPredicate(const KindFallbacks& kind) {
    std::vector<std::string> fallbacks;
    if (kind.mimePattern) fallbacks.push_back("lower(a.mime_type) LIKE '" + std::string(*kind.mimePattern) + "'");
    if (!kind.utis.empty()) {
        std::string list;
        for (const std::string_view uti : kind.utis) {
            if (!list.empty()) list += ", ";
            list += "'" + std::string(uti) + "'";
        }
        fallbacks.push_back("lower(a.uti) IN (" + list + ")");
    }
    std::string joined;
    for (const std::string& fallback : fallbacks) {
        if (!joined.empty()) joined += " OR ";
        joined += fallback;
    }
    std::string predicate =
        "EXISTS (SELECT 1 FROM attachment a LEFT JOIN attachment_blob_link l ON l.attachment_id = a.id "
        "LEFT JOIN attachment_blob b ON b.sha256 = l.sha256 WHERE a.message_id = m.id AND a.hide_attachment = 0";
    // Stickers have a content value of their own, so an image sticker does not count as an image
    // here.
    if (kind.content == SearchQuery::Content::image) predicate += " AND a.is_sticker = 0";
    // A recorded kind outranks the declared type: a blob marked 'video' is not an image even if
    // its MIME type is image/png.
    predicate += " AND (b.kind = '" + std::string(kind.word) + "' OR (b.kind IS NULL AND (" + joined + "))))";
    return predicate;
}

std::string flagPredicate(SearchQuery::Flag flag) {
    switch (flag) {
        case SearchQuery::Flag::sent:
            return "m.is_from_me = 1";
        case SearchQuery::Flag::received:
            return "m.is_from_me = 0";
        case SearchQuery::Flag::edited:
            // Without an edit date, at least two readable, non-empty versions are needed. One such
            // version plus an emptied one counts 1 and does not pass; a NULL text is not counted
            // either.
            return "(m.date_edited IS NOT NULL OR (SELECT count(*) FROM message_version v WHERE v.message_id = m.id "
                   "AND v.body_state = 'ok' AND v.text <> '') > 1)";
        case SearchQuery::Flag::unsent:
            return archive::TranscriptSQL::unsent("m", "mv");
        case SearchQuery::Flag::reply:
            return "m.reply_to_guid IS NOT NULL";
        case SearchQuery::Flag::tapback:
            return "m.kind = 'tapback'";
    }
    // A constant false condition, so a value outside the enum matches no message instead of
    // dropping the filter.
    return "0";
}

// Finds chats c by name, then widens to every twin with the same identifier and style, so messages
// filed under a sibling chat row are found too. The identifier and the contact names of members
// are tried only when the chat has no display name of its own. It holds four placeholders, which
// appendFilters fills with one pattern.
constexpr std::string_view conversationPredicate =
    "m.chat_id IN (SELECT twin.id FROM chat twin JOIN chat c ON c.chat_identifier = twin.chat_identifier AND "
    "c.style = twin.style LEFT JOIN conversation_stats cs ON cs.chat_id = c.id WHERE c.display_name LIKE ? "
    "ESCAPE '\\' OR cs.name LIKE ? ESCAPE '\\' OR (coalesce(c.display_name, '') = '' AND (c.chat_identifier LIKE ? "
    "ESCAPE '\\' OR c.id IN (SELECT ch.chat_id FROM chat_handle ch JOIN handle h ON h.id = ch.handle_id WHERE "
    "h.normalized IN (SELECT cn.normalized_value FROM contact_name cn WHERE cn.display_name LIKE ? ESCAPE '\\')))))";

// One predicate as it is; several joined with OR inside one pair of parentheses.
std::string anyOf(const std::vector<std::string>& predicates) {
    if (predicates.size() == 1) return predicates.front();
    // AND binds tighter than OR in SQL, so without the parentheses the neighbouring conditions
    // would attach to the first and last alternatives only.
    std::string joined = "(";
    for (std::size_t i = 0; i < predicates.size(); ++i) {
        if (i > 0) joined += " OR ";
        joined += predicates[i];
    }
    return joined + ")";
}

// Keeps fractions of a second; the result is compared with m.date as it stands.
double instantSeconds(SearchInstant instant) {
    return std::chrono::duration<double>(instant.time_since_epoch()).count();
}

}  // namespace

// Works byte by byte, which suits UTF-8 because the three special characters are ASCII and do not
// occur inside a multi-byte sequence. "50%_off" becomes "50\%\_off".
std::string SearchSQL::likeEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::optional<std::string> SearchSQL::phoneDigits(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c != '+' && c != '-' && c != '(' && c != ')' && c != '.' && c != ' ') {
            // One other character rejects the whole text, so "unit 1234" is treated as a name and
            // not as the number 1234.
            return std::nullopt;
        }
    }
    // "(555) 01" gives "55501", while "12" gives nothing: as a contains pattern, so short a run
    // would match far too many numbers.
    if (digits.size() <= 2) return std::nullopt;
    return digits;
}

// The outer subquery stays open until the return so that the phone test can join its OR list.
// Three values are appended, or four when the name reads as a phone number.
std::string SearchSQL::senderPredicate(std::string_view name, std::vector<SQLiteValue>& bindings) {
    const std::string escaped = likeEscaped(name);
    std::string predicate =
        "m.sender_handle_id IN (SELECT h.id FROM handle h WHERE h.address LIKE ? ESCAPE '\\' OR h.normalized IN "
        "(SELECT cn.normalized_value FROM contact_name cn WHERE cn.display_name LIKE ? ESCAPE '\\' OR "
        "cn.display_name LIKE ? ESCAPE '\\')";
    bindings.push_back(SQLiteValue::text(escaped + "%"));
    bindings.push_back(SQLiteValue::text(escaped + "%"));
    // The space in front limits this to the start of a later word: "bank" finds "City Bank" but
    // not "Riverbank".
    bindings.push_back(SQLiteValue::text("% " + escaped + "%"));
    if (const auto digits = phoneDigits(name)) {
        predicate += " OR h.normalized LIKE ? ESCAPE '\\'";
        bindings.push_back(SQLiteValue::text("%" + *digits + "%"));
    }
    return predicate + ")";
}

std::string SearchSQL::contentPredicate(SearchQuery::Content content) {
    switch (content) {
        case SearchQuery::Content::attachment:
            return "EXISTS (" + std::string(visibleAttachment) + ")";
        case SearchQuery::Content::link:
            return "EXISTS (SELECT 1 FROM message_link ml WHERE ml.message_version_id = mv.id)";
        case SearchQuery::Content::sticker:
            return "(m.kind = 'sticker' OR EXISTS (" + std::string(visibleAttachment) + " AND a.is_sticker = 1))";
        case SearchQuery::Content::image:
        case SearchQuery::Content::video:
        case SearchQuery::Content::audio:
        case SearchQuery::Content::pdf:
            // These kinds are described by kindFallbacks and are looked up below.
            break;
    }
    for (const KindFallbacks& kind : kindFallbacks()) {
        if (kind.content == content) return kindPredicate(kind);
    }
    return "0";
}

// Each block pushes its values in the order its placeholders appear, and blocks follow one another
// as their conditions will in the SQL. Moving a condition without its values would shift every
// later binding. The caller must already have pushed the values for placeholders that come earlier
// in its statement.
void SearchSQL::appendFilters(const SearchQuery& query, std::vector<std::string>& conditions,
                              std::vector<SQLiteValue>& bindings) {
    if (!query.excludedChatIDs.empty()) {
        // A std::set is already ascending.
        std::string ids;
        for (const std::int64_t id : query.excludedChatIDs) {
            if (!ids.empty()) ids += ",";
            ids += std::to_string(id);
        }
        // NULL NOT IN (...) is NULL, not true, so without the IS NULL test excluding chats 3 and 7
        // would also drop messages that belong to no chat. Those are left to excludesUnfiled.
        conditions.push_back("(m.chat_id IS NULL OR m.chat_id NOT IN (" + ids + "))");
    }
    if (query.excludesUnfiled) conditions.emplace_back("m.chat_id IS NOT NULL");
    if (!query.senders.empty()) {
        std::vector<std::string> predicates;
        for (const SearchQuery::Sender& sender : query.senders) {
            predicates.push_back(sender.isMe ? std::string("m.is_from_me = 1") : senderPredicate(sender.name, bindings));
        }
        conditions.push_back(anyOf(predicates));
    }
    if (!query.conversations.empty()) {
        std::vector<std::string> predicates;
        for (const std::string& name : query.conversations) {
            predicates.emplace_back(conversationPredicate);
            const std::string pattern = "%" + likeEscaped(name) + "%";
            // One copy for each placeholder in conversationPredicate; the two counts must change
            // together.
            for (int i = 0; i < 4; ++i) bindings.push_back(SQLiteValue::text(pattern));
        }
        conditions.push_back(anyOf(predicates));
    }
    // Flags and contents are separate conditions joined with AND, unlike senders: sent with
    // received matches nothing, and image with pdf needs both in one message.
    for (const SearchQuery::Flag flag : query.flags) conditions.emplace_back(flagPredicate(flag));
    for (const SearchQuery::Content content : query.contents) conditions.push_back(contentPredicate(content));
    if (!query.services.empty()) {
        std::string placeholders;
        for (const SearchQuery::Service service : query.services) {
            if (!placeholders.empty()) placeholders += ", ";
            placeholders += "?";
            bindings.push_back(SQLiteValue::text(std::string(rawValue(service))));
        }
        // Only the stored side is lower-cased, so the raw values have to be lower case to match.
        conditions.push_back("lower(m.service) IN (" + placeholders + ")");
    }
    if (query.dateFrom) {
        conditions.emplace_back("m.date >= ?");
        bindings.push_back(SQLiteValue::real(instantSeconds(*query.dateFrom)));
    }
    if (query.dateUntil) {
        // The end is exclusive, so a message exactly on the boundary of two adjoining ranges falls
        // in the later one only.
        conditions.emplace_back("m.date < ?");
        bindings.push_back(SQLiteValue::real(instantSeconds(*query.dateUntil)));
    }
    for (const SearchSizeFilter& size : query.sizes) {
        // The total is compared, not single files: two of 3,000,000 bytes pass ">5mb". A sum over
        // no rows is NULL, not 0, so a message without visible attachments fails even "<5mb". The
        // operator cannot be a bound value and comes from rawValue's fixed strings.
        conditions.push_back("(EXISTS (" + std::string(visibleAttachment) + ") AND (SELECT sum(a.total_bytes) FROM attachment a " +
                             "WHERE a.message_id = m.id AND a.hide_attachment = 0) " + std::string(rawValue(size.comparison)) +
                             " ?)");
        bindings.push_back(SQLiteValue::integer(size.bytes));
    }
    if (query.missing) {
        const std::string predicate = "EXISTS (SELECT 1 FROM attachment a WHERE a.message_id = m.id AND " +
                                      archive::AttachmentStateSQL::currentStateSQL("a.id") + " = 'missing')";
        // An unset missing adds no condition. False keeps messages with no missing attachment,
        // including those with no attachments at all.
        conditions.push_back(*query.missing ? predicate : "NOT " + predicate);
    }
}

std::optional<SearchSQL> SearchSQL::rankOrdered(const SearchQuery& query, std::int64_t best) {
    std::optional<std::string> expression = query.ftsExpression();
    if (!expression) return std::nullopt;
    // Only supplies an object to fill; its text, bindings and flag are all replaced.
    SearchSQL statement(SearchQuery{}, 0, 0);
    statement.usesFullText = true;
    statement.bindings = {SQLiteValue::text(std::move(*expression))};
    // The subquery's own LIMIT keeps SQLite from flattening it away with its order, and the
    // CROSS JOINs keep it the outer loop, so rows leave in the index's rank order.
    if (best < 0) {
        statement.sql = "SELECT " + columnList() + ", f.rank AS rank\n" +
                        "FROM (SELECT rowid, rank FROM message_fts WHERE message_fts MATCH ? AND rank MATCH 'bm25(" +
                        std::string(bm25Weights) + ")' ORDER BY rank LIMIT -1) f\n";
    } else {
        // Reading FTS5's rank column would work BM25 out a second time for every row read, and
        // its statistics once more for the search; here the score is worked out once and kept
        // with the few best rows that SQLite's limited sort holds.
        statement.sql = "SELECT " + columnList() + ", f.score AS rank\n" +
                        "FROM (SELECT rowid, bm25(message_fts, " + std::string(bm25Weights) +
                        ") AS score FROM message_fts WHERE message_fts MATCH ? ORDER BY score LIMIT ?) f\n";
        // The limit applies before old versions and filtered messages are dropped, so with best at
        // 50 fewer than 50 rows may come out although more matches exist.
        statement.bindings.push_back(SQLiteValue::integer(best));
    }
    // A hit on an old version finds at least one newer row and is dropped by the newer.id test. A
    // latest version finds none, so it stays as exactly one row.
    statement.sql += "CROSS JOIN message_version mv ON mv.id = f.rowid\nCROSS JOIN message m ON m.id = mv.message_id\n"
                     "LEFT JOIN message_version newer ON newer.message_id = mv.message_id AND newer.seq > mv.seq";
    // Starting with one condition means WHERE can be written without checking for an empty list.
    std::vector<std::string> conditions = {"newer.id IS NULL"};
    appendFilters(query, conditions, statement.bindings);
    statement.sql += "\nWHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i > 0) statement.sql += "\n  AND ";
        statement.sql += conditions[i];
    }
    statement.sql += "\nLIMIT ? OFFSET ?";
    // SQLite reads a negative LIMIT as no limit.
    statement.bindings.push_back(SQLiteValue::integer(-1));
    statement.bindings.push_back(SQLiteValue::integer(0));
    return statement;
}

SearchSQL::SearchSQL(const SearchQuery& query, std::int64_t limit, std::int64_t offset) {
    const std::optional<std::string> expression = query.ftsExpression();
    usesFullText = expression.has_value();
    std::vector<std::string> conditions;
    if (usesFullText) {
        sql = "SELECT " + columnList() + ", bm25(message_fts, " + std::string(bm25Weights) + ") AS rank\n" +
              "FROM message_fts\n" + "JOIN message_version mv ON mv.id = message_fts.rowid\n" +
              "JOIN message m ON m.id = mv.message_id";
        // Its placeholder is the first in the statement, so the expression must be bound before
        // appendFilters adds values.
        conditions.emplace_back("message_fts MATCH ?");
        conditions.emplace_back(latestVersion);
        bindings.push_back(SQLiteValue::text(*expression));
    } else {
        // The version test belongs in ON: in WHERE it would remove messages that have no version.
        sql = "SELECT " + columnList() + ", NULL AS rank\n" + "FROM message m\n" +
              "LEFT JOIN message_version mv ON mv.message_id = m.id AND " + std::string(latestVersion);
    }
    appendFilters(query, conditions, bindings);
    if (!conditions.empty()) {
        sql += "\nWHERE ";
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            if (i > 0) sql += "\n  AND ";
            sql += conditions[i];
        }
    }
    // bm25 gives better matches lower numbers, so ascending order puts the best first. The id
    // settles equal dates, which keeps rows from moving between pages.
    sql += usesFullText ? "\nORDER BY rank, m.date DESC, m.id DESC" : "\nORDER BY m.date DESC, m.id DESC";
    sql += "\nLIMIT ? OFFSET ?";
    // A negative LIMIT would mean no limit to SQLite, so -1 is turned into 0 and yields no rows.
    bindings.push_back(SQLiteValue::integer(std::max<std::int64_t>(limit, 0)));
    bindings.push_back(SQLiteValue::integer(std::max<std::int64_t>(offset, 0)));
}

}  // namespace cobaltmere::search
