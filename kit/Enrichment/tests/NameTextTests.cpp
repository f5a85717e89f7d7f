/*
 * Fixes, mostly through tables of cases, how text is judged and tidied as a person's name. Folding
 * into tokens gives names a comparable form, and compatibility is a question about the resulting
 * sets. Other checks decide whether text is shaped like a name, using titles, stop words and word
 * lists, and whether a tagger marked it as one. Cleaning and quoting prepare text for display. The
 * tagger here returns spans fixed by the test, so those results follow from the byte offsets
 * written in the table.
 */
#include "Enrichment/NameText.h"
#include "TableTagger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using testing::TableTagger;
using Tokens = std::vector<std::string>;

// Composed, combining and full-width spellings of one name must give the same token, or the same
// person would not match across sources. Punctuation separates, so "O'Brien-Smith" becomes three
// tokens, and text made only of punctuation gives none. Order and repeats are kept here; ignoring
// them is left to the comparison.
TEST(NameTextTokens, FoldCaseDiacriticsAndWidthAndSplitAtEverythingElse) {
    struct Case {
        std::string name;
        Tokens expected;
    };
    const std::vector<Case> cases{
        {"", {}},
        {"---", {}},
        {"!!! ", {}},
        {"ÅSA-maria  Öberg", {"asa", "maria", "oberg"}},
        {"José O'Brien-Smith", {"jose", "o", "brien", "smith"}},
        {"ZOË", {"zoe"}},
        {"Zoe\u0308", {"zoe"}},                     // a combining diaeresis
        {"\uFF3A\uFF4F\uFF45", {"zoe"}},            // full-width letters
        {"Anna2 Berg", {"anna2", "berg"}},          // decimal digits stay in the token
        {"Ann\u0663", {"ann\u0663"}},               // so do other scripts' decimal digits
        {"Anna\u2003Berg\nAnna", {"anna", "berg", "anna"}},  // repeats stay
        {"\u0930\u093E\u092E", {"\u0930\u093E\u092E"}},  // a spacing vowel sign is part of the word
        {"Stra\u00DFe", {"strasse"}},
        {"\u0130pek", {"ipek"}},
        {"Anna\u00BDBerg", {"anna1", "2berg"}},     // the fraction folds to its digits around a slash
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameText::tokens(c.name), c.expected) << c.name;
    }
}

// Order and repeats do not count: "Berg, Anna" and "Anna Berg" both give the set anna, berg.
// "O'Neil" gives o and neil while "ONeil" gives oneil, so neither contains the other. A name
// without tokens is compatible with nothing, itself included, although an empty set is formally
// contained in any set.
TEST(NameTextCompatible, OneTokenSetMustContainTheOther) {
    struct Case {
        std::string left;
        std::string right;
        bool expected;
    };
    const std::vector<Case> cases{
        {"Anna", "Anna Berg", true},
        {"Anna Berg", "Anna", true},
        {"Berg, Anna", "Anna Berg", true},
        {"Anna Berg", "anna berg", true},
        {"ZOË", "Zoe", true},
        {"Anna Berg", "Anna Smith", false},
        {"O'Neil", "ONeil", false},
        {"--", "--", false},
        {"", "Anna", false},
        {"Anna Anna", "Anna", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameText::compatible(c.left, c.right), c.expected) << c.left << " / " << c.right;
    }
}

// The cases bracket the limits from both sides: two characters pass and one fails, sixty pass and
// sixty-one fail, four words pass and five fail. Words must begin with an upper-case letter, and
// digits or signs such as @ rule the text out. A stop word anywhere refuses the whole text, as in
// "Ada Tomorrow".
TEST(NameTextPlausible, AppliesTheLengthCharacterAndWordRules) {
    std::string sixtyCharacters = "E\u0301";  // sixty user-perceived characters, 120 scalars
    // One capital and 59 small letters, each with a combining accent, make 60 characters but 180
    // bytes of UTF-8. The case passes only if length is counted in user-perceived characters.
    for (int i = 0; i < 59; ++i) sixtyCharacters += "e\u0301";
    struct Case {
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases{
        {"  Ada  ", true},
        {"Ed", true},
        {"Ada Lovelace", true},
        {"Ada  Lovelace", true},
        {"Dr. Ada Lovelace", true},
        // A title alone, or titles alone, name nobody; after a name "Jr" is a part of it.
        {"Dr", false},
        {"Dr.", false},
        {"Coach", false},
        {"Mrs. Prof.", false},
        {"Sgt Okafor", true},
        {"Tom Reyes Jr", true},
        {"Ada O'Brien", true},
        {"\u00C9lodie", true},
        {"E\u0301lodie", true},
        {"Zoe\u0308", true},
        {"Ada\tLovelace", true},  // a tab is inside the word, whose tokens join to "adalovelace"
        {sixtyCharacters, true},
        {"A" + std::string(60, 'a'), false},
        {"A", false},
        {"A\u0301", false},  // one character, two scalars
        {"ada lovelace", false},
        {"Ada lovelace", false},
        {"Mom", false},
        {"Ada Tomorrow", false},
        {"Ada T-Mobile", false},
        {"Ada -", false},
        {"Ada Byron King Lovelace", true},
        {"Ada Byron King Noel Lovelace", false},
        {"Ada@Lovelace", false},
        {"Ada 2", false},
        {"Ada \u00BD", false},
        {"Ada\u0663", false},
        {"\u738B\u5C0F\u660E", false},  // a script without letter case
        {"\u01C5ada", false},            // a title-case letter is not upper-case
        {"", false},
        {"   ", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameText::isPlausibleName(c.text), c.expected) << '"' << c.text << '"';
    }
}

// Matching ignores case and allows a single trailing full stop, so "dr." is a title and "Mrs.." is
// not. The whole word has to match, which keeps "Drew" and "Coaches" out.
TEST(NameTextPlausible, TitlesAreKnownWithOrWithoutTheirFullStop) {
    for (const char* word : {"Dr", "dr.", "MRS", "Ms.", "Mx", "Miss", "Prof.", "Rev", "Fr.", "Sr", "Jr.", "Capt",
                             "Sgt.", "Officer", "Coach"}) {
        EXPECT_TRUE(NameText::isTitle(word)) << word;
    }
    for (const char* word : {"Drew", "D", "Mrs..", "", ".", "Okafor", "Miss'", "Coaches"}) {
        EXPECT_FALSE(NameText::isTitle(word)) << word;
    }
    EXPECT_EQ(NameText::withoutTitles("Dr. Lena Okafor"), "Lena Okafor");
    // Titles go from both ends and the double space goes with them, leaving "Reyes". When nothing
    // but a title was there, the result is empty, so callers must expect an empty string.
    EXPECT_EQ(NameText::withoutTitles("Coach  Reyes Jr"), "Reyes");
    EXPECT_EQ(NameText::withoutTitles("Dr."), "");
}

TEST(NameTextPlausible, StopWordsAreTheListedOnes) {
    const auto& words = NameText::notNames();
    // Adding or removing a stop word means changing this count too.
    EXPECT_EQ(words.size(), 136u);
    // Entries are lower-case and without punctuation, so a word has to be folded and its tokens
    // joined before the lookup: "T-Mobile" is found as "tmobile".
    for (const char* word : {"tmobile", "att", "your", "iphone", "tel", "monday", "honey"}) {
        EXPECT_TRUE(words.contains(word)) << word;
    }
    EXPECT_FALSE(words.contains("anna"));
}

// Controls and direction marks vanish without leaving a gap, while runs of white space shrink to
// one space and are trimmed at the ends. Tab, line feed, carriage return and U+0085 are treated as
// white space, or the words around them would run together. Only the escape character itself is
// dropped, so the "[31m" after it stays. Joiners are kept because some scripts and emoji need
// them. An ill-formed byte becomes U+FFFD.
TEST(NameTextCleaned, DropsControlsAndDirectionFormattingAndFoldsWhiteSpace) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The row with NUL passes an explicit length of 5, because building the string from the
    // literal alone would stop at the NUL.
    const std::vector<Case> cases{
        {"Anna Berg", "Anna Berg"},
        {"\u200F\u0645\u062D\u0645\u062F\u202E Smith", "\u0645\u062D\u0645\u062F Smith"},  // RLM, RLO
        {"\u202DAnna\u202C", "Anna"},                                                    // LRO, PDF
        {"\u202AAnna\u202B Berg\u202C", "Anna Berg"},                                    // LRE, RLE
        {"\u2066Anna\u2069 \u2067Berg\u2069 \u2068Lund\u2069", "Anna Berg Lund"},        // LRI, RLI, FSI, PDI
        {"\u200EAnna\u061C", "Anna"},                                                    // LRM, ALM
        {std::string("An\0na", 5), "Anna"},                                              // NUL
        {"Anna\a\x1B[31m Berg\x7F", "Anna[31m Berg"},                                    // BEL, ESC, DEL
        {"Anna\u0080\u008E\u009B Berg", "Anna Berg"},                                    // C1
        {"  Anna \t\n\r\u00A0\u2003\u2028 Berg  ", "Anna Berg"},
        {"Anna\u0085Berg", "Anna Berg"},                                                 // NEL is a line break
        {"Anna \a Berg", "Anna Berg"},
        {"\u202E\u2066\a\x1B\x7F\u0090 \t", ""},
        {"", ""},
        {"Ann\xC3 Berg", "Ann\uFFFD Berg"},                                              // ill-formed UTF-8
        {"\u0905\u0928\u093F\u200D\u0932", "\u0905\u0928\u093F\u200D\u0932"},            // a joiner stays
        {"Zo\u00EB \U0001F469\u200D\U0001F4BB", "Zo\u00EB \U0001F469\u200D\U0001F4BB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameText::cleanedName(c.name), c.expected) << c.name;
    }
}

// The limit includes the three dots and counts user-perceived characters: 81 letters at limit 80
// give 77 letters and the dots, and six accented letters at limit 5 give two and the dots. Text
// exactly at the limit is left whole. A run of line breaks becomes one space, but a tab inside a
// line stays, unlike in the cleaned name.
TEST(NameTextQuote, JoinsLinesTrimsAndCutsAtTheLimit) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string eighty(80, 'x');
    const std::vector<Case> cases{
        {"See you at six\nAnna", 80, "See you at six Anna"},
        {"a\r\n\r\nb\u2028c\u0085d", 80, "a b c d"},
        {" \t padded \t", 80, "padded"},
        {eighty, 80, eighty},
        {eighty + "y", 80, std::string(77, 'x') + "..."},
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 5, "e\u0301e\u0301..."},
        {"abcd", 3, "..."},
        {"abc", 3, "abc"},
        {"", 80, ""},
        // Nothing quoted may turn the sentence around it.
        {"Hi, \u202Ethis is\tBob\u2066\a\x1B\u0090 from \u200Fhere", 80, "Hi, this is\tBob from here"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameText::quote(c.text, c.limit), c.expected) << c.text;
    }
}

TEST(NameTextTagged, ConfirmsOnlyTokensOfSpansOverTheFirstOccurrence) {
    const std::string intro = "Hi, I'm Anna Berg!";  // "Anna Berg" at bytes 8 to 17
    // The first "Anna" is at byte 0 and the second at byte 18. Only the second is tagged below,
    // and since the first occurrence is the one examined, the name is not confirmed.
    const std::string repeated = "Anna said hi. I'm Anna";
    // Spans are a byte offset and a length. In "Anna Berg" the spans 0 to 4 and 5 to 9 leave the
    // space uncovered, which does no harm because only tokens have to be confirmed. In "x Anna"
    // the span ends at byte 2, just where the name begins, and so confirms nothing.
    const TableTagger tagger({
        {intro, {{8, 9}}},
        {"Hi, I'm Anna Berg.", {{8, 4}}},
        {"Anna Berg", {{0, 4}, {5, 4}}},
        {repeated, {{18, 4}}},
        {"x Anna", {{0, 2}}},
        {"Anna", {{2, 100}, {400, 3}}},
    });
    struct Case {
        std::string name;
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases{
        {"Anna Berg", intro, true},
        {"Anna", intro, true},
        {"Anna Berg", "Hi, I'm Anna Berg.", false},  // only "Anna" is tagged
        {"Anna Berg", "Anna Berg", true},            // two spans together cover it
        {"anna berg", intro, false},                 // not in the text with that case
        {"Anna", repeated, false},                   // the tag is on the second occurrence
        {"Anna", "x Anna", false},                   // a span that only touches it
        {"Anna", "Anna", false},                     // spans past the text's end are cut
        {"--", intro, false},
        {"Anna", "no tags here: Anna", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameText::taggedAsPersonalName(c.name, c.text, tagger), c.expected) << c.name << " in " << c.text;
    }
    EXPECT_EQ(NameText::personalNames("Anna Berg", tagger), (Tokens{"Anna", "Berg"}));
    // The span at 2 with length 100 is cut to the text's four bytes and gives "na"; the one at 400
    // starts beyond the end and gives nothing.
    EXPECT_EQ(NameText::personalNames("Anna", tagger), (Tokens{"na"}));
    EXPECT_EQ(NameText::personalNames("nothing", tagger), Tokens{});
}

}  // namespace
}  // namespace cobaltmere::enrichment

namespace cobaltmere::enrichment {
namespace {

// Readings separate words that are never names from those that are both word and name, such as
// "Rose" and "Bill", which read as common. A possessive ending, with a straight or a curly
// apostrophe, makes a word notName, while the apostrophe inside "O'Brien" does not.
TEST(NameTextWords, ReadsWordsByTheLanguagesWordListsAndOurOwnLists) {
    using Reading = NameText::WordReading;
    const std::vector<std::pair<std::string, Reading>> cases{
        {"Outside", Reading::ordinary},   {"Vegan", Reading::ordinary},     {"Amazing", Reading::ordinary},
        {"Sweetie", Reading::notName},    {"Dental", Reading::notName},     {"Christmas", Reading::notName},
        {"Halloween", Reading::notName},  {"Netflix", Reading::notName},    {"London", Reading::notName},
        {"Monday", Reading::notName},     {"Lane's", Reading::notName},     {"Lane\u2019s", Reading::notName},
        {"Jones'", Reading::notName},     {"Mark", Reading::common},        {"Rose", Reading::common},
        {"Grace", Reading::common},       {"Will", Reading::common},        {"Bill", Reading::common},
        {"Anna", Reading::proper},        {"Oskar", Reading::proper},       {"Lindqvist", Reading::proper},
        {"O'Brien", Reading::proper},     {"Zo\u00EB", Reading::proper},    {"Karl-Heinz", Reading::proper},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(NameText::wordReading(word), expected) << word;
    // Two conditions have to hold: a capital first letter and a reading that allows a name. "rose"
    // fails the first and "Outside" the second.
    EXPECT_TRUE(NameText::isNameShapedWord("Rose"));
    EXPECT_FALSE(NameText::isNameShapedWord("rose"));  // not capitalised
    EXPECT_FALSE(NameText::isNameShapedWord("Outside"));
}

// One organisation word or legal form is enough, with or without a comma before it. A line written
// wholly in capitals also counts as an organisation, so even "ANNA BERG" is refused, yet the
// single letter "A" is not taken for such a line.
TEST(NameTextWords, OrganisationsAndCapitalsAreNoPerson) {
    for (const std::string line : {"Riverside Dental", "Smile Clinic", "Acme Inc", "Acme, Inc.", "Widgets LLC",
                                   "Bauer GmbH", "First Bank", "Main Street Pharmacy", "Acme Support", "The Team",
                                   "RIVERSIDE SMILES", "ANNA BERG"}) {
        EXPECT_TRUE(NameText::readsAsOrganisation(line)) << line;
        EXPECT_FALSE(NameText::readsAsPersonalName(line)) << line;
    }
    // Names built from everyday words, such as "Grace Miller" or "Dee Lane", must not be mistaken
    // for organisations.
    for (const std::string name : {"Anna Berg", "Oskar Lindqvist", "Grace Miller", "Bill Carter", "Dee Lane", "A"}) {
        EXPECT_FALSE(NameText::readsAsOrganisation(name)) << name;
    }
    EXPECT_TRUE(NameText::readsAsPersonalName("Dee Lane"));
    // These refusals come from the words alone: a possessive, an ordinary word and a word that is
    // no name.
    EXPECT_FALSE(NameText::readsAsPersonalName("Dee Lane's"));
    EXPECT_FALSE(NameText::readsAsPersonalName("Amazing"));
    EXPECT_FALSE(NameText::readsAsPersonalName("Christmas"));
}

}  // namespace
}  // namespace cobaltmere::enrichment
