#include "Enrichment/CueNameTagger.h"
#include "Enrichment/NameText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using Names = std::vector<std::string>;

Names tagged(const std::string& text) { return NameText::personalNames(text, CueNameTagger()); }

TEST(CueNameTagger, MarksNamesAfterEachKindOfCue) {
    struct Case {
        std::string text;
        Names expected;
    };
    const std::vector<Case> cases{
        {"Hi, I'm Anna Berg from the book club.", {"Anna Berg"}},
        {"hi i\u2019m Anna Berg", {"Anna Berg"}},
        {"I am Jonathan Reyes, the plumber.", {"Jonathan Reyes"}},
        {"This is Marcus Reed, we met on Friday.", {"Marcus Reed"}},
        {"It's Siobhan O'Connor from accounts.", {"Siobhan O'Connor"}},
        {"My name is Tom\u00E1s Alvarez.", {"Tom\u00E1s Alvarez"}},
        {"my name's Ola", {"Ola"}},
        {"Call me Liz, everyone does.", {"Liz"}},
        {"Hey Sam Reed, are we still on?", {"Sam Reed"}},
        {"Hello, Ingrid Berg", {"Ingrid Berg"}},
        {"Good morning Fatima Khan! Your order is ready.", {"Fatima Khan"}},
        {"See you then.\nThanks, Helen", {"Helen"}},
        {"Got the tickets!\nLove, Mia", {"Mia"}},
        {"Running late.\nCheers,\nDave", {"Dave"}},
        {"The keys are under the mat.\n-- Rob", {"Rob"}},
        {"\u2014 Karl-Heinz M\u00FCller", {"Karl-Heinz M\u00FCller"}},
        {"See you at the game.\nJake", {"Jake"}},
        // Given names that are words of the language too, in a strong place.
        {"My name is Mark.", {"Mark"}},
        {"my name is Rose", {"Rose"}},
        {"This is Grace Miller.", {"Grace Miller"}},
        {"This is Will Turner here", {"Will Turner"}},
        {"Running late.\n-- Bill", {"Bill"}},
        // Beside a number on a signature line, after any dash.
        {"\u2014 Oskar Lindqvist, +1 774 437 1821", {"Oskar Lindqvist"}},
        {"-- Oskar Lindqvist | mobile: 0701 234 567", {"Oskar Lindqvist"}},
        {"Anna Berg \u2013 tel. (555) 123-4567", {"Anna Berg"}},
        // "office" before a number is a label, as "mobile" is.
        {"\u2014 Anna Berg, office +1 415 555 0134", {"Anna Berg"}},
        {"Anna Berg | Office: 0701 234 567", {"Anna Berg"}},
        // A full name and "here".
        {"Dmitri Volkov here, see you at 6", {"Dmitri Volkov"}},
        {"Hi, Lena Park here", {"Lena Park"}},
        // After a strong introduction, words of the language and of the program's lists.
        {"My name is Willow Grant", {"Willow Grant"}},
        {"My name is Piper.", {"Piper"}},
        {"My name is Charlotte Church, I teach your son.", {"Charlotte Church"}},
        {"My name is Paris Hilton", {"Paris Hilton"}},
        {"My name is Mohamed Eid.", {"Mohamed Eid"}},
        {"My name is Jes\u00FAs Garc\u00EDa.", {"Jes\u00FAs Garc\u00EDa"}},
        {"It's Marnie Cross, your landlord's daughter", {"Marnie Cross"}},
        {"This is Rose Hill, Lin's cousin", {"Rose Hill"}},
        {"I'm Harmony Lee.", {"Harmony Lee"}},
        // A name a cue confirms once is a name elsewhere in the message.
        {"Hi, I'm Wei.\nCheers,\nWei", {"Wei", "Wei"}},
        // A title is marked with the name after it, and counts as a word of it.
        {"My name is Dr. Lena Okafor.", {"Dr. Lena Okafor"}},
        {"My name is Prof Okafor, I teach your son.", {"Prof Okafor"}},
        {"Hi, I'm Mrs. Okafor, your daughter's teacher.", {"Mrs. Okafor"}},
        {"This is Officer Diaz.", {"Officer Diaz"}},
        {"Coach Reyes here, practice moved to 5", {"Coach Reyes"}},
        {"Running late. Sgt. Diaz here", {"Sgt. Diaz"}},
        {"Hi Dr. Okafor, thanks again!", {"Dr. Okafor"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tagged(c.text), c.expected) << c.text;
    }
}

TEST(CueNameTagger, LeavesCapitalisedWordsWithoutACueAlone) {
    for (const std::string text : {
             "Anna and I will bring dessert.",       // a sentence start
             "Dinner is at seven. Bring wine.",      // a later sentence start
             "We landed in Paris this morning.",     // a capitalised word mid-sentence
             "Call me when you land.",               // a cue before a lower-case word
             "It's Tuesday, don't forget the bins.",  // a cue before a listed word
             "Hi Anna and Ben",                      // a greeting without a comma
             "I'm Anna Maria Berg Larsen",           // four capitalised words are no name
             "Anna",                                 // a single line is no signature
             "Thanks Anna",                          // a sign-off without its comma
             "Meeting moved.\nThanks",               // a listed word on the signature line
             "Ok see you there\nSoon",               // a last line that may go on with the sentence
             "Hi, It's me",                          // a contraction after a greeting
             "Ask Ada.\nShe knows\nB2B",             // a word with a digit
         }) {
        EXPECT_EQ(tagged(text), Names{}) << text;
    }
}

// The phrases a caller judges are no evidence for themselves: a lone word after a weak lead or a
// greeting, an ordinary word of the language, a holiday, a possessive, a business.
TEST(CueNameTagger, ConfirmsNothingFromThePhraseItself) {
    for (const std::string text : {
             "It's Christmas!",
             "Hi, this is Dee Lane's phone",
             "This is Dee Lane\u2019s phone",
             "I'm Outside",
             "I'm Vegan",
             "This is Amazing!",
             "Hey Sweetie, dinner at 7?",
             "Hi, I'm Anna from the book club.",  // one word after a weak lead
             "It's Tom",
             "Hey Sam, are we still on?",          // one word after a greeting
             "Thanks, Helen",                      // a sign-off on the first line addresses
             "Hello, Ingrid",
             "It's Christmas Eve!",
             "This is Jones' car",
             "My name is Paris",                   // a strong lead before a place alone
             "My name is on the list",             // before a stop word
             "I'm Super Excited!",                 // two ordinary words after I'm
             "I'm So Sorry",
             "This is Doctor Who.",                // characters
             "This is Santa Claus!",
             "I'm Harry Potter",
             "Hi, this is Brightwave Telcom. Your technician will arrive at 2.",  // a business's notice
             "This is Verizon Fios, your order has shipped",
             "It's Marnie Cross, your bill is ready",  // no relation
             "It's Harmony Lee.",                  // a word of the language after a weak lead
             "Paris here we come!",                // "here" not ending the phrase
             "Mum here, call me",
             "We are Lena Park here",              // "here" inside a sentence
             "Thanks,\nRiverside Dental",
             "Our address:\n-- RIVERSIDE DENTAL",
             "Riverside Dental, +1 774 437 1821",
             "Acme Support | 555 123 4567",
             "Call Oskar at +1 774 437 1821",      // a name in a sentence, not a signature line
             "My name is Dr.",                     // a title is never a name
             "My name is Coach, like the bags",
             "Hi, I'm Dr. Reyes's assistant",
             "This is Dr. Lena Okafor's office",
             "See you at practice.\n- Coach",
             "Thanks,\nMr",
         }) {
        EXPECT_EQ(tagged(text), Names{}) << text;
    }
}

TEST(CueNameTagger, SpansAreByteRangesOfTheText) {
    const std::string text = "Ol\u00E1! \u00C9 a Zo\u00EB.\nAt\u00E9 j\u00E1.\nZo\u00EB Ara\u00FAjo";
    const std::vector<PersonalNameSpan> spans = CueNameTagger().personalNames(text);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(text.substr(spans[0].offset, spans[0].length), "Zo\u00EB Ara\u00FAjo");
    EXPECT_EQ(spans[0].offset + spans[0].length, text.size());
}

// Sixty sentences of the kinds a message holds, each with the personal names a reader would
// mark. The figures are printed; the floors below them catch a tagger that got worse.
TEST(CueNameTagger, PrecisionAndRecallOnHandWrittenSentences) {
    struct Sentence {
        std::string text;
        Names names;
    };
    const std::vector<Sentence> sentences{
        // Introductions, greetings, sign-offs and signatures.
        {"Hi, I'm Anna from the book club.", {"Anna"}},
        {"This is Marcus Reed, we met at the conference.", {"Marcus Reed"}},
        {"It's Priya, my phone died so I'm texting from my sister's.", {"Priya"}},
        {"My name is Tom\u00E1s Alvarez and I'm your new landlord.", {"Tom\u00E1s Alvarez"}},
        {"Call me Liz, everyone does.", {"Liz"}},
        {"I am Jonathan, the plumber you booked for Thursday.", {"Jonathan"}},
        {"Hey Sam, are we still on for tonight?", {"Sam"}},
        {"Hello Ingrid, your table is ready.", {"Ingrid"}},
        {"Dear Mr Okafor, thank you for your letter.", {"Mr Okafor"}},
        {"Running late, see you soon.\nCheers,\nDave", {"Dave"}},
        {"Thanks, Helen", {"Helen"}},
        {"The keys are under the mat.\n-- Rob", {"Rob"}},
        {"Got the tickets for Saturday!\nLove, Mia", {"Mia"}},
        {"Hi Chlo\u00E9, the package arrived today.", {"Chlo\u00E9"}},
        {"It's Siobhan O'Connor from accounts.", {"Siobhan O'Connor"}},
        {"Best regards,\nKarl-Heinz M\u00FCller", {"Karl-Heinz M\u00FCller"}},
        {"Good morning Fatima, your order is ready.", {"Fatima"}},
        {"I'm Wei, Lin's cousin. Nice to meet you!", {"Wei", "Lin"}},
        {"See you at the game.\nJake", {"Jake"}},
        {"hey it's Nadia, new number", {"Nadia"}},
        {"Thank you, Olufemi!", {"Olufemi"}},
        {"Hello, Maya Angelou quotes always cheer me up.", {"Maya Angelou"}},
        {"Thanks for dinner last night!\nSarah & Tom", {"Sarah", "Tom"}},
        // Names without a cue.
        {"Tell Maria I said congratulations.", {"Maria"}},
        {"Did Ben pick up the kids?", {"Ben"}},
        {"Anna and I will bring dessert.", {"Anna"}},
        {"We're meeting Raj at the station at six.", {"Raj"}},
        {"Ask Grace if she still has my charger.", {"Grace"}},
        {"Please tell Dr Chen I'll be ten minutes late.", {"Dr Chen"}},
        // Places.
        {"We landed in Paris this morning.", {}},
        {"The train to New York is delayed again.", {}},
        {"Meet me at Union Square at noon.", {}},
        {"I grew up in Lisbon but moved to Berlin.", {}},
        {"It's Tuesday, don't forget the bins.", {}},
        {"This is Boston, the weather is awful.", {}},
        {"I'm in Chicago until Friday.", {}},
        {"Flying to Lagos tomorrow, back on Monday.", {}},
        // Brands.
        {"Your Uber is arriving now.", {}},
        {"Netflix raised the price again.", {}},
        {"I ordered it on Etsy last week.", {}},
        {"This is Spotify: your premium plan renews tomorrow.", {}},
        {"Your Amazon order is out for delivery today.", {}},
        {"It's Starbucks time!", {}},
        {"Samsung sent a recall notice for my dryer.", {}},
        {"The new Pixel camera is amazing.", {}},
        // Sentence starts and other capitalised words.
        {"Great news, the offer was accepted!", {}},
        {"Traffic is terrible on the bridge.", {}},
        {"Remember to bring the charger.", {}},
        {"Happy birthday! Have a lovely day.", {}},
        {"Dinner is at seven. Bring wine.", {}},
        {"Congratulations on the new job!", {}},
        {"Can you call me back when you're free?", {}},
        {"Call me when you land.", {}},
        {"It's Done, the car is fixed.", {}},
        {"Weather looks good for the picnic.\nBring sunscreen", {}},
        {"Meeting moved to 3pm.\nThanks", {}},
        {"Ok see you there\nSoon", {}},
        {"Sorry, wrong number.", {}},
        {"Welcome to Riverside Dental. Reply STOP to opt out.", {}},
        {"My name is on the list already.", {}},
    };
    ASSERT_EQ(sentences.size(), 60u);

    int truePositives = 0;
    int falsePositives = 0;
    int falseNegatives = 0;
    for (const Sentence& sentence : sentences) {
        Names expected = sentence.names;
        for (const std::string& found : tagged(sentence.text)) {
            const auto match = std::find(expected.begin(), expected.end(), found);
            if (match == expected.end()) {
                ++falsePositives;
                std::printf("  marked wrongly: \"%s\" in \"%s\"\n", found.c_str(), sentence.text.c_str());
            } else {
                ++truePositives;
                expected.erase(match);
            }
        }
        falseNegatives += static_cast<int>(expected.size());
    }
    const double precision = static_cast<double>(truePositives) / (truePositives + falsePositives);
    const double recall = static_cast<double>(truePositives) / (truePositives + falseNegatives);
    std::printf("Personal-name tagger over 60 sentences: %d found, %d wrong, %d missed; precision %.2f, recall %.2f\n",
                truePositives, falsePositives, falseNegatives, precision, recall);
    RecordProperty("precision", std::to_string(precision));
    RecordProperty("recall", std::to_string(recall));
    // The tagger marks a name only on evidence other than the phrase a caller judges: a lone
    // word after "I'm", "it's" or a greeting, and a capitalised word without any cue, are left to
    // the callers' own rules. It misses those names here and marks nothing wrongly.
    EXPECT_GE(precision, 0.95);
    EXPECT_GE(recall, 0.33);
}

}  // namespace
}  // namespace cobaltmere::enrichment
