// Message text is whatever strangers sent. Any bytes must give introductions, sign-offs and
// addressed names that are plausible names, with quotes within their limit and confidences
// the rules allow, under the real tagger, without a crash or a runaway match.
#include "Enrichment/CueNameTagger.h"
#include "Enrichment/NameText.h"
#include "Enrichment/Sources/MessageTextSource.h"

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
    static const CueNameTagger tagger;
    for (const TextFinding& finding : TextHeuristics::introductions(text, tagger)) {
        if (!NameText::isPlausibleName(finding.name)) fail("an introduced name is plausible");
        if (finding.confidence < 0.4 || finding.confidence > 0.65 + 1e-9) fail("an introduction weighs 0.4 to 0.65");
        if (NameText::quote(finding.quote, 80) != finding.quote) fail("a quote is already within its limit");
    }
    if (const auto finding = TextHeuristics::signOff(text)) {
        if (!NameText::isPlausibleName(finding->name)) fail("a signed name is plausible");
    }
    // What follows a name is read by the nouns it holds, whatever the bytes.
    (void)NameText::opensCaption(text, size % 2 == 0);
    if (NameText::needsASecondCue(text) && text.find(' ') != std::string_view::npos) {
        fail("only one word is weather or a place's name");
    }
    (void)NameText::namesAThingFirst(text);
    // The evidence for and against a name after "this is" or "<Name> here", read from any bytes;
    // a picture beside the message only ever takes introductions away.
    (void)NameText::opensRole(text);
    (void)NameText::opensWorkplace(text);
    (void)NameText::opensWorkplaceBuilding(text, size % 2 == 0);
    (void)NameText::namesAThingCarried(text);
    (void)NameText::describesTheNamed(text, size % 3 == 0);
    (void)NameText::tiesWriterToOwner(text, size % 5 == 0);
    if (TextHeuristics::introductions(text, tagger, {}, true).size() > TextHeuristics::introductions(text, tagger).size()) {
        fail("a picture beside a message adds no introduction");
    }
    if (const auto name = TextHeuristics::addressedName(text)) {
        if (!NameText::isPlausibleName(*name)) fail("an addressed name is plausible");
    }
    return 0;
}
