/*
 * Checks, repairs and cuts UTF-8 held in plain byte strings. Checking and repairing both walk the
 * input through sequenceLength, so they agree on what is ill-formed; cutting only looks for
 * continuation bytes and relies on text that is already well-formed.
 */
#include "SQLiteKit/UTF8.h"

#include <cstdint>
#include <cstring>

namespace cobaltmere::sqlitekit {

namespace {

// Length of the well-formed sequence starting at `at`, or 0 when ill-formed; in that case
// `maximalSubpart` receives how many bytes form the maximal subpart (at least 1).
std::size_t sequenceLength(std::string_view bytes, std::size_t at, std::size_t& maximalSubpart) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    maximalSubpart = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the last branch with
    // stray continuation bytes and leads above 0xF4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed bounds apply to the second byte alone: after 0xE0 anything below 0xA0 would
        // be overlong, and after 0xED anything above 0x9F would be a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) return 0;
        const std::uint8_t next = byte(at + i);
        if (next < low || next > high) return 0;
        low = 0x80;
        high = 0xBF;
        // Counts the bytes accepted so far. For E2 82 41 it ends at 2, so the repair writes one
        // replacement for E2 82 and then reads 41 as "A".
        maximalSubpart = i + 1;
    }
    return length;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    std::size_t at = 0;
    std::size_t subpart = 0;
    while (at < bytes.size()) {
        // ASCII, most of most text, eight bytes at a time.
        for (std::uint64_t eight = 0; bytes.size() - at >= sizeof eight; at += sizeof eight) {
            std::memcpy(&eight, bytes.data() + at, sizeof eight);
            // A set top bit in one of the eight bytes marks non-ASCII; the mask is the same for
            // each byte, so byte order does not matter.
            if ((eight & 0x8080808080808080ULL) != 0) break;
        }
        // The fast loop may have used up the input, and sequenceLength reads its first byte
        // without a bounds check.
        if (at == bytes.size()) break;
        const std::size_t length = sequenceLength(bytes, at, subpart);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string repairUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string repaired;
    repaired.reserve(bytes.size() + 8);
    std::size_t at = 0;
    std::size_t subpart = 0;
    while (at < bytes.size()) {
        const std::size_t length = sequenceLength(bytes, at, subpart);
        if (length == 0) {
            repaired += "\xEF\xBF\xBD";
            // The subpart is at least 1, so the loop moves on even at a stray byte.
            at += subpart;
        } else {
            repaired.append(bytes.substr(at, length));
            at += length;
        }
    }
    return repaired;
}

// Steps over a first byte and then its continuation bytes, once per code point. For code points of
// 1, 2 and 3 bytes, a count of 2 gives the first 3 bytes. The result points into the caller's
// text.
std::string_view prefixOfCodePoints(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; seen < count && at < text.size(); ++seen) {
        ++at;
        while (at < text.size() && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

}  // namespace cobaltmere::sqlitekit
