// Any bytes sent as a contact card give a name or nothing; a name is never empty, is UTF-8 and
// holds no line break of the card.
#include "Archive/ContactCardName.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

using namespace cobaltmere::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<std::string> name = contactCardName({data, size});
    if (!name) return 0;
    if (name->empty()) {
        std::fprintf(stderr, "an empty name\n");
        std::abort();
    }
    if (name->find_first_of("\r\n\v\f") != std::string::npos) {
        std::fprintf(stderr, "a name with a line break\n");
        std::abort();
    }
    // The name read back as a card of its own is itself (a structured name's pieces keep the
    // spaces and tabs around them, which a formatted name's value loses).
    const auto isBlank = [](char character) { return character == ' ' || character == '\t'; };
    if (isBlank(name->front()) || isBlank(name->back())) return 0;
    const std::string card = "FN:" + *name;
    const std::optional<std::string> again =
        contactCardName({reinterpret_cast<const std::uint8_t*>(card.data()), card.size()});
    if (again != name) {
        std::fprintf(stderr, "a name did not read back as itself\n");
        std::abort();
    }
    return 0;
}
