// Everyday messages through the real message-text source and the program's own tagger (no
// table tagger): sentences that hold no name must give no suggestion, real introductions and
// sign-offs must keep giving theirs. Both figures are printed.
#include "Enrichment/CueNameTagger.h"
#include "Enrichment/NameText.h"
#include "Enrichment/Sources/MessageTextSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

// Both helpers leave the date unset, so a test whose outcome depends on which message came first
// has to set it through its own "at" helper. The text is taken by value and moved on, so a literal
// or a built string can be passed alike.
TextSample from(std::string text) { return TextSample{std::move(text), {}, TextSample::Role::fromThem, false}; }
// The owner's side of the thread. Such samples serve two kinds of row: greetings the owner
// repeats, which may name the other person, and questions such as "Who is this?", which change how
// the reply after them is read.
TextSample to(std::string text) { return TextSample{std::move(text), {}, TextSample::Role::toThem, false}; }

// Every sample in these tests is filed under this one number, and the lookup asks for the same
// one. Two messages in a row are therefore two messages from one person, never one each from two
// people.
constexpr const char* number = "+14155550100";

// Runs one row through a whole lookup: a new corpus, a new source and one handle are built at each
// call, so no row can influence the next. The result holds one entry per candidate in the source's
// order, which is why callers can compare it with a one-element vector and also catch an extra or
// repeated suggestion.
std::vector<std::string> suggestedNames(std::vector<TextSample> samples) {
    TextCorpus corpus;
    corpus.samples[number] = std::move(samples);
    // The corpus is moved in, so it must be completely filled before this line and not read after
    // it. The name in the list appears in no message of these tests, so no row depends on how the
    // source treats that name.
    MessageTextSource source(std::move(corpus), {"Sam Owner"});  // the shipped tagger
    // The identity is computed by the normalizer from the same constant that keys the corpus,
    // instead of being written out by hand, so changing the constant changes the key, the handle
    // and the identity together.
    const EnrichmentHandle handle{number, number, messagesource::PhoneNumberNormalizer("1").identity(number), {1}};
    std::vector<std::string> names;
    // The loop reads a data member of the returned result directly. Binding a member of a
    // temporary keeps the whole temporary alive for the loop; a getter that returned a reference
    // into it would not do so before C++23, and the loop would then need a named result.
    for (const NameCandidate& found : source.lookUp({handle}, {}).candidates) names.push_back(found.name);
    return names;
}

// One row, in spite of the name: a short conversation and what should come out of it. The loops
// over nameless rows check only that nothing was suggested and do not read the expected field, so
// the list a row stands in decides how it is judged. An empty expectation in a list of
// introductions would be compared with a vector holding one empty string, and would fail when
// nothing is suggested.
struct Table {
    // Shown only in failure messages, so it has to say which trap or shape the row covers; two
    // rows with the same label would be hard to tell apart in a log.
    std::string label;
    std::vector<TextSample> messages;
    std::string expected;  // empty: no suggestion
};

// Built at the first call and then shared by the test of the full source and the test of the
// tagger alone, so a row added here is held against both. The reference stays valid for the whole
// run because the table is a function-local static.
const std::vector<Table>& sentencesWithoutAName() {
    // Many rows are near copies of a row in the other table, so that one detail decides. "Hi, this
    // is Dee Lane's phone" gives nothing, while "Hi, this is Dee Lane." gives the name. The
    // owner's "Darling" and "Mr. Okafor" are each greeted three times, just as "Anna" is in the
    // other table, so repetition alone must not be enough. When a rule is loosened for an
    // introduction, its twin here is the row to watch.
    static const std::vector<Table> table{
        {"a holiday after a weak lead", {from("It's Christmas!")}, ""},
        {"a possessive after a strong lead", {from("Hi, this is Dee Lane's phone")}, ""},
        {"an ordinary word after I'm", {from("I'm Outside")}, ""},
        {"an ordinary word, capitalised", {from("I'm Vegan")}, ""},
        {"an ordinary word ending a strong lead", {from("This is Amazing!")}, ""},
        {"a holiday with a day", {from("It's Easter Sunday, come over!")}, ""},
        {"a listed word", {from("I'm Home.")}, ""},
        {"the weather", {from("It's Raining again.")}, ""},
        {"an opinion", {from("This is Ridiculous.")}, ""},
        {"hunger", {from("I'm Starving!")}, ""},
        {"an apology", {from("I'm So Sorry")}, ""},
        {"all is well", {from("It's Fine.")}, ""},
        {"news", {from("This is Huge news")}, ""},
        {"tiredness", {from("I'm Exhausted.")}, ""},
        {"another holiday", {from("It's Halloween tomorrow")}, ""},
        {"praise", {from("This is Brilliant, thank you!")}, ""},
        {"a place in the house", {from("I'm Downstairs")}, ""},
        {"a third holiday", {from("It's Thanksgiving!")}, ""},
        {"a business signs with a dash", {from("Running late, sorry.\n\u2014 Riverside Dental")}, ""},
        {"a business under a closing line",
         {from("Your appointment is confirmed for Tuesday.\nThanks,\nRiverside Dental")}, ""},
        {"a business in capitals", {from("Reminder: cleaning tomorrow at 9.\n- RIVERSIDE DENTAL")}, ""},
        {"a pharmacy", {from("Your prescription is ready.\nKind regards,\nMain Street Pharmacy")}, ""},
        {"a support desk", {from("We received your payment.\nThanks,\nHelp Desk Support")}, ""},
        {"a team", {from("See you at the game.\n-- The Team")}, ""},
        {"a company", {from("Your order shipped.\nThanks,\nAcme Inc")}, ""},
        {"a family word", {from("Thanks so much!\nLove,\nMom")}, ""},
        {"a carrier", {from("This is Verizon: your bill is ready.")}, ""},
        {"a brand", {from("It's Netflix time!")}, ""},
        {"a listed word before a place", {from("I'm In London until Friday")}, ""},
        {"somebody's birthday", {from("It's Tom's birthday on Friday!")}, ""},
        {"somebody's mother", {from("This is Anna's mum, she left her phone here.")}, ""},
        {"somebody's sister", {from("I'm Dee Lane's sister.")}, ""},
        {"a day", {from("It's Monday again.")}, ""},
        {"disbelief", {from("This is Insane!!")}, ""},
        {"readiness", {from("I'm Ready when you are")}, ""},
        {"a finished job", {from("It is Done.")}, ""},
        {"an awkward favour", {from("Hi, this is Awkward but I need a favour")}, ""},
        {"hunger again", {from("I am Hungry")}, ""},
        {"the cold", {from("It's Freezing Outside")}, ""},
        {"good news", {from("This is Awesome News")}, ""},
        {"a farewell that names nobody", {from("Great game!\nCheers,\nGood Times")}, ""},
        {"everyone signs", {from("Happy New Year!\nLove,\nEveryone")}, ""},
        {"two holidays from one number", {from("It's Christmas!"), from("It's Christmas Eve, where are you?")}, ""},
        {"the owner's pet name, twice", {to("Hey Sweetie, dinner at 7?"), to("Hey Sweetie, can you grab milk?")}, ""},
        {"the owner's morning greeting, twice", {to("Morning Sunshine! Coffee?"), to("Morning Sunshine, running late")}, ""},
        {"the owner's darling, three times",
         {to("Thanks Darling!"), to("Thanks Darling, see you"), to("Hi Darling, home soon")}, ""},
        {"the owner's boss, twice", {to("Hi Boss, report attached"), to("Hi Boss, quick question")}, ""},
        // Brands, characters and titles after a lead.
        {"two brand words, then the technician",
         {from("Hi, this is Brightwave Telcom. Your technician will arrive between 1 and 3pm.")}, ""},
        {"a carrier and its bill", {from("Hi, this is Spectrum Mobile, your bill is ready")}, ""},
        {"two brand words, then the order", {from("This is Verizon Fios. Your order has shipped!")}, ""},
        {"a bank and a card", {from("Hi it's Wells Fargo, your card ending 4411 was used at a store")}, ""},
        {"a cable company", {from("Hello, this is Comcast Xfinity. Your appointment is tomorrow at 9.")}, ""},
        {"a made-up brand, then the parcel", {from("This is Parcelo Express: your parcel is out for delivery")}, ""},
        {"a time lord", {from("This is Doctor Who.")}, ""},
        {"Father Christmas", {from("This is Santa Claus!")}, ""},
        {"a wizard", {from("It's Harry Potter!")}, ""},
        {"a joke at the door", {from("I'm Batman.")}, ""},
        {"a mouse", {from("Hi, this is Mickey Mouse!")}, ""},
        {"a song", {from("This is Hotel California, turn it up")}, ""},
        {"a show", {from("It's Stranger Things night!")}, ""},
        {"a day of sales", {from("It's Black Friday!")}, ""},
        {"excitement after I'm", {from("I'm Super Excited!")}, ""},
        {"done with today", {from("I'm So Done With Today")}, ""},
        {"a long greeting and the weather", {from("Hello there, it's Raining Again")}, ""},
        {"a long greeting and news", {from("Hi again, this is Amazing News")}, ""},
        {"my name on a door", {from("My name is on the door, just ring")}, ""},
        {"nobody here", {from("Nobody here, try later")}, ""},
        {"the weather here", {from("Weather here is lovely")}, ""},
        {"a place, here we come", {from("Paris here we come!")}, ""},
        {"mum here", {from("Mum here, call me when you can")}, ""},
        {"everyone here", {from("Everyone here says hi!")}, ""},
        {"the office here", {from("Office here, please call back")}, ""},
        {"somebody is here", {from("Dmitri's here, come down")}, ""},
        {"lower case: me from work", {from("hey its me from work")}, ""},
        {"lower case: home from work", {from("im home from work, want food?")}, ""},
        {"lower case: my name on the list", {from("my name is on the list lol")}, ""},
        {"lower case: a word after my name is", {from("my name is literally everywhere lol")}, ""},
        {"lower case: this is no name", {from("this is so good")}, ""},
        // A word cried out after "this is" is a catchphrase as often as a name.
        {"a catchphrase", {from("This is Sparta!!!")}, ""},
        {"a made-up land, quoted", {from("Ha, like the film says: \"This is Vorlundia!\"")}, ""},
        // Titles alone, and offices.
        {"a dentist's office", {from("Hello! This is Dr. Lena Okafor's office confirming your cleaning on Tuesday.")},
         ""},
        {"my name is and a title", {from("My name is Dr.")}, ""},
        {"a title signs", {from("See you at practice.\n- Coach")}, ""},
        {"the owner greets a title", {to("Hi Mr. Okafor, thanks!"), to("Hi Mr. Okafor, see you then"),
                                      to("Hi Mr. Okafor.")}, ""},
    };
    return table;
}

const std::vector<Table>& introductionsAndSignOffs() {
    // The expected text is compared byte for byte, so it also fixes how a name is written.
    // Lower-case input comes back capitalised ("hey its priya from yoga" gives "Priya"), a
    // sentence's closing stop is dropped, a title keeps its own stop ("Dr. Lena Okafor"), and
    // letters written with combining marks stay that way and are not folded into single accented
    // characters.
    static const std::vector<Table> table{
        {"a strong lead, a full name, a from", {from("Hi, this is Anna Berg from the school.")}, "Anna Berg"},
        {"my name is, a full name", {from("My name is Oskar Lindqvist.")}, "Oskar Lindqvist"},
        {"my name is, a given name that is a word", {from("Hi, my name is Grace, I'm your new neighbour.")}, "Grace"},
        {"my name is Mark", {from("My name is Mark.")}, "Mark"},
        {"my name's Rose", {from("my name's Rose")}, "Rose"},
        {"this is Will and a surname", {from("This is Will Turner, your plumber.")}, "Will Turner"},
        {"this is Bill from a business", {from("Hello, this is Bill Carter from Riverside Dental.")}, "Bill Carter"},
        {"a weak lead with a full name", {from("Hey! It's Priya Raman, new number.")}, "Priya Raman"},
        {"I'm and a full name", {from("I'm Tom\u00E1s Alvarez, your new landlord.")}, "Tom\u00E1s Alvarez"},
        {"a strong lead, a greeting, a given name, a full stop", {from("Hello, this is Siobhan.")}, "Siobhan"},
        {"a closing line and a name", {from("Running late, see you soon.\nCheers,\nDave")}, "Dave"},
        {"a dashed name", {from("The keys are under the mat.\n-- Rob")}, "Rob"},
        {"an em dash and a double name", {from("Got the tickets!\n\u2014 Karl-Heinz M\u00FCller")}, "Karl-Heinz M\u00FCller"},
        {"thanks and a name", {from("See you Saturday.\nThanks,\nMia")}, "Mia"},
        {"I'm, a full name, from", {from("Hi, I'm Oskar Lindqvist from the gym.")}, "Oskar Lindqvist"},
        {"this is Rose and a surname", {from("Hello, this is Rose Miller.")}, "Rose Miller"},
        {"my name is and a sentence after", {from("Good morning! My name is Fatima Khan and I'll be your nurse.")},
         "Fatima Khan"},
        {"love and a given name that is a word", {from("Thanks for dinner!\nLove,\nGrace")}, "Grace"},
        {"Dee Lane without the possessive", {from("Hi, this is Dee Lane.")}, "Dee Lane"},
        {"a tilde", {from("Meeting moved to 3pm.\n~ Ingrid")}, "Ingrid"},
        {"the owner greets three times", {to("Hi Anna, dinner?"), to("Hi Anna, are you there?"), to("Hey Anna!")}, "Anna"},
        {"it's, a name and here", {from("Hi, it's Ola Nordmann here.")}, "Ola Nordmann"},
        {"a weak lead confirmed by a sign-off", {from("Hi, I'm Wei. Nice to meet you!\nCheers,\nWei")}, "Wei"},
        {"a given name that is a word, signed", {from("Running late.\n-- Bill")}, "Bill"},
        // A name and "here".
        {"a given name here", {from("Dmitri here, running late")}, "Dmitri"},
        {"a greeting, a full name here", {from("Hi, Lena Park here")}, "Lena Park"},
        {"a full name here and a time", {from("Dmitri Volkov here, see you at 6")}, "Dmitri Volkov"},
        // Greetings of more than one word.
        {"hello there, I'm", {from("Hello there, I'm Anna Berg.")}, "Anna Berg"},
        {"hi again, it's", {from("Hi again, it's Tom Reyes!")}, "Tom Reyes"},
        {"good morning all, this is", {from("Good morning all, this is Nadia Haddad from the nursery.")}, "Nadia Haddad"},
        // Words of the language and of the program's lists after a strong lead.
        {"my name is Piper", {from("My name is Piper.")}, "Piper"},
        {"my name is Harmony Lee", {from("My name is Harmony Lee, I'm the new receptionist.")}, "Harmony Lee"},
        {"my name is Willow Grant", {from("Hi, my name is Willow Grant")}, "Willow Grant"},
        {"my name is Jade", {from("My name is Jade")}, "Jade"},
        {"my name is River", {from("My name is River, we spoke yesterday")}, "River"},
        {"a surname that names businesses", {from("My name is Jude Law, I'm selling the bike.")}, "Jude Law"},
        {"a given name that is a word", {from("Hello, my name is Dawn French")}, "Dawn French"},
        {"a given name that is a city", {from("My name is Paris Hilton and yes I know")}, "Paris Hilton"},
        {"a surname that is a church", {from("Hi, my name is Charlotte Church, I teach your daughter.")},
         "Charlotte Church"},
        {"a given name that is a borough", {from("My name is Brooklyn Reyes.")}, "Brooklyn Reyes"},
        {"a given name that is a holiday", {from("My name is Valentine Okoro, I found your wallet")}, "Valentine Okoro"},
        {"a surname that is a holiday", {from("My name is Tariq Ramadan.")}, "Tariq Ramadan"},
        {"another holiday surname", {from("my name's Mohamed Eid")}, "Mohamed Eid"},
        {"a surname that is a brand", {from("My name is Keisuke Honda.")}, "Keisuke Honda"},
        {"accented letters", {from("My name is Jes\u00FAs Garc\u00EDa.")}, "Jes\u00FAs Garc\u00EDa"},
        {"accents written as combining marks", {from("My name is Jesu\u0301s Garci\u0301a.")}, "Jesu\u0301s Garci\u0301a"},
        {"I'm and a full name with a word", {from("I'm Harmony Lee.")}, "Harmony Lee"},
        // A weak lead, a full name and a relation.
        {"it's, a name and a relation", {from("It's Marnie Cross, your landlord's daughter")}, "Marnie Cross"},
        {"this is, a name and a neighbour", {from("Hi, this is Rose Hill, your new neighbour from number 12")},
         "Rose Hill"},
        // Texts written in lower case.
        {"lower case: its and from", {from("hey its priya from yoga")}, "Priya"},
        {"lower case: my name is", {from("my name is willow grant, i'll be walking your dog")}, "Willow Grant"},
        {"lower case: this is and from", {from("this is dani from the garage, car's ready")}, "Dani"},
        // A title stays with the name after it.
        {"a dentist", {from("Hello! This is Dr. Lena Okafor, your new dentist.")}, "Dr. Lena Okafor"},
        {"a teacher after I'm", {from("Hi, I'm Mrs Okafor, your daughter's teacher.")}, "Mrs Okafor"},
        {"a coach here", {from("Coach Reyes here, practice moved to 5")}, "Coach Reyes"},
    };
    return table;
}

// Each title, with and without its full stop, in each shape of introduction: the title is never
// the name, an office names nobody, and the name after the title is the suggestion, title and
// all, as the message writes it.
TEST(MessageTextTables, ATitleIsNeverANameAndStaysWithTheNameAfterIt) {
    // Listed without a full stop, because the loop below adds it. "Sr" and "Jr" are included, so
    // they too are expected to lead a name: "This is Jr. Okafor from the school" style messages
    // must give "Jr. Okafor".
    const std::vector<std::string> titles{"Dr",  "Mr", "Mrs", "Ms",   "Mx",   "Miss",    "Prof", "Rev",
                                          "Fr",  "Sr", "Jr",  "Capt", "Sgt",  "Officer", "Coach"};
    // A message is joined as before, title, stop, after, with nothing put in between. The spaces
    // therefore belong to the parts: before ends in one unless it is empty, and after starts with
    // a space or a punctuation mark. A missing space would glue the title to a word and test
    // something else.
    struct Shape {
        std::string label;
        std::string before;  // the message up to the title
        std::string after;   // the message after the title
        std::string name;    // the name after the title; empty: no suggestion
    };
    // The first eight shapes put a name after the title, the next three turn that name into an
    // office's owner by a possessive, and the last four leave the title with no name. The same
    // surname appears with and without the possessive, so an empty result for an office can't come
    // from the surname being unknown.
    const std::vector<Shape> shapes{
        {"this is", "Hello! This is ", " Lena Okafor.", "Lena Okafor"},
        {"this is and from", "Hi, this is ", " Okafor from the school.", "Okafor"},
        {"my name is", "My name is ", " Okafor, I'll be covering the class this week.", "Okafor"},
        {"my name is, a full name", "Good morning, my name is ", " Lena Okafor.", "Lena Okafor"},
        {"I'm", "I'm ", " Okafor, your son's teacher.", "Okafor"},
        {"I'm, a full name", "Hi, I'm ", " Lena Okafor.", "Lena Okafor"},
        {"a name here", "", " Okafor here, running ten minutes late.", "Okafor"},
        {"a name here after a sentence", "Running late. ", " Okafor here", "Okafor"},
        {"an office", "Hello! This is ", " Lena Okafor's office confirming your cleaning on Tuesday.", ""},
        {"an office, a surname", "This is ", " Okafor's office, please call us back.", ""},
        {"an office here", "Hi, ", " Okafor's office here, please call back.", ""},
        {"the title alone after this is", "This is ", "", ""},
        {"the title alone after my name is", "My name is ", ", nice to meet you.", ""},
        {"the title alone after I'm", "Hi, I'm ", " now, since the exam!", ""},
        {"the title alone signs", "Thanks for coming.\n- ", "", ""},
    };
    // Counts only messages of the grid below. The two messages with a suffix after the name are
    // checked on their own and change neither this number nor the total that is printed.
    int failures = 0;
    // "Sr" and "Jr" also follow a name, as a part of it.
    for (const auto& [message, name] : std::vector<std::pair<std::string, std::string>>{
             {"Hi, this is Tom Reyes Jr. from the garage.", "Tom Reyes Jr"},
             {"My name is Lena Okafor Sr, I called about the flat.", "Lena Okafor Sr"}}) {
        // A suffix loses its stop where a leading title keeps it: "Tom Reyes Jr. from the garage"
        // is expected as "Tom Reyes Jr", but "Dr. Lena Okafor" stays "Dr. Lena Okafor". The grid
        // below can't show this, since in it the title comes before the name.
        EXPECT_EQ(suggestedNames({from(message)}), std::vector<std::string>{name}) << message;
    }
    for (const std::string& title : titles) {
        // The stop after a title must not be taken for the end of a sentence. If it were, "Hello!
        // This is Dr. Lena Okafor." would break off at "Dr." and lose the name, while the spelling
        // without the stop would still pass; running both spellings keeps them in step.
        for (const std::string stop : {"", "."}) {
            for (const Shape& shape : shapes) {
                const std::string message = shape.before + title + stop + shape.after;
                const std::vector<std::string> names = suggestedNames({from(message)});
                // With title "Dr", stop "." and the first shape, the message is "Hello! This is
                // Dr. Lena Okafor." and the expectation is the single name "Dr. Lena Okafor".
                // Where the shape has no name the expectation is an empty vector, not a vector
                // with an empty string, because no candidate at all may come back.
                const std::vector<std::string> expected =
                    shape.name.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{title + stop + " " + shape.name};
                // A non-fatal check, so one wrong message does not hide the others. The comparison
                // is repeated on the next line because the macro gives no result that could be
                // counted.
                EXPECT_EQ(names, expected) << shape.label << ": " << message;
                if (names != expected) ++failures;
            }
        }
    }
    // Fifteen titles, two spellings and fifteen shapes make 450 messages. The total is computed
    // from the sizes, so it follows when a title or a shape is added; the factor 2 stands for the
    // two stops and has to be changed by hand with them.
    std::printf("Introductions with titles: %zu messages, %d wrong\n", titles.size() * 2 * shapes.size(), failures);
}

// Only for failure messages: {"Anna", "Bo"} becomes "Anna, Bo", and an empty list becomes an empty
// string. The separator goes in front of every name except while the text is still empty, so none
// is left at the end.
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

TEST(MessageTextTables, EverydaySentencesGiveNoSuggestionAndIntroductionsKeepTheirNames) {
    // Keeps the printed rates meaningful: a perfect score over a handful of rows would say little.
    // These are fatal checks, so the test ends here instead of printing figures over a shrunken
    // table. The second one also guarantees that recall below never divides by zero.
    ASSERT_GE(sentencesWithoutAName().size(), 60u);
    ASSERT_GE(introductionsAndSignOffs().size(), 40u);
    // The tallies do not share one unit. Right and wrong count suggested names, missed counts
    // rows. A row expecting "Anna Berg" that gets "Anna Berg" and "Anna" adds one right and one
    // wrong; if it gets only "Anna", it adds one wrong and one missed.
    int truePositives = 0;
    int falsePositives = 0;
    int falseNegatives = 0;
    for (const Table& row : sentencesWithoutAName()) {
        const std::vector<std::string> names = suggestedNames(row.messages);
        // No name is right in this table, so each suggestion counts as wrong. A row that gives two
        // names adds two and lowers precision twice, although it fails the check below only once.
        falsePositives += static_cast<int>(names.size());
        EXPECT_TRUE(names.empty()) << row.label << ": suggested " << joined(names);
    }
    for (const Table& row : introductionsAndSignOffs()) {
        const std::vector<std::string> names = suggestedNames(row.messages);
        bool found = false;
        // Goes through all suggestions and does not stop at the expected one, because names
        // suggested beside it have to be counted as wrong.
        for (const std::string& name : names) {
            if (name == row.expected) {
                found = true;
                ++truePositives;
            } else {
                ++falsePositives;
            }
        }
        if (!found) ++falseNegatives;
        // Stricter than the tallies: the row fails when a name is missing, when another one stands
        // beside it and when the right one comes twice. Any departure from a perfect score
        // therefore fails the test as well as showing in the printed rates.
        EXPECT_EQ(names, std::vector<std::string>{row.expected}) << row.label;
    }
    // With no suggestion at all the quotient would be 0/0, so precision is set to 1: nothing was
    // suggested, hence nothing wrongly. The cast has to come before the division, since integers
    // would round everything below 1 down to 0. As an example, 50 right and 2 wrong give 50/52,
    // about 0.96.
    const double precision = truePositives + falsePositives == 0
                                 ? 1.0
                                 : static_cast<double>(truePositives) / (truePositives + falsePositives);
    // Needs no guard: every row of the introductions adds at least one to either the right or the
    // missed count, and the table was checked above to have at least 40 rows.
    const double recall = static_cast<double>(truePositives) / (truePositives + falseNegatives);
    // Printed whether the test passes or fails, so that a change in the rules can be judged by its
    // figures and not only by its failures. The nameless rows affect precision alone; recall is
    // taken over the introductions.
    std::printf("Message-text source with the shipped tagger: %zu sentences without a name, %zu with one; "
                "%d right, %d wrong, %d missed; precision %.2f, recall %.2f\n",
                sentencesWithoutAName().size(), introductionsAndSignOffs().size(), truePositives, falsePositives,
                falseNegatives, precision, recall);
    // Stores the figures in the test report that GoogleTest can write, attached to this test. The
    // tagger's test uses the same two keys, and they don't collide because properties recorded
    // inside a test belong to that test.
    RecordProperty("precision", std::to_string(precision));
    RecordProperty("recall", std::to_string(recall));
}

// A contraction written without its apostrophe is a word, never a name, in every shape a rule
// reads a name from, in any case; someone else's introduction, quoted or forwarded, is not the
// writer's. The writer's own introductions beside quotes and forwards keep their names, and so
// do names that begin like a contraction.
TEST(MessageTextTables, BareContractionsAndOthersIntroductionsGiveNoName) {
    // Several of these are also plain words without the apostrophe, such as "Shell", "Well", "Wed"
    // and "Shed", and none may be named either. The capital first letter makes each one look like
    // a name, which is the harder case. "Will" is kept out, because other tests expect it as a
    // given name.
    const std::vector<std::string> contractions{
        "Im",      "Ive",     "Id",     "Ill",    "Youre",  "Youve",   "Youll",    "Youd",     "Hes",
        "Hed",     "Shes",    "Shed",   "Shell",  "Hell",   "Its",     "Itll",     "Were",     "Weve",
        "Well",    "Wed",     "Theyre", "Theyve", "Theyll", "Theyd",   "Thats",    "Whats",    "Whos",
        "Wheres",  "Hows",    "Theres", "Heres",  "Lets",   "Yall",    "Dont",     "Doesnt",   "Didnt",
        "Cant",    "Wont",    "Wouldnt", "Couldnt", "Shouldnt", "Isnt", "Arent",   "Wasnt",    "Werent",
        "Hasnt",   "Havent",  "Aint",   "Wouldve", "Couldve", "Shouldve"};
    // Covers each way a name can be read from a message here: before "here", after a strong or a
    // weak lead, after a dash and under a closing line. Every shape must contain the placeholder
    // once, as the helper below relies on it.
    const std::vector<std::string> shapes{
        "{} here",          "{} Here, gate 4",       "{} here!",         "Hi, {} here",
        "Ok. {} here now",  "{} here?",              "This is {}.",      "Hi, this is {}, call me",
        "It's {} here.",    "My name is {}.",        "I'm {}.",          "See you soon.\n- {}",
        "Thanks,\n{}"};
    // Replaces the first placeholder only. Without one, find returns npos and replace throws
    // std::out_of_range, so a mistyped shape stops the test instead of passing unnoticed. The
    // shape is taken by value, and the lambda's deduced return type is a string, so the caller
    // gets a copy and not a reference to the dead parameter.
    const auto filled = [](std::string shape, const std::string& word) {
        return shape.replace(shape.find("{}"), 2, word);
    };
    int failures = 0;
    for (const std::string& word : contractions) {
        std::string upper = word;
        // Converts by range, so the result does not depend on the locale and no negative char
        // reaches a library function. That is enough here because the list holds only plain ASCII
        // letters.
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // Each word runs as listed and in capitals, "Dont" and "DONT", so a word list that is
        // compared letter by letter without regard to case would show up here.
        for (const std::string& written : {word, upper}) {
            for (const std::string& shape : shapes) {
                const std::string message = filled(shape, written);
                const std::vector<std::string> names = suggestedNames({from(message)});
                EXPECT_TRUE(names.empty()) << message << ": suggested " << joined(names);
                if (!names.empty()) ++failures;
            }
        }
    }
    // 51 words, two spellings and 13 shapes give 1326 messages. The figure covers this grid alone;
    // the quoted and forwarded messages below are checked but not counted.
    std::printf("Contractions without their apostrophe: %zu messages, %d named\n",
                contractions.size() * 2 * shapes.size(), failures);

    // Most of these wrap an introduction that does give its name when the writer says it directly:
    // "Dmitri Volkov here, see you at 6" and "hey its priya from yoga" are both in the shared
    // table with a name. Only the quotation or the forward differs. A forward mark covers
    // everything after it, sign-off included, and a quote that is never closed runs on to the end
    // of the message.
    const std::vector<Table> othersWords{
        {"forwarded, quoted", {from("Forwarded: \"Hi this is Bradley, your new neighbor, call me\" \u2014 is this guy legit?")}, ""},
        {"quoted in a group", {from("\"Hi this is Greg\" lol that's how my dad starts every single text")}, ""},
        {"typographic quotes", {from("He sent me \u201CHi, this is Bradley Cooper from the bank\u201D and asked for my PIN")}, ""},
        {"single typographic quotes", {from("\u2018This is Greg Miller.\u2019 is how every scam starts")}, ""},
        {"single straight quotes", {from("'My name is Oskar Lindqvist' he wrote, can you believe it")}, ""},
        {"low and high quotes", {from("Sie schrieb: \u201EHi, this is Anna Berg from the school\u201C")}, ""},
        {"guillemets", {from("\u00ABThis is Anna Berg from the school\u00BB \u2014 spam?")}, ""},
        {"a quote left open", {from("she texted \"My name is Willow Grant and I have your parcel")}, ""},
        {"a here introduction quoted", {from("Got this: \"Dmitri Volkov here, see you at 6\" who is that")}, ""},
        {"fwd", {from("Fwd: Hi, this is Anna Berg from the school.")}, ""},
        {"fw in capitals", {from("FW: My name is Oskar Lindqvist.")}, ""},
        {"a forwarded message's header",
         {from("---------- Forwarded message ---------\nFrom: +1 555 0100\nHi, I'm Oskar Lindqvist from the gym.")}, ""},
        {"begin forwarded message", {from("Begin forwarded message:\n\nDmitri Volkov here, see you at 6")}, ""},
        {"a quote mark", {from("Quote: My name is Willow Grant")}, ""},
        {"a mail quoted", {from("On Monday, Anna wrote:\n> Hi, this is Anna Berg from the school.")}, ""},
        {"a quoted line", {from("lol\n> This is Rose Miller.")}, ""},
        {"lower case, forwarded", {from("fwd: hey its priya from yoga")}, ""},
        {"lower case, quoted", {from("lol \"hey its priya from yoga\" is what she sent")}, ""},
        {"a forwarded signature", {from("Fwd: Your parcel is waiting at the depot.\n-- Rob")}, ""},
        {"a forwarded sign-off", {from("Forwarded:\nSee you Saturday.\nThanks,\nMia")}, ""},
    };
    // The other side of the same rule: characters that look like quotation marks but open none, as
    // in 6'2", 'Cause and James', must not swallow the introduction after them. A forward hides
    // only what follows it, so a name given earlier stays. "Shelly", "Imani" and "Theresa" begin
    // with "Shell", "Im" and "Theres", so contractions have to be matched as whole words and not
    // as prefixes.
    const std::vector<Table> ownWords{
        {"a quote after the introduction", {from("Hi, this is Anna Berg. My son says \"hi\" to yours!")}, "Anna Berg"},
        {"a quote before it, closed", {from("Tom said \u2018hi\u2019. This is Anna Berg from the school.")}, "Anna Berg"},
        {"feet and inches", {from("I'm 6'2\". My name is Oskar Lindqvist.")}, "Oskar Lindqvist"},
        {"an apostrophe for letters left out", {from("'Cause my phone died. Hi, this is Tom Reyes.")}, "Tom Reyes"},
        {"typographic apostrophes", {from("Hey! It\u2019s Priya Raman, new number.")}, "Priya Raman"},
        {"a forward after the introduction", {from("My name is Oskar Lindqvist. Fwd: the flat listing below")},
         "Oskar Lindqvist"},
        {"a possessive before", {from("Got James' number from Bo. Hi, this is Anna Berg from the school.")}, "Anna Berg"},
        {"a name like a contraction, here", {from("Shelly here, running late")}, "Shelly"},
        {"a name like another, here", {from("Imani here! Running late")}, "Imani"},
        {"a name like a third", {from("Hi, this is Theresa Lund from the school.")}, "Theresa Lund"},
    };
    for (const Table& row : othersWords) {
        const std::vector<std::string> names = suggestedNames(row.messages);
        EXPECT_TRUE(names.empty()) << row.label << ": suggested " << joined(names);
    }
    for (const Table& row : ownWords) {
        EXPECT_EQ(suggestedNames(row.messages), std::vector<std::string>{row.expected}) << row.label;
    }
}

// "This is" and one word, then a caption of a picture, is no introduction, and "<Name> here" asked
// as a question, or answered about someone else, is not the writer's name; the same names in
// true introductions beside them keep theirs. The tagger marks none of the traps.
TEST(MessageTextTables, CaptionsAndQuestionsGiveNoNameBesideTrueIntroductions) {
    // Returns a dated copy of a sample. The pairs below use 10 for the owner's question and 20 for
    // the reply, which puts the reply after the question by date as well as by position.
    const auto at = [](TextSample sample, int seconds) {
        sample.date = archive::ArchiveDate(std::chrono::seconds(seconds));
        return sample;
    };
    // Four given names that are also words, one plain given name, and two words that stand for a
    // pet and a place. All seven must stay silent in the traps; only the five given names are
    // expected back from the true introductions.
    const std::vector<std::string> names{"Grace", "Will", "Rose", "Dawn", "Biscuit", "Lisbon", "Oskar"};
    const std::vector<std::string> captions{
        "This is {} at its finest: the choir was incredible", "This is {} at the beach",
        "This is {} from our balcony",                        "This is {} in spring",
        "This is {} at night, so pretty",                     "This is {} at Christmas lol",
        "This is {} with her new puppy",                      "This is {} with the kids yesterday",
        "This is {} from the top of the hill",                "this is {} from our balcony",
        "This is {} from my window!",                         "This is {} at home now"};
    // A question mark is not needed for the trap: "Grace here. No, she went home" ends in a full
    // stop, yet what follows speaks of Grace as someone else. So the words after "here" have to be
    // read, not just the mark.
    const std::vector<std::string> questions{"{} here?? No, he left an hour ago", "{} here?", "Is {} here?",
                                             "{} here? Not yet", "{} here. No, she went home"};
    // Both fields go through the same filling step, so a shape can expect more than the bare word:
    // with "Rose", "Hi, {} Turner here" expects "{} Turner", which becomes "Rose Turner".
    struct Introduction {
        std::string shape;
        std::string name;  // "{}" for the name filled in
    };
    // Set against the captions, these differ mainly in what follows the name: "from yoga" and
    // "from the school" name a group or a workplace, while "from our balcony" and "from my window"
    // name a viewpoint. A rule that looked at "from" alone would fail one side or the other.
    const std::vector<Introduction> introductions{
        {"Hi, this is {}.", "{}"},
        {"This is {}, I'm the new volunteer", "{}"},
        {"Hello! This is {} Miller", "{} Miller"},
        {"This is {} from yoga", "{}"},
        {"Hi, this is {} from the school.", "{}"},
        {"This is {}, your dog walker", "{}"},
        {"This is {} at Riverside Dental, confirming Tuesday", "{}"},
        {"This is {} with Acme Insurance.", "{}"},
        {"{} here! See you soon", "{}"},
        {"{} here, running late", "{}"},
        {"Hi, {} Turner here", "{} Turner"},
    };
    // Fills every placeholder, searching again from the start after each replacement, and leaves a
    // text without one as it is. The word put in must not itself contain the placeholder, or the
    // loop would never end.
    const auto filled = [](std::string shape, const std::string& word) {
        for (std::size_t at = shape.find("{}"); at != std::string::npos; at = shape.find("{}")) shape.replace(at, 2, word);
        return shape;
    };
    // One tagger serves all the direct checks below, while each full lookup builds its own source.
    // Checking both shows that a trap is not merely filtered out later: the tagger must not mark
    // it in the first place.
    const CueNameTagger tagger;
    int traps = 0;
    int named = 0;
    for (const std::string& name : names) {
        for (const std::vector<std::string>* shapes : {&captions, &questions}) {
            for (const std::string& shape : *shapes) {
                const std::string message = filled(shape, name);
                const std::vector<std::string> found = suggestedNames({from(message)});
                EXPECT_TRUE(found.empty()) << message << ": suggested " << joined(found);
                EXPECT_TRUE(NameText::personalNames(message, tagger).empty()) << message;
                ++traps;
                // Counts messages that gave anything, not the names they gave. With seven names
                // and seventeen shapes the total printed below is 119; the conversations that
                // follow are left out of it.
                named += found.empty() ? 0 : 1;
            }
        }
        // Asked for by the owner, and answered.
        const std::string asked = "Is " + name + " there?";
        const std::string answer = name + " here, he left an hour ago";
        // The reply is the same "Grace here" that would name the writer after another question.
        // Since the owner has just asked "Is Grace there?", it may only say that Grace is present,
        // so nothing may be suggested. This needs both messages in one lookup; the reply alone
        // can't show it.
        EXPECT_TRUE(suggestedNames({at(to(asked), 10), at(from(name + " here"), 20)}).empty()) << asked;
        EXPECT_TRUE(suggestedNames({at(to(asked), 10), at(from(answer), 20)}).empty()) << answer;
        // The same reply to another question is the writer's own.
        if (name != "Biscuit" && name != "Lisbon") {
            // Only the question differs from the pair above: "Who is this?" asks for the writer,
            // so the same reply does name the writer. The two words for a pet and a place are
            // skipped and not asserted either way.
            EXPECT_EQ(suggestedNames({at(to("Who is this?"), 10), at(from(name + " here"), 20)}),
                      std::vector<std::string>{name});
        }
    }
    std::printf("Captions and questions: %d messages, %d named\n", traps, named);
    // Pets and places are no one's introduction even in a true introduction's shape; given names
    // keep theirs in each.
    for (const std::string name : {"Grace", "Will", "Rose", "Dawn", "Oskar"}) {
        for (const Introduction& introduction : introductions) {
            const std::string message = filled(introduction.shape, name);
            // Five names in eleven shapes give 55 lookups, each of which must return exactly the
            // filled-in name and nothing beside it.
            EXPECT_EQ(suggestedNames({from(message)}), std::vector<std::string>{filled(introduction.name, name)})
                << message;
        }
    }
}

// A picture's caption ("This is <Word> from/at/with/in …") names a place, a pet, a plant or a time,
// and "<Word> here" may report the weather or where the writer is: none of them is the writer's
// name, whatever the word is. The same words in introductions of the same shapes, where what
// follows names the writer's organisation or role, or speaks to the owner, keep their names, and
// the evidence shows the words that tell it.
TEST(MessageTextTables, CaptionsOfPicturesAndTheWeatherGiveNoNameBesideIntroductionsOfTheirShapes) {
    // Needed by just two rows of this test, the last two introductions, where a bare "Florence
    // here" or "Snow here!" counts only because the owner asked who was writing.
    const auto at = [](TextSample sample, int seconds) {
        sample.date = archive::ArchiveDate(std::chrono::seconds(seconds));
        return sample;
    };
    // Speaking to the owner does not by itself make an introduction: "Sydney here, how about you?"
    // asks the owner back and still reports a place. The times and ages are traps of another kind,
    // since "at 10 weeks" and "at dusk" have the same form as "at the front desk".
    const std::vector<Table> captions{
        // Places and views.
        {"a city from its harbour", {from("This is Victoria from the harbour. Gorgeous city")}, ""},
        {"a city from a ferry", {from("This is Sydney from the ferry, what a view")}, ""},
        {"a place at sunset", {from("This is Florence at sunset")}, ""},
        {"a place from a plane's window", {from("This is Georgia from the plane window")}, ""},
        {"a pet at the park", {from("This is Daisy at the park yesterday")}, ""},
        {"a pet in the snow", {from("This is Jasper in the snow!")}, ""},
        {"a ski town at dawn", {from("This is Aspen at 6am, fresh powder")}, ""},
        {"a pet on the beach, lower case", {from("this is Rocco at the beach lol")}, ""},
        // Pets and their ages.
        {"a puppy's age", {from("This is Olive at 3 months, growing fast")}, ""},
        {"a kitten's age in weeks", {from("This is Luna at 10 weeks old")}, ""},
        {"a pet at night", {from("This is Ruby at 2am, still awake")}, ""},
        {"a pet with its toy", {from("This is Biscuit with his favourite toy")}, ""},
        {"a pet with the grandchildren", {from("This is Poppy with the grandkids")}, ""},
        {"a pet at the vet", {from("This is Pepper at the vet, all good")}, ""},
        {"a pet at the vet's", {from("This is Lily at the vet's")}, ""},
        // Plants and seasons.
        {"a plant from the garden", {from("This is Ivy from the garden, first bloom!")}, ""},
        {"a plant in the greenhouse", {from("This is Rosemary in the greenhouse, thriving")}, ""},
        {"a tree in autumn", {from("This is Maple in autumn")}, ""},
        {"a season in the garden", {from("This is Autumn in the garden")}, ""},
        {"a plant at dusk", {from("This is Juniper at dusk")}, ""},
        // The weather, and where the writer is.
        {"snow, asked back", {from("Snow here! \u2744\uFE0F How about you?")}, ""},
        {"snow alone", {from("Snow here.")}, ""},
        {"snow and a depth", {from("Snow here, 10cm already")}, ""},
        {"frost", {from("Frost here! Roads are icy")}, ""},
        {"a gale", {from("Gale here, stay safe")}, ""},
        {"sun, asked back", {from("Sun here! \u2600\uFE0F What about you?")}, ""},
        {"a season, asked back", {from("Summer here! What's it like there?")}, ""},
        {"a place, just landed", {from("Oslo here! Landed an hour ago")}, ""},
        {"a place and its heat", {from("Nairobi here, so hot")}, ""},
        {"a place, asked back", {from("Sydney here, how about you?")}, ""},
        {"a season, asked back after a comment", {from("Autumn here, leaves everywhere! And you?")}, ""},
        {"a place alone after this is", {from("This is Crete.")}, ""},
    };
    // Uses many of the same words as the captions, so that a list of places, plants or seasons
    // could not satisfy both tables. "This is Ivy from the garden" gives nothing and "This is Ivy
    // from book club" gives "Ivy"; "Victoria from the harbour" is a view and "Victoria from number
    // 12" a neighbour. A third person is no bar when the sentence ties it to the owner, as in
    // "Will here, he said you'd call".
    const std::vector<Table> introductions{
        {"a bike shop, speaking to the owner", {from("This is Will from the bike shop, your wheel is ready")}, "Will"},
        {"a leasing office, lower-case lead", {from("this is Mary-Kate from the leasing office")}, "Mary-Kate"},
        {"a front desk, greeted", {from("Hi, this is Grace at the front desk, your table is ready")}, "Grace"},
        {"here and a third person", {from("Ann here! She gave me your number")}, "Ann"},
        {"here and a third person after a comma", {from("Will here, he said you'd call")}, "Will"},
        {"a plant's name from the PTA", {from("This is Olive from the PTA")}, "Olive"},
        {"a plant's name from book club", {from("This is Ivy from book club")}, "Ivy"},
        {"a ski town's name at an office", {from("This is Aspen at the front office, your car is ready")}, "Aspen"},
        {"a city's name from the council", {from("This is Victoria from the council")}, "Victoria"},
        {"a place's name from an office", {from("This is Sydney from the leasing office, your keys are ready")},
         "Sydney"},
        {"a place's name with a business", {from("This is Florence with Acme Insurance")}, "Florence"},
        {"a flower's name in a department", {from("This is Rose in HR")}, "Rose"},
        {"a time's name at the library, speaking to the owner",
         {from("This is Dawn at the library, your books are in")}, "Dawn"},
        {"a weather word from a garage", {from("This is Snow from the garage, your car is ready")}, "Snow"},
        {"a plant's name at the dentist's, speaking to the owner",
         {from("This is Holly at the dentist's, your appointment is moved")}, "Holly"},
        {"a season from a dental office, greeted", {from("Hi, this is Autumn from the dental office")}, "Autumn"},
        {"a plant's name at a business", {from("This is Olive at Riverside Dental, confirming Tuesday")}, "Olive"},
        {"a plant's name here, running late", {from("Ivy here! Running late")}, "Ivy"},
        {"a plant's name from yoga", {from("This is Olive from yoga")}, "Olive"},
        {"a plant's name from next door", {from("This is Hazel from next door")}, "Hazel"},
        {"a plant's name from upstairs", {from("This is Fern from upstairs")}, "Fern"},
        {"a city's name from a house's number", {from("This is Victoria from number 12")}, "Victoria"},
        {"a plant's name from a flat", {from("This is Ivy from 4B")}, "Ivy"},
        {"a plant's name and a relation", {from("This is Ivy, your dog walker")}, "Ivy"},
        {"a place's name and a relation", {from("This is Florence, your new neighbour")}, "Florence"},
        {"a place's name here, asked who", {at(to("Sorry, who is this?"), 10), at(from("Florence here"), 20)},
         "Florence"},
        {"a weather word here, asked who", {at(to("Who's this?"), 10), at(from("Snow here!"), 20)}, "Snow"},
    };
    int named = 0;
    for (const Table& row : captions) {
        const std::vector<std::string> names = suggestedNames(row.messages);
        EXPECT_TRUE(names.empty()) << row.label << ": suggested " << joined(names);
        // Adds one per message however many names it gave, so the printed number can be read
        // against the count of captions.
        named += names.empty() ? 0 : 1;
    }
    int missed = 0;
    for (const Table& row : introductions) {
        const std::vector<std::string> names = suggestedNames(row.messages);
        EXPECT_EQ(names, std::vector<std::string>{row.expected}) << row.label;
        // A row counts as missed unless the result is exactly the expected name, so a right name
        // with a wrong one beside it is included. The comparison binds tighter than the
        // conditional, which is why it needs no brackets.
        missed += names == std::vector<std::string>{row.expected} ? 0 : 1;
    }
    std::printf("Captions and weather: %zu messages, %d named; introductions of their shapes: %zu, %d missed\n",
                captions.size(), named, introductions.size(), missed);

    // The evidence runs on past the name's phrase: the owner reads what it was said of.
    TextCorpus corpus;
    // Built by hand and not through the shared helper, because that one returns only the names and
    // drops the evidence this check is about.
    corpus.samples[number] = {from("This is Will from the bike shop, your wheel is ready")};
    MessageTextSource source(std::move(corpus), {"Sam Owner"});
    const EnrichmentHandle handle{number, number, messagesource::PhoneNumberNormalizer("1").identity(number), {1}};
    const std::vector<NameCandidate> found = source.lookUp({handle}, {}).candidates;
    // Fatal on purpose: the next line reads the first candidate, which would be out of bounds if
    // the lookup had found none.
    ASSERT_EQ(found.size(), 1u);
    // The evidence quotes the message up to its end, past "This is Will", because the rest is what
    // justifies the name: the workplace and the sentence to the owner. Cutting it at the name
    // would leave the owner with a phrase that would fit a caption just as well.
    EXPECT_EQ(found[0].evidence, "Introduced themselves: \"This is Will from the bike shop, your wheel is ready\"");
}

// "This is X", "It's X" and "X here" name the writer only where the message shows the writer
// speaks as X to the owner; being the number's only message shows nothing. Each kind of evidence
// for, and each kind against, which outweighs any evidence for, beside the same shapes.
TEST(MessageTextTables, PointingLeadsNameTheWriterOnlyOnEvidenceThatTheWriterSpeaksAsTheName) {
    // Here the dates decide results: the same greeting and the same picture appear in both tables,
    // once with the picture at 10 and the words at 20, and once the other way round.
    const auto at = [](TextSample sample, int seconds) {
        sample.date = archive::ArchiveDate(std::chrono::seconds(seconds));
        return sample;
    };
    // Some rows carry evidence for the name as well, to show that the evidence against it wins.
    // "Hi, this is Marigold with her first trophy" has a greeting, and "This is Lupin waiting for
    // you to come home" speaks to the owner, yet neither may give a name. U+FFFC is Unicode's
    // object replacement character, standing in the text for the picture.
    const std::vector<Table> against{
        // Nothing but the lead.
        {"this is and a name alone", {from("This is Marlowe.")}, ""},
        {"a full name alone", {from("This is Marlowe Quist.")}, ""},
        // A picture the same number sent just before.
        {"a picture before a greeting", {at(from("\uFFFC"), 10), at(from("Hi, this is Perdita."), 20)}, ""},
        {"a picture in the message", {from("\uFFFC Hi, this is Perdita.")}, ""},
        // A third person that refers back to the one named.
        {"he, after a comma", {from("This is Rufus, he turned two today")}, ""},
        {"her, after with", {from("Hi, this is Marigold with her first trophy")}, ""},
        {"she, and a fish", {from("This is Kasimir with the pike she landed")}, ""},
        {"they", {from("It's Bexley, they won again!")}, ""},
        // An age, a weight, a size or a time that describes the one named.
        {"a newborn's weight and time", {from("This is Wren, 3.2 kg, born at 6:05 this morning")}, ""},
        {"a car's mileage", {from("This is Colt, 95k miles and counting")}, ""},
        {"a weight written on", {from("Hello, this is Tansy, 7lbs 1oz!")}, ""},
        // A description after a comma that is no role or relation.
        {"our new foster", {from("This is Juniper, our newest foster")}, ""},
        {"a car from a film", {from("This is Dashiell, the Ford from the film")}, ""},
        {"someone else's relation to the writer", {from("This is Thea, my sister")}, ""},
        {"a boat", {from("This is Odalys Marie, the sloop we chartered")}, ""},
        // Where the one pictured is, and what follows the name in a caption.
        {"at a museum by its name", {from("This is Ottilie at the Ashmolean")}, ""},
        {"at a gallery", {from("This is Nova at the gallery")}, ""},
        {"at last", {from("This is Idris at last!!")}, ""},
        {"waiting for the owner", {from("This is Lupin waiting for you to come home")}, ""},
        {"a dish from a shop", {from("This is Nicoise from the new deli")}, ""},
        {"a stone from a market", {from("This is Amber from the market, got you one")}, ""},
        {"a place's name from a window", {from("This is Georgia from the train window, wish you were here")}, ""},
        {"here and nothing else", {from("Quentin here.")}, ""},
        {"a title alone", {from("This is Coach.")}, ""},
    };
    // Several rows add a single piece of evidence to a message that fails above: "This is
    // Marlowe." gains "Morning!", and "from the new deli" gains "your order is ready". The row
    // with Piet limits the rule on third persons: "She" refers to Anouk, who is named in between,
    // so it does not speak against Piet. A picture dated after the words doesn't count against
    // them either.
    const std::vector<Table> evidenceFor{
        {"a greeting before the lead", {from("Morning! This is Marlowe.")}, "Marlowe"},
        {"the same greeting without the picture", {from("Hi, this is Perdita.")}, "Perdita"},
        {"first person tying the writer to the owner", {from("This is Marlowe. I got your number from Ines")},
         "Marlowe"},
        {"we met", {from("It's Tamsin, we met at the book fair")}, "Tamsin"},
        {"a place's name and the owner's number", {from("It's Austin, got your number from Kate")}, "Austin"},
        {"a place's name, first person", {from("This is Georgia, I got your number from the swim club")}, "Georgia"},
        {"a place's name here, running late", {from("Dallas here, running ten minutes behind")}, "Dallas"},
        {"a name here, speaking to the owner", {from("Quentin here, see you at the gate")}, "Quentin"},
        {"a workplace", {from("This is Grace from the library")}, "Grace"},
        {"another workplace", {from("This is Lorna from the museum")}, "Lorna"},
        {"a group", {from("This is Olive from the PTA")}, "Olive"},
        {"a shop, speaking to the owner", {from("This is Nicoise from the new deli, your order is ready")},
         "Nicoise"},
        {"a role", {from("This is Benedikt, the new caretaker")}, "Benedikt"},
        {"a relation to the owner", {from("It's Sydney, your neighbour from 5C")}, "Sydney"},
        {"an answer to who is this", {at(to("Sorry, who is this?"), 10), at(from("It's Marlowe"), 20)}, "Marlowe"},
        {"a title before the name", {from("This is Coach Halvorsen, practice is off")}, "Coach Halvorsen"},
        {"a new number", {from("It's Tamsin, new number")}, "Tamsin"},
        {"a third person after someone else is named", {from("Hi, this is Piet, Anouk's dad. She forgot her scarf")},
         "Piet"},
        {"a picture after the words", {at(from("Hi, this is Perdita."), 10), at(from("\uFFFC"), 20)}, "Perdita"},
    };
    for (const Table& row : against) {
        const std::vector<std::string> names = suggestedNames(row.messages);
        EXPECT_TRUE(names.empty()) << row.label << ": suggested " << joined(names);
    }
    // Compared with the exact one-element result, so a second suggestion drawn from the evidence
    // itself, such as Ines, Kate or Anouk, fails the row too.
    for (const Table& row : evidenceFor) {
        EXPECT_EQ(suggestedNames(row.messages), std::vector<std::string>{row.expected}) << row.label;
    }
}

// The same two tables through the program's tagger alone: it marks no name in any everyday
// message, and no name other than the one the row expects. It confirms only on evidence beside
// the phrase, so a lone given name after a weak lead and texts in lower case are left to the
// place's own rules; its recall is printed beside its precision.
TEST(MessageTextTables, TheShippedTaggerMarksNoWrongNameInEitherTable) {
    const CueNameTagger tagger;
    int truePositives = 0;
    int falsePositives = 0;
    int falseNegatives = 0;
    // The tagger is asked only about messages from the other person; the owner's own give an empty
    // list without a call. The row in which the owner greets Anna three times is therefore always
    // counted as missed here, and this test's recall stays below 1 even if the tagger finds every
    // other name.
    const auto marked = [&](const TextSample& message) {
        return message.role == TextSample::Role::fromThem ? NameText::personalNames(message.text, tagger)
                                                          : std::vector<std::string>{};
    };
    for (const Table& row : sentencesWithoutAName()) {
        for (const TextSample& message : row.messages) {
            // Each message is judged by itself, without the rest of its row or any dates, unlike
            // in the full lookup. Evidence spread over two messages cannot help here.
            const std::vector<std::string> names = marked(message);
            falsePositives += static_cast<int>(names.size());
            EXPECT_TRUE(names.empty()) << row.label << ": marked " << joined(names);
        }
    }
    for (const Table& row : introductionsAndSignOffs()) {
        // Kept for the whole row, not for each message, so a name marked twice still counts as one
        // right answer. In the test of the full source above each matching suggestion is counted
        // instead.
        bool found = false;
        for (const TextSample& message : row.messages) {
            for (const std::string& name : marked(message)) {
                if (name == row.expected) {
                    found = true;
                } else {
                    ++falsePositives;
                    // Only a wrong mark fails this test. A row in which nothing is marked just
                    // lowers the recall that is printed, so the test holds the tagger to its
                    // precision and merely reports how much it finds.
                    ADD_FAILURE() << row.label << ": marked " << name;
                }
            }
        }
        // Adds exactly one per row to one of the two counts, so together they equal the number of
        // rows and the recall below cannot divide by zero.
        found ? ++truePositives : ++falseNegatives;
    }
    // The case without any mark is more than a formality here: a tagger that marked nothing would
    // pass every check above with a precision of 1, and only the recall of 0 would give it away.
    const double precision = truePositives + falsePositives == 0
                                 ? 1.0
                                 : static_cast<double>(truePositives) / (truePositives + falsePositives);
    const double recall = static_cast<double>(truePositives) / (truePositives + falseNegatives);
    std::printf("The shipped tagger over the same tables: %d right, %d wrong, %d missed; precision %.2f, recall %.2f\n",
                truePositives, falsePositives, falseNegatives, precision, recall);
    // Recorded under this test, so a report shows the tagger's own rates apart from those of the
    // full source. They are written as text with six decimals, where the printed line rounds to
    // two.
    RecordProperty("precision", std::to_string(precision));
    RecordProperty("recall", std::to_string(recall));
}

}  // namespace
}  // namespace cobaltmere::enrichment
