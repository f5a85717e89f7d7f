// Message text is whatever strangers sent. Any bytes must give the tagger spans inside the
// text, in order and without overlap; the name rules an answer without a crash; a plausible
// name tokens; a quote no longer than its limit; a cleaned name well-formed, clean and cleaned
// alike a second time, without a character the rule drops, and drawing something unless empty.
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/CueNameTagger.h"
#include "Enrichment/NameText.h"
#include "MessageSource/UnicodeText.h"
#include "SQLiteKit/UTF8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace cobaltmere::enrichment;

[[noreturn]] void fail(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::size_t previousEnd = 0;
    for (const PersonalNameSpan& span : CueNameTagger().personalNames(text)) {
        if (span.length == 0 || span.offset < previousEnd || span.offset + span.length > text.size()) {
            fail("spans lie inside the text, in order, without overlap");
        }
        previousEnd = span.offset + span.length;
    }

    if (NameText::isPlausibleName(text) && NameText::tokens(text).empty()) fail("a plausible name has tokens");
    if (NameText::isPlausibleName(text) && !NameText::isPlausibleStatedName(text)) {
        fail("a plausible name is plausible when given as a name");
    }
    if (NameText::isPlausibleStatedName(text) && NameText::tokens(text).empty()) {
        fail("a name given as a name has tokens");
    }
    if (!NameText::tokens(text).empty() != NameText::compatible(text, text)) {
        fail("a text with tokens is compatible with itself");
    }
    (void)NameText::taggedAsPersonalName(text.substr(0, size / 2), text, CueNameTagger());
    if (NameText::readsAsPersonalName(text) && !NameText::isPlausibleName(text)) {
        fail("a personal name is a plausible name");
    }
    if (NameText::isNameShapedWord(text) && !NameText::isPlausibleNameWord(text)) {
        fail("a name-shaped word is a plausible word of a name");
    }
    (void)NameText::readsAsOrganisation(text);

    const std::string cleaned = NameText::cleanedName(text);
    if (!cobaltmere::sqlitekit::isValidUTF8(cleaned)) fail("a cleaned name is UTF-8");
    if (NameText::cleanedName(cleaned) != cleaned) fail("a cleaned name is clean");
    if (cleaned.find("  ") != std::string::npos || cleaned.starts_with(' ') || cleaned.ends_with(' ')) {
        fail("a cleaned name has single spaces between words only");
    }
    bool draws = false;
    for (std::size_t i = 0; i < cleaned.size();) {
        UChar32 c;
        U8_NEXT(cleaned.data(), i, cleaned.size(), c);
        if (cobaltmere::messagesource::isDroppedFromNames(static_cast<char32_t>(c))) {
            fail("a cleaned name holds nothing the rule drops");
        }
        if (!u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) && !u_isUWhiteSpace(c)) draws = true;
    }
    if (!cleaned.empty() && !draws) fail("a cleaned name that is not empty draws something");

    const std::string quoted = NameText::quote(text, 80);
    if (cobaltmere::search::characterRanges(cobaltmere::messagesource::toUTF16(quoted)).size() > 80) {
        fail("a quote keeps to its limit");
    }
    return 0;
}
