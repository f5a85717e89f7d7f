// The message-text place over 100,000 messages with the program's tagger, against the same
// place with the tagger it replaced (kept below, in this file only, as the baseline), in one run.
// The new tagger also reads each capitalised word in the language's word lists and looks for a
// name confirmed elsewhere in the message. Target: at most 1.3x the baseline.
#include "Archive/Search/SearchCharacters.h"
#include "Enrichment/CueNameTagger.h"
#include "Enrichment/NameText.h"
#include "Enrichment/Sources/MessageTextSource.h"
#include "Measuring.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {

// The tagger as it was before it learnt the language's words: its cues confirmed the phrases
// they stood in ("I'm Outside", "It's Christmas").
class OldCueNameTagger final : public PersonalNameTagger {
public:
    std::vector<PersonalNameSpan> personalNames(std::string_view text) const override;
};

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

const std::array<std::string_view, 7> introductions{"i'm", "i am", "this is", "it's", "my name is", "my name's",
                                                    "call me"};
const std::array<std::string_view, 8> greetings{"hi", "hey", "hello", "hiya", "dear", "morning", "afternoon",
                                                "evening"};
const std::array<std::string_view, 24> signOffs{
    "thanks",      "thank you",  "thanks again", "many thanks", "cheers",  "best",        "best wishes",
    "regards",     "best regards", "kind regards", "warm regards", "love",  "lots of love", "sincerely",
    "yours",       "yours truly", "take care",  "talk soon",   "see you", "xo",          "xx",
    "xoxo",        "all the best", "speak soon"};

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

    bool capitalised(std::size_t i) {
        if (!capitalised_[i]) {
            capitalised_[i] = !isOneOf(plainLowered(word(i)), contractions) && NameText::isPlausibleNameWord(word(i));
        }
        return *capitalised_[i];
    }

    // The end of the name run starting at word i, or nothing when there is none or it runs to
    // four words or more.
    std::optional<std::size_t> runFrom(std::size_t i) {
        std::size_t end = i;
        while (end < count() && capitalised(end) && (end == i || gapBefore(end) == " ")) ++end;
        if (end == i || end - i > 3) return std::nullopt;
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

    // Whether an introduction of one to three words ends right before word i.
    bool introducedAt(std::size_t i) const {
        if (i == 0 || !isBlank(gapBefore(i)) || gapBefore(i).empty()) return false;
        for (std::size_t length = 1; length <= 3 && length <= i; ++length) {
            const std::optional<std::string> cue = phrase(i - length, i);
            if (cue && isOneOf(*cue, introductions)) return true;
        }
        return false;
    }

    // "Hi Anna," or "Hello, Anna".
    bool greetedAt(std::size_t i, std::size_t end) const {
        if (i == 0 || !isOneOf(plainLowered(word(i - 1)), greetings)) return false;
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

std::vector<PersonalNameSpan> OldCueNameTagger::personalNames(std::string_view text) const {
    const std::vector<Line> lines = linesOf(text);
    std::vector<std::size_t> wordy;  // the lines that hold a word
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (!lines[index].words.empty()) wordy.push_back(index);
    }

    std::vector<PersonalNameSpan> spans;
    std::optional<std::size_t> previousWordy;
    for (std::size_t position = 0; position < wordy.size(); ++position) {
        const Line& line = lines[wordy[position]];
        LineScan scan(text, line);
        const bool lastOfSeveral = wordy.size() > 1 && position + 1 == wordy.size() &&
                                   LineScan(text, lines[*previousWordyOf(wordy, position)]).endsSentence();
        const bool underSignOff = previousWordy && LineScan(text, lines[*previousWordy]).isSignOffLine();
        for (std::size_t i = 0; i < scan.count();) {
            const std::optional<std::size_t> end = scan.runFrom(i);
            if (!end) {
                ++i;
                continue;
            }
            const bool cued = scan.introducedAt(i) || scan.greetedAt(i, *end) || scan.signedOffAt(i, *end) ||
                              (scan.wholeLine(i, *end) && (scan.dashed() || underSignOff || lastOfSeveral));
            if (cued) {
                spans.push_back({line.words[i].begin, line.words[*end - 1].end - line.words[i].begin});
                i = *end;
            } else {
                ++i;
            }
        }
        previousWordy = wordy[position];
    }
    return spans;
}


}  // namespace cobaltmere::enrichment

namespace {

using namespace cobaltmere;

constexpr int kHandles = 1'000;
constexpr int kMessages = 100'000;

// Everyday messages, introductions, sign-offs and owner greetings, many of them with a
// capitalised word after a cue, so that the tagger runs on a good share of them.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> list{
        "ok see you at six", "Hi, this is Anna Berg from the school. Can you call me back?", "Thanks,\nBo",
        "running late, sorry!!", "my name is Cy Park and I found your dog", "Hey Dee, lunch tomorrow?",
        "lol", "Can you send me the address of the place we talked about on Friday?", "It's Tom",
        "Sounds good\n- Eve", "What time does the game start tonight? I think we should leave early.",
        "Call me when you land", "It's Christmas!", "Hi, this is Dee Lane's phone", "I'm Outside", "I'm Vegan",
        "This is Amazing!", "Hey Sweetie, dinner at 7?", "Your appointment is confirmed.\nThanks,\nRiverside Dental",
        "Hi, I'm Oskar Lindqvist from the gym.", "See you Saturday.\nLove,\nGrace", "This is Will Turner, your plumber.",
        "I'm Exhausted. Going to bed early tonight, talk tomorrow?", "Hi Anna, are you coming to the party?"};
    return list;
}

// 1,000 handles with 100 samples each, half from them.
const enrichment::TextCorpus& samples() {
    static const enrichment::TextCorpus corpus = [] {
        enrichment::TextCorpus made;
        std::mt19937_64 random(3);
        for (int h = 0; h < kHandles; ++h) {
            auto& list = made.samples["+1415555" + std::to_string(1000 + h)];
            for (int s = 0; s < kMessages / kHandles; ++s) {
                list.push_back({texts()[random() % texts().size()], {},
                                s % 2 ? enrichment::TextSample::Role::fromThem : enrichment::TextSample::Role::toThem,
                                false});
            }
        }
        return made;
    }();
    return corpus;
}

const std::vector<enrichment::EnrichmentHandle>& handles() {
    static const std::vector<enrichment::EnrichmentHandle> list = [] {
        std::vector<enrichment::EnrichmentHandle> made;
        const messagesource::PhoneNumberNormalizer normalizer("1");
        for (const auto& [key, _] : samples().samples) made.push_back({key, key, normalizer.identity(key), {1}});
        return made;
    }();
    return list;
}

void withOldTagger(benchmark::State& state) {
    enrichment::MessageTextSource source(samples(), {"Sam Owner"}, std::make_shared<enrichment::OldCueNameTagger>());
    for (auto _ : state) benchmark::DoNotOptimize(source.lookUp(handles(), {}));
}

void withNewTagger(benchmark::State& state) {
    enrichment::MessageTextSource source(samples(), {"Sam Owner"}, std::make_shared<enrichment::CueNameTagger>());
    for (auto _ : state) benchmark::DoNotOptimize(source.lookUp(handles(), {}));
}

void configure(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(5)
        ->ComputeStatistics("min", cobaltmere::bench::fastest)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(withOldTagger)->Apply(configure);
BENCHMARK(withNewTagger)->Apply(configure);

int main(int argc, char** argv) {
    samples();
    handles();
    // The word lists are indexed on first use; that once-a-process cost is not the place's.
    (void)enrichment::NameText::wordReading("Anna");
    bench::MeasuringReporter reporter;
    if (!bench::runBenchmarks(argc, argv, reporter, true)) return 1;
    const auto* baseline = reporter.find("withOldTagger");
    const auto* measured = reporter.find("withNewTagger");
    if (baseline && measured) {
        std::printf("message-text place over %d messages: new tagger %.1f ms, old tagger %.1f ms, ratio %.2fx "
                    "(target at most 1.3x)\n",
                    kMessages, measured->realTime, baseline->realTime, measured->realTime / baseline->realTime);
    }
    return 0;
}
