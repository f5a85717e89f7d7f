/*
 * Reduces contact values to one comparable text. The at sign alone picks the path: with one, the
 * value is trimmed and lowercased through ICU; without one, the given phone normaliser is tried
 * first and the bare digits are the fallback. Kinds go to and from JSON through the same words as
 * toText and kindFromText.
 */
#include "MessageSource/Contacts/ContactNormalizer.h"

#include "MessageSource/Identifiers.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

namespace cobaltmere::messagesource::ContactNormalizer {

namespace {

// Trimmed of White_Space (line breaks included) at both ends, then lowercased without a locale.
std::string trimmedLowercase(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    int32_t start = 0;
    int32_t end = unicode.length();
    while (start < end && u_isUWhiteSpace(unicode.char32At(start))) start = unicode.moveIndex32(start, 1);
    // end is exclusive and counts UTF-16 units, so each step moves back a whole code point and
    // does not split a surrogate pair.
    while (end > start) {
        const int32_t previous = unicode.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(unicode.char32At(previous))) break;
        end = previous;
    }
    icu::UnicodeString kept(unicode, start, end - start);
    // Under a Turkish locale "I" would become a dotless "ı", and equal addresses would stop
    // matching.
    kept.toLower(icu::Locale::getRoot());
    std::string result;
    kept.toUTF8String(result);
    return result;
}

}  // namespace

std::string_view toText(Kind kind) { return kind == Kind::email ? "email" : "phone"; }

std::optional<Kind> kindFromText(std::string_view word) {
    if (word == "phone") return Kind::phone;
    if (word == "email") return Kind::email;
    return std::nullopt;
}

void to_json(nlohmann::json& json, Kind kind) { json = std::string(toText(kind)); }

void from_json(const nlohmann::json& json, Kind& kind) {
    const std::string word = json.get<std::string>();
    const std::optional<Kind> decoded = kindFromText(word);
    // Thrown before the assignment, so the caller's kind keeps its old value.
    if (!decoded) throw DataCorruptedError("not a contact kind: " + word);
    kind = *decoded;
}

Kind kind(std::string_view of) { return of.find('@') != std::string_view::npos ? Kind::email : Kind::phone; }

std::string normalize(std::string_view value, const PhoneNumberNormalizer& phones) {
    if (value.find('@') != std::string_view::npos) return trimmedLowercase(value);
    // Drops the leading "+": "+14155550100" becomes "14155550100".
    if (std::optional<std::string> e164 = phones.e164(value)) return e164->substr(1);
    std::string digits;
    for (char c : value) {
        // Bytes of multi-byte UTF-8 characters never fall in this range, so digits of other
        // scripts are dropped.
        if (c >= '0' && c <= '9') digits += c;
    }
    return digits;
}

const PhoneNumberNormalizer& localPhones() {
    // The default locale is read on the first call; changing it later has no effect here.
    static const PhoneNumberNormalizer phones = PhoneNumberNormalizer::forLocale(icu::Locale::getDefault());
    return phones;
}

}  // namespace cobaltmere::messagesource::ContactNormalizer
