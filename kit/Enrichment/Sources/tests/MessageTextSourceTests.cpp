/*
 * Checks how people's names are read out of message text, at two levels. The TextHeuristics tests
 * pass single strings straight to the functions that find introductions, sign-offs and addressed
 * names, and pin the name, quote and confidence each gives. The MessageTextSource tests put
 * samples and chat names in a TextCorpus under a phone number, call lookUp, and check how findings
 * are counted, merged, capped and filtered into candidates. What the name tagger says comes from
 * tables keyed by message text, so a test can show the same message with and without its support.
 */
#include "Enrichment/NameText.h"
#include "Enrichment/Sources/MessageTextSource.h"
#include "Enrichment/tests/TableTagger.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using FindingKind = TextFinding::Kind;
using testing::TableTagger;

// A tagger that marks the given names wherever they stand in the given texts.
std::shared_ptr<TableTagger> tagging(const std::vector<std::pair<std::string, std::string>>& textsAndNames) {
    // Spans collect per text, so one message with two expected names gets both. Each start is a
    // byte offset of the first occurrence: "Anna" in "Hi, this is Anna from the school." gives
    // start 12, length 4. A name that stands twice in a text is marked once.
    std::map<std::string, std::vector<PersonalNameSpan>> table;
    for (const auto& [text, name] : textsAndNames) {
        table[text].push_back(PersonalNameSpan{text.find(name), name.size()});
    }
    return std::make_shared<TableTagger>(table);
}

const TableTagger noTags({});

// Pins pattern lengths, not their content: an edit that adds or removes a character fails here and
// its number must be updated with it, while a swap of equal length passes and is left to the
// behaviour tests below.
TEST(TextHeuristics, PatternsAreTheFixedOnes) {
    // Greetings of up to three words before the lead, combining accents in a name, and titles.
    EXPECT_EQ(TextHeuristics::introductionPattern.size(), 686u);
    EXPECT_EQ(TextHeuristics::closingLinePattern.size(), 147u);
    EXPECT_EQ(TextHeuristics::dashSignOffPattern.size(), 100u);
    EXPECT_EQ(TextHeuristics::bareNamePattern.size(), 72u);
    EXPECT_EQ(TextHeuristics::addressedPattern.size(), 184u);
    EXPECT_EQ(label(FindingKind::introduction), "Introduced themselves");
    EXPECT_EQ(label(FindingKind::signOff), "Signed a message");
    EXPECT_EQ(label(FindingKind::addressed), "Addressed by name");
    EXPECT_EQ(label(FindingKind::chatName), "Conversation name");
    // Raw values are case-sensitive, and an unknown one gives nullopt instead of a default kind.
    EXPECT_EQ(textFindingKindFromRawValue("signOff"), FindingKind::signOff);
    EXPECT_EQ(textFindingKindFromRawValue("signoff"), std::nullopt);
    // These ceilings return in the results below: 0.65 is the highest introduction confidence, and
    // 0.45 is where seven addressed messages stop.
    EXPECT_EQ(MessageTextSource::cap(FindingKind::introduction), 0.65);
    EXPECT_EQ(MessageTextSource::cap(FindingKind::addressed), 0.45);
}

// The patterns read a title's full stop as a part of the name; every title they name is one the
// rest of the rules know as a title.
TEST(TextHeuristics, ThePatternsTitlesAreTitles) {
    for (const std::string_view pattern :
         {TextHeuristics::introductionPattern, TextHeuristics::hereIntroductionPattern}) {
        // The search text is the exact opening of the name group up to its list of titles. If
        // either pattern is regrouped, this lookup fails first, before any title is judged.
        const std::size_t start = pattern.find("(?<name>(?:(?:");
        ASSERT_NE(start, std::string_view::npos);
        // 14 is the length of the text searched for above, so the rest begins at the first title;
        // change both together. The list then runs to the first closing bracket, which means a
        // title containing a group of its own would cut it short.
        const std::string_view rest = pattern.substr(start + 14);
        const std::string_view titles = rest.substr(0, rest.find(')'));
        std::size_t count = 0;
        for (std::size_t at = 0; at <= titles.size();) {
            // After the last bar, find returns npos and min turns it into the end of the list, so
            // the final title is tested too. For "Dr|Mr" the pieces are 0 to 2 and 3 to 5; then at
            // becomes 6, past the size of 5, and the loop ends.
            const std::size_t end = std::min(titles.find('|', at), titles.size());
            EXPECT_TRUE(NameText::isTitle(titles.substr(at, end - at))) << titles.substr(at, end - at);
            ++count;
            at = end + 1;
        }
        // A lower bound, so that the test cannot pass on a list that was cut off early. Titles may
        // be added freely but not reduced below fifteen.
        EXPECT_GE(count, 15u);
    }
}

// One row of a table: an empty expected list means the message must give no introduction at all,
// and tagged chooses which of the two taggers reads it.
struct IntroductionCase {
    std::string message;
    bool tagged;
    std::vector<TextFinding> expected;
};

// Each case's message read with a tagger that marks the expected names (or "Tom" where none is
// expected), or with one that marks nothing.
void expectIntroductions(const std::vector<IntroductionCase>& cases) {
    for (const IntroductionCase& test : cases) {
        std::vector<std::pair<std::string, std::string>> tags;
        // Tags are taken from the expected results, so a tagged row needs its name spelled as in
        // the message. Rows whose name comes back capitalised from lower-case text, such as
        // "Priya" from "priya", are untagged.
        for (const TextFinding& finding : test.expected) tags.emplace_back(test.message, finding.name);
        const auto tagger = test.tagged ? tagging(tags.empty() ? std::vector<std::pair<std::string, std::string>>{
                                                                     {test.message, "Tom"}}
                                                               : tags)
                                        : std::make_shared<TableTagger>(std::map<std::string, std::vector<PersonalNameSpan>>{});
        // The whole lists are compared, so an extra finding or a different order fails as well as
        // a wrong name.
        EXPECT_EQ(TextHeuristics::introductions(test.message, *tagger), test.expected)
            << test.message << (test.tagged ? " (tagged)" : "");
    }
}

TEST(TextHeuristics, IntroductionsWeighTheLeadTheTaggerAndThePhraseEnd) {
    const auto found = [](std::string name, std::string quote, double confidence) {
        return std::vector<TextFinding>{{FindingKind::introduction, std::move(name), std::move(quote), confidence}};
    };
    // Rows that repeat a message show the tagger's weight: it adds 0.1, from 0.55 to 0.65 for
    // "Anna from the school" and from 0.5 to 0.6 for "Dmitri here". For "Anna Berg speaking" it
    // decides the matter, because "speaking" does not end the phrase and without the tagger
    // nothing is found. In the two-sentence rows the second "this is Bo" counts only with its own
    // greeting, and the first quote still runs to the message's end. A line break inside a quote
    // becomes a space.
    const std::vector<IntroductionCase> cases{
        {"Hi, this is Anna from the school.", true, found("Anna", "Hi, this is Anna from the school.", 0.65)},
        {"Hi, this is Anna from the school.", false, found("Anna", "Hi, this is Anna from the school.", 0.55)},
        // "It's" and "this is" need evidence that the writer speaks as the name: the tagger alone
        // is none, a greeting is.
        {"It's Tom", true, {}},
        {"It's Tom", false, {}},
        {"Hey, it's Tom", true, found("Tom", "Hey, it's Tom", 0.6)},
        {"this is Monday", true, {}},
        {"my name is Anna Tomorrow", false, found("Anna", "my name is Anna Tomorrow", 0.5)},
        {"Hi, this is Anna Berg speaking", false, {}},
        {"Hi, this is Anna Berg speaking", true, found("Anna Berg", "Hi, this is Anna Berg speaking", 0.6)},
        // A name ends at the line's end, even where white space runs on to the next line.
        {"my name is Anna\nThanks", false, found("Anna", "my name is Anna Thanks", 0.5)},
        {"Good morning! I\xE2\x80\x99m Zo\xC3\xAB", true, found("Zo\xC3\xAB", "Good morning! I\xE2\x80\x99m Zo\xC3\xAB", 0.4)},
        {"hi, this is Anna Smith. hi, this is Bo", false,
         {{FindingKind::introduction, "Anna Smith", "hi, this is Anna Smith. hi, this is Bo", 0.5},
          {FindingKind::introduction, "Bo", "hi, this is Bo", 0.5}}},
        {"hi, this is Anna Smith. Also this is Bo", false,
         {{FindingKind::introduction, "Anna Smith", "hi, this is Anna Smith. Also this is Bo", 0.5}}},
        // A name and "here" is a strong lead.
        {"Dmitri here, running late", false, found("Dmitri", "Dmitri here, running late", 0.5)},
        {"Dmitri here, running late", true, found("Dmitri", "Dmitri here, running late", 0.6)},
        // After "my name is" a word of the language stays in the name, but a word too long for a
        // name is none.
        {"My name is Willow Grant", false, found("Willow Grant", "My name is Willow Grant", 0.5)},
        {"My name is A" + std::string(60, 'j'), false, {}},
        // A text in lower case: never confirmed by the tagger, a weak lead weighs 0.4.
        {"hey its priya from yoga", false, found("Priya", "hey its priya from yoga", 0.45)},
        {"my name is willow grant", false, found("Willow Grant", "my name is willow grant", 0.5)},
    };
    expectIntroductions(cases);
}

// The quote is the introduction from its first word: never the end of the sentence before it,
// always with the title the name has, and on to the message's end, so that what the words were
// said of shows.
TEST(TextHeuristics, AnIntroductionIsQuotedFromItsFirstWordWithItsTitle) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"ok. My name's Li here", "My name's Li here"},
        {"Great, thanks! My name is Anna Berg", "My name is Anna Berg"},
        {"Running late. This is Tom Reyes, your new neighbour", "This is Tom Reyes, your new neighbour"},
        {"Sorry!\nThis is Anna Berg, your new neighbour.", "This is Anna Berg, your new neighbour."},
        {"Running late. Dr. Okafor here", "Dr. Okafor here"},
        {"Dr. Okafor here, running late", "Dr. Okafor here, running late"},
        {"Hello! This is Dr. Lena Okafor.", "Hello! This is Dr. Lena Okafor."},
        {"My name is Mrs. Okafor, from the school.", "My name is Mrs. Okafor, from the school."},
        {"ok, my name is willow grant", "my name is willow grant"},
        {"sorry! its priya from yoga", "its priya from yoga"},
    };
    // No tagger support here, so the leads, titles and phrase ends alone must find each name. "My
    // name's Li here" fits two leads, yet must give one finding.
    for (const auto& [message, quote] : cases) {
        const std::vector<TextFinding> found = TextHeuristics::introductions(message, noTags);
        // Must be an ASSERT: it leaves the test when the count is wrong, where an EXPECT would go
        // on to read found[0] from a list that may be empty.
        ASSERT_EQ(found.size(), 1u) << message;
        EXPECT_EQ(found[0].quote, quote) << message;
    }
}

// A word cried out after "this is" is a catchphrase ("This is Sparta!") as often as a name: only
// evidence that the writer speaks as it makes it one, a greeting before it or a title; the
// tagger's word alone does not. A full name and a full stop are not cried out.
TEST(TextHeuristics, ALoneWordCriedOutAfterAStrongLeadNeedsEvidenceThatTheWriterSpeaks) {
    const auto found = [](std::string name, std::string quote, double confidence) {
        return std::vector<TextFinding>{{FindingKind::introduction, std::move(name), std::move(quote), confidence}};
    };
    // The "Siobhan" rows separate the two kinds of evidence: tagged but without a greeting gives
    // nothing, greeted but untagged gives 0.5, and both give 0.6. A title does the greeting's work
    // for "Dr. Okafor", and stays in the name returned. "Siobhan here!" is accepted with its
    // exclamation mark, since its lead is the "here" after the name.
    const std::vector<IntroductionCase> cases{
        {"This is Sparta!!!", false, {}},
        {"This is Sparta !", false, {}},
        {"This is Siobhan!", true, {}},
        {"Hi! This is Siobhan!", false, found("Siobhan", "Hi! This is Siobhan!", 0.5)},
        {"Hi! This is Siobhan!", true, found("Siobhan", "Hi! This is Siobhan!", 0.6)},
        {"Hi, this is Siobhan.", false, found("Siobhan", "Hi, this is Siobhan.", 0.5)},
        {"Hi, this is Siobhan", false, found("Siobhan", "Hi, this is Siobhan", 0.5)},
        {"Hello, this is Anna Berg!", false, found("Anna Berg", "Hello, this is Anna Berg!", 0.5)},
        {"This is Dr. Okafor!", false, found("Dr. Okafor", "This is Dr. Okafor!", 0.5)},
        {"Siobhan here! Running late", false, found("Siobhan", "Siobhan here! Running late", 0.5)},
    };
    expectIntroductions(cases);
}

// A dash is enough to mark a name on the last line, but a bare name needs a closing line above it.
// That is why "Anna" after "See you" or on its own gives nothing, and "Monday" is refused even
// under "Thanks,".
TEST(TextHeuristics, SignOffsAreADashedNameOrANameUnderAClosingLine) {
    EXPECT_EQ(TextHeuristics::signOff("See you there\n\xE2\x80\x94 Anna"),
              (TextFinding{FindingKind::signOff, "Anna", "\xE2\x80\x94 Anna", 0.35}));
    // Windows line ends, indentation, a trailing tab and a blank line between the closing and the
    // name must all be tolerated. The quote joins the two trimmed lines with a space and keeps the
    // final full stop, while the name loses it.
    EXPECT_EQ(TextHeuristics::signOff("See you\r\n  Thanks,\t\r\n\r\nAnna Berg.  "),
              (TextFinding{FindingKind::signOff, "Anna Berg", "Thanks, Anna Berg.", 0.35}));
    EXPECT_EQ(TextHeuristics::signOff("See you\nAnna"), std::nullopt);
    EXPECT_EQ(TextHeuristics::signOff("Thanks,\nMonday"), std::nullopt);
    EXPECT_EQ(TextHeuristics::signOff("Anna"), std::nullopt);
    EXPECT_EQ(TextHeuristics::signOff("\n \n"), std::nullopt);
}

// The first line means the first one with text: the two leading line breaks before "Thanks @Bo!"
// are skipped, and the @ is not part of the name. A message that is only a name counts as
// addressing, though the same text is no sign-off.
TEST(TextHeuristics, TheAddressedNameIsReadFromTheFirstLineOnly) {
    EXPECT_EQ(TextHeuristics::addressedName("Hi Anna, are you coming?"), "Anna");
    EXPECT_EQ(TextHeuristics::addressedName("\n\nThanks @Bo!"), "Bo");
    EXPECT_EQ(TextHeuristics::addressedName("Anna"), "Anna");
    EXPECT_EQ(TextHeuristics::addressedName("are you coming?\nHi Anna,"), std::nullopt);
    EXPECT_EQ(TextHeuristics::addressedName("Hi Monday,"), std::nullopt);
}

// The last argument is where the name starts in the UTF-16 text, and the check looks at what
// follows the name. In the first case "Anna" starts at 8 and ends at 12, and "from" comes next,
// which ends the phrase. White space alone up to the end also counts as an end, while another
// capitalised word, "speaking" or a digit does not.
TEST(TextHeuristics, ThePhraseEndsAtPunctuationALineAPhraseWordOrAStopWord) {
    const std::u16string text = u"this is Anna from";
    EXPECT_TRUE(TextHeuristics::endsPhrase("Anna", text, 8));
    EXPECT_TRUE(TextHeuristics::endsPhrase("Anna", u"is Anna  ", 3));
    EXPECT_TRUE(TextHeuristics::endsPhrase("Anna", u"is Anna\u2028x", 3));
    EXPECT_TRUE(TextHeuristics::endsPhrase("Anna", u"is Anna Tomorrow", 3));
    EXPECT_FALSE(TextHeuristics::endsPhrase("Anna", u"is Anna Berg", 3));
    EXPECT_FALSE(TextHeuristics::endsPhrase("Anna", u"is Anna speaking", 3));
    EXPECT_FALSE(TextHeuristics::endsPhrase("Anna", u"is Anna 2", 3));
    // Start 3 plus nine characters is 12, beyond the text's length of 7. The answer has to be
    // false, without reading outside the text.
    EXPECT_FALSE(TextHeuristics::endsPhrase("Anna Berg", u"is Anna", 3));  // past the end
}

// The role decides how a sample is read: greetings by name are counted in messages to the person,
// while the introductions and sign-offs tested below come from messages by the person.
TextSample fromThem(std::string text) { return TextSample{std::move(text), {}, TextSample::Role::fromThem, false}; }
TextSample toThem(std::string text) { return TextSample{std::move(text), {}, TextSample::Role::toThem, false}; }

EnrichmentHandle numberHandle(std::string key) {
    return EnrichmentHandle{key, key, messagesource::PhoneNumberNormalizer("1").identity(key), {1}};
}

// Runs one lookup for a single handle. The number is the same one textCandidate uses, and all
// three uses of it must agree, or the expected candidates would not match. Empty samples or chat
// names leave no entry in the corpus, and a null tagger is replaced by one that marks nothing.
std::vector<NameCandidate> candidatesOf(std::vector<TextSample> samples, std::vector<std::string> chatNames = {},
                                        std::shared_ptr<const PersonalNameTagger> tagger = nullptr,
                                        std::vector<std::string> owner = {}) {
    TextCorpus corpus;
    if (!samples.empty()) corpus.samples["+14155550100"] = std::move(samples);
    if (!chatNames.empty()) corpus.chatNames["+14155550100"] = std::move(chatNames);
    if (!tagger) tagger = std::make_shared<TableTagger>(std::map<std::string, std::vector<PersonalNameSpan>>{});
    MessageTextSource source(std::move(corpus), owner, tagger);
    return source.lookUp({numberHandle("+14155550100")}, {}).candidates;
}

NameCandidate textCandidate(std::string name, double confidence, std::string evidence) {
    return NameCandidate("+14155550100", std::move(name), ContactSourceID::messageText, std::move(evidence), confidence,
                         false);
}

// Three messages are needed without the tagger and two with it, even if it marks only one of them:
// the table knows the "dinner?" text but not "Hey Anna!". One message is never enough here, tagged
// or not. Identical texts count separately. Each message is worth 0.05: two give 0.3, three give
// 0.35, and seven would give 0.35 + 4 * 0.05 = 0.55 before the ceiling.
TEST(MessageTextSource, CountsMessagesThatAddressThePerson) {
    const std::string hi = "Hi Anna, dinner?";
    EXPECT_EQ(candidatesOf({toThem(hi), toThem(hi), toThem("Hey Anna!")}),
              (std::vector<NameCandidate>{
                  textCandidate("Anna", 0.35, "Addressed by name: \"called Anna in 3 messages to them\"")}));
    EXPECT_EQ(candidatesOf({toThem(hi), toThem("Hey Anna!")}), std::vector<NameCandidate>{});
    EXPECT_EQ(candidatesOf({toThem(hi), toThem("Hey Anna!")}, {}, tagging({{hi, "Anna"}})),
              (std::vector<NameCandidate>{
                  textCandidate("Anna", 0.3, "Addressed by name: \"called Anna in 2 messages to them\"")}));
    EXPECT_EQ(candidatesOf({toThem(hi)}, {}, tagging({{hi, "Anna"}})), std::vector<NameCandidate>{});
    // Seven messages would give 0.55; the kind's ceiling holds it at 0.45.
    EXPECT_EQ(candidatesOf(std::vector<TextSample>(7, toThem(hi))),
              (std::vector<NameCandidate>{
                  textCandidate("Anna", 0.45, "Addressed by name: \"called Anna in 7 messages to them\"")}));
    // Texts from them are not counted as addressing them.
    EXPECT_EQ(candidatesOf({fromThem(hi), fromThem(hi), fromThem(hi)}), std::vector<NameCandidate>{});
}

TEST(MessageTextSource, MergesCompatibleFindingsUnderTheStrongest) {
    // Each further finding adds 0.05 to the strongest one's 0.35. Keep the sum as written: in
    // doubles it need not equal the literal 0.45, and an exact comparison could then fail.
    EXPECT_EQ(candidatesOf({fromThem("ok\n- Anna"), fromThem("ok\n- Anna"), fromThem("ok\n- Anna")}),
              (std::vector<NameCandidate>{
                  textCandidate("Anna", 0.35 + 0.05 * 2, "Signed a message: \"- Anna\" and 2 more (signOff)")}));
    // Five sign-offs would add up to 0.35 + 4 * 0.05 = 0.55, but the result is held at 0.5.
    EXPECT_EQ(candidatesOf(std::vector<TextSample>(5, fromThem("ok\n- Anna")))[0].confidence, 0.5);

    const std::string intro = "Hi, this is Anna Berg.";
    // "Anna" and "Anna Berg" can be the same person, so the sign-off supports the introduction
    // instead of making a second candidate. The introduction supplies the name and the quote
    // although it is the later sample, "1 more" counts the sign-off, and the brackets list the
    // kinds involved.
    EXPECT_EQ(candidatesOf({fromThem("Thanks\nAnna"), fromThem(intro)}, {}, tagging({{intro, "Anna Berg"}})),
              (std::vector<NameCandidate>{textCandidate(
                  "Anna Berg", 0.65,
                  "Introduced themselves: \"Hi, this is Anna Berg.\" and 1 more (introduction, signOff)")}));

    // The fuller name leads even though "Anna" comes first. "the gang" gives no finding at all, so
    // it is missing from the "1 more" as well.
    EXPECT_EQ(candidatesOf({}, {"Anna", "Anna Berg", "the gang"}),
              (std::vector<NameCandidate>{textCandidate(
                  "Anna Berg", 0.5,
                  "Conversation name: \"the conversation is named \"Anna Berg\"\" and 1 more (chatName)")}));
}

// An owner called "Anna Berg" also rules out a plain "Anna", while "Sam" is untouched. The blank
// owner entry must be ignored and not match everybody. Without an owner both names come back as
// separate candidates, because they are not compatible.
TEST(MessageTextSource, NeverSuggestsTheOwnersOwnName) {
    const std::vector<TextSample> samples{fromThem("- Anna"), fromThem("- Sam")};
    EXPECT_EQ(candidatesOf(samples, {}, nullptr, {"Anna Berg", "  "}),
              (std::vector<NameCandidate>{textCandidate("Sam", 0.35, "Signed a message: \"- Sam\"")}));
    EXPECT_EQ(candidatesOf(samples).size(), 2u);
    // Entries with nothing that could be a name, only spaces or punctuation, are dropped when the
    // source is built.
    MessageTextSource source({}, {"Anna Berg", " ", "!!"});
    EXPECT_EQ(source.ownerNames(), (std::vector<std::string>{"Anna Berg"}));
}

// Candidates follow the order of the handles passed in, so the number ending in 101 comes before
// the one ending in 100. Bo and Cy are each addressed three times and so tie, which makes their
// order depend on a fixed rule.
TEST(MessageTextSource, GivesEveryHandleItsCandidatesInOneOrder) {
    TextCorpus corpus;
    corpus.samples["+14155550100"] = {toThem("Hi Bo, there?"), toThem("Hi Cy, there?"), toThem("Hi Bo!"),
                                      toThem("Hi Cy!"),        toThem("Hi Bo."),        toThem("Hi Cy.")};
    corpus.chatNames["+14155550101"] = {"Dee"};
    MessageTextSource source(corpus, {}, std::make_shared<TableTagger>(std::map<std::string, std::vector<PersonalNameSpan>>{}));
    const std::vector<EnrichmentHandle> handles{numberHandle("+14155550101"), numberHandle("+14155550100"),
                                                numberHandle("+14155550102")};
    const SourceOutcome first = source.lookUp(handles, {});
    EXPECT_EQ(first.source, ContactSourceID::messageText);
    EXPECT_EQ(first.status, SourceStatus::ran());
    // The third handle has no messages and no chat name. It yields no candidate but is still
    // counted as looked up.
    EXPECT_EQ(first.handlesLookedUp, 3);
    EXPECT_EQ(first.requests, 0);
    std::vector<std::string> names;
    for (const NameCandidate& found : first.candidates) names.push_back(found.handleKey + " " + found.name);
    EXPECT_EQ(names, (std::vector<std::string>{"+14155550101 Dee", "+14155550100 Bo", "+14155550100 Cy"}));
    // Repeated lookups on the same source must give equal outcomes, so a call may not use up the
    // corpus or leave behind state that changes the next result.
    for (int run = 0; run < 5; ++run) EXPECT_EQ(source.lookUp(handles, {}), first);
}

}  // namespace
}  // namespace cobaltmere::enrichment
