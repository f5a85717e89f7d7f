#include "Archive/Search/SearchFolding.h"

#include "MessageSource/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace cobaltmere::search {

namespace {

struct Normalizers {
    const icu::Normalizer2* casefold = nullptr;
    const icu::Normalizer2* decompose = nullptr;
    const icu::Normalizer2* compose = nullptr;
};

// ICU hands out process-wide singletons; they only fail when ICU's data is missing, which
// makes every search meaningless, so that is the one case that throws.
const Normalizers& normalizers() {
    static const Normalizers instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        Normalizers n;
        n.casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
        n.decompose = icu::Normalizer2::getNFDInstance(status);
        n.compose = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status)) {
            throw std::runtime_error("the Unicode normalisation data is not available");
        }
        return n;
    }();
    return instance;
}

}  // namespace

std::u16string foldForSearch(std::u16string_view text) {
    // Most message text is ASCII, for which the whole folding is lower-casing; the index
    // folds every message, so this path matters.
    if (std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; })) {
        std::u16string lowered(text);
        for (char16_t& unit : lowered) {
            if (unit >= u'A' && unit <= u'Z') {
                unit = static_cast<char16_t>(unit + (u'a' - u'A'));
            }
        }
        return lowered;
    }
    const Normalizers& n = normalizers();
    // Text whose every scalar all three normalisations leave alone wherever it stands, and that
    // holds no mark to strip, folds to itself: most Han and Kana, most letters already folded.
    const bool unchanged = [&] {
        for (std::size_t i = 0; i < text.size();) {
            UChar32 c = 0;
            U16_NEXT(text.data(), i, text.size(), c);
            if (U_IS_SURROGATE(c) || !n.casefold->isInert(c) || !n.decompose->isInert(c) || !n.compose->isInert(c) ||
                u_charType(c) == U_NON_SPACING_MARK || (c >= 0x1F3FB && c <= 0x1F3FF)) {
                return false;
            }
        }
        return true;
    }();
    if (unchanged) {
        return std::u16string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source(false, text.data(), static_cast<int32_t>(text.size()));
    const icu::UnicodeString folded = n.casefold->normalize(source, status);
    const icu::UnicodeString decomposed = n.decompose->normalize(folded, status);
    if (U_FAILURE(status)) {
        return std::u16string(text);
    }

    // Nonspacing marks are the diacritics; spacing marks (many Indic vowel signs) carry
    // meaning of their own and stay. An emoji's skin tone is folded away as a diacritic is.
    icu::UnicodeString stripped(decomposed.length(), 0, 0);
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK && !(c >= 0x1F3FB && c <= 0x1F3FF)) {
            stripped.append(c);
        }
        i += U16_LENGTH(c);
    }

    const icu::UnicodeString composed = n.compose->normalize(stripped, status);
    if (U_FAILURE(status)) {
        return std::u16string(text);
    }
    return std::u16string(composed.getBuffer(), static_cast<size_t>(composed.length()));
}

bool foldsToItself(char16_t unit) {
    // 0: not yet known; otherwise 1 + the answer.
    static std::atomic<std::uint8_t> known[0x10000];
    std::uint8_t answer = known[unit].load(std::memory_order_relaxed);
    if (answer == 0) {
        const std::u16string_view alone(&unit, 1);
        answer = foldForSearch(alone) == alone ? 2 : 1;
        known[unit].store(answer, std::memory_order_relaxed);
    }
    return answer == 2;
}

std::string foldForSearch(std::string_view utf8) {
    return messagesource::toUTF8(foldForSearch(messagesource::toUTF16(utf8)));
}

WordClass wordClass(char32_t c) {
    if (c < 0x0E00) {
        return WordClass::other;
    }
    const auto scalar = static_cast<UChar32>(c);
    if ((c >= 0x203C && u_hasBinaryProperty(scalar, UCHAR_EXTENDED_PICTOGRAPHIC)) ||
        u_hasBinaryProperty(scalar, UCHAR_REGIONAL_INDICATOR)) {
        return WordClass::picture;
    }
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(scalar, &status)) {
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
        return WordClass::dictionary;
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
        break;
    case USCRIPT_COMMON:
    case USCRIPT_INHERITED:
        // The prolonged sound mark "ー" belongs to Kana words without being Kana itself.
        if (uscript_hasScript(scalar, USCRIPT_KATAKANA) || uscript_hasScript(scalar, USCRIPT_HIRAGANA)) {
            break;
        }
        return WordClass::other;
    default:
        return WordClass::other;
    }
    return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 ? WordClass::pairs : WordClass::other;
}

namespace {

// Whether a text may hold a character wordClass does not call `other`: a scan of code units by
// ranges, so that Latin text (typographic quotes and dashes included) skips the splitting.
bool mayNeedSplitting(std::u16string_view text) {
    for (const char16_t u : text) {
        if (u < 0x0E00) continue;
        if (u <= 0x0EFF || (u >= 0x1000 && u <= 0x109F) || (u >= 0x1780 && u <= 0x17FF) || (u >= 0x19E0 && u <= 0x19FF) ||
            (u >= 0x203C && u <= 0x2BFF) || (u >= 0x2E80 && u <= 0xA4CF) || (u >= 0xA9E0 && u <= 0xA9FF) ||
            (u >= 0xAA60 && u <= 0xAA7F) || (u >= 0xD800 && u <= 0xDFFF) || (u >= 0xF900 && u <= 0xFAFF) ||
            (u >= 0xFF00 && u <= 0xFFEF)) {
            return true;
        }
    }
    return false;
}

icu::BreakIterator& wordIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) {
            throw std::runtime_error("the Unicode word break rules are not available");
        }
        return made;
    }();
    return *iterator;
}

char32_t nextScalar(std::u16string_view text, std::size_t& i) {
    UChar32 c = 0;
    U16_NEXT(text.data(), i, text.size(), c);
    return static_cast<char32_t>(c);
}

void append(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        out += static_cast<char16_t>(U16_LEAD(c));
        out += static_cast<char16_t>(U16_TRAIL(c));
    }
}

// The private-use character an emoji is indexed as: the tokenizer keeps private-use characters
// in words (it drops symbols), and each emoji has its own (those beyond the first plane in plane
// 15, the others in plane 16).
char32_t pictureWord(char32_t c) {
    return c >= 0x10000 ? 0xF0000 + (c - 0x10000) : 0x100000 + c;
}

// Whether the tokenizer keeps `c` in a word (its default categories: letters, numbers, private
// use), or it is an emoji, which the splitting makes one.
bool isWordCharacter(char32_t c) {
    const auto scalar = static_cast<UChar32>(c);
    return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0 || wordClass(c) == WordClass::picture;
}

// Spaces at ICU's word boundaries inside each run of dictionary-class text.
std::u16string spacingDictionaryRuns(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        std::size_t next = i;
        if (wordClass(nextScalar(text, next)) != WordClass::dictionary) {
            out.append(text.substr(start, next - start));
            i = next;
            continue;
        }
        std::size_t end = next;
        while (end < text.size()) {
            std::size_t after = end;
            if (wordClass(nextScalar(text, after)) != WordClass::dictionary) break;
            end = after;
        }
        const std::u16string_view run = text.substr(start, end - start);
        std::size_t from = 0;
        for (const std::size_t cut : dictionaryWordBreaks(run)) {
            out.append(run.substr(from, cut - from));
            out += u' ';
            from = cut;
        }
        out.append(run.substr(from));
        i = end;
    }
    return out;
}

enum class Side { index, query };

QueryWords splitWords(std::u16string_view text, Side side) {
    if (!mayNeedSplitting(text)) {
        return {foldForSearch(text), false};
    }
    const std::u16string folded = foldForSearch(spacingDictionaryRuns(text));
    const std::u16string_view view = folded;

    // Where the last word character ends: a run of pairs there is the query's last word.
    std::size_t wordsEnd = 0;
    for (std::size_t i = 0; i < view.size();) {
        if (isWordCharacter(nextScalar(view, i))) wordsEnd = i;
    }

    QueryWords words;
    std::u16string& out = words.text;
    out.reserve(folded.size() * 2);
    std::vector<char32_t> run;
    for (std::size_t i = 0; i < view.size();) {
        const char32_t c = nextScalar(view, i);
        const WordClass kind = wordClass(c);
        if (kind == WordClass::picture) {
            out += u' ';
            append(out, pictureWord(c));
            out += u' ';
            continue;
        }
        if (kind != WordClass::pairs) {
            append(out, c);
            continue;
        }
        run.assign(1, c);
        while (i < view.size()) {
            std::size_t after = i;
            const char32_t d = nextScalar(view, after);
            if (wordClass(d) != WordClass::pairs) break;
            run.push_back(d);
            i = after;
        }
        out += u' ';
        for (std::size_t k = 0; k + 1 < run.size(); ++k) {
            append(out, run[k]);
            append(out, run[k + 1]);
            out += u' ';
        }
        const bool last = side == Side::query && i >= wordsEnd;
        if (!last || run.size() == 1) {
            append(out, run.back());
            out += u' ';
        }
        if (last && run.size() == 1) {
            words.prefix = true;
        }
    }
    return words;
}

}  // namespace

std::vector<std::size_t> dictionaryWordBreaks(std::u16string_view run) {
    std::vector<std::size_t> breaks;
    if (run.empty()) {
        return breaks;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUChars(nullptr, run.data(), static_cast<int64_t>(run.size()), &status);
    icu::BreakIterator& iterator = wordIterator();
    iterator.setText(utext, status);
    if (U_SUCCESS(status)) {
        for (int32_t at = iterator.next(); at != icu::BreakIterator::DONE; at = iterator.next()) {
            if (static_cast<std::size_t>(at) < run.size()) breaks.push_back(static_cast<std::size_t>(at));
        }
    }
    // The iterator keeps a pointer to the UText; detach it before the UText goes away.
    UText* empty = utext_openUChars(nullptr, u"", 0, &status);
    iterator.setText(empty, status);
    utext_close(utext);
    utext_close(empty);
    return breaks;
}

std::u16string foldForIndex(std::u16string_view text) {
    return splitWords(text, Side::index).text;
}

std::string foldForIndex(std::string_view utf8) {
    return messagesource::toUTF8(foldForIndex(messagesource::toUTF16(utf8)));
}

QueryWords foldForQuery(std::u16string_view term) {
    return splitWords(term, Side::query);
}

}  // namespace cobaltmere::search
