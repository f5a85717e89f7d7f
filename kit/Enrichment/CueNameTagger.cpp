#include "Enrichment/CueNameTagger.h"

#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/NameText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace cobaltmere::enrichment {

namespace {

struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<Word> words;
};

UChar32 codePointAt(std::string_view text, std::size_t offset, std::size_t* next = nullptr) {
    int32_t i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    if (next) *next = static_cast<std::size_t>(i);
    return c < 0 ? 0xFFFD : c;
}

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWordCharacter(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

// Apostrophes and hyphens join the parts of one word ("O'Brien", "Anne-Marie", "I'm").
bool isJoiner(UChar32 c) { return c == u'\'' || c == 0x2019 || c == u'-' || c == 0x2010 || c == 0x2011; }

std::vector<Line> linesOf(std::string_view text) {
    std::vector<Line> lines;
    Line line;
    std::optional<std::size_t> wordBegin;
    std::size_t wordEnd = 0;
    const auto closeWord = [&] {
        if (wordBegin) line.words.push_back({*wordBegin, wordEnd});
        wordBegin.reset();
    };
    for (std::size_t offset = 0; offset < text.size();) {
        std::size_t next = 0;
        const UChar32 c = codePointAt(text, offset, &next);
        if (isLineBreak(c)) {
            closeWord();
            line.end = offset;
            lines.push_back(std::move(line));
            line = Line{.begin = next, .end = next, .words = {}};
        } else if (isWordCharacter(c)) {
            if (!wordBegin) wordBegin = offset;
            wordEnd = next;
        } else if (!(wordBegin && isJoiner(c) && next < text.size() && isWordCharacter(codePointAt(text, next)))) {
            closeWord();
        }
        offset = next;
    }
    closeWord();
    line.end = text.size();
    lines.push_back(std::move(line));
    return lines;
}

// The word lower-cased, with the typographic apostrophe written plainly.
std::string plainLowered(std::string_view word) {
    if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lowered(word);
        for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return lowered;
    }
    const std::string lowered = search::lowercased(word);
    constexpr std::string_view typographic = "\u2019";
    std::string plain;
    plain.reserve(lowered.size());
    for (std::size_t at = 0; at < lowered.size();) {
        if (std::string_view(lowered).substr(at, typographic.size()) == typographic) {
            plain.push_back('\'');
            at += typographic.size();
        } else {
            plain.push_back(lowered[at++]);
        }
    }
    return plain;
}

bool isBlank(std::string_view gap) {
    return std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// What may stand after a name that ends its line: nothing but spaces and closing punctuation.
bool endsLine(std::string_view gap) {
    return std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' ' || c == '\t' || c == '.' || c == '!'; });
}

// What may stand before a name that opens its line: spaces, or a signature dash.
bool isSignatureDash(std::string_view gap) {
    std::string_view rest = gap;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    return rest == "-" || rest == "--" || rest == "\u2013" || rest == "\u2014" || rest == "~";
}

// Introductions that name the speaker whatever follows: one to three name-shaped words.
const std::array<std::string_view, 3> strongIntroductions{"my name is", "my name's", "call me"};
// Introductions after which a word of the language is a name too ("My name is Willow").
const std::array<std::string_view, 2> namingIntroductions{"my name is", "my name's"};
// Weak introductions in which the writer speaks of themself: a full name that ends the phrase
// after them is the writer's ("I'm Harmony Lee.").
const std::array<std::string_view, 2> selfIntroductions{"i'm", "i am"};
// Introductions that open ordinary sentences just as often ("I'm outside", "It's Christmas",
// "This is amazing"): they take a name of two or three words that the phrase ends after.
const std::array<std::string_view, 5> weakIntroductions{"this is", "i'm", "i am", "it's", "it is"};
const std::array<std::string_view, 8> greetings{"hi", "hey", "hello", "hiya", "dear", "morning", "afternoon",
                                                "evening"};
const std::array<std::string_view, 24> signOffs{
    "thanks",      "thank you",  "thanks again", "many thanks", "cheers",  "best",        "best wishes",
    "regards",     "best regards", "kind regards", "warm regards", "love",  "lots of love", "sincerely",
    "yours",       "yours truly", "take care",  "talk soon",   "see you", "xo",          "xx",
    "xoxo",        "all the best", "speak soon"};
// The words after a name that end an introduction's phrase ("this is Anna Berg from the school").
const std::array<std::string_view, 4> phraseEnders{"from", "at", "with", "here"};
// The labels a signature writes before a number ("Anna Berg, mobile: +1 …").
const std::array<std::string_view, 16> phoneLabels{"mobile", "mob", "cell", "cellular", "phone", "tel",
                                                   "telephone", "direct", "office", "work", "m", "t", "c", "p",
                                                   "o", "d"};

// Capitalised contractions that open sentences, never names ("I'm", "It's").
const std::array<std::string_view, 12> contractions{"i'm",    "i'd",     "i'll",   "i've",   "it's",   "that's",
                                                    "there's", "here's", "let's", "what's", "who's", "he's"};

template <std::size_t N>
bool isOneOf(std::string_view phrase, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), phrase) != list.end();
}

class LineScan {
public:
    LineScan(std::string_view text, const Line& line) : text_(text), line_(line) {
        capitalised_.resize(line.words.size());
    }

    std::string_view word(std::size_t i) const {
        return text_.substr(line_.words[i].begin, line_.words[i].end - line_.words[i].begin);
    }
    // The text before word i: from the line's start, or from the previous word.
    std::string_view gapBefore(std::size_t i) const {
        const std::size_t from = i == 0 ? line_.begin : line_.words[i - 1].end;
        return text_.substr(from, line_.words[i].begin - from);
    }
    std::string_view gapAfter(std::size_t i) const {
        const std::size_t to = i + 1 < line_.words.size() ? line_.words[i + 1].begin : line_.end;
        return text_.substr(line_.words[i].end, to - line_.words[i].end);
    }
    std::size_t count() const { return line_.words.size(); }

    // Whether word i can stand in a name: capitalised, no contraction, no possessive ("Lane's",
    // or "Jones" before a lone apostrophe), and no ordinary or listed word of the language.
    bool capitalised(std::size_t i) {
        if (!capitalised_[i]) {
            const std::string_view after = gapAfter(i);
            const bool apostropheAfter = after.starts_with('\'') || after.starts_with("\u2019");
            capitalised_[i] = !apostropheAfter && !isOneOf(plainLowered(word(i)), contractions) &&
                              !NameText::isTitle(word(i)) && NameText::isNameShapedWord(word(i));
        }
        return *capitalised_[i];
    }
    // A capitalised possessive right after the run makes it the possessor of something, not a
    // name given ("this is Dee Lane's phone").
    bool possessiveAfter(std::size_t end) const {
        if (end >= count() || gapBefore(end) != " ") return false;
        const std::string_view after = gapAfter(end);
        const bool apostropheAfter = after.starts_with('\'') || after.starts_with("\u2019");
        return NameText::isPlausibleNameWord(word(end)) && (NameText::isPossessive(word(end)) || apostropheAfter);
    }

    // The end of the name run starting at word i, or nothing when there is none or it runs to
    // four words or more.
    std::optional<std::size_t> runFrom(std::size_t i) {
        std::size_t end = i;
        while (end < count() && capitalised(end) && (end == i || gapBefore(end) == " ")) ++end;
        if (end == i || end - i > 3 || possessiveAfter(end)) return std::nullopt;
        return end;
    }

    // The words from `first` up to (not including) `end`, lower-cased and joined by single
    // spaces, when only blanks separate them; else nothing.
    std::optional<std::string> phrase(std::size_t first, std::size_t end) const {
        std::string joined;
        for (std::size_t k = first; k < end; ++k) {
            if (k > first) {
                if (!isBlank(gapBefore(k)) || gapBefore(k).empty()) return std::nullopt;
                joined += ' ';
            }
            joined += plainLowered(word(k));
        }
        return joined;
    }

    // Where the words that introduce word i end: before the capitalised title right before it
    // ("Dr. Okafor", "Coach Reyes"), or before word i itself.
    std::size_t cueBefore(std::size_t i) const {
        if (i == 0) return i;
        const std::string_view title = word(i - 1);
        if (!(title.front() >= 'A' && title.front() <= 'Z') || !NameText::isTitle(title)) return i;
        std::string_view gap = gapBefore(i);
        if (gap.starts_with('.')) gap.remove_prefix(1);
        return !gap.empty() && isBlank(gap) ? i - 1 : i;
    }
    // Whether an introduction from `list` ends right before word i, or before its title.
    template <std::size_t N>
    bool introducedAt(std::size_t i, const std::array<std::string_view, N>& list) const {
        i = cueBefore(i);
        if (i == 0 || !isBlank(gapBefore(i)) || gapBefore(i).empty()) return false;
        for (std::size_t length = 1; length <= 3 && length <= i; ++length) {
            const std::optional<std::string> cue = phrase(i - length, i);
            if (cue && isOneOf(*cue, list)) return true;
        }
        return false;
    }

    // Whether the phrase ends after the run that ends before word `end`: the line ends, or
    // punctuation or a phrase-ending word ("from", "at", "with", "here") follows.
    bool phraseEndsAfter(std::size_t end) const {
        const std::string_view after = gapAfter(end - 1);
        if (end == count()) return true;
        if (std::any_of(after.begin(), after.end(), [](char c) { return c != ' ' && c != '\t'; })) return true;
        return isOneOf(plainLowered(word(end)), phraseEnders);
    }

    // What follows the run that ends before word `end`, to the end of the line.
    std::string_view restAfter(std::size_t end) const {
        return text_.substr(line_.words[end - 1].end, line_.end - line_.words[end - 1].end);
    }

    // The name a strong introduction gives at word i, read with the words of the language and
    // of the program's lists kept in it (NameText::introducedNameLength): after "my name is",
    // one to three words; after a weak introduction, a full name followed by the writer's
    // relation to the owner ("It's Marnie Cross, your landlord's daughter"), or after "I'm" a
    // full name that ends the phrase. The end of the name, or nothing.
    std::optional<std::size_t> introducedRunFrom(std::size_t i) const {
        // Most words are not capitalised; only they can begin a name.
        const char first = word(i).front();
        if (static_cast<unsigned char>(first) < 0x80 && !(first >= 'A' && first <= 'Z')) return std::nullopt;
        // A title is no name; the name after it is read from its own first word.
        if (NameText::isTitle(word(i))) return std::nullopt;
        // Every introduction ends in one of these words.
        const std::size_t cue = cueBefore(i);
        if (cue == 0) return std::nullopt;
        static const std::array<std::string_view, 5> lastWords{"is", "name's", "i'm", "am", "it's"};
        if (!isOneOf(plainLowered(word(cue - 1)), lastWords)) return std::nullopt;
        const bool naming = introducedAt(i, namingIntroductions);
        if (!naming && !introducedAt(i, weakIntroductions)) return std::nullopt;
        std::vector<std::string_view> words;
        for (std::size_t k = i; k < count() && words.size() < 4; ++k) {
            if (k > i && gapBefore(k) != " ") break;
            if (!NameText::isPlausibleNameWord(word(k)) || isOneOf(plainLowered(word(k)), contractions)) break;
            const std::string_view after = gapAfter(k);
            if (after.starts_with('\'') || after.starts_with("\u2019")) return std::nullopt;  // "Jones' car"
            words.push_back(word(k));
        }
        if (words.empty() || words.size() > 3) return std::nullopt;
        if (naming) {
            const std::size_t length = NameText::introducedNameLength(words, false);
            if (length == 0 || possessiveAfter(i + length)) return std::nullopt;
            return i + length;
        }
        if (words.size() < 2 || NameText::introducedNameLength(words, true) != words.size()) return std::nullopt;
        const std::size_t end = i + words.size();
        if (NameText::opensRelation(restAfter(end))) return end;
        if (introducedAt(i, selfIntroductions) && phraseEndsAfter(end) &&
            !NameText::opensServiceNotice(restAfter(end))) {
            return end;
        }
        return std::nullopt;
    }

    // "Lena Park here, running late": a full name opening the line or a sentence, perhaps after
    // a greeting, then "here" and the end of the phrase.
    bool hereAfter(std::size_t i, std::size_t end) const {
        if (end - i < 2 || end >= count() || gapBefore(end) != " " || plainLowered(word(end)) != "here") return false;
        const std::string_view after = gapAfter(end);
        const bool phraseEnds =
            end + 1 == count() || std::any_of(after.begin(), after.end(), [](char c) { return c != ' ' && c != '\t'; });
        if (!phraseEnds) return false;
        // "Will Turner here?" asks after someone else.
        const std::size_t mark = after.find_first_not_of(" \t");
        if (mark != std::string_view::npos && after[mark] == '?') return false;
        const std::string_view before = gapBefore(i);
        if (i == 0) return isBlank(before);
        if (std::any_of(before.begin(), before.end(), [](char c) { return c == '.' || c == '!' || c == '?'; })) {
            return true;
        }
        return isOneOf(plainLowered(word(i - 1)), greetings) &&
               std::all_of(before.begin(), before.end(), [](char c) { return c == ' ' || c == ',' || c == '!'; });
    }

    // "Oskar Lindqvist, +1 774 437 1821" or "— Anna Berg | mobile: 0701 234 567": the run opens
    // the line (perhaps after a signature dash) and only separators, labels and a number of
    // seven digits or more follow it.
    bool besideNumber(std::size_t i, std::size_t end) const {
        if (i != 0 || !(isBlank(gapBefore(0)) || isSignatureDash(gapBefore(0)))) return false;
        std::size_t digits = 0;
        for (std::size_t k = end; k < count(); ++k) {
            // Hyphens join a number's groups into one word ("123-4567").
            const std::string_view w = word(k);
            if (std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; })) {
                digits += static_cast<std::size_t>(std::count_if(w.begin(), w.end(), [](char c) { return c != '-'; }));
            } else if (digits > 0 || !isOneOf(plainLowered(w), phoneLabels)) {
                return false;
            }
        }
        for (std::size_t k = end - 1; k < count(); ++k) {
            const std::string_view gap = gapAfter(k);
            if (!std::all_of(gap.begin(), gap.end(), [](char c) {
                    return c == ' ' || c == '\t' || c == ',' || c == '|' || c == ':' || c == ';' || c == '/' ||
                           c == '(' || c == ')' || c == '+' || c == '.' || c == '-' || (c & 0x80) != 0;
                })) {
                return false;
            }
        }
        return digits >= 7;
    }

    // "Hi Anna Berg," or "Hello, Anna Berg": a greeting alone makes no name of one word.
    bool greetedAt(std::size_t i, std::size_t end) const {
        if (i == 0 || end - i < 2 || !isOneOf(plainLowered(word(i - 1)), greetings)) return false;
        const std::string_view before = gapBefore(i);
        const std::string_view after = gapAfter(end - 1);
        if (before == ", ") return true;
        return before == " " && !after.empty() && (after.front() == ',' || after.front() == '!');
    }

    // "Thanks, Anna" closing the line, the sign-off opening it.
    bool signedOffAt(std::size_t i, std::size_t end) const {
        if (i == 0 || end != count() || !endsLine(gapAfter(end - 1))) return false;
        if (!isBlank(gapBefore(0))) return false;
        const std::string_view before = gapBefore(i);
        if (before != ", " && before != ",") return false;
        const std::optional<std::string> signOff = phrase(0, i);
        return signOff && isOneOf(*signOff, signOffs);
    }

    // The whole line is the name, perhaps after a signature dash.
    bool wholeLine(std::size_t i, std::size_t end) const {
        if (i != 0 || end != count() || !endsLine(gapAfter(end - 1))) return false;
        return isBlank(gapBefore(0)) || isSignatureDash(gapBefore(0));
    }
    bool dashed() const { return count() > 0 && isSignatureDash(gapBefore(0)); }

    // The line ends a sentence, as the text above a signature does ("See you at six." but not
    // "Ok see you there", whose next line may well go on with the sentence).
    bool endsSentence() const {
        if (count() == 0) return false;
        const std::string_view after = gapAfter(count() - 1);
        return std::any_of(after.begin(), after.end(), [](char c) { return c == '.' || c == '!' || c == '?'; });
    }

    // The line holds a sign-off alone ("Cheers," "Best regards").
    bool isSignOffLine() const {
        if (count() == 0 || !isBlank(gapBefore(0))) return false;
        const std::string_view after = gapAfter(count() - 1);
        if (!(after.empty() || after == "," || after == "!" || after == ",\t" || isBlank(after))) return false;
        const std::optional<std::string> signOff = phrase(0, count());
        return signOff && isOneOf(*signOff, signOffs);
    }

private:
    std::string_view text_;
    const Line& line_;
    std::vector<std::optional<bool>> capitalised_;
};

std::optional<std::size_t> previousWordyOf(const std::vector<std::size_t>& wordy, std::size_t position) {
    return position == 0 ? std::nullopt : std::optional<std::size_t>(wordy[position - 1]);
}

}  // namespace

std::vector<PersonalNameSpan> CueNameTagger::personalNames(std::string_view text) const {
    const std::vector<Line> lines = linesOf(text);
    std::vector<std::size_t> wordy;  // the lines that hold a word
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (!lines[index].words.empty()) wordy.push_back(index);
    }

    std::vector<PersonalNameSpan> spans;
    // The runs no cue confirmed, for a second look once the cued names are known.
    std::vector<PersonalNameSpan> uncued;
    std::optional<std::size_t> previousWordy;
    for (std::size_t position = 0; position < wordy.size(); ++position) {
        const Line& line = lines[wordy[position]];
        LineScan scan(text, line);
        const bool lastOfSeveral = wordy.size() > 1 && position + 1 == wordy.size() &&
                                   LineScan(text, lines[*previousWordyOf(wordy, position)]).endsSentence();
        const bool underSignOff = previousWordy && LineScan(text, lines[*previousWordy]).isSignOffLine();
        const bool firstLine = position == 0;
        const std::string_view lineText = text.substr(line.begin, line.end - line.begin);
        for (std::size_t i = 0; i < scan.count();) {
            if (const std::optional<std::size_t> end = scan.introducedRunFrom(i)) {
                const std::size_t begin = line.words[scan.cueBefore(i)].begin;
                spans.push_back({begin, line.words[*end - 1].end - begin});
                i = *end;
                continue;
            }
            const std::optional<std::size_t> end = scan.runFrom(i);
            if (!end) {
                ++i;
                continue;
            }
            // A title before the run belongs to the name: it is marked with it, and counts as a
            // word of it ("Dear Mr Okafor,").
            const std::size_t first = scan.cueBefore(i);
            const std::size_t length = *end - first;
            const PersonalNameSpan span{line.words[first].begin,
                                        line.words[*end - 1].end - line.words[first].begin};
            // A cue must be evidence of its own: a weak introduction or a greeting before one
            // word is exactly the phrase a caller asks about, so it needs a surname beside it;
            // a sign-off closes a message, so it never stands on the first line.
            // "This is" and a name then a notice about the owner's bill is a business writing.
            const bool inPhrase =
                scan.introducedAt(i, strongIntroductions) ||
                (length >= 2 && scan.introducedAt(i, weakIntroductions) && scan.phraseEndsAfter(*end) &&
                 !NameText::opensServiceNotice(scan.restAfter(*end))) ||
                scan.hereAfter(first, *end) || scan.greetedAt(first, *end) ||
                (!firstLine && scan.signedOffAt(first, *end));
            // A signature's line is a person's only when the whole line does not read as a
            // business ("Riverside Dental", "ACME SUPPORT"); beside a number only the name
            // and labels stand, and "office" there is a label.
            const bool onSignatureLine =
                (length >= 2 && scan.besideNumber(first, *end)) ||
                (scan.wholeLine(first, *end) && (scan.dashed() || underSignOff || lastOfSeveral) &&
                 !NameText::readsAsOrganisation(lineText));
            const std::string_view written = text.substr(span.offset, span.length);
            const bool cued = (inPhrase || onSignatureLine) && !NameText::readsAsOrganisation(written) &&
                              !NameText::isCharacterName(written);
            if (cued) {
                spans.push_back(span);
                i = *end;
            } else {
                uncued.push_back(span);
                ++i;
            }
        }
        previousWordy = wordy[position];
    }
    // A name a cue confirmed once is a name wherever else the message writes it the same way:
    // "I'm Anna" is confirmed by "Cheers, Anna" at its end, never by its own "I'm".
    if (!spans.empty()) {
        const std::size_t cuedCount = spans.size();
        for (const PersonalNameSpan& candidate : uncued) {
            const std::string_view written = text.substr(candidate.offset, candidate.length);
            const bool overlaps = std::any_of(spans.begin(), spans.end(), [&](const PersonalNameSpan& span) {
                return candidate.offset < span.offset + span.length && span.offset < candidate.offset + candidate.length;
            });
            if (overlaps) continue;
            const bool named = std::any_of(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(cuedCount),
                                           [&](const PersonalNameSpan& span) {
                                               return text.substr(span.offset, span.length) == written;
                                           });
            if (named) spans.push_back(candidate);
        }
        std::sort(spans.begin(), spans.end(),
                  [](const PersonalNameSpan& left, const PersonalNameSpan& right) { return left.offset < right.offset; });
    }
    return spans;
}

std::shared_ptr<const PersonalNameTagger> defaultPersonalNameTagger() {
    static const std::shared_ptr<const PersonalNameTagger> tagger = std::make_shared<CueNameTagger>();
    return tagger;
}

}  // namespace cobaltmere::enrichment
