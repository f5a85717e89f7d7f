#include "Enrichment/Sources/SignatureExtractor.h"

#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/NameText.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace cobaltmere::enrichment::SignatureExtractor {

namespace {

struct Patterns {
    std::unique_ptr<icu::RegexPattern> phoneLike;
    std::unique_ptr<icu::RegexPattern> label;
    std::unique_ptr<icu::RegexPattern> quoteStart;
    std::unique_ptr<icu::RegexPattern> fromHeader;
};

std::unique_ptr<icu::RegexPattern> compiled(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> result(icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, where, status));
    if (U_FAILURE(status)) std::abort();  // fixed patterns; a failure here is a build fault
    return result;
}

const Patterns& patterns() {
    static const Patterns shared{
        compiled(uR"re(\+?\(?\d[\d\s().\-\x{2010}\x{2011}]{5,}\d)re"),
        compiled(uR"re((?i)\b(mobile|mob|cell|cellular|phone|tel|telephone|direct|office|work|m|t|c|p|o|d)\b\s*[:.]?\s*$)re"),
        compiled(uR"re((?im)^(from:\s|-{2,}\s*original message|on .{4,80} wrote:\s*$|_{5,}))re"),
        compiled(uR"re(^(?:>\s*)*(?i:from):\s*"?([^"<\[]+?)"?\s*(?:[<\[].*)?$)re"),
    };
    return shared;
}

bool isLineBreak(char16_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Space separators and tab, the white space that trimming removes (never line breaks).
bool isSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Dashes of every kind open signature lines ("-- Anna", "— Anna", "– Anna"), as does a tilde.
bool isNameTrim(UChar32 c) {
    return c == ' ' || c == '\t' || c == '|' || c == ',' || c == ':' || c == ';' || c == '/' || c == 0x00B7 ||
           c == 0x2022 || c == '-' || c == '~' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212;
}

template <typename Trim>
icu::UnicodeString trimmed(const icu::UnicodeString& text, Trim&& trim) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && trim(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start && trim(text.char32At(end - 1))) end = text.moveIndex32(end, -1);
    return icu::UnicodeString(text, start, end - start);
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString utf16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

bool compatibleWith(const std::optional<std::string>& sender, const std::string& name) {
    return sender && NameText::compatible(*sender, name);
}

struct Line {
    int32_t start;
    int32_t end;
};

std::vector<Line> lineRanges(const icu::UnicodeString& body) {
    std::vector<Line> ranges;
    const char16_t* text = body.getBuffer();
    const int32_t length = body.length();
    int32_t start = 0;
    for (int32_t i = 0; i < length; ++i) {
        if (isLineBreak(text[i])) {
            ranges.push_back({start, i});
            start = i + 1;
        }
    }
    ranges.push_back({start, length});
    return ranges;
}

// A phone-like run needs a decimal digit; most lines of a mail have none.
bool mayHoldDigit(const char16_t* text, Line line) {
    for (int32_t i = line.start; i < line.end; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            if (c >= '0' && c <= '9') return true;
        } else {
            return true;  // other scripts' digits: let the expression decide
        }
    }
    return false;
}

// Whether the line begins a quoted earlier mail: trimmed, it begins with ">", or the quote
// expression matches. The expression is anchored at the start, so only lines whose first
// character could begin it are tried.
bool startsQuote(const icu::UnicodeString& line, icu::RegexMatcher& quoteStart) {
    const icu::UnicodeString text = trimmed(line, isSpace);
    if (text.isEmpty()) return false;
    const char16_t first = text.charAt(0);
    if (first == '>') return true;
    if (first != 'f' && first != 'F' && first != '-' && first != 'o' && first != 'O' && first != '_') {
        // Case-insensitive matching also folds a few other characters to these letters.
        if (first < 0x80) return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    quoteStart.reset(text);
    return quoteStart.find(status) && U_SUCCESS(status);
}

// Whether `text` holds a word that can be part of a person's name (NameText::isNameShapedWord,
// two letters or more, no phone label) and is not a word of the sender's name.
bool namesSomebodyElse(std::string_view text, const std::optional<std::string>& senderName) {
    static const std::vector<std::string_view> labels{"mobile", "mob", "cell", "cellular", "phone", "tel",
                                                      "telephone", "direct", "office", "work", "ext", "fax"};
    const std::vector<std::string> sender = senderName ? NameText::tokenSet(*senderName) : std::vector<std::string>{};
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        std::string_view word = text.substr(start, end - start);
        start = end + 1;
        while (!word.empty() && std::string_view(",.;:|/()!?\"").find(word.back()) != std::string_view::npos) {
            word.remove_suffix(1);
        }
        while (!word.empty() && std::string_view(",.;:|/()\"").find(word.front()) != std::string_view::npos) {
            word.remove_prefix(1);
        }
        if (word.size() < 2 || !NameText::isPlausibleNameWord(word)) continue;
        const std::vector<std::string> tokens = NameText::tokenSet(word);
        if (tokens.size() == 1 && std::find(labels.begin(), labels.end(), tokens.front()) != labels.end()) continue;
        if (!sender.empty() && NameText::compatibleTokenSets(sender, tokens)) continue;
        // A possessive ("Oskar's") names its owner.
        if (NameText::isPossessive(word) || NameText::isNameShapedWord(word)) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> lines(std::string_view body) {
    const icu::UnicodeString text = utf16(body);
    std::vector<std::string> out;
    for (const Line line : lineRanges(text)) out.push_back(utf8(text.tempSubStringBetween(line.start, line.end)));
    return out;
}

std::optional<std::string> quotedSender(const std::vector<std::string>& lines, std::size_t above) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> header(patterns().fromHeader->matcher(status));
    if (U_FAILURE(status)) return std::nullopt;
    for (std::size_t i = std::min(above, lines.size()); i-- > 0;) {
        const icu::UnicodeString line = trimmed(utf16(lines[i]), isSpace);
        header->reset(line);
        if (!header->find(status) || U_FAILURE(status)) {
            status = U_ZERO_ERROR;
            continue;
        }
        const std::string name = utf8(trimmed(header->group(1, status), isSpace));
        if (name.find('@') != std::string::npos) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

namespace {

// nameAbove; the sender's name is asked only when `askSender`.
std::optional<std::string> nameAboveAsking(const std::vector<std::string>& lines, std::size_t index,
                                           const std::optional<std::string>& senderName, bool askSender,
                                           const PersonalNameTagger& tagger) {
    if (index < 1 || lines.empty()) return std::nullopt;
    index = std::min(index, lines.size());
    const std::size_t first = index >= 6 ? index - 6 : 0;
    std::vector<std::string> candidates;
    for (std::size_t i = index; i-- > first;) {
        const std::string name = utf8(trimmed(utf16(lines[i]), isNameTrim));
        if (NameText::isPlausibleName(name) && name.find(',') == std::string::npos &&
            !NameText::readsAsOrganisation(name)) {
            candidates.push_back(name);
        }
    }
    const auto fitting = [&](const std::string& other) -> std::optional<std::string> {
        for (const std::string& candidate : candidates) {
            if (NameText::compatible(other, candidate)) return candidate;
        }
        return std::nullopt;
    };
    if (askSender && senderName) {
        if (auto name = fitting(*senderName)) return name;
    }
    if (const auto quoted = quotedSender(lines, index)) {
        if (auto name = fitting(*quoted)) return name;
    }
    std::string window;
    for (std::size_t i = first; i < index; ++i) window += (i == first ? "" : "\n") + lines[i];
    for (const std::string& candidate : candidates) {
        if (NameText::taggedAsPersonalName(candidate, window, tagger)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> nameAbove(const std::vector<std::string>& lines, std::size_t index,
                                     const std::optional<std::string>& senderName, const PersonalNameTagger& tagger) {
    return nameAboveAsking(lines, index, senderName, true, tagger);
}

std::optional<Hit> analyze(std::string_view body, std::string_view e164,
                           const messagesource::PhoneNumberNormalizer& normalizer,
                           const std::optional<std::string>& senderName, const PersonalNameTagger& tagger) {
    const icu::UnicodeString text = utf16(body);
    const std::vector<Line> ranges = lineRanges(text);
    const Patterns& shared = patterns();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> phone(shared.phoneLike->matcher(text, status));
    if (U_FAILURE(status)) return std::nullopt;

    std::optional<std::size_t> numberLine;
    int32_t matchStart = 0;
    for (std::size_t i = 0; i < ranges.size() && !numberLine; ++i) {
        if (!mayHoldDigit(text.getBuffer(), ranges[i])) continue;
        // The region keeps each search inside its line, as if the line stood alone.
        phone->region(ranges[i].start, ranges[i].end, status);
        while (U_SUCCESS(status) && phone->find(status)) {
            const int32_t start = phone->start(status);
            const int32_t end = phone->end(status);
            const auto identity = normalizer.identity(utf8(text.tempSubStringBetween(start, end)));
            if (identity.kind() == messagesource::HandleIdentity::Kind::phone && identity.matchKey() == e164) {
                numberLine = i;
                matchStart = start;
                break;
            }
        }
        if (U_FAILURE(status)) return std::nullopt;
    }
    if (!numberLine) return std::nullopt;

    // Only lines down to the number's can put it below the start of a quoted part.
    std::unique_ptr<icu::RegexMatcher> quoteStart(shared.quoteStart->matcher(status));
    if (U_FAILURE(status)) return std::nullopt;
    bool inSendersPart = true;
    for (std::size_t i = 0; i <= *numberLine && inSendersPart; ++i) {
        if (startsQuote(text.tempSubStringBetween(ranges[i].start, ranges[i].end), *quoteStart)) inSendersPart = false;
    }

    const Line line = ranges[*numberLine];
    const icu::UnicodeString wholeLine = text.tempSubStringBetween(line.start, line.end);
    icu::UnicodeString before(text, line.start, matchStart - line.start);
    std::unique_ptr<icu::RegexMatcher> label(shared.label->matcher(before, status));
    if (U_SUCCESS(status) && label->find(status) && U_SUCCESS(status)) {
        const int32_t cut = label->start(status);
        label.reset();
        before.truncate(cut);
    }
    const std::string sameLine = utf8(trimmed(before, isNameTrim));
    if (NameText::isPlausibleName(sameLine) && !NameText::readsAsOrganisation(sameLine) &&
        (compatibleWith(senderName, sameLine) || NameText::taggedAsPersonalName(sameLine, utf8(wholeLine), tagger))) {
        const bool own = compatibleWith(senderName, sameLine);
        return Hit{sameLine, own, inSendersPart, inSendersPart && own};
    }

    // The number is the sender's own unless its line names somebody else ("Call Oskar at +1 …",
    // "+1 774 437 1821 is Oskar's"); "my cell 555 123 4567" names nobody.
    const int32_t matchEnd = phone->end(status);
    const std::string rest = utf8(icu::UnicodeString(text, line.start, matchStart - line.start)) + " " +
                             utf8(icu::UnicodeString(text, matchEnd, std::max(line.end - matchEnd, 0)));
    bool namesAnother = U_FAILURE(status) || namesSomebodyElse(rest, senderName);
    // So does a name or a business on the line right above ("Bo Lind" or "SMILE CARE" over it).
    for (std::size_t i = *numberLine; i-- > 0 && !namesAnother;) {
        const std::string above = utf8(trimmed(text.tempSubStringBetween(ranges[i].start, ranges[i].end), isNameTrim));
        if (above.empty()) continue;
        namesAnother = (NameText::isPlausibleName(above) || NameText::readsAsOrganisation(above)) &&
                       !compatibleWith(senderName, above);
        break;
    }

    std::vector<std::string> above;
    above.reserve(*numberLine + 1);
    for (std::size_t i = 0; i <= *numberLine; ++i) {
        above.push_back(utf8(text.tempSubStringBetween(ranges[i].start, ranges[i].end)));
    }
    // The sender's name (or a quoted sender's) picks the name above only for a number that reads
    // as the writer's own; otherwise the tagger alone may name it.
    std::optional<std::string> name = nameAboveAsking(above, *numberLine, senderName, !namesAnother, tagger);
    const bool own = name && compatibleWith(senderName, *name);
    return Hit{std::move(name), own, inSendersPart, inSendersPart && !namesAnother};
}

}  // namespace cobaltmere::enrichment::SignatureExtractor
