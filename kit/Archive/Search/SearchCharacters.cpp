#include "Archive/Search/SearchCharacters.h"

#include "MessageSource/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace cobaltmere::search {

namespace {

// Creating a break iterator loads rules; one per thread keeps lexing cheap and thread-safe.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) {
            throw std::runtime_error("the Unicode character break rules are not available");
        }
        return made;
    }();
    return *iterator;
}

UChar32 firstScalar(std::u16string_view character) {
    UChar32 c = 0;
    std::size_t i = 0;
    U16_NEXT(character.data(), i, character.size(), c);
    return c;
}

bool isSpaceOrTab(UChar32 c) {
    return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// The characters of a text none of whose scalars joins with a neighbour (grapheme cluster
// break Other, Control, CR or LF: no marks, joiners, Hangul jamo, flags or prepended signs),
// where every scalar stands alone but a carriage return with its line feed. Most message text
// is of this kind, and the break rules cost many times this scan; absent for any other text.
std::optional<std::vector<TextRange>> loneScalarRanges(std::u16string_view text) {
    std::vector<TextRange> ranges;
    ranges.reserve(text.size());
    bool afterCarriageReturn = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        UChar32 c = 0;
        U16_NEXT(text.data(), i, text.size(), c);
        // ASCII is Other but for its controls, whose rules are the same as Other's here.
        if (c >= 0x80) {
            const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
            if (kind != U_GCB_OTHER && kind != U_GCB_CONTROL && kind != U_GCB_CR && kind != U_GCB_LF) {
                return std::nullopt;
            }
        }
        if (afterCarriageReturn && c == u'\n') {
            ranges.back().length += i - start;
        } else {
            ranges.push_back({start, i - start});
        }
        afterCarriageReturn = c == u'\r';
    }
    return ranges;
}

}  // namespace

std::vector<TextRange> characterRanges(std::u16string_view text) {
    std::vector<TextRange> ranges;
    if (text.empty()) {
        return ranges;
    }
    if (std::optional<std::vector<TextRange>> lone = loneScalarRanges(text)) {
        return std::move(*lone);
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    icu::BreakIterator& iterator = characterIterator();
    iterator.setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        // Without break rules every code point stands alone, which still covers the text.
        for (std::size_t i = 0; i < text.size();) {
            std::size_t next = i;
            U16_FWD_1(text.data(), next, text.size());
            ranges.push_back({i, next - i});
            i = next;
        }
        return ranges;
    }
    int32_t start = iterator.first();
    for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; start = end, end = iterator.next()) {
        ranges.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
    }
    // The iterator keeps a pointer to the UText; detach it before the UText goes away.
    UText* empty = utext_openUChars(nullptr, u"", 0, &status);
    iterator.setText(empty, status);
    utext_close(utext);
    utext_close(empty);
    return ranges;
}

bool isLetterOrNumber(std::u16string_view character) {
    if (character.empty()) {
        return false;
    }
    const UChar32 c = firstScalar(character);
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isNumber(std::u16string_view character) {
    return !character.empty() && u_getIntPropertyValue(firstScalar(character), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhitespace(std::u16string_view character) {
    return !character.empty() && u_hasBinaryProperty(firstScalar(character), UCHAR_WHITE_SPACE);
}

bool isControl(std::u16string_view character) {
    if (character.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < character.size();) {
        UChar32 c = 0;
        U16_NEXT(character.data(), i, character.size(), c);
        if (u_charType(c) != U_CONTROL_CHAR) {
            return false;
        }
    }
    return true;
}

std::string lowercased(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string trimmingSpacesAndTabs(std::string_view utf8) {
    const std::u16string text = messagesource::toUTF16(utf8);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        UChar32 c = 0;
        std::size_t next = begin;
        U16_NEXT(text.data(), next, end, c);
        if (!isSpaceOrTab(c)) {
            break;
        }
        begin = next;
    }
    while (end > begin) {
        UChar32 c = 0;
        std::size_t previous = end;
        U16_PREV(text.data(), begin, previous, c);
        if (!isSpaceOrTab(c)) {
            break;
        }
        end = previous;
    }
    return messagesource::toUTF8(std::u16string_view(text).substr(begin, end - begin));
}

}  // namespace cobaltmere::search
