#include "Archive/Search/SearchFolding.h"

#include "Archive/Search/SearchCharacters.h"
#include "MessageSource/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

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

// Whether the nonspacing marks after `base` are accents that leave the word the same.
bool dropsAccents(UChar32 base) {
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(base, &status)) {
    case USCRIPT_LATIN:
    case USCRIPT_GREEK:
    case USCRIPT_CYRILLIC:
    case USCRIPT_HEBREW:
    case USCRIPT_ARABIC:
    case USCRIPT_COMMON:
    case USCRIPT_INHERITED:
    case USCRIPT_UNKNOWN:
        return true;
    default:
        return false;
    }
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

    // A nonspacing mark is an accent to drop only where everyday writing drops it: on Latin,
    // Greek and Cyrillic letters, the points of Hebrew and Arabic, and on digits, punctuation and
    // symbols (or with nothing before it). Everywhere else it makes another word and stays:
    // kana voicing, Thai tone marks, Indic vowel signs. An emoji's skin tone goes as an accent.
    icu::UnicodeString stripped(decomposed.length(), 0, 0);
    bool dropping = true;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (c >= 0x1F3FB && c <= 0x1F3FF) continue;
        if (u_charType(c) == U_NON_SPACING_MARK) {
            if (dropping) continue;
        } else {
            dropping = dropsAccents(c);
        }
        stripped.append(c);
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

bool isHangul(char32_t c) {
    return (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
           (c >= 0xA960 && c <= 0xA97F) || (c >= 0xD7B0 && c <= 0xD7FF);
}

// The private-use character that stands for a mark, an emoji or a flag's tag in the index: the
// tokenizer keeps private-use characters in words (it takes marks and symbols for spaces). Each
// has its own: those of the first plane beyond the first in plane 15, the others in plane 16.
char32_t standIn(char32_t c) {
    if (c < 0x10000) return 0x100000 + c;
    if (c < 0x20000) return 0xF0000 + (c - 0x10000);
    return 0x10E000 + (c & 0xFF);  // a tag; the first plane's stand-ins at U+10E000 are never used
}

// What a character is to the index's splitting, once folded.
enum class Role : std::uint8_t {
    gap,    // no part of a word: written as a space
    word,   // a letter or number the tokenizer keeps as it is (private use included)
    pairs,  // a letter or number of the pairs class
    mark,   // a mark kept with the letter before it
};

Role computedRole(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    if ((mask & (U_GC_MN_MASK | U_GC_MC_MASK)) != 0) return Role::mark;
    if ((mask & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) == 0) return Role::gap;
    return wordClass(c) == WordClass::pairs ? Role::pairs : Role::word;
}

// Worked out once per unit of the first plane and kept; 0 while not known.
Role role(char32_t c) {
    if (c < 0x80) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ? Role::word : Role::gap;
    }
    if (c >= 0x10000) return computedRole(c);
    static std::atomic<std::uint8_t> known[0x10000];
    std::uint8_t kept = known[c].load(std::memory_order_relaxed);
    if (kept == 0) {
        kept = static_cast<std::uint8_t>(static_cast<int>(computedRole(c)) + 1);
        known[c].store(kept, std::memory_order_relaxed);
    }
    return static_cast<Role>(kept - 1);
}

// Whether a text may hold an emoji: a scan of code units by ranges.
bool mayHoldPictures(std::u16string_view text) {
    return std::any_of(text.begin(), text.end(), [](char16_t u) {
        return (u >= 0x203C && u <= 0x2BFF) || (u >= 0xD800 && u <= 0xDBFF) || u == 0x3030 || u == 0x303D || u == 0x3297 ||
               u == 0x3299;
    });
}

// The text with each emoji, flag and joined sequence (a user-perceived character that begins
// with one) made one word of stand-ins between spaces, before folding, which would take the
// joiners out of a sequence. An emoji that folds to letters ("™" to "tm") is left to folding.
std::u16string pictureWords(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + 8);
    for (const TextRange& range : characterRanges(text)) {
        const std::u16string_view character = text.substr(range.location, range.length);
        std::size_t i = 0;
        const char32_t first = nextScalar(character, i);
        if (wordClass(first) != WordClass::picture ||
            !(u_hasBinaryProperty(static_cast<UChar32>(first), UCHAR_REGIONAL_INDICATOR) ||
              normalizers().casefold->isInert(static_cast<UChar32>(first)))) {
            out.append(character);
            continue;
        }
        out += u' ';
        for (i = 0; i < character.size();) {
            const char32_t c = nextScalar(character, i);
            if (wordClass(c) == WordClass::picture || (c >= 0xE0020 && c <= 0xE007E)) append(out, standIn(c));
        }
        out += u' ';
    }
    return out;
}

enum class Side { index, query };

QueryWords splitWords(std::u16string_view text, Side side) {
    // For ASCII the tokenizer and the splitting agree: letters and digits make words.
    if (std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; })) {
        return {foldForSearch(text), false};
    }
    const std::optional<std::u16string> pictures = mayHoldPictures(text) ? std::optional(pictureWords(text)) : std::nullopt;
    const std::u16string folded = foldForSearch(pictures ? std::u16string_view(*pictures) : text);
    const std::u16string_view view = folded;

    QueryWords words;
    std::u16string& out = words.text;
    out.reserve(folded.size() * 2 + 2);
    const auto space = [&out] {
        if (!out.empty() && out.back() != u' ') out += u' ';
    };

    // The run of the pairs class being read: its characters, each written as its marks then
    // itself, and where each ends.
    std::u16string run;
    std::vector<std::size_t> ends;
    // Of the last run written: where its lone last character stands in `out`, whether it was
    // all the run, and whether a word followed it. Then whether the last word was Korean.
    std::size_t loneFrom = 0;
    std::size_t loneTo = 0;
    bool hadRun = false;
    bool runOfOne = false;
    bool wordAfterRun = false;
    bool lastWordHangul = false;
    const auto writeRun = [&] {
        if (ends.empty()) return;
        space();
        for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
            const std::size_t from = k == 0 ? 0 : ends[k - 1];
            out.append(run, from, ends[k + 1] - from);
            out += u' ';
        }
        const std::size_t last = ends.size() == 1 ? 0 : ends[ends.size() - 2];
        loneFrom = out.size();
        out.append(run, last, run.size() - last);
        loneTo = out.size();
        out += u' ';
        hadRun = true;
        runOfOne = ends.size() == 1;
        wordAfterRun = false;
        lastWordHangul = false;
        run.clear();
        ends.clear();
    };

    for (std::size_t i = 0; i < view.size();) {
        std::size_t next = i;
        const char32_t c = nextScalar(view, next);
        const Role kind = role(c);
        if (kind == Role::gap || kind == Role::mark) {
            // A mark here follows no letter.
            writeRun();
            space();
            i = next;
            continue;
        }
        if (kind == Role::word) writeRun();
        std::u16string& target = kind == Role::pairs ? run : out;
        while (next < view.size()) {
            std::size_t after = next;
            const char32_t mark = nextScalar(view, after);
            if (role(mark) != Role::mark) break;
            append(target, standIn(mark));
            next = after;
        }
        append(target, c);
        if (kind == Role::pairs) {
            ends.push_back(run.size());
        } else {
            wordAfterRun = true;
            lastWordHangul = isHangul(c);
        }
        i = next;
    }
    writeRun();

    if (side == Side::query) {
        if (hadRun && !wordAfterRun) {
            if (runOfOne) {
                words.prefix = true;
            } else {
                out.erase(loneFrom, loneTo - loneFrom + 1);  // with the space after it
            }
        } else if (lastWordHangul) {
            words.prefix = true;
        }
    }
    return words;
}

}  // namespace

bool endsWithHangul(std::u16string_view word) {
    for (std::size_t i = word.size(); i > 0;) {
        UChar32 c = 0;
        U16_PREV(word.data(), 0, i, c);
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return isHangul(static_cast<char32_t>(c));
    }
    return false;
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
