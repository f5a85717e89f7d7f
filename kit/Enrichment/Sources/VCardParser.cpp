/*
 * Turns the raw bytes of a contact-card file into cards in stages, each working on the output of
 * the one before. The bytes first become UTF-8 text, folded and soft-broken lines are then joined
 * into logical lines, and a logical line with a colon is split into property name, parameters and
 * value. Between BEGIN and END the values gather in one OpenCard; END hands it to finished, which
 * picks a display name or drops the card. No state outlives a call, and input that fits no stage
 * is skipped or replaced, not reported.
 */
#include "Enrichment/Sources/VCardParser.h"

#include "Enrichment/NameText.h"
#include "SQLiteKit/UTF8.h"

#include <optional>

namespace cobaltmere::enrichment::VCardParser {

namespace {

// Must stay in upper case, since text is raised to upper case before it is compared with this. Its
// length, 16, also sets the overlap in LogicalLine::append.
constexpr std::string_view kQuotedPrintable = "QUOTED-PRINTABLE";

// ASCII only and independent of the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCased(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = upper(c);
    return result;
}

// Whether `text` holds "QUOTED-PRINTABLE" in any letter case, looking only at what starts at
// or after `from`.
bool mentionsQuotedPrintable(std::string_view text, std::size_t from = 0) {
    if (text.size() < kQuotedPrintable.size()) return false;
    for (std::size_t at = from; at + kQuotedPrintable.size() <= text.size(); ++at) {
        std::size_t matched = 0;
        while (matched < kQuotedPrintable.size() && upper(text[at + matched]) == kQuotedPrintable[matched]) ++matched;
        if (matched == kQuotedPrintable.size()) return true;
    }
    return false;
}

// A Latin-1 byte has the value of its code point, so no byte can fail; those from 0x80 up take two
// bytes in UTF-8. 0xE9 (é) becomes 0xC3 0xA9.
std::string latin1AsUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 4);
    for (const char c : bytes) {
        // Plain char may be signed; without the cast a byte such as 0xE9 would be negative and
        // pass the ASCII test.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

// The choice is made for the whole input: a single ill-formed byte makes all of it read as
// Latin-1.
std::string asText(std::string_view bytes) {
    return sqlitekit::isValidUTF8(bytes) ? std::string(bytes) : latin1AsUTF8(bytes);
}

// Does not check its argument: the caller must pass a code point up to 0x10FFFF that is not a
// surrogate. utf16AsUTF8 ensures this by replacing unpaired surrogates first.
void appendUTF8(std::string& text, char32_t point) {
    if (point < 0x80) {
        text.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (point >> 6)));
        text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        text.push_back(static_cast<char>(0xE0 | (point >> 12)));
        text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (point >> 18)));
        text.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// UTF-16 after its byte-order mark, as UTF-8; an unpaired surrogate or a lone last byte becomes
// U+FFFD.
std::string utf16AsUTF8(std::string_view bytes, bool bigEndian) {
    constexpr char32_t kReplacement = 0xFFFD;
    // Needs two bytes at `at`. Going through unsigned char keeps a negative char from spreading
    // its sign bits over the other half of the unit.
    const auto unit = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(bigEndian ? (first << 8 | second) : (second << 8 | first));
    };
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        const char16_t high = unit(at);
        at += 2;
        if (high >= 0xD800 && high <= 0xDBFF && at + 1 < bytes.size()) {
            // The second unit is consumed only when it completes the pair. Otherwise the next
            // round reads it on its own, so D800 0041 gives U+FFFD and then "A".
            const char16_t low = unit(at);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                at += 2;
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                appendUTF8(text, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        appendUTF8(text, (high >= 0xD800 && high <= 0xDFFF) ? kReplacement : high);
    }
    if (at < bytes.size()) appendUTF8(text, kReplacement);
    return text;
}

// A whole file's text: UTF-16 when it starts with a UTF-16 byte-order mark, else UTF-8 (its
// mark dropped), else ISO Latin-1.
std::string fileText(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE")) return utf16AsUTF8(bytes.substr(2), false);
    if (bytes.starts_with("\xFE\xFF")) return utf16AsUTF8(bytes.substr(2), true);
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return asText(bytes);
}

// U+FEFF as UTF-8: files joined together keep each one's mark at the start of a line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The result points into the caller's buffer, so it must be copied before that buffer goes away.
std::string_view trimmedOfSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// `from` must not be empty, or the search would find the same place for ever. Replacement text is
// not searched again: with "\\" replaced by "\", four backslashes become two, not one.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        result.append(text, start, at - start);
        result += to;
        start = at + from.size();
    }
    result.append(text, start);
    text = std::move(result);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A logical line: the unfolded text, and whether it mentions quoted-printable (kept as lines
// grow so that a long run of soft breaks is not searched again at every join).
struct LogicalLine {
    std::string text;
    bool quotedPrintable = false;

    void append(std::string_view more) {
        // Searching restarts 15 characters before the join, one less than the keyword's length, so
        // a keyword split across two physical lines is still found and one wholly in the old text
        // is not looked for twice.
        const std::size_t from = text.size() >= kQuotedPrintable.size() - 1
                                     ? text.size() - (kQuotedPrintable.size() - 1)
                                     : 0;
        text += more;
        if (!quotedPrintable) quotedPrintable = mentionsQuotedPrintable(text, from);
    }
};

// Gives at least one line, even for empty text. A physical line that starts with a space or tab
// continues the one before without that character: "FN:Ann Be" and " rg" become "FN:Ann Berg". At
// the very start there is nothing to continue, so such a line stands by itself.
std::vector<LogicalLine> logicalLines(std::string_view text) {
    std::vector<LogicalLine> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        std::string_view raw = text.substr(start, end - start);
        while (raw.starts_with(kByteOrderMark)) raw.remove_prefix(kByteOrderMark.size());
        if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t') && !lines.empty()) {
            lines.back().append(raw.substr(1));
        } else if (!lines.empty() && !lines.back().text.empty() && lines.back().text.back() == '=' &&
                   lines.back().quotedPrintable) {
            // A soft line break: "=" goes and the next physical line follows directly. The
            // quoted-printable condition matters because base64 data may also end in "=" as
            // padding, and would otherwise swallow the next property.
            lines.back().text.pop_back();
            lines.back().append(raw);
        } else {
            LogicalLine line;
            line.append(raw);
            lines.push_back(std::move(line));
        }
        // Stops after the last line. Text that ends in a line break gets one more round and so a
        // final empty line.
        if (end == text.size()) break;
        // CR LF is one line end; a lone CR is one too.
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

// The pieces are views into `text`, which must outlive them. With `keepEmpty` the position of each
// piece is preserved: "a;;b" gives three pieces, otherwise two.
std::vector<std::string_view> pieces(std::string_view text, bool keepEmpty) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (true) {
        const std::size_t semicolon = text.find(';', start);
        const std::string_view piece =
            text.substr(start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
        if (keepEmpty || !piece.empty()) result.push_back(piece);
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    return result;
}

// Reads the parts by position, family name first, and puts them in spoken order:
// "Berg;Ann;Maria;Dr." gives "Ann Maria Berg". Parts from the fourth on are ignored, and missing
// or blank ones leave no double space.
std::string structuredName(std::string_view n) {
    const std::vector<std::string_view> parts = pieces(n, true);
    const auto part = [&](std::size_t index) {
        // The trimmed view points into the temporary that unescaped returns, so it is copied
        // within the same expression.
        return index < parts.size() ? std::string(trimmedOfSpacesAndTabs(unescaped(parts[index]))) : std::string();
    };
    std::string joined;
    for (const std::string& piece : {part(1), part(2), part(0)}) {
        if (piece.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined += piece;
    }
    return joined;
}

// What has been read of a card that is not yet closed. It owns its strings because the line and
// decoding buffers they come from do not last. A repeated FN, N or ORG replaces the earlier one,
// while phones and e-mails add up.
struct OpenCard {
    std::optional<std::string> fn;
    std::optional<std::string> n;
    std::optional<std::string> org;
    std::vector<std::string> phones;
    std::vector<std::string> emails;
};

// Candidates are judged after cleaning, so an FN of nothing but spaces falls through to N and then
// to ORG.
std::optional<Card> finished(OpenCard card) {
    if (card.phones.empty() && card.emails.empty()) return std::nullopt;
    std::optional<std::string> candidates[] = {
        card.fn, card.n ? std::optional<std::string>(structuredName(*card.n)) : std::nullopt, card.org};
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        std::string name = NameText::cleanedName(*candidate);
        if (!name.empty()) return Card{std::move(name), std::move(card.phones), std::move(card.emails)};
    }
    return std::nullopt;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Card& card) {
    out << "Card(\"" << card.name << "\", phones:";
    for (const std::string& phone : card.phones) out << " \"" << phone << "\"";
    out << ", emails:";
    for (const std::string& email : card.emails) out << " \"" << email << "\"";
    return out << ")";
}

std::string unescaped(std::string_view value) {
    std::string text(value);
    replaceAll(text, "\\n", " ");
    replaceAll(text, "\\N", " ");
    replaceAll(text, "\\,", ",");
    replaceAll(text, "\\;", ";");
    replaceAll(text, "\\\\", "\\");
    return text;
}

std::string decodedQuotedPrintable(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '=' && i + 2 < value.size()) {
            const int high = hexValue(value[i + 1]);
            const int low = hexValue(value[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(value[i]);
    }
    // The encoding is judged only once all bytes are decoded, because one character can span
    // several escapes: "=C3=A9" is é only when both bytes are together.
    return asText(bytes);
}

std::vector<Card> parse(std::string_view bytes) {
    const std::string text = fileText(bytes);
    std::vector<Card> cards;
    std::optional<OpenCard> current;
    for (const LogicalLine& line : logicalLines(text)) {
        const std::string_view whole = line.text;
        // The first colon ends the head, so later ones, as in "TEL:tel:+1", stay in the value.
        const std::size_t colon = whole.find(':');
        if (colon == std::string_view::npos) continue;
        const std::vector<std::string_view> head = pieces(whole.substr(0, colon), false);
        if (head.empty()) continue;
        std::string name = upperCased(head.front());
        // Drops a group prefix: "ITEM1.TEL" becomes "TEL".
        if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(0, dot + 1);
        std::string_view value = whole.substr(colon + 1);

        if (name == "BEGIN" && upperCased(value) == "VCARD") {
            // A BEGIN inside an open card discards what that card had gathered. As only END
            // produces a card, one that is never closed gives nothing.
            current.emplace();
            continue;
        }
        if (name == "END" && upperCased(value) == "VCARD") {
            if (current) {
                if (auto card = finished(std::move(*current))) cards.push_back(std::move(*card));
            }
            current.reset();
            continue;
        }
        if (!current) continue;

        // Declared outside the loop because `value` may point into it until the end of this round.
        // The loop starts at 1 to skip the property name and stops at the first match so that the
        // value is not decoded twice.
        std::string decoded;
        for (std::size_t i = 1; i < head.size(); ++i) {
            if (mentionsQuotedPrintable(head[i])) {
                decoded = decodedQuotedPrintable(value);
                value = decoded;
                break;
            }
        }
        if (name == "FN") {
            current->fn = unescaped(value);
        } else if (name == "N") {
            // Stays escaped and unsplit here; structuredName splits it into parts before it
            // replaces escapes.
            current->n = std::string(value);
        } else if (name == "ORG") {
            // Takes the first piece that is not empty, so "Harbour Clinic;Reception" gives
            // "Harbour Clinic".
            const std::vector<std::string_view> orgPieces = pieces(value, false);
            current->org = orgPieces.empty() ? std::string() : unescaped(orgPieces.front());
        } else if (name == "TEL") {
            if (value.starts_with("tel:")) value.remove_prefix(4);
            current->phones.emplace_back(value);
        } else if (name == "EMAIL") {
            current->emails.push_back(unescaped(value));
        }
    }
    return cards;
}

}  // namespace cobaltmere::enrichment::VCardParser
