/*
 * Gathers an address's ASCII digits and rebuilds them in bracketed form, or hands the address back
 * untouched when its shape does not fit.
 */
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

namespace cobaltmere::messagesource::PhoneNumberFormatter {

std::string format(std::string_view address) {
    if (address.find('@') != std::string_view::npos) return std::string(address);
    std::string digits;
    for (char c : address) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (!address.starts_with("+1") || digits.size() != 11) return std::string(address);
    // Index 0 holds the country code, so 14155550100 splits into 415, 555 and 0100.
    return "(" + digits.substr(1, 3) + ") " + digits.substr(4, 3) + "-" + digits.substr(7, 4);
}

}  // namespace cobaltmere::messagesource::PhoneNumberFormatter
