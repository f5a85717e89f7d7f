#include "MessageSource/Body/LinkDetector.h"

#include "MessageSource/UnicodeText.h"

#include <unicode/idna.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace cobaltmere::messagesource {

namespace {

bool isASCIILetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isASCIIDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isASCIIAlphanumeric(char16_t c) { return isASCIILetter(c) || isASCIIDigit(c); }
char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool startsWithIgnoringCase(std::u16string_view text, std::size_t at, std::u16string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[at + i]) != prefix[i]) return false;
    return true;
}

// Where a link ends: white space, controls, the attachment placeholder and the characters
// that never appear unescaped in an address people write.
bool endsLink(char16_t c) {
    if (c == 0xFFFC || c < 0x20 || c == 0x7F) return true;
    if (std::u16string_view(u"<>\"`{}|\\^").find(c) != std::u16string_view::npos) return true;
    const int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Top-level domains that make a bare "name.tld" a link; others need a scheme or "www.".
constexpr std::array<std::u16string_view, 48> wellKnownDomains = {
    u"com", u"org", u"net", u"edu", u"gov", u"mil", u"int", u"io",  u"co",   u"ai",     u"app",  u"dev",
    u"me",  u"info", u"biz", u"us", u"uk",  u"ca",  u"de",  u"fr",  u"es",   u"it",     u"nl",   u"be",
    u"ch",  u"at",  u"au",  u"nz",  u"jp",  u"cn",  u"in",  u"br",  u"ru",   u"se",     u"no",   u"dk",
    u"fi",  u"pl",  u"pt",  u"ie",  u"ly",  u"tv",  u"fm",  u"xyz", u"shop", u"online", u"news", u"blog",
};

bool isWellKnownDomain(std::u16string_view label) {
    std::u16string lowered(label);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    return std::find(wellKnownDomains.begin(), wellKnownDomains.end(), lowered) != wellKnownDomains.end();
}

// The code point that ends text[start, end) and the number of code units it takes.
std::pair<UChar32, std::size_t> lastCodePoint(std::u16string_view text, std::size_t start, std::size_t end) {
    const char16_t last = text[end - 1];
    if (U16_IS_TRAIL(last) && end - 1 > start && U16_IS_LEAD(text[end - 2]))
        return {U16_GET_SUPPLEMENTARY(text[end - 2], last), 2};
    return {last, 1};
}

// The end of a link that starts at `start`, trailing punctuation, invisible characters and
// unbalanced closers removed.
// Punctuation outside ASCII (a closing quote, an ideographic full stop) never ends an address
// people write; closing brackets of any script stay when the link opens them.
std::size_t linkEnd(std::u16string_view text, std::size_t start) {
    std::size_t end = start;
    while (end < text.size() && !endsLink(text[end])) ++end;
    // Per closing bracket met at the end: how many of it and of its opener the link still holds.
    // Counted once, then kept up to date as characters are dropped, so a long row of closers
    // costs no more than one pass.
    struct BracketCount {
        char16_t closer;
        char16_t opener;
        std::ptrdiff_t closers;
        std::ptrdiff_t openers;
    };
    std::vector<BracketCount> counts;
    const auto drop = [&](std::size_t units) {
        for (std::size_t k = end - units; k < end; ++k) {
            for (BracketCount& count : counts) {
                if (text[k] == count.closer) --count.closers;
                if (text[k] == count.opener) --count.openers;
            }
        }
        end -= units;
    };
    while (end > start) {
        const char16_t last = text[end - 1];
        if (std::u16string_view(u".,;:!?'*").find(last) != std::u16string_view::npos) {
            drop(1);
            continue;
        }
        const auto [character, units] = lastCodePoint(text, start, end);
        // Invisible characters (a byte order mark, a zero-width space) vanish from the host
        // when it is converted, which would leave the punctuation before them at the end.
        if (u_hasBinaryProperty(character, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
            drop(units);
            continue;
        }
        if (u_getIntPropertyValue(character, UCHAR_BIDI_PAIRED_BRACKET_TYPE) == U_BPT_CLOSE) {
            auto count = std::find_if(counts.begin(), counts.end(), [&](const BracketCount& c) { return c.closer == last; });
            if (count == counts.end()) {
                const auto opener = static_cast<char16_t>(u_getBidiPairedBracket(character));
                const auto span = text.substr(start, end - start);
                counts.push_back({last, opener, std::count(span.begin(), span.end(), last),
                                  std::count(span.begin(), span.end(), opener)});
                count = std::prev(counts.end());
            }
            if (count->closers <= count->openers) break;
            drop(1);
            continue;
        }
        if (character >= 0x80 && u_ispunct(character)) {
            drop(units);
            continue;
        }
        break;
    }
    return end;
}

const icu::IDNA* idna() {
    static std::once_flag once;
    static std::unique_ptr<icu::IDNA> shared;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        shared.reset(icu::IDNA::createUTS46Instance(UIDNA_NONTRANSITIONAL_TO_ASCII, status));
        if (U_FAILURE(status)) shared.reset();
    });
    return shared.get();
}

// The host in lower-case ASCII, or nothing when it is not a usable host name.
std::optional<std::string> asciiHost(std::u16string_view host) {
    if (host.empty()) return std::nullopt;
    if (host.front() == u'[') {
        if (host.back() != u']' || host.size() < 3) return std::nullopt;
        const std::u16string_view inside = host.substr(1, host.size() - 2);
        for (const char16_t c : inside)
            if (!(isASCIIDigit(c) || (lower(c) >= u'a' && lower(c) <= u'f') || c == u':' || c == u'.')) return std::nullopt;
        // An IPv6 address has at least two colons ("::1"); "[:]" or "[.]" names no host.
        if (std::count(inside.begin(), inside.end(), u':') < 2) return std::nullopt;
        std::string result = toUTF8(host.substr(1, host.size() - 2));
        std::transform(result.begin(), result.end(), result.begin(), [](char c) { return static_cast<char>(lower(static_cast<char16_t>(c))); });
        return result;
    }
    std::string result;
    const bool isASCII = std::all_of(host.begin(), host.end(), [](char16_t c) { return c < 0x80; });
    if (isASCII) {
        result = toUTF8(host);
    } else {
        const icu::IDNA* converter = idna();
        if (converter == nullptr) return std::nullopt;
        icu::UnicodeString input(false, host.data(), static_cast<int32_t>(host.size()));
        icu::UnicodeString output;
        icu::IDNAInfo info;
        UErrorCode status = U_ZERO_ERROR;
        converter->nameToASCII(input, output, info, status);
        if (U_FAILURE(status) || info.hasErrors()) return std::nullopt;
        result = toUTF8(std::u16string_view(output.getBuffer(), static_cast<std::size_t>(output.length())));
    }
    std::transform(result.begin(), result.end(), result.begin(), [](char c) { return static_cast<char>(lower(static_cast<char16_t>(c))); });
    if (result.empty() || result.front() == '.') return std::nullopt;
    bool hasAlphanumeric = false;
    for (const char c : result) {
        if (isASCIIAlphanumeric(static_cast<char16_t>(c))) {
            hasAlphanumeric = true;
        } else if (c != '-' && c != '.' && c != '_') {
            return std::nullopt;
        }
    }
    if (!hasAlphanumeric) return std::nullopt;
    return result;
}

std::string percentEncoded(std::u16string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    for (const unsigned char byte : toUTF8(text)) {
        if (byte < 0x80) {
            result.push_back(static_cast<char>(byte));
        } else {
            result.push_back('%');
            result.push_back(hex[byte >> 4]);
            result.push_back(hex[byte & 0x0F]);
        }
    }
    return result;
}

struct Candidate {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t authorityStart = 0;  // where the host (with any user and port) begins
    bool hasScheme = false;
    bool isWeb = false;  // scheme http or https, or no scheme at all
};

std::optional<Candidate> schemeLink(std::u16string_view text, std::size_t at) {
    if (!isASCIILetter(text[at])) return std::nullopt;
    std::size_t cursor = at + 1;
    while (cursor < text.size() &&
           (isASCIIAlphanumeric(text[cursor]) || text[cursor] == u'+' || text[cursor] == u'-' || text[cursor] == u'.'))
        ++cursor;
    if (text.substr(cursor, 3) != u"://") return std::nullopt;
    std::u16string scheme(text.substr(at, cursor - at));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
    Candidate candidate{at, linkEnd(text, at), cursor + 3, true, scheme == u"http" || scheme == u"https"};
    if (candidate.end <= candidate.authorityStart) return std::nullopt;
    return candidate;
}

std::optional<Candidate> bareLink(std::u16string_view text, std::size_t at) {
    // Labels of letters, digits and hyphens separated by dots, then a path or nothing.
    std::size_t cursor = at;
    std::size_t lastLabelStart = at;
    int labels = 0;
    while (true) {
        const std::size_t labelStart = cursor;
        while (cursor < text.size() && (isASCIIAlphanumeric(text[cursor]) || text[cursor] == u'-')) ++cursor;
        if (cursor == labelStart) return std::nullopt;
        ++labels;
        lastLabelStart = labelStart;
        if (cursor + 1 < text.size() && text[cursor] == u'.' && isASCIIAlphanumeric(text[cursor + 1])) {
            ++cursor;
            continue;
        }
        break;
    }
    const bool www = startsWithIgnoringCase(text, at, u"www.");
    if (labels < 2 || (!www && !isWellKnownDomain(text.substr(lastLabelStart, cursor - lastLabelStart)))) return std::nullopt;
    // Part of an e-mail address or of a longer word: not a link.
    if (cursor < text.size() && (text[cursor] == u'@' || text[cursor] == u'_' || isASCIILetter(text[cursor])))
        return std::nullopt;
    // A path, query, fragment or port may follow the name; anything else ends the link there.
    const bool continues = cursor < text.size() && std::u16string_view(u"/?#:").find(text[cursor]) != std::u16string_view::npos;
    return Candidate{at, continues ? linkEnd(text, at) : cursor, at, false, true};
}

bool atWordStart(std::u16string_view text, std::size_t at) {
    if (at == 0) return true;
    const char16_t before = text[at - 1];
    if (isASCIIAlphanumeric(before)) return false;
    return std::u16string_view(u"@.-_/:+%&=#~").find(before) == std::u16string_view::npos;
}

std::optional<DetectedLink> accept(std::u16string_view text, const Candidate& candidate) {
    const std::u16string_view whole = text.substr(candidate.start, candidate.end - candidate.start);
    const std::size_t authorityOffset = candidate.authorityStart - candidate.start;
    std::u16string_view rest = whole.substr(authorityOffset);
    const std::size_t authorityLength = std::min(rest.find_first_of(u"/?#"), rest.size());
    std::u16string_view authority = rest.substr(0, authorityLength);
    if (const std::size_t userEnd = authority.rfind(u'@'); userEnd != std::u16string_view::npos)
        authority = authority.substr(userEnd + 1);
    std::u16string_view host = authority;
    const std::size_t closing = authority.rfind(u']');
    const std::size_t portColon = authority.rfind(u':');
    if (portColon != std::u16string_view::npos && (closing == std::u16string_view::npos || portColon > closing)) {
        const std::u16string_view port = authority.substr(portColon + 1);
        if (!std::all_of(port.begin(), port.end(), isASCIIDigit)) return std::nullopt;
        host = authority.substr(0, portColon);
    }
    const std::optional<std::string> ascii = asciiHost(host);
    if (!ascii) return std::nullopt;

    DetectedLink link;
    link.host = *ascii;
    link.location = static_cast<std::int64_t>(candidate.start);
    link.length = static_cast<std::int64_t>(candidate.end - candidate.start);
    const std::size_t hostStart = static_cast<std::size_t>(host.data() - whole.data());
    const bool hostIsASCII = std::all_of(host.begin(), host.end(), [](char16_t c) { return c < 0x80; });
    std::string written = hostIsASCII ? percentEncoded(whole)
                                      : percentEncoded(whole.substr(0, hostStart)) + *ascii +
                                            percentEncoded(whole.substr(hostStart + host.size()));
    link.url = candidate.hasScheme ? written : "http://" + written;
    return link;
}

}  // namespace

std::vector<DetectedLink> LinkDetector::links(std::u16string_view text) {
    std::vector<DetectedLink> found;
    std::size_t at = 0;
    while (at < text.size()) {
        std::optional<Candidate> candidate;
        if (atWordStart(text, at)) {
            candidate = schemeLink(text, at);
            if (!candidate) candidate = bareLink(text, at);
        }
        if (!candidate) {
            ++at;
            continue;
        }
        if (candidate->isWeb) {
            if (std::optional<DetectedLink> link = accept(text, *candidate)) {
                link->ordinal = static_cast<int>(found.size());
                found.push_back(std::move(*link));
            }
        }
        at = std::max(candidate->end, at + 1);
    }
    return found;
}

}  // namespace cobaltmere::messagesource
