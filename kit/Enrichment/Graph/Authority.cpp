/*
 * Builds the identity platform's token and sign-in addresses and turns the token endpoint's answer
 * into tokens or an exception. parseTokenResponse is the centre: it reads the body leniently,
 * takes the lifetime through lifetimeOf and, on failure, passes the description through firstLine,
 * redaction and firstCharacters in that order. expiryDate later turns the lifetime into a moment
 * and checks it again, because it can be called with a number that never went through the parser.
 * No state is kept between calls.
 */
#include "Enrichment/Graph/Authority.h"

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <memory>

namespace cobaltmere::enrichment::Authority {

namespace {

constexpr std::size_t kLongestDetail = 200;
constexpr double kDefaultLifetime = 3600;
// A year, 31,536,000 seconds; a longer lifetime is treated as unusable, not shortened to this.
constexpr double kLongestLifetime = 365.0 * 24 * 3600;

// A lifetime the time arithmetic can take: "nan", "inf" or 1e308 would keep every token expired
// or overflow the expiry date.
std::optional<double> usableLifetime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestLifetime) return std::nullopt;
    return seconds;
}

// Reads a lifetime sent as text. The whole text must be one number: "3599" gives 3599, while
// "3599s", " 3599" and "" give none. A leading plus is skipped by hand because std::from_chars
// does not accept one.
std::optional<double> numberInText(const std::string& text) {
    double value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end || begin == end) return std::nullopt;
    return value;
}

// A missing, null or unreadable lifetime falls back to an hour instead of failing, so an otherwise
// good token is still used.
double lifetimeOf(const nlohmann::json& body) {
    const auto found = body.find("expires_in");
    if (found == body.end()) return kDefaultLifetime;
    std::optional<double> seconds;
    if (found->is_number()) seconds = found->get<double>();
    if (found->is_string()) seconds = numberInText(found->get<std::string>());
    if (!seconds) return kDefaultLifetime;
    return usableLifetime(*seconds).value_or(kDefaultLifetime);
}

std::string textMember(const nlohmann::json& body, const char* name) {
    const auto found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The first line with any character, lines ending at any newline character.
std::string firstLine(std::string_view text) {
    std::size_t start = 0;
    std::size_t index = 0;
    // The index runs one past the last byte, so the end of the text closes the last line just as a
    // separator would. With "\n\nbad\r\nmore" the two empty lines move start to 2, and the
    // carriage return at 5 ends the line "bad".
    while (index <= text.size()) {
        std::size_t separator = 0;
        if (index == text.size()) {
            separator = 0;
        } else {
            const auto byte = static_cast<unsigned char>(text[index]);
            if (byte >= 0x0A && byte <= 0x0D) separator = 1;
            else if (text.substr(index, 2) == "\xC2\x85") separator = 2;
            else if (text.substr(index, 3) == "\xE2\x80\xA8" || text.substr(index, 3) == "\xE2\x80\xA9") separator = 3;
            else {
                ++index;
                continue;
            }
        }
        if (index > start) return std::string(text.substr(start, index - start));
        if (index == text.size()) break;
        index += separator;
        start = index;
    }
    return {};
}

// The first `count` user-perceived characters, never cutting one in two.
std::string firstCharacters(const std::string& text, std::size_t count) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the detail is dropped, since the text could not be cut between
    // characters.
    if (U_FAILURE(status)) return {};
    breaks->setText(unicode);
    int32_t end = breaks->first();
    for (std::size_t taken = 0; taken < count; ++taken) {
        const int32_t next = breaks->next();
        if (next == icu::BreakIterator::DONE) return text;
        end = next;
    }
    std::string cut;
    unicode.tempSubStringBetween(0, end).toUTF8String(cut);
    return cut;
}

}  // namespace

std::string tokenURL(std::string_view tenant, const GraphEndpoints& endpoints) {
    return endpoints.authority + "/" + std::string(tenant) + "/oauth2/v2.0/token";
}

std::string authorizeURL(std::string_view tenant, const GraphEndpoints& endpoints) {
    return endpoints.authority + "/" + std::string(tenant) + "/oauth2/v2.0/authorize";
}

const std::set<std::string>& sharedAuthorities() {
    static const std::set<std::string> names{"common", "organizations", "consumers"};
    return names;
}

bool validTenant(std::string_view tenant) {
    if (tenant.empty() || tenant.size() > 128) return false;
    for (const char c : tenant) {
        // Neither "/" nor "?" nor "%" passes, which matters because the address builders insert
        // the tenant without encoding it.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

TokenResponse parseTokenResponse(const HTTPResponse& response, const std::optional<Secret>& redacting) {
    // With exceptions turned off, unreadable JSON comes back as a discarded value; that and any
    // non-object become an empty object, so the lookups below find nothing and the status decides
    // which error is thrown.
    nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) body = nlohmann::json::object();

    if (response.status == 200) {
        std::string access = textMember(body, "access_token");
        if (access.empty()) throw GraphAuthError::invalidTokenResponse();
        TokenResponse tokens{Secret(std::move(access))};
        if (const auto refresh = body.find("refresh_token"); refresh != body.end() && refresh->is_string()) {
            tokens.refreshToken = Secret(refresh->get<std::string>());
        }
        tokens.expiresIn = lifetimeOf(body);
        return tokens;
    }

    std::string code = textMember(body, "error");
    // Tells a missing or non-text code, which gets the substitute, from an empty text code, which
    // stays empty.
    if (code.empty() && !(body.contains("error") && body["error"].is_string())) code = GraphAuthError::noCode;
    std::string detail = firstLine(textMember(body, "error_description"));
    // Redacted before the cut: a secret straddling the cut would otherwise keep its first part.
    if (redacting) {
        code = redacting->redact(code);
        detail = redacting->redact(detail);
    }
    detail = firstCharacters(detail, kLongestDetail);
    throw GraphAuthError::tokenRequestFailed(response.status, std::move(code), std::move(detail));
}

std::chrono::system_clock::time_point expiryDate(std::chrono::system_clock::time_point now, double expiresIn) {
    // 3600 seconds become 3480; 60 would become -60 and is raised to 0, so such a token counts as
    // expired on arrival. NaN or a negative number is first replaced by 3600.
    const double lifetime = std::max(usableLifetime(expiresIn).value_or(kDefaultLifetime) - 120.0, 0.0);
    return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(lifetime));
}

}  // namespace cobaltmere::enrichment::Authority
