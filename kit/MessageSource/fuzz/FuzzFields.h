/*
 * Cuts a fuzzer's input into fields and checks a resolved body against rules worked out again from
 * its text and attachments. FieldReader consumes one span from the front, so the order of a
 * target's reads decides what each byte means. checkResolvedBody tests state, text and hash, then
 * hands the parts to checkParts and the display text's links to checkLinks. The small text helpers
 * let checkLinks compare an address, which is ASCII, with the UTF-16 text it came from. The first
 * broken promise ends the process through fail, so later checks rely on what earlier ones
 * established.
 */
#pragma once

// What the message fuzz targets share: reading fields out of the fuzzer's bytes, stopping with
// the broken promise named, and the promises every resolved body keeps.
#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/Body/LinkDetector.h"
#include "MessageSource/UnicodeText.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::messagesource::fuzzing {

// Aborting makes the fuzzer record the input as a crash. Because this never returns, callers can
// read an optional right after the test that it is set.
[[noreturn]] inline void fail(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

// Fields cut from the front of the input; an exhausted input gives zero bytes and empty slices,
// so every input is some message.
class FieldReader {
public:
    FieldReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t value = rest_.front();
        rest_ = rest_.subspan(1);
        return value;
    }

    // A two-byte little-endian length, then that many bytes (fewer when the input ends first).
    std::span<const std::uint8_t> slice() {
        const std::size_t low = byte();
        const std::size_t length = std::min<std::size_t>(low | (std::size_t{byte()} << 8), rest_.size());
        const std::span<const std::uint8_t> field = rest_.first(length);
        rest_ = rest_.subspan(length);
        return field;
    }

    // Takes all that is left and leaves the reader empty, so a later byte() gives 0.
    std::span<const std::uint8_t> rest() {
        const std::span<const std::uint8_t> field = rest_;
        rest_ = {};
        return field;
    }

private:
    // A view, not a copy: the input must outlive the reader and the spans cut from it.
    std::span<const std::uint8_t> rest_;
};

inline std::string_view asChars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Message text as a device may store it: UTF-8, or raw UTF-16 with unpaired surrogates allowed.
inline std::u16string messageText(std::span<const std::uint8_t> bytes, bool rawUTF16) {
    if (!rawUTF16) return toUTF16(asChars(bytes));
    std::u16string text;
    // Pairs are little-endian and an odd last byte is dropped. For example, the bytes 3D D8 41
    // give the single unit 0xD83D, an unpaired surrogate.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    return text;
}

// Decodes each sequence by its bit pattern first and judges the resulting value afterwards, so it
// does not lean on toUTF16, whose results it helps to check.
inline bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            value = lead & 0x07;
        } else {
            return false;
        }
        // The lead byte counts too, so a sequence needs extra + 1 bytes: E2 with two bytes left is
        // cut short, since 2 <= 2.
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Indexed by the number of continuation bytes, this rejects overlong forms: E0 80 80
        // decodes to 0, below 0x800. The other tests reject ED A0 80 (0xD800, a surrogate) and F4
        // 90 80 80 (0x110000, past the last code point).
        const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

inline std::string lowercaseASCII(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Lower-case digits give -1, since writtenForm writes upper case only. An address ending in %c3%a9
// is therefore read as ending in the plain character 9.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The last character of an address as written: an ASCII character, or the code point whose
// percent-encoded UTF-8 ends the address; 0 when neither.
inline char32_t lastWrittenCharacter(std::string_view url) {
    std::string bytes;
    std::size_t end = url.size();
    // Walks back over escapes until it meets a lead byte. An address ending in %E3%80%82 collects
    // 82, 80 and E3, each put in front, and gives U+3002.
    while (end >= 3 && url[end - 3] == '%' && hexValue(url[end - 2]) >= 0 && hexValue(url[end - 1]) >= 0) {
        const int value = hexValue(url[end - 2]) * 16 + hexValue(url[end - 1]);
        // An escaped ASCII character is not decoded: with nothing collected yet, an address ending
        // in %2E counts as ending in the letter E.
        if (value < 0x80) break;
        bytes.insert(bytes.begin(), static_cast<char>(value));
        end -= 3;
        if ((value & 0xC0) != 0x80) break;
    }
    if (bytes.empty()) return url.empty() ? 0 : static_cast<unsigned char>(url.back());
    if (!isValidUTF8(bytes)) return 0;
    const std::u16string units = toUTF16(bytes);
    // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (units.size() == 2) return 0x10000 + ((units[0] - 0xD800) << 10) + (units[1] - 0xDC00);
    return units.size() == 1 ? units[0] : 0;
}

inline std::u16string unitsOf(char32_t character) {
    if (character < 0x10000) return std::u16string{static_cast<char16_t>(character)};
    // Only the high half needs 0x10000 subtracted, because that number's low ten bits are zero.
    // 0x1F600 gives D83D and DE00.
    return std::u16string{static_cast<char16_t>(0xD800 + ((character - 0x10000) >> 10)),
                          static_cast<char16_t>(0xDC00 + (character & 0x3FF))};
}

// The character as the detector writes it in an address: ASCII as itself, others as
// percent-encoded UTF-8.
inline std::string writtenForm(char32_t character) {
    const std::string utf8 = toUTF8(unitsOf(character));
    if (character < 0x80) return utf8;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string written;
    // The bytes are taken as unsigned so that the shift gives an index from 0 to 15; a negative
    // char would index outside the table.
    for (const unsigned char byte : utf8) written += {'%', hex[byte >> 4], hex[byte & 0x0F]};
    return written;
}

// Counts without overlap. The part must not be empty, or the search would find the same place
// forever.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The links of `text`.
inline void checkLinks(const std::vector<DetectedLink>& links, std::u16string_view text) {
    // An ending the sender wrote percent-encoded looks the same as one the detector encoded;
    // only characters the text holds, and never holds written that way, count.
    const std::string utf8Text = toUTF8(text);
    // ASCII is left out because it is written as itself, which leaves no trace of who wrote it.
    const auto isEncodedByDetector = [&](char32_t character) {
        return character >= 0x80 && text.find(unitsOf(character)) != std::u16string_view::npos &&
               utf8Text.find(writtenForm(character)) == std::string::npos;
    };
    for (std::size_t i = 0; i < links.size(); ++i) {
        const DetectedLink& link = links[i];
        if (link.ordinal != static_cast<int>(i)) fail("link ordinals count from 0 in text order");
        // The signs are tested before the sum: location -5 with length 10 would add up to 5 and
        // pass the size test alone.
        if (link.location < 0 || link.length < 1 || static_cast<std::size_t>(link.location + link.length) > text.size())
            fail("a link's range lies inside its text");
        // Links may touch: a link may start exactly where the one before it ends.
        if (i > 0 && link.location < links[i - 1].location + links[i - 1].length)
            fail("links' ranges are in text order and never overlap");
        if (!link.host || link.host->empty()) fail("every kept link has a host");
        if (lowercaseASCII(*link.host) != *link.host) fail("a link's host is in lower case");
        for (const char c : link.url)
            if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
                fail("a link's address is printable ASCII");
        // Lowered only for comparing scheme and host. The checks of the ending below use link.url
        // itself, because its escapes are recognised in upper case.
        const std::string url = lowercaseASCII(link.url);
        if (!url.starts_with("http://") && !url.starts_with("https://")) fail("only http and https links are kept");
        if (url.find(*link.host) == std::string::npos) fail("a link's host is part of its address");
        const char32_t last = lastWrittenCharacter(link.url);
        const auto lastProperty = static_cast<UChar32>(last);
        const bool isClosingBracket = u_getIntPropertyValue(lastProperty, UCHAR_BIDI_PAIRED_BRACKET_TYPE) == U_BPT_CLOSE;
        // ICU gives the character itself back when it has no paired bracket, so the opener means
        // something only when isClosingBracket holds.
        const auto opener = static_cast<char32_t>(u_getBidiPairedBracket(lastProperty));
        // ASCII endings are held to a fixed list, others to ICU's punctuation property. Closing
        // brackets are left to the balance test below, and a last character of 0 matches neither
        // branch.
        if (last < 0x80 ? std::string_view(".,;:!?'*").find(static_cast<char>(last)) != std::string_view::npos
                        : !isClosingBracket && u_ispunct(lastProperty) && isEncodedByDetector(last))
            fail("trailing punctuation is not part of a link");
        const bool isCountable = last < 0x80 || (isEncodedByDetector(last) && utf8Text.find(writtenForm(opener)) == std::string::npos);
        // An address ending in (x) has one closer and one opener and passes; one ending in (x))
        // has two closers against one and fails.
        if (isClosingBracket && isCountable && occurrences(link.url, writtenForm(last)) > occurrences(link.url, writtenForm(opener)))
            fail("an unbalanced closing bracket is not part of a link");
    }
}

// The placeholder parts, text parts and trailing attachments of `text` (none when absent).
inline void checkParts(const std::vector<MessagePart>& parts, const std::optional<std::u16string>& text,
                       const std::vector<AttachmentGUID>& attachmentGUIDs) {
    // The end of the placed parts so far, in UTF-16 units. Parts of lengths 5, 1 and 4 must start
    // at 0, 5 and 6, and leave 10 here.
    std::size_t covered = 0;
    bool inTrailing = false;
    std::vector<AttachmentGUID> trailing;
    std::set<AttachmentGUID> placed;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const MessagePart& part = parts[i];
        if (part.index != static_cast<int>(i)) fail("part indexes count from 0 in order");
        if (!part.location) {
            if (part.length || part.kind != MessagePart::Kind::attachment || part.messagePartNumber || !part.attachmentGUID)
                fail("a trailing part is an attachment with its GUID and nothing else");
            trailing.push_back(*part.attachmentGUID);
            inTrailing = true;
            continue;
        }
        if (inTrailing) fail("placed parts come before trailing attachments");
        if (!text || !part.length) fail("a placed part has a length and a text to lie in");
        if (*part.location < 0 || static_cast<std::size_t>(*part.location) != covered)
            fail("parts follow each other without gap or overlap");
        // The subtraction cannot wrap: this same test, passed by each earlier part, keeps covered
        // within the text's size.
        if (*part.length < 1 || static_cast<std::size_t>(*part.length) > text->size() - covered)
            fail("a part lies inside the text");
        const std::u16string_view units = std::u16string_view(*text).substr(covered, static_cast<std::size_t>(*part.length));
        if (part.kind == MessagePart::Kind::attachment) {
            if (units != std::u16string_view(&BodyResolver::placeholder, 1))
                fail("an attachment part is exactly one placeholder");
            // A placeholder may lack a GUID; then nothing is marked as placed, and the attachment
            // it might have stood for is still expected at the end.
            if (part.attachmentGUID) placed.insert(*part.attachmentGUID);
        } else {
            if (units.find(BodyResolver::placeholder) != std::u16string_view::npos) fail("a text part holds no placeholder");
            if (part.attachmentGUID) fail("a text part names no attachment");
            if (i > 0 && parts[i - 1].kind == MessagePart::Kind::text &&
                parts[i - 1].messagePartNumber == part.messagePartNumber)
                fail("text is split only where the part number changes");
        }
        covered += units.size();
    }
    // Without a text the total must be 0, which agrees with the rule above that a placed part
    // needs a text.
    if (covered != (text ? text->size() : 0)) fail("the parts cover the whole text");
    std::vector<AttachmentGUID> untaken;
    // Matching is by value: a GUID listed twice and placed once is expected in no trailing part,
    // while one listed twice and never placed is expected twice.
    for (const AttachmentGUID& guid : attachmentGUIDs)
        if (!placed.contains(guid)) untaken.push_back(guid);
    if (trailing != untaken) fail("the attachments no placeholder took follow, in the message's order");
}

// True for an empty string, so the caller tests the length as well.
inline bool isLowercaseHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The promises of BodyResolver::resolve over the given columns.
inline void checkResolvedBody(const ResolvedBody& body, const std::optional<std::u16string>& textColumn,
                              const std::optional<Bytes>& attributedBody, const std::vector<AttachmentGUID>& attachmentGUIDs) {
    if ((body.state == BodyState::ok) != body.text.has_value()) fail("a body has text exactly when it is ok");
    // Presence decides, not content: an empty text column must still give an ok body, with an
    // empty text.
    if (textColumn && body.state != BodyState::ok) fail("a text column always gives an ok body");
    if (!textColumn && !attributedBody && (body.state == BodyState::ok || body.state == BodyState::undecodable))
        fail("nothing to decode gives an empty body or none");
    if (body.findings.size() > 1) fail("at most one finding explains the decision");
    if (body.textHash.size() != 64 || !isLowercaseHex(body.textHash)) fail("the hash is 64 lowercase hex digits");
    // Computed again from the resolved text rather than the text column, so the hash must follow
    // the text the resolver settled on.
    if (body.textHash != BodyResolver::textHash(body.text, attributedBody)) fail("the hash is of the chosen content");
    checkParts(body.parts, body.text, attachmentGUIDs);
    if (!body.text && body.parts != PartExtractor::trailingAttachments(attachmentGUIDs, 0))
        fail("a body without text has its attachments as trailing parts");
    const std::optional<std::u16string> display = body.displayText();
    if (display.has_value() != body.text.has_value() ||
        (display && display->find(BodyResolver::placeholder) != std::u16string::npos))
        fail("the display text is the text without placeholders");
    // Link ranges are measured in the display text, not in body.text. With a placeholder before
    // it, a link at offset 1 of the text lies at offset 0 here.
    checkLinks(body.links, display ? std::u16string_view(*display) : std::u16string_view());
    // Running the detector again also catches a link that is well formed but missing, extra or
    // taken from another text.
    if (body.links != (display ? LinkDetector::links(*display) : std::vector<DetectedLink>{}))
        fail("links are those of the display text");
}

}  // namespace cobaltmere::messagesource::fuzzing
