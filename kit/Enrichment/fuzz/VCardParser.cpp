// Contact cards are whatever strangers sent. Any bytes must parse without a crash into cards
// that keep the parser's promises: a name that is not blank and is clean, at least one phone or
// address, and well-formed UTF-8 throughout.
#include "Enrichment/NameText.h"
#include "Enrichment/Sources/VCardParser.h"
#include "SQLiteKit/UTF8.h"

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

bool blank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const VCardParser::Card& card : VCardParser::parse(bytes)) {
        if (blank(card.name)) fail("a card's name is not blank");
        if (NameText::cleanedName(card.name) != card.name) fail("a card's name is clean");
        if (card.phones.empty() && card.emails.empty()) fail("a card has a phone or an address");
        if (!cobaltmere::sqlitekit::isValidUTF8(card.name)) fail("a name is UTF-8");
        for (const auto& phone : card.phones) {
            if (!cobaltmere::sqlitekit::isValidUTF8(phone)) fail("a phone is UTF-8");
        }
        for (const auto& email : card.emails) {
            if (!cobaltmere::sqlitekit::isValidUTF8(email)) fail("an address is UTF-8");
        }
    }
    const std::string decoded = VCardParser::decodedQuotedPrintable(bytes);
    if (!cobaltmere::sqlitekit::isValidUTF8(decoded)) fail("decoded quoted-printable is UTF-8");
    if (!cobaltmere::sqlitekit::isValidUTF8(VCardParser::unescaped(bytes)) && cobaltmere::sqlitekit::isValidUTF8(bytes)) {
        fail("unescaping keeps UTF-8");
    }
    return 0;
}
