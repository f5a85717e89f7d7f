#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>

// Turns an address as people and carriers write it into one comparable identity: a phone number
// in E.164 form, a lowercased e-mail address, or the reason it is neither. Values; every
// operation is pure and safe from any thread (the shared tables are built once).
namespace cobaltmere::messagesource {

class HandleIdentity {
public:
    enum class Kind { phone, email, skipped };
    enum class SkipReason { shortCode, alphanumericSender, missingAreaCode, unparseable };

    // "+" followed by 7 to 15 digits.
    static HandleIdentity phone(std::string e164) { return HandleIdentity(Kind::phone, std::move(e164), {}); }
    // The address lowercased.
    static HandleIdentity email(std::string address) { return HandleIdentity(Kind::email, std::move(address), {}); }
    static HandleIdentity skipped(SkipReason reason) { return HandleIdentity(Kind::skipped, {}, reason); }

    Kind kind() const { return kind_; }
    // Present only for skipped.
    std::optional<SkipReason> skipReason() const {
        return kind_ == Kind::skipped ? std::optional<SkipReason>(reason_) : std::nullopt;
    }
    // The number or address; nothing for skipped.
    std::optional<std::string> matchKey() const {
        return kind_ == Kind::skipped ? std::nullopt : std::optional<std::string>(payload_);
    }
    // The number or address; for skipped "skipped (" + the reason's word + ")".
    std::string description() const;

    friend bool operator==(const HandleIdentity&, const HandleIdentity&) = default;
    friend std::ostream& operator<<(std::ostream& out, const HandleIdentity& identity) {
        return out << identity.description();
    }

private:
    HandleIdentity(Kind kind, std::string payload, SkipReason reason)
        : kind_(kind), payload_(std::move(payload)), reason_(reason) {}

    Kind kind_;
    std::string payload_;
    SkipReason reason_;
};

// "short code", "alphanumeric sender", "no area code", "not a phone number or email".
std::string_view toText(HandleIdentity::SkipReason reason);
// Exactly one of the four words, else nothing.
std::optional<HandleIdentity::SkipReason> skipReasonFromText(std::string_view word);

class PhoneNumberNormalizer {
public:
    // Keeps only the ASCII digits 0-9 of the text, in order ("+44 " gives "44"); a keycap or
    // other Unicode digit is not one. "1" when none remain.
    explicit PhoneNumberNormalizer(std::string_view defaultCountryCode);

    // Region (two letters, any case) to calling code, 66 rows; no code is a prefix of another.
    static const std::map<std::string, std::string, std::less<>>& callingCodes();
    // The uppercased region's row, else nothing.
    static std::optional<PhoneNumberNormalizer> forRegion(std::string_view region);
    // The locale's region ("US" when it has none); code "1" for a region not in the table.
    static PhoneNumberNormalizer forLocale(const icu::Locale& locale);
    // The 66 region codes, ascending.
    static std::vector<std::string> supportedRegions();

    const std::string& defaultCountryCode() const { return defaultCountryCode_; }

    // Classifies any UTF-8 text, the empty text included; never fails. Numbers written without
    // a country code get this normaliser's default code.
    HandleIdentity identity(std::string_view address) const;
    // The E.164 number when the address is a phone number, else nothing.
    std::optional<std::string> e164(std::string_view address) const;
    // The written forms under which an E.164 number may appear in other text, the input first:
    // six for a North American number, three for one under a known calling code, else the
    // input alone.
    std::vector<std::string> searchFormats(std::string_view e164) const;

    friend bool operator==(const PhoneNumberNormalizer&, const PhoneNumberNormalizer&) = default;

private:
    std::string defaultCountryCode_;
};

}  // namespace cobaltmere::messagesource

template <>
struct std::hash<cobaltmere::messagesource::HandleIdentity> {
    std::size_t operator()(const cobaltmere::messagesource::HandleIdentity& identity) const noexcept {
        const std::size_t kind = static_cast<std::size_t>(identity.kind());
        const std::size_t detail = identity.matchKey()
                                       ? std::hash<std::string>{}(*identity.matchKey())
                                       : static_cast<std::size_t>(*identity.skipReason());
        return detail ^ (kind + 0x9e3779b97f4a7c15ULL + (detail << 6) + (detail >> 2));
    }
};
