// Address-book values and handles are text that people and other programs wrote. Their
// matching form and display form must never fault, must be valid UTF-8, and must be stable:
// an e-mail address normalises to itself once normalised, a displayed number displays the same.
#include "MessageSource/Contacts/ContactNormalizer.h"
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

#include "FuzzFields.h"

#include <array>
#include <cstddef>
#include <cstdint>

using namespace cobaltmere::messagesource;
using namespace cobaltmere::messagesource::fuzzing;

namespace {

bool isDisplayedNorthAmerican(std::string_view text) {
    if (text.size() != 14 || text[0] != '(' || text.substr(4, 2) != ") " || text[9] != '-') return false;
    for (const std::size_t at : {1, 2, 3, 6, 7, 8, 10, 11, 12, 13})
        if (text[at] < '0' || text[at] > '9') return false;
    return true;
}

void checkNormalized(std::string_view value, const PhoneNumberNormalizer& phones) {
    const std::string normalized = ContactNormalizer::normalize(value, phones);
    if (normalized != ContactNormalizer::normalize(value, phones)) fail("a value normalises the same way twice");
    if (!isValidUTF8(normalized)) fail("the matching form is valid UTF-8");
    if (ContactNormalizer::kind(value) == ContactNormalizer::Kind::email) {
        if (ContactNormalizer::kind(normalized) != ContactNormalizer::Kind::email) fail("an e-mail address stays one");
        if (ContactNormalizer::normalize(normalized, phones) != normalized) fail("a normalised e-mail address is its own form");
    } else {
        for (const char c : normalized)
            if (c < '0' || c > '9') fail("the matching form of a phone value is digits");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Addresses are short; the normaliser's work grows with length and finds nothing new.
    if (size == 0 || size > 1024) return 0;
    static const std::array<PhoneNumberNormalizer, 4> normalizers = {
        PhoneNumberNormalizer("1"), PhoneNumberNormalizer("44"), PhoneNumberNormalizer("49"), PhoneNumberNormalizer("81")};
    const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);
    checkNormalized(value, normalizers[data[0] % normalizers.size()]);
    if (data[0] & 0x80) checkNormalized(value, ContactNormalizer::localPhones());

    const std::string displayed = PhoneNumberFormatter::format(value);
    if (displayed != PhoneNumberFormatter::format(value)) fail("an address displays the same way twice");
    if (displayed != value && !isDisplayedNorthAmerican(displayed)) fail("an address is shown unchanged or as (415) 555-0100");
    if (value.find('@') != std::string_view::npos && displayed != value) fail("an e-mail address is shown unchanged");
    if (PhoneNumberFormatter::format(displayed) != displayed) fail("a displayed address displays as itself");
    if (isValidUTF8(value) && !isValidUTF8(displayed)) fail("a valid address displays as valid UTF-8");
    return 0;
}
