/*
 * Turns an address as someone wrote it into one comparable identity: a phone number as a plus sign
 * and digits, an email in lower case, or a skip with its reason. The identity method does this in
 * stages, from trimming and removing URI prefixes, through emails and extensions, to refusing
 * foreign characters and reading the digits. The country code fixed by the constructor decides how
 * a number without an international prefix is read. e164 keeps only the phone results of identity.
 * searchFormats goes the other way and lists spellings under which a finished number may have been
 * written.
 */
#include "MessageSource/PhoneNumberNormalizer.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace cobaltmere::messagesource {

namespace {

using Reason = HandleIdentity::SkipReason;

constexpr std::string_view kFallbackCountryCode = "1";
constexpr std::string_view kFallbackRegion = "US";
// Written in lower case because identity compares them with a lowered copy of the text.
constexpr std::array<std::u16string_view, 4> kURIPrefixes = {u"tel:", u"sms:", u"mailto:", u"imessage:"};
// "\\d" is any decimal digit, so an extension written in another script is cut off too; only
// ASCII digits are kept of what remains.
constexpr char16_t kExtensionPattern[] = u"(?i)\\s*(;ext=|ext\\.?|x|#)\\s*\\d{1,6}$";

bool isDigitScalar(UChar32 scalar) { return scalar >= '0' && scalar <= '9'; }

// Tells which characters may appear in a written number, digits included. Tabs and other white
// space are not listed, so they are accepted only at the ends, where trimming has removed them.
bool isSeparator(UChar32 scalar) {
    if (isDigitScalar(scalar)) {
        return true;
    }
    switch (scalar) {
        case '+': case '(': case ')': case '-': case '.': case ' ': case '/':
        case 0x00A0:  // no-break space
        case 0x2010:  // hyphen
        case 0x2011:  // non-breaking hyphen
        case 0x2012:  // figure dash
        case 0x2013:  // en dash
        case 0x2212:  // minus sign
            return true;
        default:
            return false;
    }
}

// Moves by whole code points, so neither end can land inside a surrogate pair. The second loop
// looks at the character before end, because end itself is one past the last character kept. Text
// of nothing but white space gives an empty string.
icu::UnicodeString trimmedNumber(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) {
        start = text.moveIndex32(start, 1);
    }
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(previous))) {
            break;
        }
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

template <typename Predicate>
bool anyScalar(const icu::UnicodeString& text, Predicate predicate) {
    for (int32_t index = 0; index < text.length(); index = text.moveIndex32(index, 1)) {
        if (predicate(text.char32At(index))) {
            return true;
        }
    }
    return false;
}

std::string unicodeUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Compiled on first use and then shared, since a compiled pattern does not change and each caller
// makes its own matcher. If compiling throws, the static stays uninitialised and the next call
// tries again.
const icu::RegexPattern& extensionPattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString(kExtensionPattern), parseError, status));
        if (U_FAILURE(status)) {
            throw std::logic_error("the phone extension pattern does not compile");
        }
        return compiled;
    }();
    return *pattern;
}

// Under country code 1 a number needs exactly ten more digits, and its area code cannot begin with
// 0 or 1. "+12125550123" passes, while "+10125550123" is unparseable. Candidates with another
// country code go through unchanged, so callers must have checked their length already.
HandleIdentity checkedNANP(std::string candidate) {
    if (candidate.starts_with("+1")) {
        const std::string_view national = std::string_view(candidate).substr(2);
        if (national.size() != 10 || national.front() == '0' || national.front() == '1') {
            return HandleIdentity::skipped(Reason::unparseable);
        }
    }
    return HandleIdentity::phone(std::move(candidate));
}

// Fewer than three digits, none included, are too little to be a short code; from three up the
// caller's limit of six applies.
HandleIdentity shortRule(std::size_t digitCount) {
    return HandleIdentity::skipped(digitCount < 3 ? Reason::unparseable : Reason::shortCode);
}

// Counts the country code but not the plus sign; 15 is the E.164 maximum.
bool hasE164Length(std::size_t digitCount) { return digitCount >= 7 && digitCount <= 15; }

// The text must contain an '@', which identity checks before calling, so the position found below
// is not negative.
HandleIdentity emailIdentity(const icu::UnicodeString& text) {
    icu::UnicodeString lowered(text);
    // The root locale keeps the result the same on every device; Turkish rules, for example, would
    // lower "I" to a dotless letter.
    lowered.toLower(icu::Locale::getRoot());
    const int32_t at = lowered.indexOf(u'@');
    if (lowered.indexOf(u'@', at + 1) >= 0) {
        return HandleIdentity::skipped(Reason::unparseable);
    }
    // These two are read-only aliases of lowered's characters, so lowered must not change while
    // they are in use.
    const icu::UnicodeString local = lowered.tempSubString(0, at);
    const icu::UnicodeString domain = lowered.tempSubString(at + 1);
    if (local.isEmpty() || domain.indexOf(u'.') < 0 || domain.startsWith(u".") || domain.endsWith(u".")) {
        return HandleIdentity::skipped(Reason::unparseable);
    }
    if (anyScalar(lowered, [](UChar32 scalar) { return u_isUWhiteSpace(scalar); })) {
        return HandleIdentity::skipped(Reason::unparseable);
    }
    return HandleIdentity::email(unicodeUTF8(lowered));
}

}  // namespace

std::string_view toText(HandleIdentity::SkipReason reason) {
    switch (reason) {
        case Reason::shortCode: return "short code";
        case Reason::alphanumericSender: return "alphanumeric sender";
        case Reason::missingAreaCode: return "no area code";
        case Reason::unparseable: return "not a phone number or email";
    }
    return "not a phone number or email";
}

std::optional<HandleIdentity::SkipReason> skipReasonFromText(std::string_view word) {
    // Comparing with toText keeps the two directions in step, but a new reason must also be added
    // to this list to be found.
    for (const Reason reason : {Reason::shortCode, Reason::alphanumericSender, Reason::missingAreaCode, Reason::unparseable}) {
        if (toText(reason) == word) {
            return reason;
        }
    }
    return std::nullopt;
}

std::string HandleIdentity::description() const {
    if (kind_ == Kind::skipped) {
        return "skipped (" + std::string(toText(reason_)) + ")";
    }
    return payload_;
}

PhoneNumberNormalizer::PhoneNumberNormalizer(std::string_view defaultCountryCode) {
    // Whole user-perceived characters, so that a digit carrying a keycap or combining mark is
    // left out rather than read as the bare digit.
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(defaultCountryCode.data(), static_cast<int32_t>(defaultCountryCode.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        throw std::runtime_error("the character boundary rules are not available");
    }
    // The iterator refers to text rather than owning it, so text has to outlive the loop.
    characters->setText(text);
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
        // A character of one code unit is a digit standing alone. "+44" gives "44", while a 4
        // followed by a combining keycap spans two units and is left out.
        if (end - start == 1 && isDigitScalar(text.charAt(start))) {
            defaultCountryCode_.push_back(static_cast<char>(text.charAt(start)));
        }
    }
    // Keeps the code from being empty, which searchFormats relies on, because an empty code would
    // match the start of every number.
    if (defaultCountryCode_.empty()) {
        defaultCountryCode_ = kFallbackCountryCode;
    }
}

const std::map<std::string, std::string, std::less<>>& PhoneNumberNormalizer::callingCodes() {
    static const std::map<std::string, std::string, std::less<>> codes = {
        {"US", "1"},   {"CA", "1"},   {"PR", "1"},   {"GU", "1"},   {"VI", "1"},   {"AS", "1"},
        {"MP", "1"},   {"BS", "1"},   {"BB", "1"},   {"JM", "1"},   {"TT", "1"},   {"DO", "1"},
        {"BM", "1"},   {"KY", "1"},   {"GB", "44"},  {"IE", "353"}, {"FR", "33"},  {"DE", "49"},
        {"ES", "34"},  {"IT", "39"},  {"NL", "31"},  {"BE", "32"},  {"CH", "41"},  {"AT", "43"},
        {"SE", "46"},  {"NO", "47"},  {"DK", "45"},  {"FI", "358"}, {"PL", "48"},  {"PT", "351"},
        {"CZ", "420"}, {"GR", "30"},  {"HU", "36"},  {"RO", "40"},  {"UA", "380"}, {"RU", "7"},
        {"KZ", "7"},   {"TR", "90"},  {"IL", "972"}, {"AE", "971"}, {"SA", "966"}, {"IN", "91"},
        {"PK", "92"},  {"CN", "86"},  {"HK", "852"}, {"TW", "886"}, {"JP", "81"},  {"KR", "82"},
        {"SG", "65"},  {"MY", "60"},  {"TH", "66"},  {"PH", "63"},  {"ID", "62"},  {"VN", "84"},
        {"AU", "61"},  {"NZ", "64"},  {"ZA", "27"},  {"NG", "234"}, {"KE", "254"}, {"EG", "20"},
        {"BR", "55"},  {"MX", "52"},  {"AR", "54"},  {"CL", "56"},  {"CO", "57"},  {"PE", "51"},
    };
    return codes;
}

std::optional<PhoneNumberNormalizer> PhoneNumberNormalizer::forRegion(std::string_view region) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(region.data(), static_cast<int32_t>(region.size())));
    // The table's keys are in capitals, so "gb" is found as "GB" and gives 44. A region outside
    // the table gives nothing, and the caller chooses the fallback.
    text.toUpper(icu::Locale::getRoot());
    const auto& codes = callingCodes();
    if (const auto found = codes.find(unicodeUTF8(text)); found != codes.end()) {
        return PhoneNumberNormalizer(found->second);
    }
    return std::nullopt;
}

PhoneNumberNormalizer PhoneNumberNormalizer::forLocale(const icu::Locale& locale) {
    // The view points into the locale's own storage. A locale without a country, such as plain
    // "en", is read as US, and a country the table lacks falls back to code 1.
    const std::string_view country = locale.getCountry();
    return forRegion(country.empty() ? kFallbackRegion : country)
        .value_or(PhoneNumberNormalizer(kFallbackCountryCode));
}

std::vector<std::string> PhoneNumberNormalizer::supportedRegions() {
    std::vector<std::string> regions;
    for (const auto& [region, code] : callingCodes()) {
        regions.push_back(region);
    }
    return regions;  // the map is already in ascending order
}

HandleIdentity PhoneNumberNormalizer::identity(std::string_view address) const {
    icu::UnicodeString text = trimmedNumber(
        icu::UnicodeString::fromUTF8(icu::StringPiece(address.data(), static_cast<int32_t>(address.size()))));
    // Each prefix is tried once in the listed order against the current text, and the match
    // ignores case, so "TEL:+44" becomes "+44". Only the lowered copy changes case.
    for (const std::u16string_view prefix : kURIPrefixes) {
        icu::UnicodeString lowered(text);
        lowered.toLower(icu::Locale::getRoot());
        if (lowered.startsWith(prefix.data(), static_cast<int32_t>(prefix.size()))) {
            text.remove(0, static_cast<int32_t>(prefix.size()));
        }
    }
    // Trimmed again because removing a prefix can expose a space, as in "tel: 212".
    text = trimmedNumber(text);
    if (text.isEmpty()) {
        return HandleIdentity::skipped(Reason::unparseable);
    }
    // Emails leave here, before the extension cut and the letter test, both of which could spoil
    // or refuse them.
    if (text.indexOf(u'@') >= 0) {
        return emailIdentity(text);
    }

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> extension(extensionPattern().matcher(text, status));
    // Must come before the letter test, since the marker may be a letter: "212-555-0123 x89" is
    // cut to "212-555-0123". A matcher error leaves the text uncut. The matcher refers to text
    // itself, so it is not used again once text has been shortened.
    if (U_SUCCESS(status) && extension->find(status) && U_SUCCESS(status)) {
        text.truncate(extension->start(status));
    }
    // Asked before the separator test so that a sender name such as "INFO" is reported as
    // alphanumeric and not merely as unparseable.
    if (anyScalar(text, [](UChar32 scalar) { return u_isalpha(scalar); })) {
        return HandleIdentity::skipped(Reason::alphanumericSender);
    }
    if (anyScalar(text, [](UChar32 scalar) { return !isSeparator(scalar); })) {
        return HandleIdentity::skipped(Reason::unparseable);
    }
    // Every character is now a separator, so the digits are plain ASCII.
    std::string digits;
    for (int32_t index = 0; index < text.length(); ++index) {
        if (isDigitScalar(text.charAt(index))) {
            digits.push_back(static_cast<char>(text.charAt(index)));
        }
    }

    // With a leading plus the digits already hold the country code: "+44 20 7946 0958" gives
    // "+442079460958".
    if (text.startsWith(u"+")) {
        return hasE164Length(digits.size()) ? checkedNANP("+" + digits) : HandleIdentity::skipped(Reason::unparseable);
    }
    // Here 00 is the international prefix, so "00442079460958" gives the same number. Nine digits
    // leave at least seven after the prefix; anything shorter falls through to the national rules.
    if (digits.starts_with("00") && digits.size() >= 9) {
        const std::string rest = digits.substr(2);
        return hasE164Length(rest.size()) ? checkedNANP("+" + rest) : HandleIdentity::skipped(Reason::unparseable);
    }
    if (defaultCountryCode_ == "1") {
        // 011 is the international prefix dialled from country code 1, and at least seven digits
        // must follow it.
        if (digits.starts_with("011") && digits.size() >= 10) {
            const std::string rest = digits.substr(3);
            return hasE164Length(rest.size()) ? HandleIdentity::phone("+" + rest)
                                              : HandleIdentity::skipped(Reason::unparseable);
        }
        // Ten digits are an area code and number and get "+1", so "2125550123" becomes
        // "+12125550123". Eleven must already start with the country code. Seven are a local
        // number whose area cannot be known, and the remaining lengths fit no form.
        switch (digits.size()) {
            case 0: case 1: case 2: case 3: case 4: case 5: case 6:
                return shortRule(digits.size());
            case 7:
                return HandleIdentity::skipped(Reason::missingAreaCode);
            case 10:
                return checkedNANP("+1" + digits);
            case 11:
                return digits.front() == '1' ? checkedNANP("+" + digits) : HandleIdentity::skipped(Reason::unparseable);
            default:
                return HandleIdentity::skipped(Reason::unparseable);
        }
    }
    if (digits.size() <= 6) {
        return shortRule(digits.size());
    }
    // One leading zero is the national trunk prefix.
    const std::string national = digits.front() == '0' ? digits.substr(1) : digits;
    // With code 44, "020 7946 0958" loses its first zero and becomes "+442079460958".
    std::string candidate = "+" + defaultCountryCode_ + national;
    // The size includes the plus sign, so 8 to 16 characters are the same 7 to 15 digits that
    // hasE164Length allows.
    if (candidate.size() >= 8 && candidate.size() <= 16) {
        return HandleIdentity::phone(std::move(candidate));
    }
    return HandleIdentity::skipped(Reason::unparseable);
}

std::optional<std::string> PhoneNumberNormalizer::e164(std::string_view address) const {
    const HandleIdentity found = identity(address);
    // An email has a match key too, so the kind is checked before the key is handed out.
    return found.kind() == HandleIdentity::Kind::phone ? found.matchKey() : std::nullopt;
}

std::vector<std::string> PhoneNumberNormalizer::searchFormats(std::string_view e164) const {
    const std::string input(e164);
    if (!e164.starts_with('+')) {
        return {input};
    }
    const std::string_view digits = e164.substr(1);
    // For "+12125550123" the pieces are "212", "555" and "0123".
    if (digits.size() == 11 && digits.front() == '1') {
        const std::string area(digits.substr(1, 3));
        const std::string exchange(digits.substr(4, 3));
        const std::string line(digits.substr(7, 4));
        return {
            input,
            area + " " + exchange + " " + line,
            area + "-" + exchange + "-" + line,
            area + "." + exchange + "." + line,
            "(" + area + ") " + exchange + "-" + line,
            "+1 " + area + " " + exchange + " " + line,
        };
    }
    // Longest first, so that a three-digit code is tried before any shorter code that begins the
    // same way. Codes shared by several regions appear more than once, which does no harm because
    // the first match ends the search.
    static const std::vector<std::string> tableCodesLongestFirst = [] {
        std::vector<std::string> codes;
        for (const auto& [region, code] : callingCodes()) {
            codes.push_back(code);
        }
        std::stable_sort(codes.begin(), codes.end(),
                         [](const std::string& left, const std::string& right) { return left.size() > right.size(); });
        return codes;
    }();
    // The default code goes first, ahead of the length order, so a number from the user's own
    // country is split even when the table lacks its code. The views stay valid because the member
    // and the static list both outlive this call.
    std::vector<std::string_view> candidates{defaultCountryCode_};
    candidates.insert(candidates.end(), tableCodesLongestFirst.begin(), tableCodesLongestFirst.end());
    for (const std::string_view code : candidates) {
        if (digits.starts_with(code)) {
            const std::string national(digits.substr(code.size()));
            // "+442079460958" gives itself, "02079460958" with the trunk zero put back, and "+44
            // 2079460958".
            return {input, "0" + national, "+" + std::string(code) + " " + national};
        }
    }
    // No code matched, so the split between country and national part is unknown and only the
    // input is offered.
    return {input};
}

}  // namespace cobaltmere::messagesource
