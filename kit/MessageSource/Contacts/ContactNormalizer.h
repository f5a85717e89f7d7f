#pragma once

#include "MessageSource/PhoneNumberNormalizer.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

// The matching form of a contact value: the one text under which a phone number or e-mail
// address from any source (a handle, an address-book value, a rename, a search filter, a name
// candidate) is compared with another. Only values normalised with the same normaliser compare.
namespace cobaltmere::messagesource::ContactNormalizer {

enum class Kind { phone, email };

// "phone" or "email".
std::string_view toText(Kind kind);
// Accepts exactly "phone" and "email".
std::optional<Kind> kindFromText(std::string_view word);

// JSON: the word as a string. Decoding throws DataCorruptedError for any other string, and
// nlohmann's type error for a value that is not a string.
void to_json(nlohmann::json& json, Kind kind);
void from_json(const nlohmann::json& json, Kind& kind);

// email when the value contains an at sign anywhere, else phone.
Kind kind(std::string_view of);

// A value with an at sign: trimmed of whitespace and line breaks, lowercased, nothing more.
// Any other value: the E.164 digits without "+" when `phones` reads it as a phone number,
// else the value's own ASCII digits (empty when it has none). Pure; safe from any thread.
std::string normalize(std::string_view value, const PhoneNumberNormalizer& phones);

// The normaliser for the region of the current locale, made once (safely under concurrent
// first use) and kept for the life of the process.
const PhoneNumberNormalizer& localPhones();

}  // namespace cobaltmere::messagesource::ContactNormalizer
