#include "Archive/Search/SearchFolding.h"

#include "MessageSource/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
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
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source(false, text.data(), static_cast<int32_t>(text.size()));
    const icu::UnicodeString folded = n.casefold->normalize(source, status);
    const icu::UnicodeString decomposed = n.decompose->normalize(folded, status);
    if (U_FAILURE(status)) {
        return std::u16string(text);
    }

    // Nonspacing marks are the diacritics; spacing marks (many Indic vowel signs) carry
    // meaning of their own and stay.
    icu::UnicodeString stripped(decomposed.length(), 0, 0);
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) {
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

std::string foldForSearch(std::string_view utf8) {
    return messagesource::toUTF8(foldForSearch(messagesource::toUTF16(utf8)));
}

}  // namespace cobaltmere::search
