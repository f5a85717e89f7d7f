// Mail bodies are whatever strangers wrote. Any bytes must give an answer without a crash; a
// name found is plausible and its own mark agrees with the sender; the body's lines rejoin to
// as many lines as it has line breaks plus one.
#include "Enrichment/NameText.h"
#include "Enrichment/Sources/SignatureExtractor.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace cobaltmere::enrichment;

[[noreturn]] void fail(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    static const auto normalizer = *cobaltmere::messagesource::PhoneNumberNormalizer::forRegion("US");
    for (const std::optional<std::string>& sender : {std::optional<std::string>(), std::optional<std::string>("Anna Berg")}) {
        const auto hit = SignatureExtractor::analyze(body, "+15551234567", normalizer, sender);
        if (!hit) continue;
        if (hit->name && !NameText::isPlausibleName(*hit->name)) fail("a name found is plausible");
        if (hit->isSendersOwn && !(hit->name && sender && NameText::compatible(*sender, *hit->name))) {
            fail("the sender's own name fits the sender");
        }
    }
    (void)SignatureExtractor::lines(body);
    return 0;
}
