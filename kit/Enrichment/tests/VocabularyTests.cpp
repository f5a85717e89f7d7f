/*
 * Pins the small value types of name enrichment: the contact sources with their words, labels and
 * ranks, the name candidates, the source statuses and the handles. Tables of expected rows drive
 * the source and candidate tests, with a trace naming the failing row, while the rest compare a
 * few values built in place. The tests share no state and can run in any order. Words and ranks
 * are written out literally, so a change to a stored word or to the run order fails here.
 */
#include "Enrichment/ContactSourceID.h"
#include "Enrichment/EnrichmentModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using messagesource::HandleIdentity;

TEST(ContactSourceIDTest, EachPlaceHasItsWordLabelKindAndRank) {
    struct Row {
        ContactSourceID id;
        std::string raw;
        std::string label;
        bool addressBook;
        bool network;
        int rank;
        std::string logName;
    };
    // The order of the rows is itself an expectation: the loop collects the ids as it goes, and
    // the list must equal allContactSourceIDs(). A new source therefore needs a row here, at the
    // position its rank gives it.
    const std::vector<Row> rows{
        {ContactSourceID::addressBook, "addressbook", "Backup contacts", true, false, 0, "addressbook"},
        // Stored as "macos"; logged by what it is here, a folder of contact files.
        {ContactSourceID::macContacts, "macos", "Mac Contacts", true, false, 1, "contacts-folder"},
        {ContactSourceID::m365Contacts, "m365-contacts", "Microsoft 365 contacts", true, true, 2, "m365-contacts"},
        {ContactSourceID::vCard, "vcard", "Contact card in a message", false, false, 3, "vcard"},
        {ContactSourceID::m365Mail, "m365-mail", "Microsoft 365 mail", false, true, 4, "m365-mail"},
        {ContactSourceID::messageText, "text", "Message text", false, false, 5, "text"},
        {ContactSourceID::llm, "llm", "Language model", false, true, 6, "llm"},
    };
    std::vector<ContactSourceID> inTableOrder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(rawValue(row.id), row.raw);
        EXPECT_EQ(label(row.id), row.label);
        EXPECT_EQ(isAddressBook(row.id), row.addressBook);
        EXPECT_EQ(usesNetwork(row.id), row.network);
        EXPECT_EQ(rank(row.id), row.rank);
        EXPECT_EQ(logName(row.id), row.logName);
        EXPECT_EQ(contactSourceIDFromRawValue(row.raw), row.id);
        // The hash must be that of the stored word, not of the enumerator's number, so reordering
        // the enum leaves it unchanged.
        EXPECT_EQ(std::hash<ContactSourceID>{}(row.id), std::hash<std::string_view>{}(row.raw));
        inTableOrder.push_back(row.id);
    }
    EXPECT_EQ(std::vector<ContactSourceID>(allContactSourceIDs().begin(), allContactSourceIDs().end()), inTableOrder);
    // The local defaults are the four rows above whose network flag is false, ranks 0, 1, 3 and 5,
    // still in rank order.
    EXPECT_EQ(std::vector<ContactSourceID>(localDefaults().begin(), localDefaults().end()),
              (std::vector<ContactSourceID>{ContactSourceID::addressBook, ContactSourceID::macContacts,
                                            ContactSourceID::vCard, ContactSourceID::messageText}));
}

TEST(ContactSourceIDTest, ReadsOnlyTheExactWords) {
    // Near misses in case, length and spacing. "addressBook" is the enumerator's spelling, while
    // the stored word is "addressbook", so it must be refused too.
    for (const std::string word : {"MACOS", "Macos", "mac", "", "macos ", "text2", "addressBook"}) {
        EXPECT_EQ(contactSourceIDFromRawValue(word), std::nullopt) << '"' << word << '"';
    }
    // The exact word still reads, so the loop above can't pass merely because the reader refuses
    // everything.
    EXPECT_EQ(contactSourceIDFromRawValue("macos"), ContactSourceID::macContacts);
}

TEST(ContactSourceIDTest, SortsIntoRunOrder) {
    std::vector<ContactSourceID> ids{ContactSourceID::llm, ContactSourceID::addressBook, ContactSourceID::m365Mail,
                                     ContactSourceID::vCard};
    // Ranks 6, 0, 4, 3 must come out as 0, 3, 4, 6. Sorting by word would put "llm" second, so
    // this input tells rank order from alphabetical order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<ContactSourceID>{ContactSourceID::addressBook, ContactSourceID::vCard,
                                                 ContactSourceID::m365Mail, ContactSourceID::llm}));
}

TEST(ContactSourceIDTest, EncodesAsItsWordAndRefusesAnyOtherValue) {
    EXPECT_EQ(nlohmann::json(ContactSourceID::m365Contacts).dump(), "\"m365-contacts\"");
    EXPECT_EQ(nlohmann::json::parse("\"text\"").get<ContactSourceID>(), ContactSourceID::messageText);
    // Each text is valid JSON, so parsing succeeds and the exception has to come from the
    // conversion. A string that is no known word and a value of the wrong type must both raise a
    // JSON exception, even an array that holds a valid word.
    for (const char* bad : {"\"Text\"", "\"\"", "5", "null", "[\"llm\"]"}) {
        EXPECT_THROW((void)nlohmann::json::parse(bad).get<ContactSourceID>(), nlohmann::json::exception) << bad;
    }
}

TEST(NameCandidateTest, ConstructionCleansTheNameAndClampsTheConfidence) {
    struct Case {
        std::string name;
        double confidence;
        std::string expectedName;
        double expectedConfidence;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Runs of whitespace become one space and the ends are trimmed, including the no-break space
    // and the line separator. Control and text-direction characters vanish without leaving a
    // space. Finite confidences are clamped to 0 through 1, so 1.7 gives 1, but infinity gives 0,
    // which means non-finite values must be caught before the clamp. A name of nothing but
    // whitespace becomes empty and the candidate is still built.
    const std::vector<Case> cases{
        {"  Anna  Berg\n", 0.95, "Anna Berg", 0.95},
        {"\u202EAnna\a\u2066 Berg\x7F", 0.95, "Anna Berg", 0.95},
        {"\t\u00A0Zoë\u2028", -0.2, "Zoë", 0},
        {"Anna", 1.7, "Anna", 1},
        {"Anna", nan, "Anna", 0},
        {"Anna", infinity, "Anna", 0},
        {"Anna", -infinity, "Anna", 0},
        {"Anna", -0.0, "Anna", 0},
        {"Anna", 1, "Anna", 1},
        {" \n ", 0.5, "", 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.confidence));
        const NameCandidate candidate("+14155550100", c.name, ContactSourceID::messageText, "why", c.confidence, false);
        EXPECT_EQ(candidate.name, c.expectedName);
        EXPECT_EQ(candidate.confidence, c.expectedConfidence);
        // Negative zero compares equal to zero, so the comparison above would let it through; the
        // sign bit shows whether it was really replaced.
        EXPECT_FALSE(std::signbit(candidate.confidence));
        EXPECT_EQ(candidate.handleKey, "+14155550100");
        EXPECT_EQ(candidate.evidence, "why");
    }
}

TEST(NameCandidateTest, KeepsAnExactMatchOnlyFromAnAddressBook) {
    for (ContactSourceID id : allContactSourceIDs()) {
        const NameCandidate exact("k", "Anna", id, "", 0.95, true);
        const NameCandidate notExact("k", "Anna", id, "", 0.95, false);
        // Each source is asked for an exact match, and the flag must survive just where
        // isAddressBook() holds. The second candidate shows that a false flag is never raised to
        // true.
        EXPECT_EQ(exact.exactMatch, isAddressBook(id)) << id;
        EXPECT_FALSE(notExact.exactMatch) << id;
    }
}

TEST(NameCandidateTest, EqualityAndHashCoverEveryField) {
    const NameCandidate base("k", "Anna", ContactSourceID::macContacts, "card", 0.5, true);
    NameCandidate otherEvidence = base;
    otherEvidence.evidence = "another card";
    EXPECT_NE(base, otherEvidence);
    const std::unordered_set<NameCandidate> both{base, otherEvidence};
    EXPECT_EQ(both.size(), 2u);

    // Zero and negative zero are equal, so they must land in one bucket.
    NameCandidate zero = base;
    zero.confidence = 0.0;
    NameCandidate negativeZero = base;
    // Assigning the field goes around the constructor, which would have turned -0.0 into plain
    // zero.
    negativeZero.confidence = -0.0;
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(std::hash<NameCandidate>{}(zero), std::hash<NameCandidate>{}(negativeZero));
    EXPECT_EQ((std::unordered_set<NameCandidate>{zero, negativeZero}).size(), 1u);

    NameCandidate otherSource = base;
    otherSource.source = ContactSourceID::addressBook;
    EXPECT_NE(base, otherSource);
    // A hash set would tolerate equal hashes for unequal values. This asks for more: the source
    // must take part in the hash.
    EXPECT_NE(std::hash<NameCandidate>{}(base), std::hash<NameCandidate>{}(otherSource));
}

// The phrase is the kind, then a colon and the detail; a source that ran has no detail and no
// colon. Equality needs both parts to agree, so the same "x" under failed and unavailable differs.
TEST(SourceStatusTest, DescribesItselfInOnePhrase) {
    EXPECT_EQ(SourceStatus::permissionNotGranted("no access").description(), "permission not granted: no access");
    EXPECT_EQ(SourceStatus::unavailable("not signed in").description(), "unavailable: not signed in");
    EXPECT_EQ(SourceStatus::failed("HTTP 500").description(), "failed: HTTP 500");
    EXPECT_EQ(SourceStatus::ran().description(), "ran");
    EXPECT_EQ(SourceStatus::failed("x"), SourceStatus::failed("x"));
    EXPECT_NE(SourceStatus::failed("x"), SourceStatus::unavailable("x"));
    EXPECT_NE(SourceStatus::failed("x"), SourceStatus::failed("y"));
}

TEST(EnrichmentHandleTest, EqualOnlyWhenEveryFieldIs) {
    const EnrichmentHandle one{.key = "+14155550100",
                               .address = "(415) 555-0100",
                               .identity = HandleIdentity::phone("+14155550100"),
                               .handleIDs = {1, 2}};
    EnrichmentHandle otherIDs = one;
    otherIDs.handleIDs = {1};
    EnrichmentHandle reordered = one;
    // The ids are compared as a sequence, so {2, 1} is a different handle from {1, 2} although it
    // holds the same ids.
    reordered.handleIDs = {2, 1};
    EXPECT_NE(one, otherIDs);
    EXPECT_NE(one, reordered);
    EXPECT_EQ(one, EnrichmentHandle(one));
    EXPECT_EQ(std::hash<EnrichmentHandle>{}(one), std::hash<EnrichmentHandle>{}(EnrichmentHandle(one)));
    // Four entries go in and three stay, because the second copy of the first handle is dropped as
    // a duplicate.
    EXPECT_EQ((std::unordered_set<EnrichmentHandle>{one, otherIDs, reordered, one}).size(), 3u);
}

}  // namespace
}  // namespace cobaltmere::enrichment
