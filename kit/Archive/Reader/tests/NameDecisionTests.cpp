/*
 * Runs the contact-name store and the owner's decisions against fixture archives. Suggestions go
 * into contact_suggestion; accepting one or typing a name appends to contact_override, and
 * rejecting appends to contact_suggestion_rejection. The pending list shows what is still
 * undecided, and the newest override row decides the current name. Since decisions add rows
 * instead of changing old ones, many checks count rows as well as reading results. The rename
 * tests at the end read the names back with the sources they came from.
 */
#include "Archive/Reader/ContactNames.h"
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace cobaltmere::archive {
namespace {

using sqlitekit::SQLiteError;
using sqlitekit::SQLiteValue;
using testsupport::FixtureArchive;
using testsupport::thrown;

// Two instants 500 seconds apart, so a stored time shows which call wrote the row.
const ArchiveDate firstRun = archiveDate(1'800'000'000.0);
const ArchiveDate secondRun = archiveDate(1'800'000'500.0);

// The table name is joined into the SQL because SQLite cannot bind an identifier; pass only
// literal names. The dereference relies on count(*) giving one row even for an empty table, where
// it is 0.
std::int64_t count(FixtureArchive& fixture, const std::string& table) {
    return *fixture.connection().scalarInt("SELECT count(*) FROM " + table);
}

// The defaults let a test spell out only the fields it is about. exactMatch is fixed at false
// here; the row rule test covers true.
NewContactSuggestion suggestion(std::string value, std::string name, std::string source = "text",
                                double confidence = 0.5, std::string evidence = "signed the message") {
    return {.normalizedValue = std::move(value),
            .displayName = std::move(name),
            .source = std::move(source),
            .evidence = std::move(evidence),
            .confidence = confidence,
            .exactMatch = false};
}

// The returned ids line up with the input list, repeats included, and the tests index them on that
// basis.
std::vector<std::int64_t> add(FixtureArchive& fixture, std::vector<NewContactSuggestion> suggestions,
                              std::string_view runID = "run-1", ArchiveDate at = firstRun) {
    return addContactSuggestions(fixture.archive(), suggestions, runID, at);
}

// Keeps the order of the pending list, so comparing the result checks order as well as membership.
std::vector<std::int64_t> pendingIDs(Archive& archive) {
    std::vector<std::int64_t> ids;
    for (const PendingContactSuggestion& pending : pendingContactSuggestions(archive)) ids.push_back(pending.record.id);
    return ids;
}

// ---- The suggestion store ----------------------------------------------------------------

TEST(ContactSuggestionStore, StoresEachValueNameAndSourceOnceAndAnswersInInputOrder) {
    FixtureArchive fixture;
    // Value, name and source together identify a suggestion. Index 2 repeats index 0 with another
    // confidence and evidence, while index 1 differs in source, index 3 only in letter case and
    // index 4 in value.
    const std::vector<std::int64_t> ids =
        add(fixture, {suggestion("14155550100", "Ann Lee", "text", 0.4, "first evidence"),
                      suggestion("14155550100", "Ann Lee", "llm"),
                      suggestion("14155550100", "Ann Lee", "text", 0.9, "second evidence"),
                      suggestion("14155550100", "ann lee", "text"),
                      suggestion("14155550199", "Ann Lee", "text")});

    // Five answers for four rows: the repeat shares the first one's id.
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[2], ids[0]);
    EXPECT_EQ(std::set<std::int64_t>({ids[0], ids[1], ids[3], ids[4]}).size(), 4u);
    EXPECT_EQ(count(fixture, "contact_suggestion"), 4);

    // A later run proposing the same again gets the stored row back, unchanged.
    const std::vector<std::int64_t> again =
        add(fixture, {suggestion("14155550100", "Ann Lee", "text", 0.1, "third evidence")}, "run-2", secondRun);
    EXPECT_EQ(again, std::vector<std::int64_t>{ids[0]});
    EXPECT_EQ(count(fixture, "contact_suggestion"), 4);

    const std::optional<ContactSuggestionRecord> stored = contactSuggestion(fixture.archive(), ids[0]);
    ASSERT_TRUE(stored);
    // The first write wins as a whole: confidence 0.4 and the first evidence survive the later 0.9
    // and 0.1, and the run and time are still those of run-1.
    EXPECT_EQ(*stored, (ContactSuggestionRecord{.id = ids[0],
                                                .normalizedValue = "14155550100",
                                                .displayName = "Ann Lee",
                                                .source = "text",
                                                .evidence = "first evidence",
                                                .confidence = 0.4,
                                                .exactMatch = false,
                                                .runID = "run-1",
                                                .createdAt = 1'800'000'000.0}));
}

TEST(ContactSuggestionStore, ClampsConfidenceAndCountsANonFiniteOneAsZero) {
    // Finite scores are clamped to the range 0 to 1. Positive infinity must give 0 although
    // clamping alone would give 1, so finiteness has to be tested before the clamp.
    const struct {
        double given;
        double stored;
    } cases[] = {
        {1.7, 1.0},
        {-0.2, 0.0},
        {0.0, 0.0},
        {1.0, 1.0},
        {0.25, 0.25},
        {std::numeric_limits<double>::quiet_NaN(), 0.0},
        {std::numeric_limits<double>::infinity(), 0.0},
        {-std::numeric_limits<double>::infinity(), 0.0},
    };
    FixtureArchive fixture;
    std::vector<NewContactSuggestion> suggestions;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        // The index makes each value different. With equal values the entries would share value,
        // name and source, collapse into one row and keep only the first confidence.
        suggestions.push_back(suggestion("1415555010" + std::to_string(index), "Ann", "text", cases[index].given));
    }
    // One bad score must not cost the run its other suggestions.
    const std::vector<std::int64_t> ids = add(fixture, suggestions);
    ASSERT_EQ(ids.size(), std::size(cases));
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        // Reads the column itself, so the check covers what was written and not a correction made
        // while reading.
        const double stored =
            *fixture.connection().scalar("SELECT confidence FROM contact_suggestion WHERE id = ?", ids[index]).asReal();
        EXPECT_EQ(stored, cases[index].stored) << "given " << cases[index].given;
    }
}

TEST(ContactSuggestionStore, AnEmptyListStoresNothing) {
    FixtureArchive fixture;
    // On a writable archive an empty list simply succeeds. The read-only test further down expects
    // the same empty list to be refused.
    EXPECT_TRUE(add(fixture, {}).empty());
    EXPECT_EQ(count(fixture, "contact_suggestion"), 0);
}

TEST(ContactSuggestionStore, AFailureInsideARunKeepsNoneOfItsSuggestions) {
    FixtureArchive fixture;
    // Stored by an earlier call that succeeded. The final count of 1 is this row, so the failure
    // must undo its own run and nothing before it.
    add(fixture, {suggestion("14155550100", "Kept")});
    // RAISE(ABORT) undoes only the failing insert and leaves an open transaction open. "First"
    // therefore disappears only if the store rolls back the whole run. A TEMP trigger belongs to
    // the connection that created it and is not kept in the database file.
    fixture.connection().execute(
        "CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON contact_suggestion WHEN NEW.display_name = 'Boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
    const SQLiteError error = thrown<SQLiteError>([&] {
        add(fixture, {suggestion("14155550101", "First"), suggestion("14155550102", "Boom")});
    });
    EXPECT_NE(error.message().find("refused for the test"), std::string::npos) << error.what();
    EXPECT_EQ(count(fixture, "contact_suggestion"), 1);
    // A transaction left open here would swallow later writes on this connection into the failed
    // run.
    EXPECT_FALSE(fixture.connection().isInTransaction());
}

TEST(ContactSuggestionStore, ListsAllOrOneValueInIdOrder) {
    FixtureArchive fixture;
    // The value "222" comes before "111" so that id order and value order differ, and sorting by
    // value would fail the check.
    const std::vector<std::int64_t> ids = add(fixture, {suggestion("222", "B"), suggestion("111", "A"),
                                                        suggestion("222", "C")});
    std::vector<std::int64_t> all;
    for (const auto& record : contactSuggestions(fixture.archive(), std::nullopt)) all.push_back(record.id);
    EXPECT_EQ(all, ids);

    std::vector<std::string> names;
    for (const auto& record : contactSuggestions(fixture.archive(), std::string("222"))) names.push_back(record.displayName);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "C"}));
    EXPECT_TRUE(contactSuggestions(fixture.archive(), std::string("333")).empty());
    // An unknown id gives an empty optional, not an error; accepting an unknown id does throw.
    EXPECT_FALSE(contactSuggestion(fixture.archive(), 9999));
}

TEST(ContactSuggestionStore, RowRuleNeedsTheFourKeyColumnsAndDefaultsTheRest) {
    // The value lists below follow this column order, with the four required columns first.
    const std::vector<std::string> columns = {"id", "normalized_value", "display_name", "source", "evidence",
                                              "confidence", "exact_match", "run_id", "created_at"};
    const auto row = [&](std::vector<SQLiteValue> values) { return sqlitekit::Row(columns, std::move(values)); };
    const SQLiteValue null;
    const auto text = [](std::string value) { return SQLiteValue::text(std::move(value)); };
    const auto integer = [](std::int64_t value) { return SQLiteValue::integer(value); };

    // exact_match holds 2 and must still read as true, so the flag cannot be a comparison with 1.
    const auto full = suggestionRecord(row({integer(7), text("111"), text("Ann"), text("llm"), text("why"),
                                            SQLiteValue::real(0.75), integer(2), text("run-9"), SQLiteValue::real(5.5)}));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (ContactSuggestionRecord{.id = 7, .normalizedValue = "111", .displayName = "Ann",
                                              .source = "llm", .evidence = "why", .confidence = 0.75,
                                              .exactMatch = true, .runID = "run-9", .createdAt = 5.5}));

    // NULL in the five optional columns becomes an empty string, 0 or false, and the row is still
    // accepted.
    const auto defaults = suggestionRecord(row({integer(8), text("111"), text("Ann"), text("llm"), null, null, null,
                                                null, null}));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, (ContactSuggestionRecord{.id = 8, .normalizedValue = "111", .displayName = "Ann",
                                                  .source = "llm", .evidence = "", .confidence = 0,
                                                  .exactMatch = false, .runID = "", .createdAt = 0}));

    // Each pass blanks one of the first four columns and leaves the other three filled, so a
    // failure names the column at fault. The list is rebuilt every time, otherwise the blanks
    // would add up from pass to pass.
    for (std::size_t key = 0; key < 4; ++key) {
        std::vector<SQLiteValue> values = {integer(9), text("111"), text("Ann"), text("llm"), null, null,
                                           integer(0), null, null};
        values[key] = null;
        EXPECT_FALSE(suggestionRecord(row(values))) << "without " << columns[key];
    }
}

TEST(ContactSuggestionStore, AcceptingAppendsAnOverrideCarryingTheSuggestion) {
    FixtureArchive fixture;
    const std::int64_t id = add(fixture, {suggestion("14155550100", "Ann Lee")}).front();
    // Accepting the same suggestion twice is allowed and not merged: each call appends its own
    // override row, and the later one gets the higher id.
    const std::int64_t first = acceptContactSuggestion(fixture.archive(), id, firstRun);
    const std::int64_t second = acceptContactSuggestion(fixture.archive(), id, secondRun);
    EXPECT_GT(second, first);

    const auto rows = fixture.connection().query(
        "SELECT normalized_value, display_name, created_at, suggestion_id FROM contact_override ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].string("normalized_value"), "14155550100");
    EXPECT_EQ(rows[1].string("display_name"), "Ann Lee");
    EXPECT_EQ(rows[1].real("created_at"), 1'800'000'500.0);
    EXPECT_EQ(rows[1].int64("suggestion_id"), id);

    // Both rows carry the same name, so the override id is what shows that the later acceptance is
    // the current one.
    EXPECT_EQ(currentContactName(fixture.archive(), "14155550100"),
              (CurrentContactName{.displayName = "Ann Lee", .overrideID = second, .suggestionID = id}));
}

TEST(ContactSuggestionStore, AcceptingAnUnknownSuggestionWritesNothing) {
    FixtureArchive fixture;
    const ContactSuggestionError error =
        thrown<ContactSuggestionError>([&] { acceptContactSuggestion(fixture.archive(), 42, firstRun); });
    EXPECT_EQ(error, ContactSuggestionError::notFound(42));
    EXPECT_STREQ(error.what(), "there is no contact suggestion 42");
    EXPECT_EQ(count(fixture, "contact_override"), 0);
}

TEST(ContactSuggestionStore, AcceptingSeveralKeepsTheAcceptancesBeforeARefusal) {
    FixtureArchive fixture;
    const std::vector<std::int64_t> ids =
        add(fixture, {suggestion("111", "Ann"), suggestion("222", "Bo"), suggestion("333", "Cy")});
    EXPECT_TRUE(acceptContactSuggestions(fixture.archive(), std::vector<std::int64_t>{}, firstRun).empty());

    // The ids are passed in reverse, so this shows that overrides are written, and their ids
    // returned, in the order asked for: Bo first, then Ann.
    const std::vector<std::int64_t> rows =
        acceptContactSuggestions(fixture.archive(), std::vector<std::int64_t>{ids[1], ids[0]}, firstRun);
    const auto written =
        fixture.connection().query("SELECT id, display_name, suggestion_id FROM contact_override ORDER BY id");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(rows, (std::vector<std::int64_t>{*written[0].int64("id"), *written[1].int64("id")}));
    EXPECT_EQ(written[0].string("display_name"), "Bo");
    EXPECT_EQ(written[1].int64("suggestion_id"), ids[0]);

    // The unknown id stops the list: the acceptance before it stays, the one after it is not made.
    const ContactSuggestionError error = thrown<ContactSuggestionError>([&] {
        acceptContactSuggestions(fixture.archive(), std::vector<std::int64_t>{ids[2], 999, ids[0]}, secondRun);
    });
    EXPECT_EQ(error, ContactSuggestionError::notFound(999));
    // Two rows from the earlier call plus the one for ids[2] make 3. Unlike rejecting, accepting a
    // list is not undone when a later id fails, so a caller that catches the error must expect
    // part of the list to be done.
    EXPECT_EQ(count(fixture, "contact_override"), 3);
    EXPECT_EQ(currentContactName(fixture.archive(), "333").suggestionID, ids[2]);
}

TEST(ContactSuggestionStore, CurrentNameFollowsOnlyTheNewestOverride) {
    FixtureArchive fixture;
    fixture.addContact("111", "Phone Name");
    // A name added without a suggestion leaves suggestionID empty, which sets it apart from an
    // accepted one.
    const std::int64_t typed = fixture.addContactOverride("111", "Typed");
    EXPECT_EQ(currentContactName(fixture.archive(), "111"),
              (CurrentContactName{.displayName = "Typed", .overrideID = typed, .suggestionID = std::nullopt}));

    // A clearing row hides the older named rows; the view falls back to the phone's name.
    fixture.addContactOverride("111", std::nullopt);
    // The override id is empty too: a clearing row is not reported as the source of the phone's
    // name.
    EXPECT_EQ(currentContactName(fixture.archive(), "111"), (CurrentContactName{.displayName = "Phone Name"}));

    // With neither a contact nor an override the result is an empty value, not an error.
    EXPECT_EQ(currentContactName(fixture.archive(), "222"), CurrentContactName{});
}

// ---- Suggestion decisions -----------------------------------------------------------------

TEST(SuggestionDecisions, RejectingIsAllOrNothing) {
    FixtureArchive fixture;
    const std::int64_t kept = add(fixture, {suggestion("111", "Ann")}).front();
    rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{}, firstRun);
    EXPECT_EQ(count(fixture, "contact_suggestion_rejection"), 0);

    // The valid id comes first on purpose. If it were written before 999 was found to be unknown
    // and then not undone, the count below would be 1.
    const ContactSuggestionError error = thrown<ContactSuggestionError>(
        [&] { rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{kept, 999}, firstRun); });
    EXPECT_STREQ(error.what(), "there is no contact suggestion 999");
    EXPECT_EQ(count(fixture, "contact_suggestion_rejection"), 0);

    // A repeated id is not merged; it appends two rejection rows. The number of rows is therefore
    // not the number of rejected names, which the next tests take from other calls.
    rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{kept, kept}, firstRun);
    EXPECT_EQ(count(fixture, "contact_suggestion_rejection"), 2);
}

TEST(SuggestionDecisions, ARejectedNameStaysRejectedForItsAddressWhateverItsCaseOrSource) {
    FixtureArchive fixture;
    const std::int64_t rejected = add(fixture, {suggestion("111", "Ann Lee", "text")}).front();
    rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{rejected}, firstRun);

    // Proposed after the rejection, by other sources and runs.
    const std::vector<std::int64_t> later = add(fixture,
                                                {suggestion("111", "ann lee", "llm"), suggestion("111", "Anne Lee", "llm"),
                                                 suggestion("222", "Ann Lee", "text")},
                                                "run-2", secondRun);
    // later[0] is hidden because "ann lee" matches the rejected "Ann Lee" at 111 despite its case
    // and source. later[1] is a different name at that address, and later[2] is the same name at
    // another address, so both stay.
    EXPECT_EQ(pendingIDs(fixture.archive()), (std::vector<std::int64_t>{later[1], later[2]}));
}

TEST(SuggestionDecisions, RejectedNamesCountOncePerAddressUntilForgotten) {
    FixtureArchive fixture;
    // With no rejection that counts, there is nothing to forget: no id comes back and no reset row
    // is written.
    EXPECT_EQ(forgetRejectedNames(fixture.archive(), firstRun), std::nullopt);
    EXPECT_EQ(count(fixture, "contact_suggestion_rejection_reset"), 0);

    const std::vector<std::int64_t> ids =
        add(fixture, {suggestion("111", "Ann"), suggestion("111", "Annie"), suggestion("222", "Bo")});
    // Both names belong to address 111, so two rejections count as 1. Bo at 222 then raises the
    // count to 2.
    rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{ids[0], ids[1]}, firstRun);
    EXPECT_EQ(rejectedNameCount(fixture.archive()), 1);
    rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{ids[2]}, firstRun);
    EXPECT_EQ(rejectedNameCount(fixture.archive()), 2);
    EXPECT_TRUE(pendingIDs(fixture.archive()).empty());

    const std::optional<std::int64_t> reset = forgetRejectedNames(fixture.archive(), secondRun);
    ASSERT_TRUE(reset);
    // Forgetting deletes no rejections. The reset row records the highest rejection id so far, and
    // rejections up to that id stop counting.
    EXPECT_EQ(fixture.connection().scalarInt("SELECT last_rejection_id FROM contact_suggestion_rejection_reset WHERE id = ?",
                                             *reset),
              fixture.connection().scalarInt("SELECT max(id) FROM contact_suggestion_rejection"));
    EXPECT_EQ(rejectedNameCount(fixture.archive()), 0);
    // All three suggestions come back in their old order, since neither rejecting nor forgetting
    // removes them from the store.
    EXPECT_EQ(pendingIDs(fixture.archive()), ids);
    // Nothing counts any more, so a second reset has nothing to forget.
    EXPECT_EQ(forgetRejectedNames(fixture.archive(), secondRun), std::nullopt);

    // A rejection after the reset counts again.
    rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{ids[2]}, secondRun);
    // The reset and this rejection both carry secondRun, so their times cannot tell which came
    // later. The rejection counts because its id lies above the one recorded in the reset.
    EXPECT_EQ(rejectedNameCount(fixture.archive()), 1);
    EXPECT_EQ(pendingIDs(fixture.archive()), (std::vector<std::int64_t>{ids[0], ids[1]}));
}

TEST(SuggestionDecisions, TypedNamesAreTrimmedAndNeverClear) {
    FixtureArchive fixture;
    const std::optional<std::int64_t> id =
        setContactOverrideForValue(fixture.archive(), "+1 (415) 555", "  Ann \n", firstRun);
    ASSERT_TRUE(id);
    const auto rows = fixture.connection().query(
        "SELECT id, normalized_value, display_name, created_at, suggestion_id FROM contact_override");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].int64("id"), id);
    // Taken as given: the caller has already computed the matching form.
    EXPECT_EQ(rows[0].string("normalized_value"), "+1 (415) 555");
    EXPECT_EQ(rows[0].string("display_name"), "Ann");
    EXPECT_EQ(rows[0].real("created_at"), 1'800'000'000.0);
    EXPECT_TRUE(rows[0].isNull("suggestion_id"));

    // A blank typed name writes no row and returns no id. setContactOverride treats the same input
    // as a request to clear, so the two calls are not interchangeable.
    EXPECT_EQ(setContactOverrideForValue(fixture.archive(), "111", " \t\n ", firstRun), std::nullopt);
    EXPECT_EQ(count(fixture, "contact_override"), 1);
}

TEST(SuggestionDecisions, PendingSuggestionsLeaveOutNamedAddressesAndCarryTheSmallestAddress) {
    FixtureArchive fixture;
    // Two written forms of one number share a matching form, which gives its suggestions two
    // addresses to choose from.
    fixture.addHandle({.address = "+14155550100", .service = "SMS", .normalized = "14155550100"});
    fixture.addHandle({.address = "(415) 555-0100", .service = "iMessage", .normalized = "14155550100"});
    fixture.addContact("14155550111", "Phone Name");
    fixture.addContactOverride("14155550122", "Owner Name");
    // Named and then cleared, this address has no current name, so its suggestion must be offered
    // again.
    fixture.addContactOverride("14155550133", "Cleared");
    fixture.addContactOverride("14155550133", std::nullopt);

    const std::vector<std::int64_t> ids =
        add(fixture, {suggestion("14155550100", "Ann"), suggestion("14155550111", "Bo"),
                      suggestion("14155550122", "Cy"), suggestion("14155550133", "Di"),
                      suggestion("14155550100", "Ann", "llm")});
    const std::vector<PendingContactSuggestion> pending = pendingContactSuggestions(fixture.archive());
    // Of five suggestions, the one whose address has a phone name (ids[1]) and the one whose
    // address has an owner's name (ids[2]) drop out. Indexes 0, 3 and 4 remain.
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].record.id, ids[0]);
    EXPECT_EQ(pending[0].address, "(415) 555-0100");  // "(" sorts before "+"
    EXPECT_EQ(pending[1].record.id, ids[3]);
    // No handle was added with this matching form. The suggestion is still listed, only without an
    // address.
    EXPECT_EQ(pending[1].address, std::nullopt);
    EXPECT_EQ(pending[2].record, *contactSuggestion(fixture.archive(), ids[4]));

    // Accepting one takes every suggestion of its address out of the list.
    acceptContactSuggestion(fixture.archive(), ids[0], secondRun);
    EXPECT_EQ(pendingIDs(fixture.archive()), std::vector<std::int64_t>{ids[3]});
    // The same reads work on a read-only opening.
    EXPECT_EQ(pendingIDs(*fixture.openReadOnly()), std::vector<std::int64_t>{ids[3]});
}

// ---- Refusals shared by every decision --------------------------------------------------------

TEST(NameDecisions, EveryWriterRefusesAReadOnlyArchiveBeforeWriting) {
    FixtureArchive fixture;
    const std::int64_t id = add(fixture, {suggestion("111", "Ann")}).front();
    // Gives "forget" something to forget. Without a rejection it could return early with no id,
    // and the refusal would not be put to the test.
    rejectContactSuggestions(fixture.archive(), std::vector<std::int64_t>{id}, firstRun);
    const std::unique_ptr<Archive> readOnly = fixture.openReadOnly();

    // The arguments are chosen so that a later check would answer differently: on a writable
    // archive the empty lists do nothing and 9999 is not found. Getting the read-only error shows
    // that this check runs first. setContactOverride is not in the list because its refusal is a
    // SQLiteError, tested under Renames.
    const std::pair<const char*, std::function<void()>> writers[] = {
        {"add", [&] { addContactSuggestions(*readOnly, std::vector<NewContactSuggestion>{}, "run", firstRun); }},
        {"accept", [&] { acceptContactSuggestion(*readOnly, 9999, firstRun); }},
        {"accept several", [&] { acceptContactSuggestions(*readOnly, std::vector<std::int64_t>{}, firstRun); }},
        {"reject", [&] { rejectContactSuggestions(*readOnly, std::vector<std::int64_t>{}, firstRun); }},
        {"forget", [&] { forgetRejectedNames(*readOnly, firstRun); }},
        {"type", [&] { setContactOverrideForValue(*readOnly, "111", "Ann", firstRun); }},
    };
    for (const auto& [name, write] : writers) {
        const ContactSuggestionError error = thrown<ContactSuggestionError>(write);
        EXPECT_EQ(error, ContactSuggestionError::readOnly()) << name;
        EXPECT_STREQ(error.what(), "the archive is open read-only") << name;
    }
    EXPECT_EQ(count(fixture, "contact_override"), 0);
    // The one rejection is the row written before the read-only opening.
    EXPECT_EQ(count(fixture, "contact_suggestion_rejection"), 1);
    EXPECT_EQ(count(fixture, "contact_suggestion_rejection_reset"), 0);
}

TEST(NameDecisions, NoNameIsKeptUnderTheEmptyMatchingForm) {
    FixtureArchive fixture;
    // An alphanumeric sender's matching form is empty, like every other such sender's.
    const std::int64_t id = add(fixture, {suggestion("", "Amazon")}).front();

    // A name saved under the empty form would apply to every sender that has it. The form arrives
    // in three ways: computed from the address, taken from the stored suggestion and passed in
    // directly. The store itself takes such a suggestion; only giving the name is refused.
    const std::pair<const char*, std::function<void()>> writers[] = {
        {"rename", [&] { setContactOverride(fixture.archive(), "Amazon", std::string("Shop"), firstRun); }},
        {"accept", [&] { acceptContactSuggestion(fixture.archive(), id, firstRun); }},
        {"type", [&] { setContactOverrideForValue(fixture.archive(), "", "Shop", firstRun); }},
    };
    for (const auto& [name, write] : writers) {
        const ContactSuggestionError error = thrown<ContactSuggestionError>(write);
        EXPECT_EQ(error, ContactSuggestionError::noMatchingForm()) << name;
        EXPECT_STREQ(error.what(), "an address without digits or an at sign cannot be given a name") << name;
    }
    EXPECT_EQ(count(fixture, "contact_override"), 0);
}

// ---- Renames -----------------------------------------------------------------------------

TEST(Renames, NamesAreTrimmedAndABlankNameClears) {
    // Trimming covers Unicode spaces, here a no-break space and an em space, as well as ASCII
    // ones, and leaves the space inside "Ann Lee" alone. Blank, empty and missing names are all
    // stored as NULL.
    const struct {
        std::optional<std::string> given;
        std::optional<std::string> stored;
    } cases[] = {
        {"Ann", "Ann"},
        {"  Ann Lee\n", "Ann Lee"},
        {"\u00A0Zoë\u2003", "Zoë"},
        {" \t\r\n ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& testCase : cases) {
        // Every call appends a row, so each case needs its own archive for the single-row check to
        // hold.
        FixtureArchive fixture;
        setContactOverride(fixture.archive(), "Ann@Example.com ", testCase.given, firstRun);
        const auto rows = fixture.connection().query(
            "SELECT normalized_value, display_name, created_at, suggestion_id FROM contact_override");
        // A blank name also writes a row. That row is what hides older names, so clearing must not
        // be skipped as if there were nothing to store.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].string("normalized_value"), "ann@example.com");
        EXPECT_EQ(rows[0].string("display_name"), testCase.stored) << testCase.given.value_or("(none)");
        EXPECT_EQ(rows[0].real("created_at"), 1'800'000'000.0);
        EXPECT_TRUE(rows[0].isNull("suggestion_id"));
    }
}

TEST(Renames, ReadOnlyArchiveRefusesTheInsert) {
    FixtureArchive fixture;
    const std::unique_ptr<Archive> readOnly = fixture.openReadOnly();
    // Here the connection refuses the INSERT and the error comes through as a SQLiteError. Callers
    // that handle only ContactSuggestionError would miss it.
    const SQLiteError error =
        thrown<SQLiteError>([&] { setContactOverride(*readOnly, "+14155550100", std::string("Ann"), firstRun); });
    EXPECT_EQ(error.code(), 23);
    EXPECT_EQ(error.message(), "cobaltmere: read-only connection (INSERT into contact_override denied)");
    EXPECT_EQ(count(fixture, "contact_override"), 0);
}

TEST(Renames, NameSourcesOfAnUnknownAddress) {
    FixtureArchive fixture;
    const ContactNameSources sources = readContactNameSources(fixture.connection(), "+1 415 555 0100");
    // The address stays as written, and the matching form is kept beside it for lookups.
    EXPECT_EQ(sources, (ContactNameSources{.address = "+1 415 555 0100", .normalizedValue = "14155550100"}));
    EXPECT_FALSE(sources.hasOverride());
    EXPECT_EQ(sources.resolvedName(), std::nullopt);
    // The formatted number is the last resort and appears only in displayName; resolvedName stays
    // empty, so a caller can tell a real name from a fallback.
    EXPECT_EQ(sources.displayName(), "(415) 555-0100");
}

TEST(Renames, NameSourcesFollowRenamesClearingAndTheNewestAddressBook) {
    FixtureArchive fixture;
    const std::int64_t older = fixture.addImportRun();
    const std::int64_t newer = fixture.addImportRun();
    // The rows are mixed so that each rule shows. "Older Still" is inserted last but belongs to
    // the older import, so the newest import wins over the newest row. Within that import the
    // first row, "Book Name", wins over "Second Card".
    fixture.addContact("14155550100", "Old Book Name", older);
    fixture.addContact("14155550100", "Book Name", newer);
    fixture.addContact("14155550100", "Second Card", newer);
    fixture.addContact("14155550100", "Older Still", older);

    // Renamed through one written form, read through another of the same number.
    setContactOverride(fixture.archive(), "(415) 555-0100", std::string("First"), firstRun);
    // Both renames carry the same time, so "Second" can win only by being inserted later.
    setContactOverride(fixture.archive(), "+14155550100", std::string("Second"), firstRun);
    // All the written forms used in this test lead to 14155550100, including this one without a
    // country code.
    ContactNameSources sources = readContactNameSources(fixture.connection(), "415.555.0100");
    EXPECT_EQ(sources.overrideName, "Second");
    EXPECT_EQ(sources.contactsName, "Book Name");
    EXPECT_EQ(sources.overrideRows, 2);
    EXPECT_TRUE(sources.hasOverride());
    EXPECT_EQ(sources.displayName(), "Second");

    setContactOverride(fixture.archive(), "+14155550100", std::nullopt, secondRun);
    sources = readContactNameSources(fixture.connection(), "+14155550100");
    EXPECT_EQ(sources.overrideName, std::nullopt);
    EXPECT_FALSE(sources.hasOverride());
    // overrideRows counts the whole history, clearing row included, so it can be 3 while
    // hasOverride is false. It does not tell whether a name is set.
    EXPECT_EQ(sources.overrideRows, 3);
    EXPECT_EQ(sources.displayName(), "Book Name");
}

TEST(Renames, ContactsNameKeepsAnEmptyNameAndDropsANullOne) {
    FixtureArchive fixture;
    fixture.addContact("111", "");
    fixture.addContact("222", std::nullopt);
    // Written with plain SQL because setContactOverride would turn the empty name into NULL. On
    // reading, an empty override counts as none.
    fixture.connection().run(
        "INSERT INTO contact_override (normalized_value, display_name, created_at) VALUES ('111', '', 1)");
    const ContactNameSources empty = readContactNameSources(fixture.connection(), "111");
    EXPECT_EQ(empty.overrideName, std::nullopt);
    EXPECT_EQ(empty.contactsName, "");
    // The empty contact name is used as it is, without falling back to the address. Only a NULL
    // name, as for 222, counts as missing.
    EXPECT_EQ(empty.displayName(), "");
    EXPECT_EQ(readContactNameSources(fixture.connection(), "222").contactsName, std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::archive
