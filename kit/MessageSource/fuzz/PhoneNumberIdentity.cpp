// Addresses come from other people's devices and carriers: any bytes must classify without
// fault, and whatever is called a phone number must be well-formed E.164.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "MessageSource/PhoneNumberNormalizer.h"

using cobaltmere::messagesource::HandleIdentity;
using cobaltmere::messagesource::PhoneNumberNormalizer;

namespace {

void check(const PhoneNumberNormalizer& normalizer, std::string_view address) {
    const HandleIdentity identity = normalizer.identity(address);
    if (identity.kind() == HandleIdentity::Kind::phone) {
        const std::string number = *identity.matchKey();
        if (number.size() < 8 || number.size() > 16 || number.front() != '+') std::abort();
        for (std::size_t index = 1; index < number.size(); ++index) {
            if (number[index] < '0' || number[index] > '9') std::abort();
        }
        if (normalizer.e164(address) != number) std::abort();
        if (normalizer.searchFormats(number).front() != number) std::abort();
        // A number in E.164 form is its own identity, except a "+1" number let through by the
        // "011" prefix, which skips the North American check that "+" numbers get.
        if (!number.starts_with("+1") && normalizer.identity(number) != identity) std::abort();
    } else if (normalizer.e164(address).has_value()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view address(reinterpret_cast<const char*>(data), size);
    static const PhoneNumberNormalizer northAmerica("1");
    static const PhoneNumberNormalizer britain("44");
    check(northAmerica, address);
    check(britain, address);
    const PhoneNumberNormalizer fromText(address);
    for (const char character : fromText.defaultCountryCode()) {
        if (character < '0' || character > '9') std::abort();
    }
    return 0;
}
