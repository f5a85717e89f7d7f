/*
 * Extracts one display name from a card's raw bytes in a single pass over its lines. The bytes are
 * first brought to UTF-8, so the later steps work on one encoding whatever the card used. The text
 * is then cut into lines, each line into a property name and a value at its first colon, and the
 * structured name into its semicolon pieces. These steps pass views into that one text, which
 * therefore has to outlive them; only the returned name is a copy. No state outlasts a call.
 */
#include "Archive/ContactCardName.h"

#include <string_view>
#include <vector>

namespace cobaltmere::archive {

namespace {

// Decides the encoding of the whole card: one malformed sequence anywhere makes the caller read
// every byte as Latin-1. Empty input counts as well formed. Leads 0xC0 and 0xC1 are refused at
// once because they could only begin overlong forms, so two-byte sequences need no later range
// check.
bool isWellFormedUTF8(std::span<const std::uint8_t> bytes) {
    std::size_t index = 0;
    while (index < bytes.size()) {
        const std::uint8_t lead = bytes[index];
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // Written as a subtraction, which cannot wrap because index is below the size here; a
        // sequence cut off by the end of the card is malformed.
        if (bytes.size() - index < length) return false;
        for (std::size_t offset = 1; offset < length; ++offset) {
            const std::uint8_t continuation = bytes[index + offset];
            if ((continuation & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            return false;
        }
        index += length;
    }
    return true;
}

// Latin-1 byte values equal their code points, so this cannot fail: 0xE9 becomes C3 A9. The result
// may grow to twice the reserved size.
std::string latin1AsUTF8(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const std::uint8_t byte : bytes) {
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

// The length of the line break at `index`, or 0: LF, VT, FF, CR (a CR LF pair counts as one),
// NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::size_t lineBreakLength(std::string_view text, std::size_t index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte == '\r') return (index + 1 < text.size() && text[index + 1] == '\n') ? 2 : 1;
    if (byte == '\n' || byte == '\v' || byte == '\f') return 1;
    const std::string_view rest = text.substr(index);
    // The text is UTF-8 by now, so a Latin-1 card's single byte 0x85 arrives here as C2 85 and
    // breaks the line too.
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

// Always gives at least one line, the last being empty when the text is empty or ends in a break.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t breakLength = lineBreakLength(text, index);
        if (breakLength == 0) {
            ++index;
            continue;
        }
        result.push_back(text.substr(start, index - start));
        index += breakLength;
        start = index;
    }
    result.push_back(text.substr(start));
    return result;
}

std::string_view trimmedOfSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Takes the first non-empty piece, so ";fn;X=1" gives "FN"; with no such piece the name is empty
// and matches no property.
std::string propertyName(std::string_view beforeColon) {
    std::string_view name;
    while (!beforeColon.empty()) {
        const std::size_t semicolon = beforeColon.find(';');
        const std::string_view piece = beforeColon.substr(0, semicolon);
        if (!piece.empty()) {
            name = piece;
            break;
        }
        if (semicolon == std::string_view::npos) break;
        beforeColon.remove_prefix(semicolon + 1);
    }
    std::string upper(name);
    for (char& character : upper) {
        if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    }
    return upper;
}

// Empty pieces are kept because a piece's position tells its meaning: "Doe;;" gives "Doe" and two
// empty ones.
std::vector<std::string_view> semicolonPieces(std::string_view value) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t semicolon = value.find(';', start);
        pieces.push_back(value.substr(start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start));
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    return pieces;
}

}  // namespace

std::optional<std::string> contactCardName(std::span<const std::uint8_t> bytes) {
    // Tested before the bytes are scanned or copied, so an oversized card costs nothing.
    if (bytes.size() >= kContactCardByteLimit) return std::nullopt;
    const std::string text = isWellFormedUTF8(bytes)
                                 ? std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())
                                 : latin1AsUTF8(bytes);
    std::optional<std::string> structuredName;
    for (const std::string_view rawLine : lines(text)) {
        const std::string_view line = trimmedOfSpacesAndTabs(rawLine);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = propertyName(line.substr(0, colon));
        const std::string_view value = trimmedOfSpacesAndTabs(line.substr(colon + 1));
        if (name == "FN") {
            // The first non-empty value ends the search; an empty one is passed over, leaving
            // later lines and the structured name in play.
            if (!value.empty()) return std::string(value);
        } else if (name == "N") {
            // "N:Doe;Jane;;" has the family name first and comes out as "Jane Doe"; pieces after
            // the second are ignored.
            const std::vector<std::string_view> pieces = semicolonPieces(value);
            const std::string_view family = pieces.size() > 0 ? pieces[0] : std::string_view();
            const std::string_view given = pieces.size() > 1 ? pieces[1] : std::string_view();
            std::string joined(given);
            if (!family.empty()) {
                if (!joined.empty()) joined.push_back(' ');
                joined.append(family);
            }
            // Held back rather than returned, since a formatted name may still follow. A later N
            // replaces this one even when it is empty.
            structuredName = std::move(joined);
        }
    }
    if (structuredName && !structuredName->empty()) return structuredName;
    return std::nullopt;
}

}  // namespace cobaltmere::archive
