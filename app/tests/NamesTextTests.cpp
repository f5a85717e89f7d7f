// The words of the names screens: confidence levels and percentages, the conflict line, the
// spoken summary of a row, the find-names panel's headlines and notes, the banner's headlines
// and the sheet's sentences, each against a table.
#include "Views/Names/NamesText.h"

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using enrichment::ContactSourceID;
using enrichment::NameSuggestionGroup;
using FindNamesJob::Progress;
using FindNamesJob::Summary;

// Fills only the id, name and source and leaves the record's other fields at their defaults, so a
// test that needs evidence sets it afterwards. Records built without an id all share id 1. Pass
// distinct ids where one group holds several records that should count as separate.
archive::ContactSuggestionRecord record(std::string name, std::string source, std::int64_t id = 1) {
    archive::ContactSuggestionRecord made;
    made.id = id;
    made.displayName = std::move(name);
    made.source = std::move(source);
    return made;
}

// The confidence is taken as given and not worked out from the records, so a test can pair any
// level with any set of places. The handle key stays the phone number even when an email address
// is passed. The exact match flag keeps its default, and a test that needs it sets it on the
// returned group.
NameSuggestionGroup group(std::string name, double confidence, std::vector<archive::ContactSuggestionRecord> supporting,
                          std::vector<archive::ContactSuggestionRecord> dissenting = {},
                          std::string address = "+14155550101") {
    NameSuggestionGroup made;
    made.handleKey = "14155550101";
    made.address = std::move(address);
    made.name = std::move(name);
    made.confidence = confidence;
    made.supporting = std::move(supporting);
    made.dissenting = std::move(dissenting);
    return made;
}

TEST(NamesText, ConfidenceLevelsAndPercentages) {
    struct Case {
        double confidence;
        NamesText::ConfidenceLevel level;
        const char* badge;
    };
    // The rows sit on both sides of each bound: 0.5 already counts as medium and 0.85 as high. The
    // level comes from the raw value and the percentage is rounded separately, so 0.4999 reads
    // "Low 50%" and 0.8499 reads "Medium 85%". Choosing the level from the rounded number would
    // break both rows.
    const Case cases[] = {
        {0.0, NamesText::ConfidenceLevel::low, "Low 0%"},
        {0.4999, NamesText::ConfidenceLevel::low, "Low 50%"},
        {0.5, NamesText::ConfidenceLevel::medium, "Medium 50%"},
        {0.8499, NamesText::ConfidenceLevel::medium, "Medium 85%"},
        {0.85, NamesText::ConfidenceLevel::high, "High 85%"},
        {0.92, NamesText::ConfidenceLevel::high, "High 92%"},
        {1.0, NamesText::ConfidenceLevel::high, "High 100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.confidence);
        EXPECT_EQ(NamesText::level(c.confidence), c.level);
        EXPECT_EQ(NamesText::badgeText(c.confidence), QString::fromUtf8(c.badge));
    }
    EXPECT_EQ(NamesText::levelSymbol(NamesText::ConfidenceLevel::medium), "gauge.with.dots.needle.50percent");
}

TEST(NamesText, ConflictsAreGroupedByWrittenForm) {
    struct Case {
        const char* what;
        std::vector<archive::ContactSuggestionRecord> dissenting;
        const char* list;
        const char* spoken;
    };
    const Case cases[] = {
        {"names differing only in case are one entry with the first form's places",
         {record("Bo Lind", "text", 2), record("bo lind", "llm", 3)},
         "\u2066Bo Lind\u2069 (Message text)",
         ", also suggested: \u2066Bo Lind\u2069"},
        {"a form's places in record order, a place twice when two records share it, an unknown word as itself",
         {record("Cy Moss", "vcard", 2), record("Bo Lind", "m365-mail", 3), record("Cy Moss", "weird", 4),
          record("Cy Moss", "vcard", 5)},
         "\u2066Cy Moss\u2069 (Contact card in a message, weird, Contact card in a message); \u2066Bo Lind\u2069 (Microsoft 365 mail)",
         ", also suggested: \u2066Cy Moss\u2069, \u2066Bo Lind\u2069"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The supporting side is the same for each row, one record from the message text at 0.6,
        // so the start of the spoken summary is constant and only the ending varies with the
        // dissenting records.
        const auto made = group("Dee Lane", 0.6, {record("Dee Lane", "text", 1)}, c.dissenting);
        EXPECT_EQ(NamesText::conflictList(made), QString::fromUtf8(c.list));
        // The full line is the list between two fixed sentences, so one expected list per row
        // serves both checks.
        EXPECT_EQ(NamesText::conflictLine(made), QStringLiteral("Also suggested: ") + QString::fromUtf8(c.list) +
                                                     QStringLiteral(". Check which is right before accepting."));
        // The spoken form names each dissenting form once and leaves out its places. In the second
        // row the four records shrink to two names, Cy Moss and then Bo Lind, in the order they
        // first appear.
        EXPECT_EQ(NamesText::accessibilitySummary(made),
                  QString::fromUtf8("Suggested name \u2066Dee Lane\u2069 for \u2066(415) 555-0101\u2069, Medium confidence, from Message text") +
                      QString::fromUtf8(c.spoken));
    }
}

TEST(NamesText, SpokenSummaryOfARow) {
    // The records go in as message text first and address book second, but the summary says
    // "Backup contacts, Message text". The places therefore follow an order of their own and not
    // that of the records. The words "exact match" come last and depend on the flag set below, not
    // on the address book record alone.
    auto exact = group("Dee Lane", 0.9, {record("Dee Lane", "text", 1), record("Dee Lane", "addressbook", 2)});
    exact.isExactAddressBookMatch = true;
    EXPECT_EQ(NamesText::accessibilitySummary(exact),
              "Suggested name \u2066Dee Lane\u2069 for \u2066(415) 555-0101\u2069, High confidence, from Backup contacts, Message text, "
              "exact match");
    // An email address is shown as written, while a phone number is reformatted, as +14155550101
    // becomes (415) 555-0101 above.
    const auto mail = group("Ann Berg", 0.3, {record("Ann Berg", "llm")}, {}, "ann@example.com");
    EXPECT_EQ(NamesText::accessibilitySummary(mail),
              "Suggested name \u2066Ann Berg\u2069 for \u2066ann@example.com\u2069, Low confidence, from Language model");
    // This form takes the stored word for a place, so it has to cope with a word it does not know,
    // and answers with a question mark symbol.
    EXPECT_EQ(NamesText::sourceSymbol(std::string_view("weird")), "questionmark");
}

// The chip's help says where a place reads; the language model's by where the group's own
// suggestions were looked up, as their evidence keeps it, never by today's settings.
TEST(NamesText, ThePlaceHelpWordsTheModelByWhereItWasAsked) {
    struct Case {
        ContactSourceID source;
        std::vector<std::string> evidence;  // of the group's records from the source
        const char* help;
    };
    const char* here = "Language model. Looked up on this computer.";
    const char* outside = "Language model. Looked up outside this computer.";
    const char* unsure = "Language model. Looked up at an address that may be outside this computer.";
    const Case cases[] = {
        {ContactSourceID::llm, {"Model llama3 at 127.0.0.1: Signs as Ann."}, here},
        {ContactSourceID::llm, {"Model llama3 at 127.8.9.10: Signs as Ann."}, here},
        {ContactSourceID::llm, {"Model llama3 at localhost: Signs as Ann."}, here},
        {ContactSourceID::llm, {"Model llama3 at ::1: Signs as Ann."}, here},
        {ContactSourceID::llm, {"Model fake-model at 192.0.2.2: Signs as Ann."}, outside},
        {ContactSourceID::llm, {"Model llama3 at 192.168.1.20: Signs as Ann."}, outside},
        {ContactSourceID::llm, {"Model llama3 at models.example.com: Signs as Ann."}, unsure},
        {ContactSourceID::llm, {"Model llama3 at 127.0.0.1: x", "Model llama3 at 192.0.2.2: x"}, outside},
        {ContactSourceID::llm, {"The model read the last 30 messages and answered \u201CBo Lind\u201D."}, unsure},
        {ContactSourceID::m365Mail, {"Model llama3 at 127.0.0.1: x"}, "Microsoft 365 mail. Looked up outside this computer."},
        {ContactSourceID::messageText, {}, "Message text. Read on this computer."},
    };
    for (const Case& c : cases) {
        std::vector<archive::ContactSuggestionRecord> records;
        for (const std::string& evidence : c.evidence) {
            // The record gets the stored word of the case's own source, so it counts as evidence
            // for the place being asked about. A row with no evidence produces a group with no
            // supporting records.
            records.push_back(record("Ann Berg", std::string(enrichment::rawValue(c.source))));
            records.back().evidence = evidence;
        }
        EXPECT_EQ(NamesText::sourceHelp(c.source, group("Ann Berg", 0.2, records)), QString::fromUtf8(c.help))
            << (c.evidence.empty() ? "" : c.evidence.front());
    }
}

TEST(NamesText, PanelHeadlines) {
    // The first number counts from zero and the headline from one, so 1 of 5 here is worded "2 of
    // 5".
    const Progress second{ContactSourceID::messageText, 1, 5};
    // Progress numbers carry no thousands separator: 999 becomes "1000 of 1204". The result texts
    // further down do use one, as in "1,204".
    const Progress large{ContactSourceID::messageText, 999, 1204};
    struct Case {
        std::optional<Progress> progress;
        bool cancelling;
        const char* headline;
    };
    // With no progress yet the headline is the same whether or not a stop was asked for.
    // "Stopping" replaces the place only once there is progress.
    const Case cases[] = {
        {std::nullopt, false, "Reading the archive"},
        {std::nullopt, true, "Reading the archive"},
        {second, true, "Stopping"},
        {second, false, "Looking in Message text (2 of 5)"},
        {large, false, "Looking in Message text (1000 of 1204)"},
    };
    for (const Case& c : cases) EXPECT_EQ(NamesText::runningHeadline(c.progress, c.cancelling), c.headline);
    // The value uses the same counting from one as the headline, and is absent, not an empty text,
    // while there is no progress.
    EXPECT_EQ(NamesText::progressValue(Progress{ContactSourceID::llm, 2, 7}), "3 of 7");
    EXPECT_EQ(NamesText::progressValue(std::nullopt), std::nullopt);

    struct Result {
        std::int64_t added;
        bool cancelled;
        const char* headline;
    };
    // Zero, one and many each have their own wording. A cancelled pass keeps that count but puts
    // "Stopped early." in front and limits the claim to the places read, since the others were not
    // looked at.
    const Result results[] = {
        {0, false, "No new suggestions."},
        {1, false, "1 new suggestion."},
        {1204, false, "1,204 new suggestions."},
        {1204, true, "Stopped early. 1,204 new suggestions from the places read."},
        {0, true, "Stopped early. No new suggestions from the places read."},
        {1, true, "Stopped early. 1 new suggestion from the places read."},
    };
    for (const Result& r : results) {
        Summary summary;
        summary.added = r.added;
        summary.wasCancelled = r.cancelled;
        EXPECT_EQ(NamesText::resultHeadline(summary), r.headline);
    }

    struct Detail {
        std::int64_t unnamed, skipped, applied;
        const char* detail;
    };
    // The number looked for is unnamed minus skipped: 5 - 5 gives 0, 2 - 1 gives 1 and 2000 - 0
    // gives 2,000. That first sentence stays even at zero, while the skipped and named sentences
    // are dropped when their count is zero. Each sentence chooses singular or plural by its own
    // count.
    const Detail details[] = {
        {5, 5, 0, "Looked for 0 numbers and addresses with no name. Skipped 5 short codes and company senders."},
        {2, 1, 1,
         "Looked for 1 number or address with no name. Skipped 1 short code or company sender. Named 1 number from an "
         "exact address book match."},
        {2000, 0, 1500,
         "Looked for 2,000 numbers and addresses with no name. Named 1,500 numbers from exact address book matches."},
    };
    for (const Detail& d : details) {
        Summary summary;
        summary.unnamed = d.unnamed;
        summary.skipped = d.skipped;
        summary.applied = d.applied;
        EXPECT_EQ(NamesText::resultDetail(summary), d.detail);
    }
}

TEST(NamesText, PanelNoteOrder) {
    const std::optional<std::string> stall = "No progress from Microsoft 365 mail for 25 seconds. Stop works at any "
                                             "time, and what the places already read found is kept.";
    struct Case {
        std::optional<std::string> stall;
        std::optional<Progress> progress;
        std::optional<NamesText::RunningNoteKind> kind;
    };
    // A stall outranks the note for the place being read, and shows even without progress. After
    // that the place decides: both Microsoft 365 sources share one kind, the language model has
    // its own, and reading message text needs no note.
    const Case cases[] = {
        {stall, Progress{ContactSourceID::m365Mail, 0, 2}, NamesText::RunningNoteKind::stall},
        {stall, Progress{ContactSourceID::llm, 1, 2}, NamesText::RunningNoteKind::stall},
        {stall, std::nullopt, NamesText::RunningNoteKind::stall},
        {std::nullopt, Progress{ContactSourceID::m365Contacts, 0, 2}, NamesText::RunningNoteKind::microsoft365},
        {std::nullopt, Progress{ContactSourceID::m365Mail, 1, 2}, NamesText::RunningNoteKind::microsoft365},
        {std::nullopt, Progress{ContactSourceID::llm, 1, 2}, NamesText::RunningNoteKind::languageModel},
        {std::nullopt, Progress{ContactSourceID::messageText, 0, 2}, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (std::size_t at = 0; at < std::size(cases); ++at) {
        SCOPED_TRACE(at);
        const auto note = NamesText::runningNote(cases[at].stall, cases[at].progress);
        // This must be a fatal check: it guarantees that the expected kind is present whenever the
        // note is, which the dereference below relies on.
        ASSERT_EQ(note.has_value(), cases[at].kind.has_value());
        if (note) {
            EXPECT_EQ(note->kind, *cases[at].kind);
        }
    }
    // The table compares kinds only, so the wording of the two notes that depend on the place is
    // checked here.
    EXPECT_EQ(NamesText::runningNote(std::nullopt, Progress{ContactSourceID::llm, 1, 2})->text,
              "Sending recent messages to the model you set up.");
    EXPECT_EQ(NamesText::runningNote(std::nullopt, Progress{ContactSourceID::m365Mail, 1, 2})->text,
              "Asking Microsoft 365. This can take a few minutes for a large archive.");
}

TEST(NamesText, BannerHeadlinesByGroupAndCount) {
    const auto dee = group("Dee Lane", 0.9, {record("Dee Lane", "addressbook")});
    const archive::Participant person{7, "+14155550101", "SMS", std::nullopt};
    struct Case {
        bool isGroup;
        std::int64_t count;
        const char* headline;
    };
    // A group conversation with several suggestions gives only the count. With one, it has to say
    // whose number is meant. In a conversation that is not a group the other person is obvious, so
    // the number is left out and the count has no effect: 1 and 2 read alike.
    const Case cases[] = {
        {true, 3, "3 people here have a suggested name"},
        {true, 2, "2 people here have a suggested name"},
        {true, 1, "Suggested name for \u2066(415) 555-0101\u2069: \u2066Dee Lane\u2069"},
        {false, 1, "Suggested name: \u2066Dee Lane\u2069"},
        {false, 2, "Suggested name: \u2066Dee Lane\u2069"},
    };
    for (const Case& c : cases) EXPECT_EQ(NamesText::bannerHeadline(c.isGroup, person, dee, c.count), c.headline);

    EXPECT_EQ(NamesText::bannerDetail(dee), "From Backup contacts, high confidence.");
    // Bob Lind and BOB LIND differ only in case and merge under the first spelling, so three
    // dissenting records give two names in the banner's detail.
    const auto conflicted = group("Bo Lind", 0.6, {record("Bo Lind", "text", 1), record("Bo Lind", "llm", 2)},
                                  {record("Bob Lind", "vcard", 3), record("BOB LIND", "text", 4), record("Cy", "llm", 5)});
    EXPECT_EQ(NamesText::bannerDetail(conflicted),
              "From Message text, Language model, medium confidence. Also suggested: \u2066Bob Lind\u2069, \u2066Cy\u2069.");
    // The menu title has room for one place only: two records support the name, and the first of
    // them, message text, is shown.
    EXPECT_EQ(NamesText::menuTitle(conflicted), "Suggested Name: \u2066Bo Lind\u2069 (Message text)");
    EXPECT_EQ(NamesText::menuTitle(group("Zed", 0.4, {record("Zed", "weird")})), "Suggested Name: \u2066Zed\u2069 ()");
}

TEST(NamesText, SheetSentences) {
    // Zero gets a general description in place of a count, because "0 numbers have" would say
    // nothing about the sheet's purpose.
    EXPECT_EQ(NamesText::sheetSubtitle(0), "Suggested names for numbers and addresses that have none.");
    EXPECT_EQ(NamesText::sheetSubtitle(1), "1 number has a suggested name. None is used until you accept it.");
    EXPECT_EQ(NamesText::sheetSubtitle(1234),
              "1,234 numbers have a suggested name. None is used until you accept it.");
    // The singular changes more than the noun: one number is on "one of your own contact cards",
    // several are on "your own contact cards".
    EXPECT_EQ(NamesText::bulkText(1),
              "1 number is on one of your own contact cards, and nothing suggests a different name.");
    EXPECT_EQ(NamesText::bulkText(1204),
              "1,204 numbers are on your own contact cards, and nothing suggests a different name.");
    // The spaces and dashes in the stored address do not reach the message; it reads the same as
    // for +14155550101. The record lists are left empty because the sentence needs only the name
    // and the address.
    EXPECT_EQ(NamesText::rejectedMessage(group("Dee Lane", 0.9, {}, {}, "+1 415-555-0101")),
              "\u2066Dee Lane\u2069 will not be suggested for \u2066(415) 555-0101\u2069 again");
    EXPECT_EQ(NamesText::rejectedMessage(group("Ann", 0.9, {}, {}, "ann@example.com")),
              "\u2066Ann\u2069 will not be suggested for \u2066ann@example.com\u2069 again");
    // When nothing was accepted there is no message at all, so a caller must handle the absent
    // value and not expect "Named 0 numbers".
    EXPECT_EQ(NamesText::acceptedAllMessage(0), std::nullopt);
    EXPECT_EQ(NamesText::acceptedAllMessage(1), "Named 1 number");
    EXPECT_EQ(NamesText::acceptedAllMessage(3), "Named 3 numbers");
    EXPECT_EQ(NamesText::acceptedAllMessage(1204), "Named 1,204 numbers");
}

}  // namespace
}  // namespace cobaltmere::app
