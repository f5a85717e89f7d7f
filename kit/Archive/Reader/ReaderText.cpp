/*
 * Orders, searches, trims and joins UTF-8 text with ICU. Comparison and sort keys draw on one
 * collator per thread, which is what keeps their two orders the same. Trimming, picking out
 * numbers and counting share one code-point walk that hands over each character with its original
 * bytes, so the results are cut from the input and not re-encoded. Missing collation or
 * normalisation data throws, while a failure on a single text falls back to the text as given, and
 * a list falls back to plain commas.
 */
#include "Archive/Reader/ReaderText.h"

#include "Archive/Search/SearchFolding.h"

#include <unicode/coll.h>
#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace cobaltmere::archive::ReaderText {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Collators are not meant to be shared between threads while in use, so each thread keeps its
// own, made for the locale in force when the thread first compares.
const icu::Collator& standardCollator() {
    // If the initialiser throws, the variable stays uninitialised and the thread's next call tries
    // again.
    thread_local const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("the collation data is not available");
        // Must be set before the collator is first used: it makes digit runs compare as numbers,
        // and sort keys made without it would not match those made with it.
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        if (U_FAILURE(status)) throw std::runtime_error("the collation data is not available");
        return made;
    }();
    return *collator;
}

// Calls fn(codePoint) for each code point; ill-formed sequences arrive as U+FFFD.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        const std::int32_t start = offset;
        UChar32 codePoint = 0;
        // Moves offset past the character, or past an ill-formed sequence, for which it gives a
        // negative code point. At least one byte is consumed each time, so the loop ends.
        U8_NEXT(bytes, offset, length, codePoint);
        if (codePoint < 0) codePoint = 0xFFFD;
        visit(codePoint, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
}

bool isASCII(std::string_view text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and pass as
    // ASCII.
    return std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

bool isWhitespace(UChar32 codePoint) { return u_hasBinaryProperty(codePoint, UCHAR_WHITE_SPACE); }

}  // namespace

int localizedStandardCompare(std::string_view left, std::string_view right) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = standardCollator().compare(unicode(left), unicode(right), status);
    // Falls back to byte order, whose sign follows the same convention.
    if (U_FAILURE(status)) return left.compare(right);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

std::string localizedSortKey(std::string_view text) {
    const icu::UnicodeString unicodeText = unicode(text);
    std::string key(64, '\0');
    for (;;) {
        // The return value is the full length needed, ending zero included, even when the buffer
        // is too small. If 100 bytes are needed, the first pass sees 100 > 64 and enlarges the
        // key, and the second fits and drops the zero, leaving 99.
        const int32_t needed = standardCollator().getSortKey(unicodeText, reinterpret_cast<std::uint8_t*>(key.data()),
                                                             static_cast<int32_t>(key.size()));
        if (needed <= 0) return std::string(text);
        if (static_cast<std::size_t>(needed) <= key.size()) {
            // The key ends in a zero byte that takes no part in the order.
            key.resize(static_cast<std::size_t>(needed) - 1);
            return key;
        }
        key.resize(static_cast<std::size_t>(needed));
    }
}

std::string canonicallyComposed(std::string_view text) {
    // ASCII text is its own composition, and most names are ASCII.
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted here.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("the Unicode normalisation data is not available");
    const icu::UnicodeString composed = nfc->normalize(unicode(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return utf8(composed);
}

bool plainTextLess(std::string_view left, std::string_view right) {
    // UTF-8 byte order is code-point order.
    if (isASCII(left) && isASCII(right)) return left < right;
    // Composing both sides first makes an accented letter equal to the same letter written with a
    // combining mark.
    return canonicallyComposed(left) < canonicallyComposed(right);
}

bool containsIgnoringCaseAndDiacritics(std::string_view text, std::string_view needle) {
    const std::string foldedNeedle = search::foldForSearch(needle);
    // Tested after folding, so a needle of which folding leaves nothing also matches every text.
    if (foldedNeedle.empty()) return true;
    return search::foldForSearch(text).find(foldedNeedle) != std::string::npos;
}

std::string trimmedWhitespace(std::string_view text) {
    // The text's size stands for no character found yet, which works because a real character
    // always starts below it. For a text of space, a, b, space, begin becomes 1 and end 3, giving
    // ab. For white space alone begin stays 4 and end 0, giving an empty string.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t offset = 0;
    forEachCodePoint(text, [&](UChar32 codePoint, std::string_view bytes) {
        if (!isWhitespace(codePoint)) {
            if (begin == text.size()) begin = offset;
            // Moves on with every visible character, so white space between words is kept.
            end = offset + bytes.size();
        }
        offset += bytes.size();
    });
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::string numberCharacters(std::string_view text) {
    std::string numbers;
    forEachCodePoint(text, [&](UChar32 codePoint, std::string_view bytes) {
        // Wider than the decimal digits: a fraction such as ½ has a numeric type too, so "No. 4½"
        // gives "4½".
        if (u_getIntPropertyValue(codePoint, UCHAR_NUMERIC_TYPE) != U_NT_NONE) numbers.append(bytes);
    });
    return numbers;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    // A letter followed by a combining accent counts as two, and an ill-formed sequence counts as
    // well.
    forEachCodePoint(text, [&](UChar32, std::string_view) { ++count; });
    return count;
}

std::string localizedList(const std::vector<std::string>& items) {
    // Making a formatter loads the locale's patterns; a list of groups names hundreds of them.
    thread_local const std::unique_ptr<icu::ListFormatter> formatter = []() -> std::unique_ptr<icu::ListFormatter> {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::ListFormatter> made(icu::ListFormatter::createInstance(icu::Locale::getDefault(), status));
        // The null is kept for the life of the thread, so each later call on it uses the comma
        // list.
        if (U_FAILURE(status)) return nullptr;
        return made;
    }();
    std::vector<icu::UnicodeString> unicodeItems;
    unicodeItems.reserve(items.size());
    for (const std::string& item : items) unicodeItems.push_back(unicode(item));
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString joined;
    if (formatter) formatter->format(unicodeItems.data(), static_cast<int32_t>(unicodeItems.size()), joined, status);
    if (!formatter || U_FAILURE(status)) {
        // Without the locale's list patterns, a plain comma list still names everyone.
        std::string plain;
        for (std::size_t index = 0; index < items.size(); ++index) plain += (index == 0 ? "" : ", ") + items[index];
        return plain;
    }
    return utf8(joined);
}

}  // namespace cobaltmere::archive::ReaderText
