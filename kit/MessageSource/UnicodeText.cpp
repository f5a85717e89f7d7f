#include "MessageSource/UnicodeText.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace cobaltmere::messagesource {

std::u16string toUTF16(std::string_view utf8) {
    // ASCII, most text, is its own UTF-16 unit by unit.
    if (std::all_of(utf8.begin(), utf8.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
        return std::u16string(utf8.begin(), utf8.end());
    }
    // Well-formed text is decoded here, in one pass into room kept for the next text; at the
    // first ill-formed sequence the text is left to ICU, which puts U+FFFD for each ill-formed
    // part.
    thread_local std::u16string decoded;
    if (decoded.size() < utf8.size()) decoded.resize(utf8.size());
    const auto* at = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto* const end = at + utf8.size();
    char16_t* out = decoded.data();
    bool wellFormed = utf8.size() <= static_cast<std::size_t>(INT32_MAX);
    while (wellFormed && at != end) {
        const std::uint8_t lead = *at;
        if (lead < 0x80) {
            *out++ = lead;
            ++at;
            continue;
        }
        // The well-formed sequences of the Unicode standard (its table 3-7).
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        char32_t c = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            wellFormed = false;
            break;
        }
        if (static_cast<std::size_t>(end - at) < length || at[1] < low || at[1] > high) {
            wellFormed = false;
            break;
        }
        c = (c << 6) | (at[1] & 0x3F);
        for (std::size_t i = 2; i < length && wellFormed; ++i) {
            wellFormed = (at[i] & 0xC0) == 0x80;
            c = (c << 6) | (at[i] & 0x3F);
        }
        if (!wellFormed) break;
        if (c < 0x10000) {
            *out++ = static_cast<char16_t>(c);
        } else {
            *out++ = static_cast<char16_t>(0xD7C0 + (c >> 10));
            *out++ = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        }
        at += length;
    }
    if (!wellFormed) {
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
        return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
    }
    std::u16string text(decoded.data(), static_cast<std::size_t>(out - decoded.data()));
    // A long text's room is given back rather than kept.
    if (decoded.capacity() > (1 << 16)) std::u16string().swap(decoded);
    return text;
}

std::string toUTF8(std::u16string_view utf16) {
    icu::UnicodeString text(false, utf16.data(), static_cast<int32_t>(utf16.size()));
    std::string out;
    text.toUTF8String(out);
    return out;
}

namespace {

// The invisible characters that a real name may need where they stand: the joiners (Indic,
// Arabic and Persian letters, emoji sequences), variation selectors, the combining grapheme
// joiner, Mongolian's selectors and separator, and the tags of a flag's emoji sequence.
bool isKeptInPlace(UChar32 c) {
    return c == 0x200C || c == 0x200D || c == 0x034F || (c >= 0x180B && c <= 0x180F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0xE0020 && c <= 0xE007F);
}

// Scripts whose letters join or part by ZWJ and ZWNJ.
bool joinsLetters(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(c, &status)) {
    case USCRIPT_ARABIC:
    case USCRIPT_SYRIAC:
    case USCRIPT_NKO:
    case USCRIPT_MONGOLIAN:
    case USCRIPT_THAANA:
    case USCRIPT_ADLAM:
    case USCRIPT_MANDAIC:
    case USCRIPT_DEVANAGARI:
    case USCRIPT_BENGALI:
    case USCRIPT_GURMUKHI:
    case USCRIPT_GUJARATI:
    case USCRIPT_ORIYA:
    case USCRIPT_TAMIL:
    case USCRIPT_TELUGU:
    case USCRIPT_KANNADA:
    case USCRIPT_MALAYALAM:
    case USCRIPT_SINHALA:
    case USCRIPT_TIBETAN:
    case USCRIPT_MYANMAR:
    case USCRIPT_KHMER:
    case USCRIPT_BALINESE:
    case USCRIPT_JAVANESE: return U_SUCCESS(status);
    default: return false;
    }
}

bool isPictographic(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(c, UCHAR_EMOJI_MODIFIER) ||
           c == 0xFE0F || u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR);
}

// Whether the character `c`, found in place after `previous` (the last character kept, or
// none: -1) and before `next` (what follows it once cleaned: nextStaying), stays in the name.
bool staysInPlace(UChar32 c, UChar32 previous, UChar32 next) {
    if (previous < 0 || previous == ' ') return false;
    if (c == 0x200C || c == 0x200D) {
        if (next < 0) return false;
        if (joinsLetters(previous) && joinsLetters(next)) return true;
        return c == 0x200D && isPictographic(previous) && u_hasBinaryProperty(next, UCHAR_EXTENDED_PICTOGRAPHIC);
    }
    if ((c >= 0x180B && c <= 0x180F)) {
        UErrorCode status = U_ZERO_ERROR;
        return uscript_getScript(previous, &status) == USCRIPT_MONGOLIAN;
    }
    if (c >= 0xE0020 && c <= 0xE007F) return previous == 0x1F3F4 || (previous >= 0xE0020 && previous <= 0xE007E);
    if (c == 0x034F) return (U_GET_GC_MASK(previous) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
    // A variation selector chooses the look of the character before it.
    return true;
}

bool isVariationSelector(UChar32 c) { return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF); }

}  // namespace

bool isDroppedFromNames(char32_t c) {
    const auto character = static_cast<UChar32>(c);
    if (u_charType(character) == U_CONTROL_CHAR) return true;
    return u_hasBinaryProperty(character, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) && !isKeptInPlace(character);
}

namespace {

// What a joiner at byte `from` meets next once the name is cleaned, so that cleaning a cleaned
// name changes nothing: the next character that stays, not the next written. Characters dropped
// wherever they stand are passed over; white space is ' '; of the characters judged in place,
// only a variation selector stays right after a joiner, so the others are passed over too (should
// the joiner go, they are judged again after the letter before it). -1 at the end.
UChar32 nextStaying(std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < name.size();) {
        UChar32 c;
        U8_NEXT(name.data(), i, name.size(), c);
        if (c < 0) return 0xFFFD;
        if (u_isUWhiteSpace(c)) return ' ';
        if (isDroppedFromNames(static_cast<char32_t>(c))) continue;
        if (isKeptInPlace(c) && !isVariationSelector(c)) continue;
        return c;
    }
    return -1;
}

}  // namespace

std::string cleanedName(std::string_view name) {
    std::string cleaned;
    cleaned.reserve(name.size());
    bool space = false;
    UChar32 previous = -1;  // the last character kept
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(name.data(), i, name.size(), c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            space = !cleaned.empty();
            continue;
        }
        if (c >= 0 && isDroppedFromNames(static_cast<char32_t>(c))) continue;
        if (c >= 0 && isKeptInPlace(c)) {
            if (!staysInPlace(c, space ? ' ' : previous, nextStaying(name, i))) continue;
        }
        if (space) cleaned.push_back(' ');
        space = false;
        if (c < 0) {
            cleaned += "\uFFFD";
            previous = 0xFFFD;
        } else {
            cleaned.append(name.substr(start, i - start));
            previous = c;
        }
    }
    return cleaned;
}

}  // namespace cobaltmere::messagesource
