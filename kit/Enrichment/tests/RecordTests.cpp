/*
 * Checks how the result of an enrichment run is written to an archive and what is accepted from
 * it. Candidates are wrapped in outcomes and resolved, EnrichmentRunner::record stores them as
 * suggestions and, when asked, accepts the exact matches, and the tests then read the suggestions
 * and current names back. Suggestions are stored before acceptances begin, and acceptances made
 * before a failure stay. The later tests rely on this order when a write fails partway.
 */
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Enrichment/EnrichmentRunner.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using archive::archiveDate;
using archive::ContactSuggestionError;
using archive::currentContactName;
using testsupport::FixtureArchive;
using ID = ContactSourceID;

// The time is handed to record, not read from a clock, so the stored createdAt can be compared
// exactly. The two runs lie 900 seconds apart.
const archive::ArchiveDate firstRun = archiveDate(1'800'000'000.0);
const archive::ArchiveDate secondRun = archiveDate(1'800'000'900.0);

// The table name goes into the SQL as it stands, so pass only literals. An aggregate without GROUP
// BY returns one row even for an empty table, which is why the result is dereferenced unchecked.
std::int64_t rows(FixtureArchive& fixture, const std::string& table) {
    return *fixture.connection().scalarInt("SELECT count(*) FROM " + table);
}

// A result as a run would return it: the outcomes in run order, resolved.
EnrichmentResult resultOf(std::vector<SourceOutcome> outcomes) {
    EnrichmentResult result;
    result.outcomes = std::move(outcomes);
    // The candidates are read from the result itself, so the outcomes have to be moved in before
    // this line; resolving first would leave nothing to apply.
    result.resolved = SuggestionResolver::resolve(result.candidates());
    return result;
}

SourceOutcome outcome(ID source, std::vector<NameCandidate> candidates) {
    return {source, SourceStatus::ran(), std::move(candidates), 0, 0};
}

NameCandidate named(std::string key, std::string name, ID source, double confidence, bool exact,
                    std::string evidence = "found") {
    return NameCandidate(std::move(key), std::move(name), source, std::move(evidence), confidence, exact);
}

TEST(EnrichmentRecordTest, StoresEveryCandidateAndAcceptsNothingWithoutApplyExact) {
    FixtureArchive fixture;
    // "+1415" would qualify for applying, since "Anna Berg" is an exact address book match and
    // "Anna" agrees with it. The false passed to record is therefore what keeps contact_override
    // empty.
    const EnrichmentResult result = resultOf({outcome(ID::addressBook, {named("+1415", "Anna Berg", ID::addressBook, 0.95, true)}),
                                              outcome(ID::messageText, {named("+1415", "Anna", ID::messageText, 0.5, false),
                                                                        named("b@x.org", "Bo", ID::messageText, 0.4, false)})});
    const EnrichmentRecord record = EnrichmentRunner::record(result, fixture.archive(), false, "run-1", firstRun);
    EXPECT_EQ(record, (EnrichmentRecord{.runID = "run-1", .suggestionsAdded = 3, .suggestionsSeen = 3, .applied = {}}));
    EXPECT_EQ(rows(fixture, "contact_override"), 0);

    const std::vector<archive::ContactSuggestionRecord> stored = archive::contactSuggestions(fixture.archive(), std::nullopt);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].normalizedValue, "+1415");
    EXPECT_EQ(stored[0].displayName, "Anna Berg");
    EXPECT_EQ(stored[0].source, "addressbook");
    EXPECT_EQ(stored[0].evidence, "found");
    EXPECT_EQ(stored[0].confidence, 0.95);
    EXPECT_TRUE(stored[0].exactMatch);
    EXPECT_EQ(stored[0].runID, "run-1");
    EXPECT_EQ(stored[0].createdAt, 1'800'000'000.0);
    // The two rows after the first both come from message text, so this holds whichever of them is
    // last.
    EXPECT_EQ(stored[2].source, "text");
}

TEST(EnrichmentRecordTest, EqualSuggestionsShareOneRowAndASecondRunAddsNone) {
    FixtureArchive fixture;
    const EnrichmentResult first = resultOf({outcome(ID::messageText, {named("+1415", "Anna", ID::messageText, 0.5, false),
                                                                       named("+1415", "Anna", ID::messageText, 0.5, false),
                                                                       named("+1416", "Cleo", ID::messageText, 0.4, false)})});
    const EnrichmentRecord once = EnrichmentRunner::record(first, fixture.archive(), false, "run-1", firstRun);
    // Seen counts the candidates handed in, added counts the new rows: the repeated "Anna" makes 3
    // seen but 2 added.
    EXPECT_EQ(once.suggestionsAdded, 2);
    EXPECT_EQ(once.suggestionsSeen, 3);

    // The same names from the same places, with other evidence and confidence.
    const EnrichmentResult second = resultOf({outcome(ID::messageText, {named("+1415", "Anna", ID::messageText, 0.6, false, "again"),
                                                                        named("+1416", "Cleo", ID::messageText, 0.1, false, "again")})});
    // Applying is switched on here, yet applied stays empty because neither candidate is an exact
    // match. A row is recognised by its address, name and place: "Anna" at 0.6 with other evidence
    // still meets the row stored at 0.5.
    const EnrichmentRecord again = EnrichmentRunner::record(second, fixture.archive(), true, "run-2", secondRun);
    EXPECT_EQ(again, (EnrichmentRecord{.runID = "run-2", .suggestionsAdded = 0, .suggestionsSeen = 2, .applied = {}}));
    EXPECT_EQ(rows(fixture, "contact_suggestion"), 2);
}

TEST(EnrichmentRecordTest, AppliesOnlyUncontestedExactMatchesOfUnnamedAddressesUnderTheirOwnName) {
    FixtureArchive fixture;
    // This name has to exist before the run is recorded, as it is what keeps the exact match for
    // "+1003" from being applied.
    fixture.addContactOverride("+1003", "Named Already");
    // One address for each rule: "+1001" has an exact match and an agreeing "anna", "+1002" a
    // dissent, "+1003" a name already, "+1004" an exact match under another name than the resolved
    // one, and "+1005" a lone exact match.
    const EnrichmentResult result = resultOf({
        outcome(ID::addressBook, {named("+1001", "Anna Berg", ID::addressBook, 0.95, true),
                                  named("+1002", "Bo Ek", ID::addressBook, 0.95, true),
                                  named("+1003", "Cleo Dahl", ID::addressBook, 0.95, true),
                                  named("+1004", "Dana Lind", ID::addressBook, 0.95, false)}),
        outcome(ID::macContacts, {named("+1004", "Dana", ID::macContacts, 0.95, true),
                                  named("+1005", "Eva", ID::macContacts, 0.95, true)}),
        // Message text names the second number otherwise: a dissent.
        outcome(ID::messageText, {named("+1002", "Frank", ID::messageText, 0.5, false),
                                  named("+1001", "anna", ID::messageText, 0.5, false)}),
    });
    const EnrichmentRecord record = EnrichmentRunner::record(result, fixture.archive(), true, "run-1", firstRun);

    // +1004 resolves to "Dana Lind" (the backup's card leads), but only "Dana" was matched
    // exactly; accepting it would write a name the owner was not shown.
    EXPECT_EQ(record.applied, (std::vector<std::string>{"+1001", "+1005"}));
    EXPECT_EQ(currentContactName(fixture.archive(), "+1001").displayName, "Anna Berg");
    EXPECT_EQ(currentContactName(fixture.archive(), "+1005").displayName, "Eva");
    EXPECT_EQ(currentContactName(fixture.archive(), "+1002").displayName, std::nullopt);
    EXPECT_EQ(currentContactName(fixture.archive(), "+1003").displayName, "Named Already");
    EXPECT_EQ(currentContactName(fixture.archive(), "+1004").displayName, std::nullopt);
    // The acceptance names the stored suggestion it came from.
    const std::optional<std::int64_t> accepted = currentContactName(fixture.archive(), "+1001").suggestionID;
    ASSERT_TRUE(accepted);
    // Two suggestions are stored for "+1001"; the acceptance must point at the exact address book
    // row, not at the agreeing "anna" from message text.
    EXPECT_EQ(archive::contactSuggestion(fixture.archive(), *accepted)->source, "addressbook");
    // One override from the fixture plus the two applied ones.
    EXPECT_EQ(rows(fixture, "contact_override"), 3);
}

TEST(EnrichmentRecordTest, AcceptancesWrittenTogetherKeepThoseBeforeARefusal) {
    FixtureArchive fixture;
    const std::vector<std::int64_t> ids = archive::addContactSuggestions(
        fixture.archive(),
        std::vector<archive::NewContactSuggestion>{{"+1001", "Anna", "macos", "card", 0.95, true},
                                                   {"", "Nobody", "macos", "card", 0.95, true},
                                                   {"+1003", "Cleo", "macos", "card", 0.95, true}},
        "run-1", firstRun);
    // The second has no matching form: refused, after the first and before the third.
    const ContactSuggestionError error = testsupport::thrown<ContactSuggestionError>(
        [&] { archive::acceptContactSuggestions(fixture.archive(), ids, secondRun); });
    // An empty address can be stored and gets an id like the others; it is refused only when it is
    // accepted. The ids come back in the order of the suggestions, which the indexes below rely
    // on.
    EXPECT_EQ(error.kind(), ContactSuggestionError::Kind::noMatchingForm);
    EXPECT_EQ(currentContactName(fixture.archive(), "+1001").suggestionID, ids[0]);
    EXPECT_EQ(currentContactName(fixture.archive(), "+1003").displayName, std::nullopt);
    EXPECT_EQ(rows(fixture, "contact_override"), 1);

    // The ids are passed in reverse, and ids[0] was accepted before. Accepting it again is not
    // refused, and the returned rows follow the order of the arguments, not of the ids.
    const std::vector<std::int64_t> rowsAdded = archive::acceptContactSuggestions(
        fixture.archive(), std::vector<std::int64_t>{ids[2], ids[0]}, secondRun);
    ASSERT_EQ(rowsAdded.size(), 2u);
    EXPECT_EQ(currentContactName(fixture.archive(), "+1003").overrideID, rowsAdded[0]);
    EXPECT_EQ(currentContactName(fixture.archive(), "+1001").overrideID, rowsAdded[1]);
    EXPECT_TRUE(archive::acceptContactSuggestions(fixture.archive(), {}, secondRun).empty());
}

// Applying exact matches where the third write fails the way a full disk does (SQLite rolls the
// whole transaction back): the two before it stay accepted, and the error reaches the caller.
TEST(EnrichmentRecordTest, AppliedMatchesBeforeAFailedWriteStay) {
    FixtureArchive fixture;
    std::vector<NameCandidate> exact;
    for (const char* key : {"+1001", "+1002", "+1003", "+1004"}) {
        exact.push_back(named(key, std::string("Name ") + key, ID::addressBook, 0.95, true));
    }
    const EnrichmentResult result = resultOf({outcome(ID::addressBook, exact)});
    // The trigger runs before the insert, so the first two writes see 0 and 1 rows and pass, while
    // the third sees 2 and fails. RAISE(ROLLBACK) undoes the whole open transaction, so the first
    // two survive only if they were committed earlier. A TEMP trigger fires just for the
    // connection that made it, so the archive has to write through this same connection.
    fixture.connection().execute(
        "CREATE TEMP TABLE disk(full INTEGER); INSERT INTO disk VALUES (1);"
        "CREATE TEMP TRIGGER third_write_fails BEFORE INSERT ON contact_override "
        "WHEN (SELECT full FROM disk) AND (SELECT count(*) FROM contact_override) >= 2 "
        "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END");
    EXPECT_ANY_THROW(EnrichmentRunner::record(result, fixture.archive(), true, "run-1", firstRun));
    EXPECT_EQ(currentContactName(fixture.archive(), "+1001").displayName, "Name +1001");
    EXPECT_EQ(currentContactName(fixture.archive(), "+1002").displayName, "Name +1002");
    EXPECT_EQ(currentContactName(fixture.archive(), "+1003").displayName, std::nullopt);
    EXPECT_EQ(rows(fixture, "contact_override"), 2);
    // The suggestions themselves were stored before any acceptance.
    EXPECT_EQ(rows(fixture, "contact_suggestion"), 4);

    // Once the disk has room, a second run applies the rest.
    fixture.connection().execute("UPDATE disk SET full = 0");
    // The same result is recorded again. "+1001" and "+1002" now have names and are passed over,
    // so only the two that were left are applied.
    const EnrichmentRecord again = EnrichmentRunner::record(result, fixture.archive(), true, "run-2", secondRun);
    EXPECT_EQ(again.applied, (std::vector<std::string>{"+1003", "+1004"}));
}

TEST(EnrichmentRecordTest, AReadOnlyArchiveRefusesAndStoresNothing) {
    FixtureArchive fixture;
    fixture.close();
    const std::unique_ptr<archive::Archive> readOnly = fixture.openReadOnly();
    const EnrichmentResult result = resultOf({outcome(ID::messageText, {named("+1415", "Anna", ID::messageText, 0.5, false)})});
    // Applying is requested too, but the refusal has to come before the first suggestion is
    // written, as the count below shows.
    const ContactSuggestionError error = testsupport::thrown<ContactSuggestionError>(
        [&] { EnrichmentRunner::record(result, *readOnly, true, "run-1", firstRun); });
    EXPECT_STREQ(error.what(), "the archive is open read-only");
    // The count goes through the read-only archive's own connection, because the fixture's was
    // closed above.
    EXPECT_EQ(*readOnly->connection.scalarInt("SELECT count(*) FROM contact_suggestion"), 0);
}

}  // namespace
}  // namespace cobaltmere::enrichment
