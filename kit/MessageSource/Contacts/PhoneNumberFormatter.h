#pragma once

#include <string>
#include <string_view>

// The display form of an address wherever the program shows one.
namespace cobaltmere::messagesource::PhoneNumberFormatter {

// A "+1" number with exactly eleven digits, whatever its separators, becomes "(415) 555-0100";
// every other address (e-mail addresses, other countries, extensions, national forms) is
// returned unchanged. Pure; safe from any thread.
std::string format(std::string_view address);

}  // namespace cobaltmere::messagesource::PhoneNumberFormatter
