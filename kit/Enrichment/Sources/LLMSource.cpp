#include "Enrichment/Sources/LLMSource.h"

#include "Archive/Reader/ReaderText.h"
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/NameText.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Enrichment/Network/WebAddress.h"
#include "MessageSource/Contacts/ContactNormalizer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <ostream>

namespace cobaltmere::enrichment {

namespace {

constexpr std::string_view kNotHTTP = "the model URL must be http or https";
constexpr std::string_view kNoAnswerRead =
    "None of the language model's answers could be read; check that its address ends in /v1 and that it is a chat "
    "model (Settings \u203A Names).";


// A name given by the model to this many addresses in one run is the model's habit, not a find.
constexpr std::size_t kSameNameLimit = 3;

std::string lowerCaseASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// This machine's own host name, lower-cased; empty when the system gives none.
std::string ownHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return lowerCaseASCII(name);
}

std::string digitsOf(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    return digits;
}

int numberOf(std::string_view digits) {
    int value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a year, a month and a day name a day of the calendar.
bool isCalendarDay(int year, int month, int day) {
    constexpr int lengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > lengths[month - 1]) return false;
    return month != 2 || day != 29 || (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0));
}

bool isYear(std::string_view digits) {
    return digits.size() == 4 && isDigits(digits) && numberOf(digits) >= 1900 && numberOf(digits) <= 2099;
}

// Whether three runs of digits are a date: a year of four digits first (then month and day) or
// last (then day and month in either order), or, where `shortYear`, a year of two digits last.
bool isDateOf(std::string_view first, std::string_view second, std::string_view third, bool shortYear) {
    if (!isDigits(first) || !isDigits(second) || !isDigits(third)) return false;
    const auto small = [](std::string_view digits) { return digits.size() <= 2; };
    if (isYear(first) && small(second) && small(third)) {
        return isCalendarDay(numberOf(first), numberOf(second), numberOf(third));
    }
    if (!small(first) || !small(second)) return false;
    int year = 0;
    if (isYear(third)) {
        year = numberOf(third);
    } else if (shortYear && third.size() == 2) {
        year = 2000 + numberOf(third);
    } else {
        return false;
    }
    return isCalendarDay(year, numberOf(second), numberOf(first)) || isCalendarDay(year, numberOf(first), numberOf(second));
}

// A word without the brackets around it and the full stop that ends a sentence after it.
std::string_view unbracketed(std::string_view word) {
    while (!word.empty() && std::string_view("([{").find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && std::string_view(")]}.").find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    return word;
}

// Whether a word is a date written with numbers ("01.12.2026", "(2026-12-01", "1/12/26"): three
// runs of digits parted by one kind of separator that isDateOf reads as a date.
bool isDate(std::string_view word, bool shortYear) {
    word = unbracketed(word);
    std::vector<std::string_view> parts;
    char separator = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= word.size(); ++i) {
        if (i < word.size() && word[i] >= '0' && word[i] <= '9') continue;
        if (i < word.size()) {
            if (word[i] != '.' && word[i] != '-' && word[i] != '/') return false;
            if (separator != 0 && word[i] != separator) return false;
            separator = word[i];
        }
        if (i == start) return false;
        parts.push_back(word.substr(start, i - start));
        start = i + 1;
    }
    return parts.size() == 3 && isDateOf(parts[0], parts[1], parts[2], shortYear);
}

// Whether a word is eight digits that are a date as ISO 8601 writes one without separators
// ("20240111").
bool isCompactDate(std::string_view word) {
    word = unbracketed(word);
    return word.size() == 8 && isYear(word.substr(0, 4)) &&
           isCalendarDay(numberOf(word.substr(0, 4)), numberOf(word.substr(4, 2)), numberOf(word.substr(6, 2)));
}

// Whether a word is a time of day with a full stop ("09.30", "9.30.15") or a span of two
// ("09.30-10.30"); with `bare`, also four or six digits ("0930", "093015"), which are a time only
// beside a date.
bool isTime(std::string_view word, bool bare) {
    word = unbracketed(word);
    const auto one = [](std::string_view time, bool plain) {
        std::vector<std::string_view> parts;
        if (plain) {
            if (time.size() != 4 && time.size() != 6) return false;
            for (std::size_t at = 0; at < time.size(); at += 2) parts.push_back(time.substr(at, 2));
        } else {
            for (std::size_t at = 0;;) {
                const std::size_t dot = std::min(time.find('.', at), time.size());
                parts.push_back(time.substr(at, dot - at));
                if (dot == time.size()) break;
                at = dot + 1;
            }
            if (parts.size() < 2 || parts.size() > 3 || parts[0].size() > 2) return false;
        }
        for (std::size_t k = 0; k < parts.size(); ++k) {
            if (!isDigits(parts[k]) || (k > 0 && parts[k].size() != 2)) return false;
            if (numberOf(parts[k]) > (k == 0 ? 23 : 59)) return false;
        }
        return true;
    };
    if (bare) return one(word, true);
    const std::size_t dash = word.find('-');
    if (dash == std::string_view::npos) return one(word, false);
    return one(word.substr(0, dash), false) && one(word.substr(dash + 1), false);
}

// How a run of words of digits is read: a number, or dates and times only (a date of three
// words "11 01 2024", a date of one word, a compact date, a time after a date or a time with a
// full stop). A run that is only dates and times but holds a compact date is one apart: where
// eight-digit numbers are written it may be one.
enum class RunKind { number, datesAndTimes, compactDate };
RunKind kindOfRun(const std::vector<std::string_view>& run) {
    bool compact = false;
    bool afterDate = false;
    for (std::size_t i = 0; i < run.size();) {
        if (i + 2 < run.size() && isDateOf(unbracketed(run[i]), unbracketed(run[i + 1]), unbracketed(run[i + 2]), false)) {
            i += 3;
            afterDate = true;
        } else if (isDate(run[i], true)) {
            ++i;
            afterDate = true;
        } else if (isCompactDate(run[i])) {
            ++i;
            afterDate = compact = true;
        } else if (isTime(run[i], false) || (afterDate && isTime(run[i], true))) {
            ++i;
            afterDate = false;
        } else {
            return RunKind::number;
        }
    }
    return compact ? RunKind::compactDate : RunKind::datesAndTimes;
}

bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '(' || c == ')' || c == '-' || c == '.';
}

// The phone numbers (seven digits or more, written with the usual separators) and e-mail
// addresses written in a text, as written; dates and times are left out, and compact dates
// ("20240111") are put apart.
struct WrittenAddresses {
    std::vector<std::string> addresses{};
    std::vector<std::string> compactDates{};
};
// The text with the spaces and dashes typesetting puts in numbers (no-break and thin spaces,
// hyphens, the figure and en dash, the minus sign) written as the plain space and hyphen, so that
// a number set with them is still read as one; an em dash parts words, as a space does.
std::string withPlainSeparators(std::string_view text) {
    static constexpr std::pair<std::string_view, char> typeset[] = {
        {"\u00A0", ' '}, {"\u2007", ' '}, {"\u2009", ' '}, {"\u202F", ' '}, {"\u2010", '-'},
        {"\u2011", '-'}, {"\u2012", '-'}, {"\u2013", '-'}, {"\u2014", ' '}, {"\u2212", '-'},
    };
    std::string plain;
    for (std::size_t at = 0; at < text.size();) {
        const auto match = std::find_if(std::begin(typeset), std::end(typeset),
                                        [&](const auto& entry) { return text.substr(at).starts_with(entry.first); });
        if (match != std::end(typeset)) {
            plain.push_back(match->second);
            at += match->first.size();
        } else {
            plain.push_back(text[at++]);
        }
    }
    return plain;
}

WrittenAddresses addressesIn(std::string_view typesetText) {
    const std::string plain = withPlainSeparators(typesetText);
    const std::string_view text = plain;
    WrittenAddresses found;
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find_first_of(" \t\n\r", at), text.size());
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string_view> run;
    const auto closeRun = [&] {
        std::string written;
        for (const std::string_view word : run) written += (written.empty() ? "" : " ") + std::string(word);
        if (digitsOf(written).size() >= 7) {
            switch (kindOfRun(run)) {
            case RunKind::number: found.addresses.push_back(written); break;
            case RunKind::compactDate: found.compactDates.push_back(written); break;
            case RunKind::datesAndTimes: break;
            }
        }
        run.clear();
    };
    for (std::string_view word : words) {
        // Punctuation and brackets that close a sentence around a number or an address.
        while (!word.empty() && std::string_view(",;:!?\"'.]}>").find(word.back()) != std::string_view::npos) {
            word.remove_suffix(1);
        }
        while (!word.empty() && std::string_view("\"'(<[{").find(word.front()) != std::string_view::npos &&
               !(word.front() == '(' && word.size() > 1 && word[1] >= '0' && word[1] <= '9')) {
            word.remove_prefix(1);
        }
        // A label glued to a number ("tel:+44…", "Number:07700…") is not part of it.
        if (const std::size_t colon = word.rfind(':'); colon != std::string_view::npos && colon > 0 &&
                                                         word.find('@') == std::string_view::npos) {
            const std::string_view label = word.substr(0, colon);
            if (std::all_of(label.begin(), label.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
                })) {
                word.remove_prefix(colon + 1);
            }
        }
        if (word.find('@') != std::string_view::npos && word.find('@') > 0 && word.find('@') + 1 < word.size()) {
            closeRun();
            while (!word.empty() && (word.back() == '.' || word.back() == '>' || word.back() == ')')) word.remove_suffix(1);
            found.addresses.emplace_back(word);
            continue;
        }
        // A date with a year of four digits is never part of a number, wherever it stands.
        if (isDate(word, false)) {
            closeRun();
            continue;
        }
        const bool numeric = !word.empty() && std::all_of(word.begin(), word.end(), isNumberCharacter) &&
                             std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric) {
            run.push_back(word);
        } else {
            closeRun();
        }
    }
    closeRun();
    return found;
}

// The normaliser of the country whose calling code opens an E.164 number; none for a code the
// table does not hold.
std::optional<messagesource::PhoneNumberNormalizer> countryOf(std::string_view e164) {
    const std::string_view digits = e164.substr(e164.starts_with('+') ? 1 : 0);
    // No calling code of the table opens another.
    for (const auto& [region, code] : messagesource::PhoneNumberNormalizer::callingCodes()) {
        if (digits.starts_with(code)) return messagesource::PhoneNumberNormalizer(code);
    }
    return std::nullopt;
}

// How a country dials its own numbers. `trunk` is written before a national number at home and
// left out after the calling code ("020 7946 0018" is "+44 20 7946 0018"); empty where none is
// written. Italy's zero is no trunk prefix: it stays after the calling code.
struct Dialling {
    std::string_view trunk;
    bool keepsZero = false;
};
Dialling diallingOf(std::string_view code) {
    if (code == "1") return {"1"};
    if (code == "7") return {"8"};
    if (code == "36") return {"06"};
    if (code == "39") return {"", true};
    for (const std::string_view none : {"30", "34", "45", "47", "48", "52", "56", "57", "65", "351", "420", "852"}) {
        if (code == none) return {""};
    }
    return {"0"};
}

// Whether the country of a calling code writes its numbers with eight digits, so that a compact
// date there may be a whole number.
bool writesEightDigitNumbers(std::string_view code) {
    return code == "45" || code == "47" || code == "65" || code == "852";
}

// The calling code of the table that opens a run of digits; empty when none does.
std::string_view callingCodeOpening(std::string_view digits) {
    for (const auto& [region, code] : messagesource::PhoneNumberNormalizer::callingCodes()) {
        if (digits.starts_with(code)) return code;
    }
    return {};
}

// The E.164 number a written number is where the country of `homeCode` dials it, read with that
// country's trunk prefix: after a calling code the trunk prefix is no digit of the number,
// written in brackets ("+44 (0)20…", "+7 (8) 495…") or, where no national number begins with a
// zero, without them ("+44 020…"); at home the trunk prefix opens the national number ("8 495…",
// "06 30…"). Mexico's old mobile mark after the calling code ("+52 1 55…") is no digit either.
// Nothing for a number without a calling code where the country is one of the North American
// plan's (the normaliser reads those) or when no code of the table is written.
std::optional<std::string> dialledNumber(std::string_view written, std::string_view homeCode) {
    std::string digits;
    // Where in `digits` each group of digits written in brackets begins, and the group.
    std::vector<std::pair<std::size_t, std::string>> bracketed;
    bool international = false;
    bool seenDigit = false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const char c = written[i];
        if (c == '+' && !seenDigit) international = true;
        if (c == '(') {
            const std::size_t close = written.find(')', i);
            if (close != std::string_view::npos && close > i + 1 && isDigits(written.substr(i + 1, close - i - 1))) {
                bracketed.emplace_back(digits.size(), std::string(written.substr(i + 1, close - i - 1)));
            }
        }
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            seenDigit = true;
        }
    }
    std::size_t prefix = 0;
    if (!international && digits.starts_with("00")) prefix = 2;
    if (!international && homeCode == "1" && digits.starts_with("011")) prefix = 3;
    if (international || prefix > 0) {
        const std::string_view code = callingCodeOpening(std::string_view(digits).substr(prefix));
        if (code.empty()) return std::nullopt;
        const Dialling dialling = diallingOf(code);
        std::string national = digits.substr(prefix + code.size());
        const auto trunkInBrackets = std::find_if(bracketed.begin(), bracketed.end(), [&](const auto& group) {
            return group.first == prefix + code.size() && group.second == dialling.trunk;
        });
        if (!dialling.keepsZero && !dialling.trunk.empty() && trunkInBrackets != bracketed.end()) {
            national.erase(0, dialling.trunk.size());
        } else if (!dialling.keepsZero && dialling.trunk.starts_with('0') && national.starts_with(dialling.trunk)) {
            national.erase(0, dialling.trunk.size());
        }
        if (code == "52" && national.size() == 11 && national.starts_with('1')) national.erase(0, 1);
        return "+" + std::string(code) + national;
    }
    if (homeCode == "1" || digits.empty()) return std::nullopt;
    const Dialling dialling = diallingOf(homeCode);
    if (!dialling.trunk.empty() && digits.starts_with(dialling.trunk)) digits.erase(0, dialling.trunk.size());
    return "+" + std::string(homeCode) + digits;
}

// Whether a number or address an answer names is the one asked about: an e-mail address equal
// to the handle's in any letter case; a number whose digits end the handle's digits or are
// ended by them, seven digits at least in common ("(415) 555-0123" is "+14155550123"); or a
// number that is the handle's as the owner's country or the handle's own writes and dials
// numbers ("07700 900123" and "+44 (0)7700 900123" are "+447700900123").
bool isAddressAsked(const std::string& named, const EnrichmentHandle& handle,
                    const messagesource::PhoneNumberNormalizer& ownerPhones) {
    if (named.find('@') != std::string::npos) {
        const std::string lowered = lowerCaseASCII(named);
        return lowered == lowerCaseASCII(handle.address) || lowered == lowerCaseASCII(handle.key);
    }
    const std::string digits = digitsOf(named);
    for (const std::string& own : {handle.key, handle.address}) {
        const std::string ownDigits = digitsOf(own);
        const std::size_t common = std::min(digits.size(), ownDigits.size());
        if (common >= 7 && (ownDigits.ends_with(digits) || digits.ends_with(ownDigits))) return true;
    }
    if (handle.identity.kind() != messagesource::HandleIdentity::Kind::phone) return false;
    const std::string asked = *handle.identity.matchKey();
    if (ownerPhones.e164(named) == asked) return true;
    const auto handlesCountry = countryOf(asked);
    if (handlesCountry && handlesCountry->e164(named) == asked) return true;
    if (dialledNumber(named, ownerPhones.defaultCountryCode()) == asked) return true;
    return handlesCountry && dialledNumber(named, handlesCountry->defaultCountryCode()) == asked;
}

// Whether the owner's country or the country of the number asked writes eight-digit numbers.
bool eightDigitNumbersInPlay(const EnrichmentHandle& handle, const messagesource::PhoneNumberNormalizer& ownerPhones) {
    if (writesEightDigitNumbers(ownerPhones.defaultCountryCode())) return true;
    if (handle.identity.kind() != messagesource::HandleIdentity::Kind::phone) return false;
    return writesEightDigitNumbers(callingCodeOpening(std::string_view(*handle.identity.matchKey()).substr(1)));
}

// How many answers of a run were refused, by why.
struct Refusals {
    std::int64_t noName = 0;
    std::int64_t anotherAddress = 0;
    std::int64_t sameName = 0;

    std::int64_t total() const { return noName + anotherAddress + sameName; }

    // "3 named another number or address and 1 was no person's name".
    std::string reasons() const {
        std::vector<std::string> parts;
        const auto part = [&](std::int64_t count, std::string_view one, std::string_view many) {
            if (count > 0) parts.push_back(std::to_string(count) + " " + std::string(count == 1 ? one : many));
        };
        part(noName, "was no person's name", "were no person's name");
        part(anotherAddress, "named another number or address", "named another number or address");
        part(sameName, "was given for several numbers", "were given for several numbers");
        std::string text;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
        }
        return text;
    }
};

// The key by which one name given to several addresses is known: its tokens, in order.
std::string sameNameKey(std::string_view name) {
    std::string key;
    for (const std::string& token : NameText::tokenSet(name)) key += token + ' ';
    return key;
}

}  // namespace

ModelPlace modelPlace(std::string_view written) {
    std::string host = lowerCaseASCII(std::string(written));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host.empty()) return ModelPlace::maybeOutside;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        const std::uint32_t value = ntohl(address.s_addr);
        const unsigned a = value >> 24;
        const unsigned b = (value >> 16) & 0xFF;
        if (a == 127) return ModelPlace::thisComputer;
        if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return ModelPlace::localNetwork;
        return ModelPlace::outside;
    }
    in6_addr address6{};
    if (inet_pton(AF_INET6, host.c_str(), &address6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&address6) || (IN6_IS_ADDR_V4MAPPED(&address6) && address6.s6_addr[12] == 127)) {
            return ModelPlace::thisComputer;
        }
        return ModelPlace::outside;
    }
    if (host == "localhost" || host.ends_with(".localhost")) return ModelPlace::thisComputer;
    const std::string own = ownHostName();
    if (!own.empty() && (host == own || host == own.substr(0, own.find('.')))) return ModelPlace::thisComputer;
    if (host.ends_with(".local") || host.ends_with(".lan")) return ModelPlace::localNetwork;
    return ModelPlace::maybeOutside;
}

std::string LLMSource::unansweredReason(HTTPTransportError::Kind kind) {
    switch (kind) {
    case HTTPTransportError::Kind::cancelled: return "Stopped before the language model answered.";
    case HTTPTransportError::Kind::timedOut:
        return "The language model took longer than the time limit to answer, so its answer was left; a smaller or "
               "faster model may help.";
    case HTTPTransportError::Kind::tooLarge:
        return "The language model's answer was too large to read, so it was dropped; check the model name "
               "(Settings \u203A Names).";
    default:
        return "The language model did not answer; check its address (Settings \u203A Names) and that it is running.";
    }
}

LLMConfiguration::LLMConfiguration(std::string baseURL, std::string model, std::optional<Secret> apiKey, int maxLines)
    : baseURL(std::move(baseURL)), model(std::move(model)), apiKey(std::move(apiKey)), maxLines(std::clamp(maxLines, 2, 60)) {
    const auto parts = WebAddress::parse(this->baseURL);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
        throw GraphAuthError::invalidConfiguration(std::string(kNotHTTP));
    }
    if (parts->host.empty()) throw GraphAuthError::invalidConfiguration(std::string(kNotHTTP));
    if (search::trimmingSpacesAndTabs(this->model).empty()) {
        throw GraphAuthError::invalidConfiguration("a model name is required");
    }
}

ModelPlace LLMConfiguration::place() const { return modelPlace(WebAddress::host(baseURL)); }

bool LLMConfiguration::isLocalNetwork() const {
    const ModelPlace where = place();
    return where == ModelPlace::thisComputer || where == ModelPlace::localNetwork;
}

bool LLMConfiguration::isThisComputer() const { return place() == ModelPlace::thisComputer; }

std::optional<std::string> LLMSource::hostOfEvidence(std::string_view evidence) {
    constexpr std::string_view opening = "Model ";
    if (!evidence.starts_with(opening)) return std::nullopt;
    // The host holds no space and is followed by ": "; the model's name may hold anything.
    for (std::size_t colon = evidence.find(": ", opening.size()); colon != std::string_view::npos;
         colon = evidence.find(": ", colon + 1)) {
        const std::string_view before = evidence.substr(0, colon);
        const std::size_t at = before.rfind(" at ");
        if (at == std::string_view::npos || at < opening.size()) continue;
        const std::string_view host = before.substr(at + 4);
        if (host.empty() || host == "?" || host.find(' ') != std::string_view::npos) continue;
        return std::string(host);
    }
    return std::nullopt;
}

const std::string& LLMSource::systemPrompt() {
    static const std::string prompt =
        "You read a short excerpt of a text message conversation between the phone's owner (Me) and one other "
        "person (Them). Decide whether the excerpt states Them's name: they introduce themselves, sign a message, "
        "or are addressed by name. Do not guess from style or topic. Reply with one JSON object and nothing else: "
        "{\"name\": \"<full name or null>\", \"justification\": \"<one short sentence pointing at the line>\"}.";
    return prompt;
}

LLMSource::LLMSource(LLMConfiguration configuration, std::map<std::string, std::vector<ConversationLine>> windows,
                     std::shared_ptr<HTTPTransport> transport, std::shared_ptr<EnrichmentLog> log,
                     messagesource::PhoneNumberNormalizer ownerPhones)
    : configuration_(std::move(configuration)),
      windows_(std::move(windows)),
      transport_(std::move(transport)),
      log_(std::move(log)),
      ownerPhones_(std::move(ownerPhones)) {}

std::string LLMSource::transcript(const std::vector<ConversationLine>& lines) {
    std::string out;
    for (const ConversationLine& line : lines) {
        if (!out.empty()) out += '\n';
        out += line.fromMe ? "Me: " : "Them: ";
        out += line.text;
    }
    return out;
}

std::string LLMSource::requestBody(std::string_view model, std::string_view transcript) {
    nlohmann::json messages = nlohmann::json::array();
    messages.push_back({{"role", "system"}, {"content", systemPrompt()}});
    messages.push_back({{"role", "user"}, {"content", transcript}});
    nlohmann::json body = nlohmann::json::object();
    body["model"] = model;
    body["temperature"] = 0;
    body["messages"] = std::move(messages);
    return body.dump();
}

LLMSource::Reading LLMSource::read(std::string_view body) {
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object()) return {};
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) {
        return {};
    }
    const auto message = choices->front().find("message");
    if (message == choices->front().end() || !message->is_object()) return {};
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return {};
    const std::string& text = content->get_ref<const std::string&>();

    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    const nlohmann::json inner = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (!inner.is_object()) return {};
    // From here on the model said something: a name, or that the excerpt gives none.
    Reading reading{.readable = true};
    const auto name = inner.find("name");
    if (name == inner.end() || !name->is_string()) return reading;
    const std::string trimmed = NameText::cleanedName(name->get_ref<const std::string&>());
    if (trimmed.empty() || lowerCaseASCII(trimmed) == "null") return reading;
    const auto justification = inner.find("justification");
    reading.named = std::pair(trimmed, justification != inner.end() && justification->is_string()
                                           ? justification->get<std::string>()
                                           : std::string());
    for (const char* field : {"number", "phone", "address", "handle"}) {
        const auto value = inner.find(field);
        if (value == inner.end()) continue;
        if (value->is_string()) {
            const std::string& written = value->get_ref<const std::string&>();
            if (written.find('@') != std::string::npos || digitsOf(written).size() >= 7) reading.addresses.push_back(written);
        } else if (value->is_number_integer() || value->is_number_unsigned()) {
            reading.addresses.push_back(value->dump());
        }
    }
    WrittenAddresses written = addressesIn(reading.named->second);
    for (std::string& address : written.addresses) reading.addresses.push_back(std::move(address));
    reading.compactDates = std::move(written.compactDates);
    return reading;
}

std::optional<std::pair<std::string, std::string>> LLMSource::parse(std::string_view body) { return read(body).named; }

bool LLMSource::namesAnother(const Reading& reading, const EnrichmentHandle& handle,
                             const messagesource::PhoneNumberNormalizer& ownerPhones) {
    if (!reading.named) return false;
    const auto another = [&](const std::string& written) { return !isAddressAsked(written, handle, ownerPhones); };
    if (std::any_of(reading.addresses.begin(), reading.addresses.end(), another)) return true;
    // A compact date is a date unless eight-digit numbers are written where the owner or the
    // number asked is: there it may be a whole number, and a name for another is the worse fault.
    return eightDigitNumbersInPlay(handle, ownerPhones) &&
           std::any_of(reading.compactDates.begin(), reading.compactDates.end(), another);
}

bool LLMSource::namesAnotherAddress(std::string_view body, const EnrichmentHandle& handle,
                                    const messagesource::PhoneNumberNormalizer& ownerPhones) {
    return namesAnother(read(body), handle, ownerPhones);
}

SourceOutcome LLMSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token stop) {
    SourceOutcome outcome{.source = ContactSourceID::llm};
    const std::string address = WebAddress::appendingPathComponent(configuration_.baseURL, "chat/completions")
                                    .value_or(configuration_.baseURL);
    const std::string host = WebAddress::host(address);
    const std::string evidenceHost = host.empty() ? "?" : host;
    const std::size_t keep = static_cast<std::size_t>(std::clamp(configuration_.maxLines, 2, 60));
    std::int64_t readable = 0;
    std::int64_t named = 0;
    Refusals refused;

    for (const EnrichmentHandle& handle : handles) {
        const auto window = windows_.find(handle.key);
        if (window == windows_.end() || window->second.size() < 2) continue;
        const std::vector<ConversationLine>& all = window->second;
        const std::vector<ConversationLine> lines(all.end() - static_cast<std::ptrdiff_t>(std::min(keep, all.size())), all.end());
        ++outcome.handlesLookedUp;

        std::string body;
        try {
            body = requestBody(configuration_.model, transcript(lines));
        } catch (const nlohmann::json::exception&) {
            continue;
        }
        HTTPRequest request{.method = "POST", .url = address, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
        if (configuration_.apiKey) request.headers["Authorization"] = "Bearer " + std::string(configuration_.apiKey->exposed());

        ++outcome.requests;
        HTTPResponse response;
        try {
            response = transport_->send(request, stop);
        } catch (const HTTPTransportError& error) {
            log_->record("llm POST " + host + " failed before a response");
            outcome.status = SourceStatus::failed(unansweredReason(error.kind()));
            return outcome;
        } catch (const std::exception&) {
            log_->record("llm POST " + host + " failed before a response");
            outcome.status = SourceStatus::failed(unansweredReason(HTTPTransportError::Kind::failed));
            return outcome;
        }
        log_->record("llm POST " + host + " " + std::to_string(response.status));
        if (response.status != 200) {
            outcome.status = SourceStatus::failed("The language model answered with an error (HTTP " +
                                                 std::to_string(response.status) +
                                                 "); check its address, model name and key (Settings \u203A Names).");
            return outcome;
        }
        const Reading reading = read(response.body);
        if (reading.readable) ++readable;
        const auto& parsed = reading.named;
        if (!parsed) continue;
        ++named;
        // The model gives a name as a name: no capital marks it, so a script without letter case
        // is judged as any other.
        if (!NameText::isPlausibleStatedName(parsed->first)) {
            ++refused.noName;
            continue;
        }
        // An answer about another number is no answer about this one.
        if (namesAnother(reading, handle, ownerPhones_)) {
            ++refused.anotherAddress;
            continue;
        }
        outcome.candidates.emplace_back(
            handle.key, parsed->first, ContactSourceID::llm,
            "Model " + configuration_.model + " at " + evidenceHost + ": " + NameText::quote(parsed->second, 100),
            confidence, false);
    }
    // One name for many unrelated addresses is the model answering alike, whatever it was shown.
    std::map<std::string, std::size_t> given;
    for (const NameCandidate& candidate : outcome.candidates) ++given[sameNameKey(candidate.name)];
    refused.sameName = static_cast<std::int64_t>(std::erase_if(
        outcome.candidates,
        [&](const NameCandidate& candidate) { return given[sameNameKey(candidate.name)] >= kSameNameLimit; }));
    // The model was asked and answered every time, but never in a shape the place can read: the
    // owner is told, or "No new suggestions" would look like a model that found nobody.
    if (outcome.requests > 0 && readable == 0) {
        outcome.status = SourceStatus::ran({std::string(kNoAnswerRead)});
    } else if (named > 0 && outcome.candidates.empty()) {
        // Likewise a model whose every name was refused.
        outcome.status = SourceStatus::ran({"The language model answered, but none of the names it gave could be "
                                            "used: " +
                                            refused.reasons() +
                                            "; a different model may do better (Settings \u203A Names)."});
    } else if (refused.total() > 0) {
        // And a model of which some names were used: the count of suggestions alone would hide
        // the others.
        outcome.status = SourceStatus::ran({"The language model gave " + std::to_string(named) + " names; " +
                                            std::to_string(refused.total()) + " could not be used: " +
                                            refused.reasons() + "."});
    }
    return outcome;
}

namespace LLMConnectionCheck {

std::string Result::message() const {
    switch (kind_) {
    case Kind::ready: return "Connected. The model is available.";
    case Kind::unreachable: return "Nothing answered at that address. Check that the model server is running.";
    case Kind::unreadable:
        return "The endpoint answered, but not with a model list. Check that the address ends in /v1.";
    case Kind::modelNotListed: {
        if (available_.empty()) return "Connected, but the endpoint lists no models. Check the model name.";
        std::string listed;
        for (std::size_t i = 0; i < std::min<std::size_t>(available_.size(), 5); ++i) {
            listed += (i == 0 ? "" : ", ") + available_[i];
        }
        return "Connected, but that model is not listed. The endpoint has: " + listed + ".";
    }
    case Kind::keyRefused:
        return "The endpoint refused the key (HTTP " + std::to_string(status_) + "). Check the API key.";
    case Kind::httpError: return "The endpoint answered with HTTP " + std::to_string(status_) + ".";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const Result& result) { return out << result.message(); }

Result run(const LLMConfiguration& configuration, HTTPTransport& transport, EnrichmentLog& log, std::stop_token stop) {
    const std::string address =
        WebAddress::appendingPathComponent(configuration.baseURL, "models").value_or(configuration.baseURL);
    const std::string host = WebAddress::host(address);
    HTTPRequest request{.method = "GET", .url = address};
    if (configuration.apiKey) request.headers["Authorization"] = "Bearer " + std::string(configuration.apiKey->exposed());

    HTTPResponse response;
    try {
        response = transport.send(request, stop);
    } catch (const std::exception&) {
        log.record("llm GET " + host + " models failed before a response");
        return Result::unreachable();
    }
    log.record("llm GET " + host + " models " + std::to_string(response.status));
    if (response.status == 401 || response.status == 403) return Result::keyRefused(response.status);
    if (response.status != 200) return Result::httpError(response.status);

    const nlohmann::json list = nlohmann::json::parse(response.body, nullptr, false);
    if (!list.is_object()) return Result::unreadable();
    const auto data = list.find("data");
    if (data == list.end() || !data->is_array()) return Result::unreadable();
    std::vector<std::string> ids;
    for (const nlohmann::json& entry : *data) {
        if (!entry.is_object()) return Result::unreadable();
        const auto id = entry.find("id");
        if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    if (std::find(ids.begin(), ids.end(), configuration.model) != ids.end()) return Result::ready();
    return Result::modelNotListed(std::move(ids));
}

}  // namespace LLMConnectionCheck

}  // namespace cobaltmere::enrichment
