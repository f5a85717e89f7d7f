#include "Enrichment/Sources/MessageTextSource.h"

#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/CueNameTagger.h"
#include "Enrichment/NameText.h"
#include "MessageSource/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <array>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>

namespace cobaltmere::enrichment {

namespace {

using messagesource::toUTF16;
using messagesource::toUTF8;

struct KindFacts {
    std::string_view raw;
    std::string_view label;
    double cap;
};

constexpr std::array<KindFacts, 4> kindFacts{{
    {"introduction", "Introduced themselves", 0.65},
    {"signOff", "Signed a message", 0.5},
    {"addressed", "Addressed by name", 0.45},
    {"chatName", "Conversation name", 0.5},
}};

const KindFacts& kindFactsOf(TextFinding::Kind kind) { return kindFacts[static_cast<std::size_t>(kind)]; }

// The character a message's text holds for each attachment.
constexpr std::string_view kAttachmentCharacter = "\uFFFC";
// How close a picture and the words sent with it are.
constexpr std::chrono::minutes kPictureCaptionWindow{5};

// A guard against a pattern that backtracks without end on hostile text, in steps of the
// match engine (on the order of a millisecond each); real messages take a tiny share of it.
constexpr int32_t kMatchTimeLimit = 200;

enum Pattern {
    introduction,
    closingLine,
    dashSignOff,
    bareName,
    addressed,
    hereIntroduction,
    lowerCaseIntroduction,
    patternCount
};

struct CompiledPatterns {
    std::array<std::unique_ptr<icu::RegexPattern>, patternCount> patterns;
    int32_t introductionLead = 0;
    int32_t introductionName = 0;
    int32_t introductionFrom = 0;
    int32_t dashSignOffName = 0;
    int32_t bareNameName = 0;
    int32_t addressedName = 0;
    int32_t hereIntroductionName = 0;
    int32_t lowerCaseLead = 0;
    int32_t lowerCaseName = 0;
};

int32_t groupNumber(const icu::RegexPattern& pattern, const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t number = pattern.groupNumberFromName(icu::UnicodeString::fromUTF8(name), status);
    if (U_FAILURE(status)) throw std::logic_error("a name pattern lacks a group");
    return number;
}

const CompiledPatterns& compiled() {
    static const CompiledPatterns shared = [] {
        CompiledPatterns result;
        const std::array<std::string_view, patternCount> sources{
            TextHeuristics::introductionPattern, TextHeuristics::closingLinePattern,
            TextHeuristics::dashSignOffPattern, TextHeuristics::bareNamePattern, TextHeuristics::addressedPattern,
            TextHeuristics::hereIntroductionPattern, TextHeuristics::lowerCaseIntroductionPattern};
        for (std::size_t i = 0; i < sources.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            result.patterns[i].reset(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(icu::StringPiece(sources[i].data(), static_cast<int32_t>(sources[i].size()))),
                0, where, status));
            if (U_FAILURE(status)) throw std::logic_error("a name pattern does not compile");
        }
        result.introductionLead = groupNumber(*result.patterns[introduction], "lead");
        result.introductionName = groupNumber(*result.patterns[introduction], "name");
        result.introductionFrom = groupNumber(*result.patterns[introduction], "from");
        result.dashSignOffName = groupNumber(*result.patterns[dashSignOff], "name");
        result.bareNameName = groupNumber(*result.patterns[bareName], "name");
        result.addressedName = groupNumber(*result.patterns[addressed], "name");
        result.hereIntroductionName = groupNumber(*result.patterns[hereIntroduction], "name");
        result.lowerCaseLead = groupNumber(*result.patterns[lowerCaseIntroduction], "lead");
        result.lowerCaseName = groupNumber(*result.patterns[lowerCaseIntroduction], "name");
        return result;
    }();
    return shared;
}

// A matcher of this thread for the pattern, set to `text` (which must outlive its use).
icu::RegexMatcher& matcher(Pattern which, const icu::UnicodeString& text) {
    thread_local std::array<std::unique_ptr<icu::RegexMatcher>, patternCount> matchers;
    auto& slot = matchers[which];
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(compiled().patterns[which]->matcher(status));
        if (U_FAILURE(status)) throw std::bad_alloc();
        slot->setTimeLimit(kMatchTimeLimit, status);
    }
    slot->reset(text);
    return *slot;
}

// The next match, or false at the end or when the time limit ran out.
bool findNext(icu::RegexMatcher& m) {
    UErrorCode status = U_ZERO_ERROR;
    return m.find(status) && U_SUCCESS(status);
}

std::string groupText(icu::RegexMatcher& m, int32_t group) {
    UErrorCode status = U_ZERO_ERROR;
    std::string text;
    m.group(group, status).toUTF8String(text);
    return U_SUCCESS(status) ? text : std::string();
}

bool breaksLine(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

std::u16string_view cutAtLineBreak(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (breaksLine(text[i])) return text.substr(0, i);
    }
    return text;
}

// The lines of a message, trimmed of space separators and tabs, the empty ones dropped.
std::vector<std::u16string> trimmedLines(std::u16string_view text) {
    std::vector<std::u16string> lines;
    const auto push = [&](std::u16string_view line) {
        const auto isBlank = [](char16_t c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; };
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (breaksLine(text[i])) {
            push(text.substr(start, i - start));
            start = i + 1;
        }
    }
    push(text.substr(start));
    return lines;
}

std::string lowerCasedUTF8(std::u16string_view text) {
    icu::UnicodeString unicode(false, text.data(), static_cast<int32_t>(text.size()));
    icu::UnicodeString lower(unicode);
    lower.toLower(icu::Locale::getRoot());
    std::string out;
    lower.toUTF8String(out);
    return out;
}

std::u16string_view view(const icu::UnicodeString& text) {
    return {reinterpret_cast<const char16_t*>(text.getBuffer()), static_cast<std::size_t>(text.length())};
}

// The name of a line that matches `which` as a whole, trimmed.
std::optional<std::string> nameOfLine(Pattern which, int32_t group, const std::u16string& line) {
    const icu::UnicodeString text(false, reinterpret_cast<const UChar*>(line.data()), static_cast<int32_t>(line.size()));
    icu::RegexMatcher& m = matcher(which, text);
    if (!findNext(m)) return std::nullopt;
    return TextHeuristics::trimmedName(groupText(m, group));
}

bool matchesLine(Pattern which, const std::u16string& line) {
    const icu::UnicodeString text(false, reinterpret_cast<const UChar*>(line.data()), static_cast<int32_t>(line.size()));
    return findNext(matcher(which, text));
}

}  // namespace

std::string_view rawValue(TextFinding::Kind kind) { return kindFactsOf(kind).raw; }

std::optional<TextFinding::Kind> textFindingKindFromRawValue(std::string_view word) {
    for (std::size_t i = 0; i < kindFacts.size(); ++i) {
        if (kindFacts[i].raw == word) return static_cast<TextFinding::Kind>(i);
    }
    return std::nullopt;
}

std::string_view label(TextFinding::Kind kind) { return kindFactsOf(kind).label; }

std::ostream& operator<<(std::ostream& out, const TextFinding& finding) {
    return out << "TextFinding(" << rawValue(finding.kind) << ", \"" << finding.name << "\", \"" << finding.quote
               << "\", " << finding.confidence << ")";
}

namespace TextHeuristics {

// A greeting may run to three words before a lead ("Hello there, I'm …", "Hi again, it's …"),
// and a name's letters may be written with combining accents. A title before the name, with or
// without its full stop ("Dr. Lena Okafor"), is read with it: the stop ends no name. The titles
// are those NameText::isTitle knows.
const std::string_view introductionPattern =
    R"((?:^|[.!?\n]\s*|\b(?i:hi|hey|hello|hiya|yo|good morning|good afternoon|good evening|morning|evening)(?:[ \t]++\p{L}++){0,2}[,!.]?\s+)(?<lead>(?i:this is|my name is|my name's|my name\x{2019}s|it's|it\x{2019}s|it is|i am|i'm|i\x{2019}m))\s+(?<name>(?:(?:Mrs|Mr|Ms|Mx|Miss|Mister|Missus|Messrs|Dr|Doctor|Doc|Professor|Prof|Reverend|Revd|Rev|Pastor|Fr|Sr|Jr|Snr|Jnr|Captain|Capt|Sgt|Sergeant|Lieutenant|Lt|Colonel|Col|Commander|Cmdr|Detective|Det|Inspector|Insp|Supt|Officer|Constable|Coach|Nurse|Dame|Cllr|Councillor|Hon|Mme|Mlle|Srta|Sra|Dra|Rabbi|Imam)\.?[ \t]+)?\p{Lu}[\p{L}\p{M}'\x{2019}\-]+(?:\s+\p{Lu}[\p{L}\p{M}'\x{2019}\-]+){0,2})(?<from>\s+(?i:from|at|with|in)\s+[^.,!?\n]{2,40})?)";
// "Dmitri here, running late", "Hi, Lena Park here", "Dr. Okafor here": a name opening the text
// or a sentence, perhaps after a greeting and with its title, then "here" and the end of the
// phrase.
const std::string_view hereIntroductionPattern =
    R"((?:^|[.!?\n]\s*|\b(?i:hi|hey|hello|hiya|yo|good morning|good afternoon|good evening|morning|evening)(?:[ \t]++\p{L}++){0,2}[,!.]?\s+)(?<name>(?:(?:Mrs|Mr|Ms|Mx|Miss|Mister|Missus|Messrs|Dr|Doctor|Doc|Professor|Prof|Reverend|Revd|Rev|Pastor|Fr|Sr|Jr|Snr|Jnr|Captain|Capt|Sgt|Sergeant|Lieutenant|Lt|Colonel|Col|Commander|Cmdr|Detective|Det|Inspector|Insp|Supt|Officer|Constable|Coach|Nurse|Dame|Cllr|Councillor|Hon|Mme|Mlle|Srta|Sra|Dra|Rabbi|Imam)\.?[ \t]+)?\p{Lu}[\p{L}\p{M}'\x{2019}\-]+(?:[ \t]+\p{Lu}[\p{L}\p{M}'\x{2019}\-]+){0,2})[ \t]+(?i:here)(?=[ \t]*(?:$|[\p{P}\n])))";
// The same leads in a text written all in lower case; the words after them are read in code.
const std::string_view lowerCaseIntroductionPattern =
    R"((?:^|[.!?,\n]\s*|\b(?:hi|hey|hello|hiya|heya|yo|good morning|good afternoon|good evening|morning|evening)(?:[ \t]++\p{L}++){0,2}[,!.]?\s+)(?<lead>my name is|my name's|my name\x{2019}s|my names|this is|it's|it\x{2019}s|its|it is|i am|i'm|i\x{2019}m|im)[ \t]+(?<name>\p{L}[\p{L}\p{M}'\x{2019}\-]*(?:[ \t]+\p{L}[\p{L}\p{M}'\x{2019}\-]*){0,3}))";
const std::string_view closingLinePattern =
    R"(^(?i:thanks|thank you|thx|cheers|best|best wishes|regards|best regards|kind regards|warm regards|love|many thanks|talk soon|take care|xx|xo)[,.!]?$)";
const std::string_view dashSignOffPattern =
    R"(^[\-~\x{2013}\x{2014}]\s*(?<name>\p{Lu}[\p{L}'\x{2019}\-]+(?:\s+\p{Lu}[\p{L}'\x{2019}\-]+){0,2})\.?$)";
const std::string_view bareNamePattern = R"(^(?<name>\p{Lu}[\p{L}'\x{2019}\-]+(?:\s+\p{Lu}[\p{L}'\x{2019}\-]+)?)\.?$)";
const std::string_view addressedPattern =
    R"(^(?:(?i:hi|hey|hello|hiya|thanks|thank you|thx|morning|good morning|ok|okay|sure|yes|no|sorry|congrats|happy birthday)[,!.]?\s+)?@?(?<name>\p{Lu}[\p{L}'\x{2019}\-]+)(?:\s*[,!:?.]|\s*$))";

bool isStrongLead(std::string_view lead) {
    return lead == "this is" || lead == "my name is" || lead == "my name's" || lead == "my name\xE2\x80\x99s";
}

std::optional<std::string> trimmedName(std::string_view captured) {
    std::string kept;
    bool titlesOnly = true;
    std::size_t start = 0;
    while (start < captured.size()) {
        const std::size_t end = std::min(captured.find(' ', start), captured.size());
        const std::string_view word = captured.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        // A possessive makes the words before it the owner of something, not a name given:
        // "this is Dee Lane's phone" names nobody.
        if (NameText::isPossessive(word)) return std::nullopt;
        // A title before the name stays in it, whatever else the word may be ("Coach Reyes");
        // alone it is none (NameText::isPlausibleName).
        if (titlesOnly && NameText::isTitle(word)) {
            if (!kept.empty()) kept.push_back(' ');
            kept += word;
            continue;
        }
        titlesOnly = false;
        std::string joined;
        for (const std::string& token : NameText::tokens(word)) joined += token;
        if (NameText::notNames().contains(joined)) break;
        // An ordinary word of the language, a holiday, place or brand ends the name as a
        // listed word does ("This is Amazing!", "It's Christmas!").
        const NameText::WordReading reading = NameText::wordReading(word);
        if (reading == NameText::WordReading::notName || reading == NameText::WordReading::ordinary) break;
        if (!kept.empty()) kept.push_back(' ');
        kept += word;
    }
    if (!NameText::isPlausibleName(kept)) return std::nullopt;
    return kept;
}

bool endsPhrase(std::string_view name, std::u16string_view text, std::size_t nameStart) {
    if (nameStart > text.size()) return false;
    const std::size_t steps = search::characterRanges(toUTF16(name)).size();
    const std::u16string_view rest = text.substr(nameStart);
    const std::vector<search::TextRange> characters = search::characterRanges(rest);
    if (steps > characters.size()) return false;
    std::size_t at = steps == 0 ? 0 : characters[steps - 1].location + characters[steps - 1].length;
    while (at < rest.size() && (rest[at] == u' ' || rest[at] == u'\t')) ++at;
    if (at == rest.size()) return true;
    UChar32 next;
    std::size_t after = at;
    U16_NEXT(rest.data(), after, rest.size(), next);
    if (u_ispunct(next) || breaksLine(next)) return true;
    std::size_t wordEnd = at;
    while (wordEnd < rest.size()) {
        std::size_t probe = wordEnd;
        UChar32 c;
        U16_NEXT(rest.data(), probe, rest.size(), c);
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) == 0) break;
        wordEnd = probe;
    }
    if (wordEnd == at) return false;
    const std::string lower = lowerCasedUTF8(rest.substr(at, wordEnd - at));
    if (lower == "from" || lower == "at" || lower == "with" || lower == "in" || lower == "here") return true;
    if (u_isupper(next) || u_hasBinaryProperty(next, UCHAR_UPPERCASE)) return NameText::notNames().contains(lower);
    return false;
}

namespace {

// The text after `name` standing at UTF-16 offset `nameStart` of `text`, stepping over as many
// characters as the name has; empty when the name runs past the text.
std::u16string_view afterName(std::string_view name, std::u16string_view text, std::size_t nameStart) {
    if (nameStart > text.size()) return {};
    // Mostly the name stands in the text as written; then no characters need counting. A name
    // whose last letter takes combining marks after it is counted as characters.
    const std::u16string written = toUTF16(name);
    if (text.substr(nameStart).starts_with(written)) {
        const std::u16string_view rest = text.substr(nameStart + written.size());
        if (rest.empty() || (U_GET_GC_MASK(rest.front()) & U_GC_M_MASK) == 0) return rest;
    }
    const std::size_t steps = search::characterRanges(toUTF16(name)).size();
    const std::u16string_view rest = text.substr(nameStart);
    const std::vector<search::TextRange> characters = search::characterRanges(rest);
    if (steps > characters.size()) return {};
    return rest.substr(steps == 0 ? 0 : characters[steps - 1].location + characters[steps - 1].length);
}

std::vector<std::string_view> wordsOf(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string joinedWords(const std::vector<std::string_view>& words, std::size_t count) {
    std::string joined;
    for (std::size_t k = 0; k < count && k < words.size(); ++k) joined += (k ? " " : "") + std::string(words[k]);
    return joined;
}

bool isSelfLead(std::string_view lead) {
    return lead == "i'm" || lead == "i am" || lead == "i\xE2\x80\x99m" || lead == "im";
}
bool isNamingLead(std::string_view lead) { return lead.starts_with("my name"); }

// The name a lead gives when the introduction is strong enough to keep words of the language and
// of the program's lists in it (NameText::introducedNameLength): after "my name is"; a full name
// followed by the writer's relation to the owner; "I'm" and a full name ending the phrase.
std::optional<std::string> stronglyIntroducedName(std::string_view lead, std::string_view captured,
                                                  std::u16string_view units, std::size_t nameStart) {
    const std::vector<std::string_view> words = wordsOf(captured);
    if (isNamingLead(lead)) {
        const std::size_t length = NameText::introducedNameLength(words, false);
        if (length == 0) return std::nullopt;
        std::string name = joinedWords(words, length);
        if (length < words.size() && NameText::isPossessive(words[length])) return std::nullopt;
        if (!NameText::isPlausibleName(name)) return std::nullopt;
        return name;
    }
    if (words.size() < 2 || NameText::introducedNameLength(words, true) != words.size()) return std::nullopt;
    std::string name = joinedWords(words, words.size());
    if (!NameText::isPlausibleName(name)) return std::nullopt;
    const std::string after = toUTF8(afterName(name, units, nameStart));
    if (NameText::opensRelation(after)) return name;
    if (isSelfLead(lead) && TextHeuristics::endsPhrase(name, units, nameStart) && !NameText::opensServiceNotice(after)) {
        return name;
    }
    return std::nullopt;
}

// The word with its first letter, and each letter after a hyphen, in upper case.
std::string capitalisedWord(std::string_view word) {
    std::u16string units = toUTF16(word);
    bool start = true;
    for (std::size_t i = 0; i < units.size();) {
        const std::size_t at = i;
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        if (start && u_isalpha(c)) {
            // Letters outside the basic plane keep their case: none of them has one.
            const UChar32 upper = u_totitle(c);
            if (i - at == 1 && U16_LENGTH(upper) == 1) units[at] = static_cast<char16_t>(upper);
            start = false;
        } else if (c == u'-') {
            start = true;
        }
    }
    return toUTF8(units);
}

// Where an introduction's own words begin in a match that starts at `matchStart`: past the end
// of the sentence before it, which the patterns take in ("ok. My name's Li" is quoted from "My").
std::size_t introductionStart(std::u16string_view units, std::size_t matchStart) {
    std::size_t at = matchStart;
    while (at < units.size() && (units[at] == u'.' || units[at] == u'!' || units[at] == u'?' || units[at] == u',' ||
                                 u_isUWhiteSpace(units[at]))) {
        ++at;
    }
    return at;
}

// Whether an exclamation mark follows, perhaps after spaces.
bool criedOut(std::u16string_view after) {
    const std::size_t mark = after.find_first_not_of(u" \t");
    return mark != std::u16string_view::npos && after[mark] == u'!';
}

bool isLetterOrDigit(char16_t unit) { return (U_GET_GC_MASK(unit) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

// Whether `marker` (lower case) opens a word at `at`, whatever the case of the text.
bool markerAt(std::u16string_view units, std::size_t at, std::u16string_view marker) {
    if (units.size() - at < marker.size() || (at > 0 && isLetterOrDigit(units[at - 1]))) return false;
    for (std::size_t k = 0; k < marker.size(); ++k) {
        if (static_cast<char16_t>(u_tolower(units[at + k])) != marker[k]) return false;
    }
    return true;
}

// Where a message says that what follows is someone else's text, forwarded or quoted
// ("Forwarded: …", "Fwd:", "---- Forwarded message ----", "On Monday Anna wrote:"); npos when it
// says nothing of the kind.
std::size_t othersTextFrom(std::u16string_view units) {
    static constexpr std::array<std::u16string_view, 16> markers{
        u"forwarded:", u"forwarded message", u"forwarded from", u"begin forwarded", u"fwd:", u"fw:", u"quote:",
        u"quoted:", u"quoting:", u"wrote:", u"weitergeleitet", u"reenviado", u"transf\u00E9r\u00E9", u"inoltrato",
        u"doorgestuurd", u"encaminhado"};
    for (std::size_t at = 0; at < units.size(); ++at) {
        // Every marker starts with one of these letters.
        const char16_t first = static_cast<char16_t>(u_tolower(units[at]));
        if (first != u'f' && first != u'q' && first != u'w' && first != u'r' && first != u't' && first != u'i' &&
            first != u'd' && first != u'e' && first != u'b') {
            continue;
        }
        for (std::u16string_view marker : markers) {
            if (marker.front() == first && markerAt(units, at, marker)) return at;
        }
    }
    return std::u16string_view::npos;
}

// Words a straight apostrophe opens by leaving letters out ("'cause", "'til"): no quotation.
bool opensElision(std::u16string_view rest) {
    static constexpr std::array<std::u16string_view, 10> elisions{u"cause", u"cos", u"coz", u"em", u"til",
                                                                  u"bout", u"round", u"tis", u"twas", u"sup"};
    for (std::u16string_view elision : elisions) {
        if (rest.size() >= elision.size() && markerAt(rest, 0, elision) &&
            (rest.size() == elision.size() || !isLetterOrDigit(rest[elision.size()]))) {
            return true;
        }
    }
    return false;
}

// Whether the text at UTF-16 offset `offset` stands between quotation marks: straight or
// typographic double quotes, „…“, «…» and »…«, where an opening mark left open runs to the end;
// or single quotes (‘…’, ‚…‘, '…') that open before a word and close after one, counted only
// when closed, so that an apostrophe in a word ("I’m") or before one ("'cause") quotes nothing.
bool insideQuotation(std::u16string_view units, std::size_t offset) {
    // A closing single mark not found after one opening mark is found after no later one.
    bool noTypographicClose = false;
    bool noStraightClose = false;
    for (std::size_t at = 0; at < offset && at < units.size();) {
        const char16_t mark = units[at];
        const bool wordBefore = at > 0 && isLetterOrDigit(units[at - 1]);
        const bool wordAfter = at + 1 < units.size() && isLetterOrDigit(units[at + 1]);
        std::u16string_view closers;
        bool single = false;
        switch (mark) {
            case u'"': closers = wordBefore ? u"" : u"\""; break;
            case 0x201C: closers = u"\u201D\""; break;
            case 0x201E: closers = u"\u201C\u201D"; break;
            case 0x201D: closers = !wordBefore && wordAfter ? u"\u201D" : u""; break;
            case 0x00AB: closers = u"\u00BB"; break;
            case 0x00BB: closers = wordBefore ? u"" : u"\u00AB"; break;
            case 0x2018:
            case 0x201A:
                closers = wordBefore || noTypographicClose ? u"" : u"\u2019\u2018";
                single = true;
                break;
            case u'\'': {
                const bool opens = !wordBefore && wordAfter && !noStraightClose && !opensElision(units.substr(at + 1));
                closers = opens ? u"'" : u"";
                single = true;
                break;
            }
            default: break;
        }
        if (closers.empty()) {
            ++at;
            continue;
        }
        std::size_t close = at + 1;
        for (; close < units.size(); ++close) {
            if (closers.find(units[close]) == std::u16string_view::npos) continue;
            if (!single) break;
            // A single mark closes after a word, not inside one ("‘I’m Tom’").
            const bool insideWord = close + 1 < units.size() && isLetterOrDigit(units[close + 1]);
            if (!u_isUWhiteSpace(units[close - 1]) && !insideWord) break;
        }
        if (close == units.size() && single) {
            (mark == u'\'' ? noStraightClose : noTypographicClose) = true;
            ++at;
            continue;
        }
        if (offset < close) return true;
        at = close + 1;
    }
    return false;
}

// Whether the words at UTF-16 offset `offset` of a message are the writer's own: not between
// quotation marks, not on a line quoted with ">", and not after a mark that says the text is
// forwarded or quoted.
bool writersOwnWords(std::u16string_view units, std::size_t offset) {
    if (othersTextFrom(units.substr(0, std::min(offset, units.size()))) != std::u16string_view::npos) return false;
    std::size_t lineStart = std::min(offset, units.size());
    while (lineStart > 0 && !breaksLine(units[lineStart - 1])) --lineStart;
    const std::size_t first = units.find_first_not_of(u" \t", lineStart);
    if (first != std::u16string_view::npos && first < offset && units[first] == u'>') return false;
    return !insideQuotation(units, offset);
}

// Introductions in a text written all in lower case, read with the rules of written names but
// only where the lead is strong: "my name is" and a name ending the phrase, of which one word at
// least is no mere word of the language; or another lead, a name, and "from" or the writer's
// relation to the owner ("hey its priya from yoga"). Nothing confirms such a name but the phrase
// itself, so it weighs as a strong lead the tagger did not confirm (0.5), or a weak one (0.4).
void lowerCaseIntroductions(std::u16string_view units, const icu::UnicodeString& text,
                            std::vector<TextFinding>& findings) {
    const auto& patterns = compiled();
    icu::RegexMatcher& m = matcher(lowerCaseIntroduction, text);
    while (findNext(m)) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t nameStart = m.start(patterns.lowerCaseName, status);
        const int32_t nameEnd = m.end(patterns.lowerCaseName, status);
        const int32_t matchStart = m.start(status);
        if (U_FAILURE(status) || nameStart < 0) continue;
        if (!writersOwnWords(units, static_cast<std::size_t>(nameStart))) continue;
        const std::string lead = groupText(m, patterns.lowerCaseLead);
        const std::string captured = toUTF8(cutAtLineBreak(
            units.substr(static_cast<std::size_t>(nameStart), static_cast<std::size_t>(nameEnd - nameStart))));
        std::vector<std::string> words;
        for (std::string_view word : wordsOf(captured)) words.push_back(capitalisedWord(word));
        const bool naming = isNamingLead(lead);
        // The longest run of one to three words after which the phrase ends as the lead asks.
        std::optional<std::string> found;
        bool from = false;
        for (std::size_t length = 1; length <= std::min<std::size_t>(3, words.size()); ++length) {
            const std::string_view last = words[length - 1];
            if (!NameText::isPlausibleNameWord(last) || NameText::isPossessive(last)) break;
            std::vector<std::string_view> run(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(length));
            const std::string name = joinedWords(run, length);
            const std::u16string_view rest = afterName(name, units, static_cast<std::size_t>(nameStart));
            const std::string after = toUTF8(rest);
            const std::vector<std::string_view> following = wordsOf(std::string_view(after).substr(0, 40));
            const std::string next = following.empty() ? std::string() : search::lowercased(following.front());
            const bool startsFrom = !after.empty() && (after.front() == ' ' || after.front() == '\t') && next == "from";
            if (naming) {
                const bool ends = TextHeuristics::endsPhrase(name, units, static_cast<std::size_t>(nameStart)) ||
                                  next == "and" || next == "but";
                if (ends && NameText::introducedNameLength(run, true) == length) found = name;
                if (ends && length == 1 && NameText::wordReading(name) == NameText::WordReading::proper) found = name;
            } else {
                const bool shaped = std::all_of(run.begin(), run.end(), NameText::isNameShapedWord);
                if (!shaped) break;
                if ((startsFrom && !NameText::opensCaption(after)) || NameText::opensRelation(after)) {
                    found = name;
                    from = startsFrom;
                }
            }
        }
        if (!found || !NameText::isPlausibleName(*found) || NameText::isCharacterName(*found)) continue;
        const bool strong = naming || lead == "this is";
        const double confidence = (strong ? 0.5 : 0.4) + (from ? 0.05 : 0.0);
        const std::u16string_view whole =
            cutAtLineBreak(units.substr(introductionStart(units, static_cast<std::size_t>(matchStart))));
        findings.push_back(TextFinding{TextFinding::Kind::introduction, *found, NameText::quote(toUTF8(whole), 80),
                                       confidence});
    }
}

// Whether the message may hold a lead at all: every lead holds one of these, in any case. Most
// messages hold none, and then the patterns need not run.
bool mayHoldLead(std::string_view message) {
    std::string lowered(message);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    static constexpr std::array<std::string_view, 7> marks{"is", "it", "'s", "\u2019s", "i'm", "i\u2019m", "im"};
    return std::any_of(marks.begin(), marks.end(),
                       [&](std::string_view mark) { return lowered.find(mark) != std::string::npos; }) ||
           lowered.find("i am") != std::string::npos;
}

// Whether the message may hold the word "here"; few do.
bool mayHoldHere(std::string_view message) {
    for (std::size_t at = message.find("ere"); at != std::string_view::npos; at = message.find("ere", at + 1)) {
        if (at > 0 && (message[at - 1] == 'h' || message[at - 1] == 'H')) return true;
    }
    return message.find("ERE") != std::string_view::npos;
}

bool hasUpperCase(std::u16string_view units) {
    for (std::size_t i = 0; i < units.size();) {
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        if (u_isupper(c) || u_istitle(c)) return true;
    }
    return false;
}

// The words of lower-cased text, split at anything but letters and apostrophes, at most `limit`.
std::vector<std::string> lowerCasedWords(const std::string& lowered,
                                         std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : lowered + " ") {
        if ((c >= 'a' && c <= 'z') || c == '\'') {
            word.push_back(c);
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
            if (words.size() == limit) break;
        }
    }
    return words;
}

// Whether "<Name> here" is about someone other than the writer, by what follows "here" (`after`)
// and the owner's message just before: a question ("Will here??"), an answer about a third person
// ("Will here. No, he left an hour ago"), or a reply to the owner asking for that name ("Is Will
// there?").
bool asksAfterSomeoneElse(std::u16string_view after, std::string_view name, std::string_view ownersWordsBefore) {
    const std::size_t mark = after.find_first_not_of(u" \t");
    if (mark != std::u16string_view::npos && (after[mark] == u'?' || after[mark] == 0xFF1F)) return true;
    // The next sentence's first words, lower-cased, without punctuation.
    const std::vector<std::string> words =
        lowerCasedWords(lowerCasedUTF8(cutAtLineBreak(after.substr(0, std::min<std::size_t>(after.size(), 40)))));
    static const std::set<std::string> thirdPerson{"he", "she", "he's", "she's", "they", "they're", "him", "her"};
    static const std::set<std::string> answers{"no", "nope", "not", "yes", "yeah", "yep"};
    // Only after an answer: "Ann here! She gave me your number" speaks of who gave the number.
    for (std::size_t k = 0; k < words.size() && k < 3; ++k) {
        if (k > 0 && thirdPerson.contains(words[k])) return true;
        if (!answers.contains(words[k])) break;
    }
    if (ownersWordsBefore.empty() || ownersWordsBefore.find('?') == std::string_view::npos) return false;
    // The owner asked after the name just before: the reply names who the owner asked for.
    const std::vector<std::string> asked = NameText::tokens(ownersWordsBefore);
    const std::vector<std::string> named = NameText::tokens(NameText::withoutTitles(name));
    return !named.empty() && std::all_of(named.begin(), named.end(), [&](const std::string& token) {
        return std::find(asked.begin(), asked.end(), token) != asked.end();
    });
}

// The next sentence's words after `after`'s mark, lower-cased and split at anything but letters
// and apostrophes, at most `limit`.
std::vector<std::string> nextSentenceWords(std::u16string_view after, std::size_t limit) {
    return lowerCasedWords(lowerCasedUTF8(after.substr(0, std::min<std::size_t>(after.size(), 80))), limit);
}

// Whether the words after "<Word> here" ask the owner the same of where they are ("Snow here!
// How about you?", "… What's it like there?"): then the word is what is here, not who.
bool asksTheSameBack(std::u16string_view after) {
    std::size_t mark = std::min(after.find(u'?'), after.find(u'\uFF1F'));
    if (mark == std::u16string_view::npos || mark > 120) return false;
    // The question alone: from the end of the sentence before it.
    std::size_t begin = mark;
    while (begin > 0 && after[begin - 1] != u'.' && after[begin - 1] != u'!' && after[begin - 1] != u',' &&
           !breaksLine(after[begin - 1])) {
        --begin;
    }
    const std::vector<std::string> words = nextSentenceWords(after.substr(begin, mark - begin), 8);
    if (words.empty()) return false;
    static const std::set<std::string> owner{"you", "u", "yours", "there", "your"};
    if (words.size() == 1 && owner.contains(words[0])) return true;  // "You?"
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        const bool opener = words[k] == "about" || (k == 0 && words[k] == "and");
        if (opener && owner.contains(words[k + 1])) return true;
    }
    const auto there = std::find(words.begin(), words.end(), "there");
    // "How is it there?", "What's it like there?", "Same there?"; not "Are you there?".
    return there != words.end() && (there == words.begin() || *(there - 1) != "you");
}

// Whether the owner's message asked who writes ("Who is this?", "who's this", "Sorry, who are
// you?"): then the reply's name answers it.
bool askedWhoWrites(std::string_view ownersWordsBefore) {
    if (ownersWordsBefore.find('?') == std::string_view::npos) return false;
    const std::vector<std::string> words = nextSentenceWords(toUTF16(ownersWordsBefore), 12);
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        const bool who = words[k] == "who" || words[k] == "who's";
        const std::string& next = words[k + 1];
        if (who && (next == "is" || next == "this" || next == "are" || next == "dis" || next == "r")) return true;
    }
    return false;
}

// How far what a message says beside a name that "this is", "it's" or "<Name> here" gives shows
// that the writer speaks as that name to the owner.
enum class Speaking {
    no,         // nothing shows it, or something shows the name is another's or a thing's
    workplace,  // only the writer's place of work follows ("from the library")
    yes,        // a greeting before it, the owner's asking who writes, a role or relation, or a tie
};

// Being the number's first message is no evidence: a picture's caption often is one. Against,
// whatever else the message says: a picture beside it, words that describe the one named, and
// after "this is" or "it's" a third person that refers back to them.
Speaking speakingAs(const std::string& name, std::string_view after, bool greeted, bool askedWho, bool pictureBeside,
                    bool here) {
    if (pictureBeside || NameText::describesTheNamed(after, !here)) return Speaking::no;
    // A title opening the name says the writer's role ("This is Coach Rivera", "Dr. Mehta here").
    const bool titled = NameText::withoutTitles(name) != name;
    if (greeted || askedWho || titled || NameText::opensRole(after) || NameText::tiesWriterToOwner(after, here)) {
        return Speaking::yes;
    }
    if (!here && NameText::opensWorkplace(after)) {
        // A person works at a library or a market; a thing of the world is shown from one ("Jade
        // from the market"). What a shop sells may be shown from it too ("… from the new deli"):
        // there the writer must also speak of the owner's dealings ("…, your order is ready").
        // Only the owner's own dealings ("…, your car is ready") make such a name the writer's.
        const bool ownersDealings = std::string_view(after).find("your") != std::string_view::npos;
        if (NameText::namesAThingCarried(name) && NameText::opensWorkplaceBuilding(after, false) && !ownersDealings) {
            return Speaking::no;
        }
        if (NameText::opensWorkplaceBuilding(after, true) && !ownersDealings) return Speaking::no;
        // "From" says where the writer comes from; "at" or "in" a place says where the one
        // pictured is ("This is Nova at the gallery") unless it is a business by its name ("at
        // Riverside Dental", "in HR") or the writer speaks to the owner from there.
        const std::string_view rest = std::string_view(after).substr(after.find_first_not_of(" \t"));
        const bool located = rest.starts_with("at ") || rest.starts_with("in ");
        const std::string_view phrase = rest.substr(0, std::min(rest.find_first_of(",.!?;:\n("), rest.size()));
        if (located && !NameText::readsAsOrganisation(phrase.substr(3)) && !NameText::speaksToTheOwner(after)) {
            return Speaking::no;
        }
        return Speaking::workplace;
    }
    return Speaking::no;
}

}  // namespace

std::vector<TextFinding> introductions(std::string_view message, const PersonalNameTagger& tagger,
                                       std::string_view ownersWordsBefore, bool pictureBeside) {
    std::vector<TextFinding> findings;
    const bool leadPossible = mayHoldLead(message);
    const bool herePossible = mayHoldHere(message);
    if (!leadPossible && !herePossible) return findings;
    const auto& patterns = compiled();
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(message.data(), static_cast<int32_t>(message.size())));
    const std::u16string_view units = view(text);
    if (!hasUpperCase(units)) {
        if (leadPossible) lowerCaseIntroductions(units, text, findings);
        return findings;
    }
    const std::string messageText = toUTF8(units);
    const auto judged = [&](const std::string& name, bool strong, std::size_t nameStart, bool fromPhrase,
                            bool otherCue, int32_t matchStart, int32_t matchEnd) {
        if (!writersOwnWords(units, nameStart)) return;
        // A business's notice ("This is Acme Fibre. Your technician will arrive …") and a
        // character of a story name nobody who writes.
        if (NameText::isCharacterName(name) ||
            NameText::opensServiceNotice(toUTF8(afterName(name, units, nameStart).substr(0, 80)))) {
            return;
        }
        // What the tagger must confirm is the person's own name; a tagger may leave titles out.
        const bool tagged = NameText::taggedAsPersonalName(NameText::withoutTitles(name), messageText, tagger);
        double confidence = 0;
        if (strong && tagged) {
            confidence = 0.6;
        } else if (strong && endsPhrase(name, units, nameStart)) {
            if (!otherCue && wordsOf(name).size() == 1 && criedOut(afterName(name, units, nameStart))) return;
            confidence = 0.5;
        } else if (!strong && tagged) {
            confidence = 0.4;
        } else {
            return;
        }
        // Weather or a place's name ("Snow here!", "This is Lisbon.") is a name only with another
        // cue beside the lead: the tagger's, words of where the writer is from, their relation
        // to the owner, or the owner's asking who writes.
        if (!tagged && !fromPhrase && !otherCue && NameText::needsASecondCue(name) &&
            !NameText::opensRelation(toUTF8(afterName(name, units, nameStart)))) {
            return;
        }
        if (fromPhrase) confidence += 0.05;
        // The quote runs on past the match to the end of the message (as far as the quote's
        // limit lets it), so that the owner reads what the words were said of.
        const std::size_t start =
            std::min(introductionStart(units, static_cast<std::size_t>(matchStart)), static_cast<std::size_t>(matchEnd));
        const std::string whole = toUTF8(units.substr(start));
        findings.push_back(TextFinding{TextFinding::Kind::introduction, name, NameText::quote(whole, 80), confidence});
    };

    icu::RegexMatcher& m = matcher(introduction, text);
    while (leadPossible && findNext(m)) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t nameStart = m.start(patterns.introductionName, status);
        const int32_t nameEnd = m.end(patterns.introductionName, status);
        if (U_FAILURE(status) || nameStart < 0) continue;
        // "\s" spans line ends; a name never does.
        const std::string captured = toUTF8(cutAtLineBreak(
            units.substr(static_cast<std::size_t>(nameStart), static_cast<std::size_t>(nameEnd - nameStart))));
        const std::string lead = lowerCasedUTF8(toUTF16(groupText(m, patterns.introductionLead)));
        // The strong reading can only keep more words than the usual one, and it holds only
        // after "my name is", after "I'm", or before a comma or dash that may open a relation.
        auto name = trimmedName(captured);
        const std::size_t capturedWords = wordsOf(captured).size();
        if (!name || wordsOf(*name).size() < capturedWords) {
            const std::u16string_view rest = units.substr(static_cast<std::size_t>(nameEnd));
            const std::size_t mark = rest.find_first_not_of(u" \t");
            const bool markFollows = mark != std::u16string_view::npos &&
                                     (rest[mark] == u',' || rest[mark] == u'-' || rest[mark] == 0x2013 ||
                                      rest[mark] == 0x2014);
            if (isNamingLead(lead) || isSelfLead(lead) || markFollows) {
                if (auto strong = stronglyIntroducedName(lead, captured, units, static_cast<std::size_t>(nameStart))) {
                    name = std::move(strong);
                }
            }
        }
        if (!name) continue;
        // "This is Grace at its finest", "It's Luna at 3 months": a picture's caption names a
        // place, a pet or a thing. A greeting before the lead speaks to the owner.
        const int32_t leadStart = m.start(patterns.introductionLead, status);
        const bool greeted =
            U_SUCCESS(status) && introductionStart(units, static_cast<std::size_t>(m.start(status))) <
                                     static_cast<std::size_t>(leadStart);
        const bool pointing = lead == "this is" || lead == "it's" || lead == "it\xE2\x80\x99s" || lead == "it is";
        if (pointing && wordsOf(*name).size() == 1 &&
            NameText::opensCaption(toUTF8(afterName(*name, units, static_cast<std::size_t>(nameStart))), greeted)) {
            continue;
        }
        const bool from = m.start(patterns.introductionFrom, status) >= 0 && U_SUCCESS(status);
        if (!pointing) {
            judged(*name, isStrongLead(lead), static_cast<std::size_t>(nameStart), from, isNamingLead(lead),
                   m.start(status), m.end(status));
            continue;
        }
        // "This is X" and "It's X" name the writer only where the message shows the writer speaks
        // as X; then either lead is as strong as the other.
        const std::string after =
            toUTF8(afterName(*name, units, static_cast<std::size_t>(nameStart)).substr(0, 240));
        const Speaking speaking =
            speakingAs(*name, after, greeted, askedWhoWrites(ownersWordsBefore), pictureBeside, false);
        if (speaking == Speaking::no) continue;
        judged(*name, true, static_cast<std::size_t>(nameStart), from, speaking == Speaking::yes, m.start(status),
               m.end(status));
    }
    // "<Name> here" is a strong lead; the words before "here" must all be the name.
    if (!herePossible) return findings;
    icu::RegexMatcher& here = matcher(hereIntroduction, text);
    while (findNext(here)) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t nameStart = here.start(patterns.hereIntroductionName, status);
        if (U_FAILURE(status) || nameStart < 0) continue;
        const std::string captured = groupText(here, patterns.hereIntroductionName);
        const auto name = trimmedName(captured);
        if (!name || wordsOf(*name).size() != wordsOf(captured).size()) continue;
        const std::u16string_view after = units.substr(static_cast<std::size_t>(here.end(status)));
        if (asksAfterSomeoneElse(after, *name, ownersWordsBefore)) continue;
        // "Snow here! How about you?": what is here where the writer is, asked back of the owner.
        if ((NameText::namesAThingFirst(*name) || NameText::needsASecondCue(*name)) && asksTheSameBack(after)) continue;
        const bool greeted =
            introductionStart(units, static_cast<std::size_t>(here.start(status))) < static_cast<std::size_t>(nameStart);
        const Speaking speaking = speakingAs(*name, toUTF8(after.substr(0, 240)), greeted,
                                             askedWhoWrites(ownersWordsBefore), pictureBeside, true);
        if (speaking == Speaking::no) continue;
        judged(*name, true, static_cast<std::size_t>(nameStart), false, speaking == Speaking::yes, here.start(status),
               here.end(status));
    }
    return findings;
}

std::optional<TextFinding> signOff(std::string_view message) {
    const auto& patterns = compiled();
    const std::u16string units = toUTF16(message);
    const std::vector<std::u16string> lines = trimmedLines(units);
    if (lines.empty()) return std::nullopt;
    // A business signs its messages too ("— Riverside Dental"); that line names no person.
    if (NameText::readsAsOrganisation(toUTF8(lines.back()))) return std::nullopt;
    // "-- Anna" is a dashed signature as "- Anna" is; the pattern takes one dash.
    std::u16string dashed = lines.back();
    while (dashed.size() >= 2 && dashed[0] == u'-' && dashed[1] == u'-') dashed.erase(0, 1);
    // A forwarded or quoted text ends with its own writer's name.
    const auto own = [&] { return othersTextFrom(units) == std::u16string_view::npos; };
    if (const auto name = nameOfLine(dashSignOff, patterns.dashSignOffName, dashed)) {
        if (!own()) return std::nullopt;
        return TextFinding{TextFinding::Kind::signOff, *name, NameText::quote(toUTF8(lines.back()), 80), 0.35};
    }
    if (lines.size() >= 2 && matchesLine(closingLine, lines[lines.size() - 2])) {
        if (const auto name = nameOfLine(bareName, patterns.bareNameName, lines.back())) {
            if (!own()) return std::nullopt;
            return TextFinding{TextFinding::Kind::signOff, *name,
                               NameText::quote(toUTF8(lines[lines.size() - 2]) + " " + toUTF8(lines.back()), 80),
                               0.35};
        }
    }
    return std::nullopt;
}

std::optional<std::string> addressedName(std::string_view message) {
    const std::u16string text = toUTF16(message);
    std::u16string first = text;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || breaksLine(text[i])) {
            if (i > start) {
                first = text.substr(start, i - start);
                break;
            }
            start = i + 1;
        }
    }
    return nameOfLine(addressed, compiled().addressedName, first);
}

}  // namespace TextHeuristics

MessageTextSource::MessageTextSource(TextCorpus corpus, const std::vector<std::string>& ownerNames,
                                     std::shared_ptr<const PersonalNameTagger> tagger)
    : corpus_(std::move(corpus)), tagger_(tagger ? std::move(tagger) : defaultPersonalNameTagger()) {
    for (const std::string& name : ownerNames) {
        if (!NameText::tokens(name).empty()) ownerNames_.push_back(name);
    }
}

double MessageTextSource::cap(TextFinding::Kind kind) { return kindFactsOf(kind).cap; }

std::vector<NameCandidate> MessageTextSource::aggregate(const std::vector<TextFinding>& findings,
                                                        const std::string& handleKey) const {
    std::vector<std::vector<std::string>> owners;
    for (const std::string& owner : ownerNames_) owners.push_back(NameText::tokenSet(owner));

    struct Kept {
        const TextFinding* finding;
        std::vector<std::string> tokens;
        std::size_t length;
    };
    std::vector<Kept> kept;
    for (const TextFinding& finding : findings) {
        std::vector<std::string> tokens = NameText::tokenSet(finding.name);
        const bool owner = std::any_of(owners.begin(), owners.end(), [&](const std::vector<std::string>& own) {
            return NameText::compatibleTokenSets(own, tokens);
        });
        if (owner) continue;
        kept.push_back(Kept{&finding, std::move(tokens), search::characterRanges(toUTF16(finding.name)).size()});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& left, const Kept& right) {
        if (left.finding->confidence != right.finding->confidence) {
            return left.finding->confidence > right.finding->confidence;
        }
        return left.length > right.length;
    });

    std::vector<std::vector<const Kept*>> groups;
    for (const Kept& item : kept) {
        const auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<const Kept*>& formed) {
            return NameText::compatibleTokenSets(formed.front()->tokens, item.tokens);
        });
        if (group == groups.end()) {
            groups.push_back({&item});
        } else {
            group->push_back(&item);
        }
    }

    std::vector<NameCandidate> candidates;
    for (const auto& group : groups) {
        const TextFinding& first = *group.front()->finding;
        const double merged =
            std::min(first.confidence + 0.05 * static_cast<double>(group.size() - 1), cap(first.kind));
        std::string evidence = std::string(label(first.kind)) + ": \"" + first.quote + "\"";
        if (group.size() > 1) {
            std::set<std::string_view> kinds;
            for (const Kept* item : group) kinds.insert(rawValue(item->finding->kind));
            evidence += " and " + std::to_string(group.size() - 1) + " more (";
            bool firstKind = true;
            for (std::string_view kind : kinds) {
                if (!firstKind) evidence += ", ";
                evidence += kind;
                firstKind = false;
            }
            evidence += ")";
        }
        candidates.emplace_back(handleKey, first.name, id(), std::move(evidence), std::clamp(merged, 0.0, 1.0), false);
    }
    return candidates;
}

SourceOutcome MessageTextSource::lookUp(const std::vector<EnrichmentHandle>& handles, std::stop_token) {
    SourceOutcome outcome;
    outcome.source = id();
    outcome.status = SourceStatus::ran();
    outcome.handlesLookedUp = static_cast<std::int64_t>(handles.size());
    for (const EnrichmentHandle& handle : handles) {
        std::vector<TextFinding> findings;
        struct Count {
            std::string name;
            int messages = 0;
            int tagged = 0;
        };
        // In the order first seen, so that a run's results come in one order.
        std::vector<Count> counts;
        if (const auto samples = corpus_.samples.find(handle.key); samples != corpus_.samples.end()) {
            // What the owner wrote last before each message from them, in the order written.
            std::vector<const TextSample*> written;
            for (const TextSample& sample : samples->second) written.push_back(&sample);
            std::stable_sort(written.begin(), written.end(),
                             [](const TextSample* left, const TextSample* right) { return left->date < right->date; });
            std::map<const TextSample*, std::string_view> ownersWordsBefore;
            for (std::size_t k = 1; k < written.size(); ++k) {
                if (written[k - 1]->role == TextSample::Role::toThem) ownersWordsBefore[written[k]] = written[k - 1]->text;
            }
            // Their messages sent with a picture or a video: one that holds an attachment, or one
            // right after such a message of theirs, within minutes (a caption follows its picture).
            std::set<const TextSample*> pictured;
            const auto holdsAttachment = [](const TextSample* sample) {
                return sample->role == TextSample::Role::fromThem &&
                       sample->text.find(kAttachmentCharacter) != std::string::npos;
            };
            for (std::size_t k = 0; k < written.size(); ++k) {
                if (written[k]->role != TextSample::Role::fromThem) continue;
                const auto near = [&](std::size_t other) {
                    return holdsAttachment(written[other]) &&
                           std::chrono::abs(written[other]->date - written[k]->date) <= kPictureCaptionWindow;
                };
                if (holdsAttachment(written[k]) || (k > 0 && near(k - 1))) {
                    pictured.insert(written[k]);
                }
            }
            for (const TextSample& sample : samples->second) {
                if (sample.role == TextSample::Role::fromThem) {
                    const auto before = ownersWordsBefore.find(&sample);
                    const std::string_view asked = before == ownersWordsBefore.end() ? std::string_view() : before->second;
                    for (TextFinding& finding :
                         TextHeuristics::introductions(sample.text, *tagger_, asked, pictured.contains(&sample))) {
                        findings.push_back(std::move(finding));
                    }
                    if (auto finding = TextHeuristics::signOff(sample.text)) findings.push_back(std::move(*finding));
                } else if (const auto name = TextHeuristics::addressedName(sample.text)) {
                    auto count = std::find_if(counts.begin(), counts.end(),
                                              [&](const Count& counted) { return counted.name == *name; });
                    if (count == counts.end()) count = counts.insert(counts.end(), Count{*name});
                    ++count->messages;
                    if (NameText::taggedAsPersonalName(*name, sample.text, *tagger_)) ++count->tagged;
                }
            }
        }
        for (const Count& count : counts) {
            if (count.messages < 2 || (count.messages == 2 && count.tagged == 0)) continue;
            findings.push_back(TextFinding{
                TextFinding::Kind::addressed, count.name,
                "called " + count.name + " in " + std::to_string(count.messages) + " messages to them",
                std::min(0.3 + 0.05 * (count.messages - 2), 1.0)});
        }
        if (const auto names = corpus_.chatNames.find(handle.key); names != corpus_.chatNames.end()) {
            for (const std::string& written : names->second) {
                const std::string name = NameText::cleanedName(written);
                if (!NameText::isPlausibleName(name)) continue;
                findings.push_back(TextFinding{TextFinding::Kind::chatName, name,
                                               "the conversation is named \"" + name + "\"", 0.5});
            }
        }
        for (NameCandidate& candidate : aggregate(findings, handle.key)) {
            outcome.candidates.push_back(std::move(candidate));
        }
    }
    return outcome;
}

}  // namespace cobaltmere::enrichment
