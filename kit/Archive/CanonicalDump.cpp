/*
 * Turns the contents of an archive database into plain text that can be compared. A fixed list of
 * queries is run, each row becomes one line of rendered values, and the lines of each section are
 * sorted before they are written under its heading. Links between tables appear as guids and
 * addresses instead of the ids they are joined on, so neither those ids nor the order of insertion
 * affects the result. Text is escaped so that a row stays on one line, and blobs are reduced to a
 * length and a hash.
 */
#include "Archive/CanonicalDump.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace cobaltmere::archive {

namespace {

// The query's column order is the order of the values on a line, so changing it changes the dump.
struct Section {
    std::string_view name;
    std::string_view query;
};

// Sections are written in this order. The outer queries have no ORDER BY because lines are sorted
// after rendering. The inner one for chat members is needed, since group_concat joins values in
// the order it receives them and the list is a single value by then. An address joined with a
// service is NULL when either is NULL. DISTINCT folds rows that repeat, for instance across
// imports; sections without it keep duplicates. The array size must follow the number of entries:
// a larger one would leave sections with empty queries.
const std::array<Section, 15> kSections = {{
    {"handles", "SELECT address, service, country, normalized FROM handle"},
    {"chats",
     "SELECT c.guid, c.chat_identifier, c.service, c.style, c.display_name, c.group_id,\n"
     "       (SELECT group_concat(a, ',') FROM (SELECT h.address || '/' || h.service AS a FROM chat_handle ch\n"
     "          JOIN handle h ON h.id = ch.handle_id WHERE ch.chat_id = c.id ORDER BY a)) AS members\n"
     "FROM chat c"},
    {"messages",
     "SELECT m.guid, c.guid, sh.address || '/' || sh.service, m.is_from_me, m.service, m.date, m.date_raw,\n"
     "       m.date_delivered, m.date_read, m.kind, m.associated_guid, m.associated_part, m.associated_type,\n"
     "       m.associated_emoji, m.reply_to_guid, m.reply_to_part, m.item_type, m.group_action_type, m.group_title,\n"
     "       oh.address || '/' || oh.service, m.balloon_bundle_id, m.expressive_send_style_id, m.is_audio_message,\n"
     "       m.error, m.date_edited, m.date_retracted, m.source_rowid\n"
     "FROM message m\n"
     "LEFT JOIN chat c ON c.id = m.chat_id\n"
     "LEFT JOIN handle sh ON sh.id = m.sender_handle_id\n"
     "LEFT JOIN handle oh ON oh.id = m.other_handle_id"},
    {"versions",
     "SELECT m.guid, v.seq, v.body_state, v.text, v.text_hash, v.attributed_body, v.message_summary_info\n"
     "FROM message_version v JOIN message m ON m.id = v.message_id"},
    {"parts",
     "SELECT m.guid, v.seq, p.part_index, p.kind, p.text_range_location, p.text_range_length, p.attachment_guid\n"
     "FROM message_part p JOIN message_version v ON v.id = p.message_version_id JOIN message m ON m.id = "
     "v.message_id"},
    {"links",
     "SELECT m.guid, v.seq, l.ordinal, l.url, l.host\n"
     "FROM message_link l JOIN message_version v ON v.id = l.message_version_id JOIN message m ON m.id = "
     "v.message_id"},
    {"attachments",
     "SELECT a.guid, m.guid, a.source_filename, a.transfer_name, a.uti, a.mime_type, a.total_bytes, a.is_sticker,\n"
     "       a.hide_attachment, a.is_outgoing, a.created_date, cur.state, cur.sha256, cur.verified\n"
     "FROM attachment a JOIN message m ON m.id = a.message_id\n"
     "JOIN attachment_current cur ON cur.attachment_id = a.id"},
    {"recently deleted",
     "SELECT DISTINCT m.guid, c.guid, d.delete_date, d.delete_date_raw\n"
     "FROM recently_deleted d JOIN message m ON m.id = d.message_id LEFT JOIN chat c ON c.id = d.chat_id"},
    {"deleted parts",
     "SELECT m.guid, c.guid, p.part_index, p.delete_date, p.delete_date_raw, p.part_text, p.part_hash, p.text,\n"
     "       p.attachment_guid, p.body_state\n"
     "FROM recently_deleted_part p JOIN message m ON m.id = p.message_id LEFT JOIN chat c ON c.id = p.chat_id"},
    {"companions",
     "SELECT a.guid, x.name, x.role, x.state, x.sha256, x.declared_bytes\n"
     "FROM attachment_companion x JOIN attachment a ON a.id = x.attachment_id\n"
     "WHERE x.import_id = (SELECT max(y.import_id) FROM attachment_companion y\n"
     "                     WHERE y.attachment_id = x.attachment_id AND y.name = x.name)"},
    {"blob links", "SELECT a.guid, l.sha256 FROM attachment_blob_link l JOIN attachment a ON a.id = l.attachment_id"},
    {"blobs", "SELECT sha256, byte_count, kind FROM attachment_blob"},
    {"contacts", "SELECT DISTINCT normalized_value, display_name, kind FROM contact"},
    {"problems",
     "SELECT DISTINCT stage, severity, source_table, source_rowid, guid, reason FROM import_problem\n"
     "WHERE import_id IN (SELECT id FROM import_run WHERE status = 'completed')"},
    {"latest completed sightings",
     "SELECT m.guid FROM sighting s JOIN message m ON m.id = s.message_id\n"
     "WHERE s.import_id = (SELECT max(id) FROM backup_import_run WHERE status = 'completed')"},
}};

// Written without quotes, so NULL differs both from an empty text, which gives "", and from a text
// holding this very character.
constexpr std::string_view kNull = "\u2205";
constexpr std::string_view kSeparator = " | ";

// Sixteen digits hold any 64-bit value. Leading zeros are not written: 255 gives "ff" and 0 gives
// "0".
std::string hex(std::uint64_t value) {
    std::array<char, 16> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr;
    return std::string(digits.data(), end);
}

// The 64-bit FNV-1a hash: each byte is mixed in before the multiplication, which wraps modulo
// 2^64. It serves as a short fingerprint for comparing dumps, not as a cryptographic digest. Empty
// input returns the starting value.
std::uint64_t fnv1a64(const sqlitekit::Bytes& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::uint8_t byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Six decimals, independent of the locale: 1.5 gives "1.500000", and differences beyond the sixth
// decimal mostly vanish. The largest double has 309 digits before the point, so with a sign, the
// point and the decimals it fits the buffer.
std::string fixedSix(double value) {
    std::array<char, 400> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed, 6);
    return std::string(digits.data(), result.ptr);
}

// Covers the control characters below space, DEL with the C1 range, and the Unicode line and
// paragraph separators, which could otherwise break a line in two. A negative value would also
// count as unprintable, so callers must deal with ill-formed input first.
bool isUnprintable(UChar32 scalar) {
    return scalar < 0x20 || (scalar >= 0x7f && scalar < 0xa0) || scalar == 0x2028 || scalar == 0x2029;
}

// Double quotes around the text; the backslash, both quotes, NUL, line feed, carriage return and
// tab escaped by name, other control characters as \u{hex}. Ill-formed UTF-8 reads as U+FFFD.
std::string quotedText(std::string_view text) {
    std::string out = "\"";
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 scalar = 0;
        // Advances `offset` past one whole sequence and sets `scalar` to its code point, or to a
        // negative value when the bytes are ill-formed.
        U8_NEXT(bytes, offset, length, scalar);
        // Each `continue` goes on with the while loop and so skips the general handling below the
        // switch.
        switch (scalar) {
            case '\\': out += "\\\\"; continue;
            case '\'': out += "\\'"; continue;
            case '"': out += "\\\""; continue;
            case 0: out += "\\0"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (scalar < 0) {
            out += "\uFFFD";
        } else if (isUnprintable(scalar)) {
            out += "\\u{" + hex(static_cast<std::uint64_t>(scalar)) + "}";
        } else {
            // Copies the original bytes of the character, so the text is not normalised here: an é
            // stored as two code points stays two.
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
        }
    }
    return out + "\"";
}

// The canonically composed form, by which lines are ordered.
std::string composed(const std::string& line) {
    UErrorCode status = U_ZERO_ERROR;
    // The instance is shared and owned by ICU, so it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // When ICU fails, the line serves as its own key, so sorting goes on by its plain bytes.
    if (U_FAILURE(status)) return line;
    const icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(line), status);
    if (U_FAILURE(status)) return line;
    std::string out;
    normal.toUTF8String(out);
    return out;
}

}  // namespace

// The kinds stay distinguishable in the output: integer 1 gives "1", real 1 gives "1.000000" and
// text 1 gives the digit in quotes. Each value is dereferenced only under its own kind.
std::string CanonicalDump::render(const sqlitekit::SQLiteValue& value) {
    using Kind = sqlitekit::SQLiteValue::Kind;
    switch (value.kind()) {
        case Kind::integer: return std::to_string(*value.asInteger());
        case Kind::real: return fixedSix(*value.asReal());
        case Kind::text: return quotedText(*value.asText());
        case Kind::blob: {
            const sqlitekit::Bytes& bytes = *value.asBlob();
            // The length stands beside the hash, so blobs of different sizes differ even if their
            // hashes collide. An empty blob gives "blob:0:cbf29ce484222325".
            return "blob:" + std::to_string(bytes.size()) + ":" + hex(fnv1a64(bytes));
        }
        case Kind::null: break;
    }
    return std::string(kNull);
}

// Builds the whole dump in memory, holding the rows and sort keys of one section at a time. A
// section without rows still prints its heading, so an empty table remains visible.
std::string CanonicalDump::make(sqlitekit::Connection& connection) {
    std::string dump;
    for (const Section& section : kSections) {
        // (composed form, line): UTF-8 byte order is code point order; lines that are only
        // canonically equivalent fall back to their own bytes, so the order never depends on
        // the order rows were read in.
        std::vector<std::pair<std::string, std::string>> lines;
        for (const auto& row : connection.query(section.query)) {
            std::string line;
            for (std::size_t column = 0; column < row.values().size(); ++column) {
                // The separator can also occur inside a text, but there it lies between quotes,
                // and quotes within the text are escaped, so the columns can still be told apart.
                if (column > 0) line += kSeparator;
                line += render(row.values()[column]);
            }
            // The key has to be made before `line` is moved from on the next line.
            std::string key = composed(line);
            lines.emplace_back(std::move(key), std::move(line));
        }
        // Identical lines are kept, so a row that occurs twice shows up twice.
        std::sort(lines.begin(), lines.end());
        dump += "## ";
        dump += section.name;
        dump += '\n';
        // Only the original line is written; the composed key is used for ordering alone, so
        // differences in normalisation remain visible in the dump.
        for (const auto& [key, line] : lines) {
            dump += line;
            dump += '\n';
        }
    }
    return dump;
}

}  // namespace cobaltmere::archive
