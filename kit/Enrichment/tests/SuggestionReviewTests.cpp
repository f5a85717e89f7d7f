/*
 * Checks how pending suggestions are turned into groups, one for an address, and how decisions on
 * those groups are written back. Most tests store rows in a fixture archive, group the pending
 * ones, accept or reject, and read the names or a fresh grouping. A group is a snapshot: it does
 * not follow later changes in the archive, which several tests use. The last tests build rows in
 * memory and compare the groups with a plain construction on top of the resolver.
 */
#include "Archive/Reader/ContactSuggestions.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Enrichment/CanonicalKey.h"
#include "Enrichment/SuggestionResolver.h"
#include "Enrichment/SuggestionReview.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using archive::archiveDate;
using archive::ContactSuggestionError;
using archive::currentContactName;
using archive::pendingContactSuggestions;
using testsupport::FixtureArchive;
using testsupport::SuggestionFixture;
using ID = ContactSourceID;

const archive::ArchiveDate decided = archiveDate(1'800'000'000.0);

// The source is the stored word rather than an enum value, so a test can also store words that
// name no place. The returned row id is what the groups are checked against.
std::int64_t suggest(FixtureArchive& fixture, std::string key, std::string name, std::string source,
                     double confidence, bool exact = false) {
    return fixture.addSuggestion(SuggestionFixture{.normalizedValue = std::move(key),
                                                   .displayName = std::move(name),
                                                   .source = std::move(source),
                                                   .evidence = "seen",
                                                   .confidence = confidence,
                                                   .exactMatch = exact});
}

// Reads the pending rows anew on each call, so calling it again after a decision shows the effect,
// while groups taken earlier stay as they were.
std::vector<NameSuggestionGroup> groupsOf(FixtureArchive& fixture) {
    return SuggestionReview::groups(pendingContactSuggestions(fixture.archive()));
}

// Taking a span lets this accept both a plain vector and the record lists held by a group.
std::vector<std::int64_t> ids(std::span<const archive::ContactSuggestionRecord> records) {
    std::vector<std::int64_t> result;
    for (const auto& record : records) result.push_back(record.id);
    return result;
}

std::vector<std::string> keysOf(const std::vector<NameSuggestionGroup>& groups) {
    std::vector<std::string> result;
    for (const auto& group : groups) result.push_back(group.handleKey);
    return result;
}

std::int64_t overrides(FixtureArchive& fixture) {
    return *fixture.connection().scalarInt("SELECT count(*) FROM contact_override");
}

TEST(SuggestionReviewTest, BuildsOneGroupPerAddressFromThePendingRows) {
    FixtureArchive fixture;
    // Two handles share one normalized form. The group shows the smaller address, and "(" sorts
    // before "+", so "(415) 555-0100" is expected below although it was added second.
    fixture.addHandle({.address = "+14155550100", .normalized = "+14155550100"});
    fixture.addHandle({.address = "(415) 555-0100", .normalized = "+14155550100"});
    // Text at 0.5 and the backup at 0.95 agree: 1 - 0.5 * 0.05 = 0.975. "Bo" dissents, so the
    // group ends at 0.975 * 0.6 = 0.585.
    const std::int64_t text = suggest(fixture, "+14155550100", "anna", "text", 0.5);
    const std::int64_t backup = suggest(fixture, "+14155550100", "Anna Berg", "addressbook", 0.95, true);
    const std::int64_t other = suggest(fixture, "+14155550100", "Bo", "llm", 0.2);
    suggest(fixture, "+14155550100", "Anna Berg", "carrier-pigeon", 0.99, true);  // names no place
    const std::int64_t mail = suggest(fixture, "cleo@example.com", "Cleo", "m365-mail", 0.5);
    suggest(fixture, "dan@example.com", "---", "text", 0.9);  // no letter or digit
    // Its only row names no known place, so this address gets no group at all, however high the
    // confidence.
    suggest(fixture, "eve@example.com", "Eve", "nowhere", 0.9);

    const std::vector<NameSuggestionGroup> groups = groupsOf(fixture);
    // The conflicted 0.585 still ranks above 0.5.
    ASSERT_EQ(keysOf(groups), (std::vector<std::string>{"+14155550100", "cleo@example.com"}));

    const NameSuggestionGroup& cleo = groups[1];
    EXPECT_EQ(cleo.address, "cleo@example.com");  // no handle has it
    EXPECT_EQ(cleo.name, "Cleo");
    // A lone candidate below the cap keeps its confidence unchanged, so exact equality is right
    // here; the combined value further down needs a tolerance.
    EXPECT_EQ(cleo.confidence, 0.5);
    EXPECT_EQ(ids(cleo.supporting), std::vector<std::int64_t>{mail});
    EXPECT_EQ(cleo.acceptID, mail);
    EXPECT_TRUE(cleo.usedNetwork());
    EXPECT_FALSE(cleo.isExactAddressBookMatch);

    const NameSuggestionGroup& anna = groups[0];
    EXPECT_EQ(anna.address, "(415) 555-0100");  // the smallest stored address
    EXPECT_EQ(anna.name, "Anna Berg");
    EXPECT_NEAR(anna.confidence, (1 - 0.05 * 0.5) * 0.6, 1e-12);
    EXPECT_EQ(ids(anna.supporting), (std::vector<std::int64_t>{backup, text}));
    EXPECT_EQ(ids(anna.dissenting), std::vector<std::int64_t>{other});
    EXPECT_EQ(anna.otherNames(), std::vector<std::string>{"Bo"});
    EXPECT_EQ(anna.sources(), (std::vector<ID>{ID::addressBook, ID::messageText}));
    EXPECT_FALSE(anna.usedNetwork());  // only the dissent came from the network
    // The backup's row is an exact match, but the dissenting "Bo" keeps the group from counting as
    // one.
    EXPECT_FALSE(anna.isExactAddressBookMatch);
    EXPECT_TRUE(anna.isConflicted());
    EXPECT_EQ(anna.acceptID, backup);

    EXPECT_TRUE(SuggestionReview::groups({}).empty());
}

TEST(SuggestionReviewTest, EqualConfidencesAreOrderedByKeyAndRepeatedRowsStandOnce) {
    FixtureArchive fixture;
    suggest(fixture, "b@example.com", "Bo", "text", 0.5);
    suggest(fixture, "c@example.com", "Cy", "text", 0.5);
    // Stored last but expected first, so the order of the groups cannot come from the order of the
    // rows.
    const std::int64_t first = suggest(fixture, "a@example.com", "Al", "text", 0.5);
    suggest(fixture, "a@example.com", "Al", "text", 0.5);  // the same row again, stored twice
    const std::vector<NameSuggestionGroup> groups = groupsOf(fixture);
    EXPECT_EQ(keysOf(groups), (std::vector<std::string>{"a@example.com", "b@example.com", "c@example.com"}));
    // The repeated row makes an equal candidate, and the first of the two stands for both.
    EXPECT_EQ(ids(groups[0].supporting), std::vector<std::int64_t>{first});
}

TEST(SuggestionReviewTest, OtherNamesKeepTheFirstSpellingAndSourcesListEachPlaceOnce) {
    FixtureArchive fixture;
    suggest(fixture, "k", "Zed", "macos", 0.95);
    suggest(fixture, "k", "Zed", "m365-mail", 0.5);
    suggest(fixture, "k", "Zed", "m365-mail", 0.4);
    // The two spellings differ only in case and count as one other name. The one at 0.5 sorts
    // ahead of the one at 0.4, so "Anna Smith" is the spelling kept; "Ann" comes later because its
    // place ranks lower.
    suggest(fixture, "k", "Anna Smith", "text", 0.5);
    suggest(fixture, "k", "anna smith", "text", 0.4);
    suggest(fixture, "k", "Ann", "llm", 0.2);
    const std::vector<NameSuggestionGroup> groups = groupsOf(fixture);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].sources(), (std::vector<ID>{ID::macContacts, ID::m365Mail}));
    EXPECT_TRUE(groups[0].usedNetwork());
    EXPECT_EQ(groups[0].otherNames(), (std::vector<std::string>{"Anna Smith", "Ann"}));
}

// Names stored before names were cleaned are shown clean, without a stored row being rewritten.
TEST(SuggestionReviewTest, StoredNamesAreShownCleanAndNeverRewritten) {
    FixtureArchive fixture;
    // Direction marks, a double space and a bell character surround the readable text. Cleaning
    // drops the marks and the bell and folds the two spaces into one.
    const std::string stored = "\u200F\u0645\u062D\u0645\u062F\u202E  Smith\a";
    const std::int64_t card = suggest(fixture, "+14155550100", stored, "macos", 0.95, true);
    suggest(fixture, "+14155550100", "Bo\u2066\x1B Lind", "llm", 0.2);
    // Nothing is left of this name once it is cleaned, so it must not appear as a dissenting name
    // either.
    suggest(fixture, "+14155550100", "\u202E\u2066\x7F", "llm", 0.2);
    const std::vector<NameSuggestionGroup> groups = groupsOf(fixture);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].name, "\u0645\u062D\u0645\u062F Smith");
    EXPECT_EQ(groups[0].otherNames(), std::vector<std::string>{"Bo Lind"});
    EXPECT_EQ(groups[0].acceptID, card);
    // The archive still holds the raw text: cleaning happens while the groups are built.
    EXPECT_EQ(archive::contactSuggestion(fixture.archive(), card)->displayName, stored);
}

TEST(SuggestionReviewTest, AcceptWritesTheNameTheOwnerWasShown) {
    FixtureArchive fixture;
    // The backup's card, not an exact match, leads; Mac Contacts matched the number exactly.
    const std::int64_t sameLead = suggest(fixture, "+1001", "Anna Berg", "addressbook", 0.95, false);
    // Same name as the lead but matched exactly, so accepting the group should point at this row
    // although the backup's card ranks first.
    const std::int64_t sameExact = suggest(fixture, "+1001", "Anna Berg", "macos", 0.95, true);
    // The same, but the exact match carries a shorter name than the one shown.
    const std::int64_t otherLead = suggest(fixture, "+1002", "Bo Ek", "addressbook", 0.95, false);
    suggest(fixture, "+1002", "Bo", "macos", 0.95, true);

    const std::vector<NameSuggestionGroup> groups = groupsOf(fixture);
    ASSERT_EQ(keysOf(groups), (std::vector<std::string>{"+1001", "+1002"}));
    EXPECT_EQ(groups[0].acceptID, sameExact);
    EXPECT_NE(groups[0].acceptID, sameLead);
    EXPECT_EQ(groups[1].name, "Bo Ek");
    EXPECT_EQ(groups[1].acceptID, otherLead);
    // The flag says that the group has an exact match and no dissent. It does not say that the
    // match carries the shown name, so it is not enough on its own for accepting in bulk.
    EXPECT_TRUE(groups[1].isExactAddressBookMatch);
    // Only the group whose exact match carries the shown name is accepted in bulk.
    EXPECT_EQ(keysOf(SuggestionReview::bulkAcceptable(groups)), std::vector<std::string>{"+1001"});

    // A single acceptance is still allowed for a group that bulk acceptance leaves out; it writes
    // the shown name and links the lead's row.
    SuggestionReview::accept(groups[1], fixture.archive(), decided);
    EXPECT_EQ(currentContactName(fixture.archive(), "+1002").displayName, "Bo Ek");
    EXPECT_EQ(currentContactName(fixture.archive(), "+1002").suggestionID, otherLead);

    const std::int64_t row = SuggestionReview::accept(groups[0], fixture.archive(), decided);
    const archive::CurrentContactName anna = currentContactName(fixture.archive(), "+1001");
    EXPECT_EQ(anna.displayName, "Anna Berg");
    EXPECT_EQ(anna.overrideID, row);
    EXPECT_EQ(anna.suggestionID, sameExact);
}

// The edited text is cleaned first and then compared with the shown name. An equal name keeps the
// link to the suggestion, a different one is written without a link, and an empty one writes
// nothing.
TEST(SuggestionReviewTest, AcceptUnderAnEditedName) {
    struct Case {
        std::string edited;
        // Empty when the edit leaves no visible character, in which case no override row may
        // appear.
        std::optional<std::string> name;
        // The comparison respects case: "anna berg" is the owner's own name for the address, not
        // an acceptance of "Anna Berg".
        bool fromSuggestion;
    };
    const std::vector<Case> cases{
        {"  Anna Berg\n", "Anna Berg", true},
        {"anna berg", "anna berg", false},
        // Cleaned as a name from outside is: white space folded, what draws nothing dropped.
        {" Anna  B. ", "Anna B.", false},
        {" \t\n", std::nullopt, false},
        {"\u200B\u2060\u200F", std::nullopt, false},
        {"\u202EAnna\u00A0Berg\u200B", "Anna Berg", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edited);
        // A new archive for each case keeps the override count at 0 or 1 and the address unnamed
        // at the start.
        FixtureArchive fixture;
        const std::int64_t id = suggest(fixture, "+1001", "Anna Berg", "text", 0.5);
        const std::vector<NameSuggestionGroup> groups = groupsOf(fixture);
        ASSERT_EQ(groups.size(), 1u);
        SuggestionReview::accept(groups[0], c.edited, fixture.archive(), decided);
        const archive::CurrentContactName current = currentContactName(fixture.archive(), "+1001");
        EXPECT_EQ(current.displayName, c.name);
        EXPECT_EQ(current.suggestionID, c.fromSuggestion ? std::optional<std::int64_t>(id) : std::nullopt);
        EXPECT_EQ(overrides(fixture), c.name ? 1 : 0);
    }
}

TEST(SuggestionReviewTest, RejectRejectsTheSupportingNamesAndLeavesTheDissentPending) {
    FixtureArchive fixture;
    // "Anna" and "Anna Berg" agree and form the supporting side, while "Cleo" dissents. "Anna" is
    // the shown name because its confidence is higher.
    const std::int64_t anna = suggest(fixture, "+1001", "Anna", "text", 0.6);
    const std::int64_t annaBerg = suggest(fixture, "+1001", "Anna Berg", "text", 0.5);
    const std::int64_t cleo = suggest(fixture, "+1001", "Cleo", "llm", 0.2);
    const std::vector<NameSuggestionGroup> before = groupsOf(fixture);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(ids(before[0].supporting), (std::vector<std::int64_t>{anna, annaBerg}));

    SuggestionReview::reject(before[0], fixture.archive(), decided);
    // One rejection for each supporting row, not one for the group.
    EXPECT_EQ(*fixture.connection().scalarInt("SELECT count(*) FROM contact_suggestion_rejection"), 2);
    const std::vector<NameSuggestionGroup> after = groupsOf(fixture);
    ASSERT_EQ(after.size(), 1u);
    // With the supporting rows gone from the pending ones, the former dissent leads a group of its
    // own and has nothing left to conflict with.
    EXPECT_EQ(after[0].name, "Cleo");
    EXPECT_EQ(ids(after[0].supporting), std::vector<std::int64_t>{cleo});
    EXPECT_FALSE(after[0].isConflicted());
}

TEST(SuggestionReviewTest, AcceptAllExactSkipsConflictsAndNamedAddresses) {
    FixtureArchive fixture;
    suggest(fixture, "+1001", "Anna Berg", "addressbook", 0.95, true);
    suggest(fixture, "+1002", "Bo Ek", "macos", 0.95, true);
    suggest(fixture, "+1002", "Frank", "text", 0.5);                 // a dissent
    suggest(fixture, "+1003", "Cleo Dahl", "m365-contacts", 0.95, true);
    suggest(fixture, "+1004", "Dana", "text", 0.9);                  // no exact match
    const std::vector<NameSuggestionGroup> groups = groupsOf(fixture);
    // Meanwhile +1003 got a name of the owner's (after the groups were built).
    fixture.addContactOverride("+1003", "Cleo D.");

    // This looks at the groups alone, so "+1003" still qualifies. The check for an existing name
    // happens in acceptAllExact against the archive, which keeps the owner's newer "Cleo D." from
    // being replaced.
    EXPECT_EQ(keysOf(SuggestionReview::bulkAcceptable(groups)), (std::vector<std::string>{"+1001", "+1003"}));
    const std::vector<std::string> accepted = SuggestionReview::acceptAllExact(groups, fixture.archive(), decided);
    EXPECT_EQ(accepted, std::vector<std::string>{"+1001"});
    EXPECT_EQ(currentContactName(fixture.archive(), "+1001").displayName, "Anna Berg");
    EXPECT_EQ(currentContactName(fixture.archive(), "+1003").displayName, "Cleo D.");
    EXPECT_EQ(currentContactName(fixture.archive(), "+1002").displayName, std::nullopt);
}

TEST(SuggestionReviewTest, AcceptAllExactKeepsTheAcceptancesBeforeAFailure) {
    FixtureArchive fixture;
    suggest(fixture, "+1001", "Anna Berg", "addressbook", 0.95, true);
    suggest(fixture, "+1002", "Bo Ek", "addressbook", 0.95, true);
    suggest(fixture, "+1003", "Cleo Dahl", "addressbook", 0.95, true);
    std::vector<NameSuggestionGroup> groups = groupsOf(fixture);
    // The three confidences are equal, so the groups are in key order and the one changed below
    // sits between two valid ones.
    ASSERT_EQ(groups.size(), 3u);
    // The second group points at a suggestion the archive does not hold.
    archive::ContactSuggestionRecord stale = groups[1].supporting[0];
    stale.id = 999'999;
    // The id is changed in both places, so the group still looks like an exact match whose
    // accepted row is among its supporting records. It therefore reaches the write and fails
    // there.
    groups[1].acceptID = stale.id;
    groups[1].supporting = {stale};

    const ContactSuggestionError error = testsupport::thrown<ContactSuggestionError>(
        [&] { SuggestionReview::acceptAllExact(groups, fixture.archive(), decided); });
    EXPECT_STREQ(error.what(), "there is no contact suggestion 999999");
    EXPECT_EQ(currentContactName(fixture.archive(), groups[0].handleKey).displayName, groups[0].name);
    // The failure ends the loop: the third group is not tried, although it would have been
    // accepted.
    EXPECT_EQ(currentContactName(fixture.archive(), groups[2].handleKey).displayName, std::nullopt);
    EXPECT_EQ(overrides(fixture), 1);
}

// Makes a row without an archive, under an id of the test's choosing. The evidence is too long for
// the in-place buffer of the common string implementations, so a record that outlived its text
// would be more likely to show.
archive::PendingContactSuggestion pendingRow(std::int64_t id, std::string key, std::string name, std::string source,
                                            double confidence, std::optional<std::string> address = std::nullopt) {
    return {.record = {.id = id,
                       .normalizedValue = std::move(key),
                       .displayName = std::move(name),
                       .source = std::move(source),
                       .evidence = "Signed a message that was long enough to be kept apart",
                       .confidence = confidence,
                       .exactMatch = false,
                       .runID = "run",
                       .createdAt = 1.8e9},
            .address = std::move(address)};
}

// Rows of one address apart and together, a key spelled in two canonically equivalent ways,
// and a dissent; the groups are the same whether the rows are lent or handed over, and a
// group kept alone still holds its records.
TEST(SuggestionReviewTest, RowsLentOrHandedOverGiveTheSameGroups) {
    const std::string composed = "zo\xC3\xAB@example.com";      // zoë, one scalar
    const std::string decomposed = "zoe\xCC\x88@example.com";   // zoe and a combining diaeresis
    // Three addresses: "+1001" reaches 0.975 from rows 1 and 4, the two spellings of the mail
    // address reach 1 - 0.4 * 0.5 = 0.8, and "+1002" has 0.9 * 0.6 = 0.54 because "Cy" dissents.
    // That gives the order expected below.
    const std::vector<archive::PendingContactSuggestion> rows{
        pendingRow(1, "+1001", "Anna", "text", 0.5),
        pendingRow(2, "+1002", "Bo Ek", "macos", 0.9),
        pendingRow(3, decomposed, "Zoë", "vcard", 0.6, "Zoë <zoe@example.com>"),
        pendingRow(4, "+1001", "  Anna Berg\n", "addressbook", 0.95, "(100) 1"),
        pendingRow(5, composed, "Zoe Ray", "text", 0.5),
        pendingRow(6, "+1002", "Cy", "llm", 0.4),
        pendingRow(7, "+1002", "Cy", "llm", 0.4, "(100) 2"),
    };
    // The copy has to be made before the rows are handed over, since rows itself is still compared
    // with the groups further down.
    std::vector<archive::PendingContactSuggestion> handedOver = rows;
    const std::vector<NameSuggestionGroup> lent = SuggestionReview::groups(rows);
    const std::vector<NameSuggestionGroup> taken = SuggestionReview::groups(std::move(handedOver));
    EXPECT_EQ(lent, taken);

    // The middle key keeps the decomposed spelling, which is that of the first row met for the
    // address.
    ASSERT_EQ(keysOf(lent), (std::vector<std::string>{"+1001", decomposed, "+1002"}));
    EXPECT_EQ(lent[0].name, "Anna Berg");
    EXPECT_EQ(lent[0].address, "(100) 1");
    EXPECT_EQ(ids(lent[0].supporting), (std::vector<std::int64_t>{4, 1}));
    EXPECT_EQ(ids(lent[1].supporting), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(lent[1].address, "Zoë <zoe@example.com>");
    EXPECT_EQ(ids(lent[2].supporting), std::vector<std::int64_t>{2});
    EXPECT_EQ(ids(lent[2].dissenting), std::vector<std::int64_t>{6});
    // The address comes from row 7, which adds no record because it repeats row 6. A repeated row
    // can thus still supply the address.
    EXPECT_EQ(lent[2].address, "(100) 2");
    EXPECT_EQ(lent[2].dissenting[0], rows[5].record);

    // Starts as a copy from one list and is then overwritten from a list that is destroyed at the
    // end of the block, so what it holds afterwards must not depend on that list.
    NameSuggestionGroup kept = taken[2];
    {
        std::vector<NameSuggestionGroup> discarded = SuggestionReview::groups(rows);
        kept = discarded[2];
    }
    EXPECT_EQ(kept, lent[2]);
    EXPECT_EQ(kept.supporting.front().evidence, rows[1].record.evidence);
    EXPECT_EQ(std::vector<archive::ContactSuggestionRecord>(kept.dissenting),
              std::vector<archive::ContactSuggestionRecord>{rows[5].record});
}

// The groups as the resolver makes them, one address at a time and without any shortcut: each
// address's rows (keys compared in their canonical composition) become candidates, an equal
// later candidate standing for nothing new; groups ordered by confidence, then canonical key.
std::vector<NameSuggestionGroup> groupsTheLongWay(const std::vector<archive::PendingContactSuggestion>& rows) {
    struct Address {
        std::string handleKey;
        std::optional<std::string> address;
        std::vector<NameCandidate> candidates;
        // Runs parallel to candidates: the same index gives the stored record a candidate was made
        // from. The pointers lead into the caller's rows, which must stay unchanged while this
        // function runs.
        std::vector<const archive::ContactSuggestionRecord*> records;
    };
    std::map<std::string, Address> addresses;
    for (const archive::PendingContactSuggestion& row : rows) {
        const archive::ContactSuggestionRecord& record = row.record;
        // Entries are found by the canonical key, but the spelling shown is that of the first row,
        // which is the one for which added is true.
        auto [found, added] = addresses.try_emplace(canonicalKey(record.normalizedValue));
        Address& address = found->second;
        if (added) address.handleKey = record.normalizedValue;
        // This comes before the two checks that skip a row, so a row from an unknown place or a
        // repeated one can still supply the address. The first one found is kept.
        if (!address.address && row.address) address.address = row.address;
        const std::optional<ContactSourceID> source = contactSourceIDFromRawValue(record.source);
        if (!source) continue;
        NameCandidate candidate(record.normalizedValue, record.displayName, *source, record.evidence,
                                record.confidence, record.exactMatch);
        // Skipping the record along with the candidate keeps the two vectors in step and leaves
        // the first record standing for its repeats.
        if (std::find(address.candidates.begin(), address.candidates.end(), candidate) != address.candidates.end()) {
            continue;
        }
        address.candidates.push_back(std::move(candidate));
        address.records.push_back(&record);
    }
    std::vector<std::pair<std::string, NameSuggestionGroup>> made;
    for (const auto& [composedKey, address] : addresses) {
        const std::optional<ResolvedSuggestion> resolved =
            SuggestionResolver::resolve(address.handleKey, address.candidates);
        // Taken for an address whose rows all named unknown places, and for one whose names had no
        // letter or digit.
        if (!resolved) continue;
        // Captured by a reference of its own: clang 14 cannot capture a structured binding.
        const auto recordOf = [&candidates = address.candidates, &records = address.records](
                                  const NameCandidate& candidate) {
            // The resolver hands back candidates equal to those it was given, so the search has a
            // hit. Equal ones were left out above, so the first hit is also the only one.
            const auto at = std::find(candidates.begin(), candidates.end(), candidate);
            return *records[static_cast<std::size_t>(at - candidates.begin())];
        };
        NameSuggestionGroup group{.handleKey = address.handleKey,
                                  .address = address.address.value_or(address.handleKey),
                                  .name = resolved->name,
                                  .confidence = resolved->confidence,
                                  .isExactAddressBookMatch = resolved->autoApplicable,
                                  .acceptID = recordOf(resolved->lead).id};
        std::vector<archive::ContactSuggestionRecord> supporting;
        for (const NameCandidate& candidate : resolved->agreeing) supporting.push_back(recordOf(candidate));
        std::vector<archive::ContactSuggestionRecord> dissenting;
        for (const NameCandidate& candidate : resolved->dissenting) dissenting.push_back(recordOf(candidate));
        // The lead's row is accepted unless an agreeing exact match carries the shown name. The
        // list is sorted by place and then confidence, so the first such match is taken: with a
        // backup card that is not exact and an exact Mac card of the same name, the Mac card's id
        // wins.
        for (const NameCandidate& candidate : resolved->agreeing) {
            if (candidate.exactMatch && candidate.name == resolved->name) {
                group.acceptID = recordOf(candidate).id;
                break;
            }
        }
        group.supporting = SuggestionRecords(std::move(supporting));
        group.dissenting = SuggestionRecords(std::move(dissenting));
        made.emplace_back(composedKey, std::move(group));
    }
    // The composed keys come from a map and are distinct, so groups of equal confidence still have
    // one definite order. The composed key decides rather than the spelling shown, which depends
    // on the row that came first.
    std::stable_sort(made.begin(), made.end(), [](const auto& left, const auto& right) {
        if (left.second.confidence != right.second.confidence) return left.second.confidence > right.second.confidence;
        return left.first < right.first;
    });
    std::vector<NameSuggestionGroup> groups;
    for (auto& [composedKey, group] : made) groups.push_back(std::move(group));
    return groups;
}

// 3,000 rows for 700 addresses in random order: keys spelled two canonically equivalent ways,
// keys alike in their first 16 bytes, padded and non-ASCII names, names without a letter,
// unknown place words, repeated rows, equal and non-finite confidences, exact matches.
std::vector<archive::PendingContactSuggestion> generatedRows() {
    const std::vector<std::string> names{"Anna", "Anna Berg", " anna berg\n", "Berg, Anna", "Zoë", "Zoe\xCC\x88 Ray",
                                         "ZOË RAY", "José O'Brien", "O'Brien", "Bo", "Bo Ek", "--", "",
                                         "Åsa Øberg", "Chloé", "Cy", "Ben Smith", "Smith"};
    const std::vector<std::string> places{"addressbook", "macos", "m365-contacts", "vcard", "m365-mail",
                                          "text",        "llm",   "fax",           ""};
    // 0.5 stands twice to make ties more frequent, while 1.4, -0.1 and the value that is not a
    // number lie outside the range from 0 to 1.
    const std::vector<double> confidences{0.3, 0.5, 0.5, 0.7, 0.9, 0.95, 1.4, -0.1, std::nan("")};
    // The fixed seed makes the numbers repeat from run to run, so a failing group can be found
    // again. The order after std::shuffle may still differ between standard libraries.
    std::mt19937 random(56);
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    std::vector<archive::PendingContactSuggestion> rows;
    for (int id = 1; id <= 3'000; ++id) {
        const int address = static_cast<int>(pick(700));
        std::string key;
        switch (address % 4) {
            case 0: key = "+1415555" + std::to_string(1000 + address); break;
            case 1: key = "someone.with.a.long.name" + std::to_string(address) + "@example.com"; break;
            case 2:
                // The spelling is drawn for each row and not for each address, so one address
                // usually occurs in both.
                key = (pick(2) == 0 ? "zo\xC3\xAB" : "zoe\xCC\x88") + std::to_string(address) + "@example.com";
                break;
            default: key = std::to_string(address); break;
        }
        const std::string place = places[pick(places.size())];
        // The members of a braced list are initialised in order, so the random draws inside it
        // happen in a fixed sequence. Moving or adding a draw changes the rows that follow.
        rows.push_back({.record = {.id = id,
                                   .normalizedValue = key,
                                   .displayName = names[pick(names.size())],
                                   .source = place,
                                   .evidence = pick(4) == 0 ? "Signed a message that was long enough to be kept apart"
                                                            : "seen",
                                   .confidence = confidences[pick(confidences.size())],
                                   .exactMatch = pick(3) == 0,
                                   .runID = "run",
                                   .createdAt = 1.8e9},
                        .address = pick(3) == 0 ? std::nullopt : std::optional<std::string>("(" + key + ")")});
        // Some rows come again under another id, as a second run stores them.
        if (pick(10) == 0 && id < 3'000) {
            // The repeat uses up an id of its own, so the loop goes on after it without giving an
            // id twice. The check on id above keeps the total at exactly 3,000 rows.
            ++id;
            // A separate copy is needed to change the id, and it also avoids pushing a reference
            // into the vector that is growing.
            archive::PendingContactSuggestion again = rows.back();
            again.record.id = id;
            rows.push_back(std::move(again));
        }
    }
    // After this the ids no longer follow the order of the rows, so a grouping that picked the
    // lowest id instead of the first row would differ from the expected one.
    std::shuffle(rows.begin(), rows.end(), random);
    return rows;
}

TEST(SuggestionReviewTest, GroupsAreThoseOfTheResolverAddressByAddressInTheirOrder) {
    const std::vector<archive::PendingContactSuggestion> rows = generatedRows();
    const std::vector<NameSuggestionGroup> expected = groupsTheLongWay(rows);
    // Guards against a comparison of nearly empty lists: of at most 700 addresses, some drop out
    // because their rows name no place or have no usable name.
    ASSERT_GT(expected.size(), 500u);
    // Records are compared by id: a record whose confidence is not a number equals no record.
    const auto same = [](const NameSuggestionGroup& left, const NameSuggestionGroup& right) {
        // Confidences are compared without a tolerance, so the grouping under test has to reach
        // the same bits as the resolver does.
        return left.handleKey == right.handleKey && left.address == right.address && left.name == right.name &&
               left.confidence == right.confidence && ids(left.supporting) == ids(right.supporting) &&
               ids(left.dissenting) == ids(right.dissenting) &&
               left.isExactAddressBookMatch == right.isExactAddressBookMatch && left.acceptID == right.acceptID;
    };
    std::vector<archive::PendingContactSuggestion> handedOver = rows;
    // The list is evaluated from left to right and lives until the loop ends. The first entry
    // borrows the rows, the second consumes the copy, and both must match the same expected
    // groups.
    for (const std::vector<NameSuggestionGroup>& groups :
         {SuggestionReview::groups(rows), SuggestionReview::groups(std::move(handedOver))}) {
        // Has to stop the test on a mismatch, because the loop below indexes both lists with the
        // same position.
        ASSERT_EQ(groups.size(), expected.size());
        for (std::size_t at = 0; at < expected.size(); ++at) {
            ASSERT_TRUE(same(groups[at], expected[at])) << "group " << at << ": " << groups[at] << " instead of "
                                                        << expected[at];
        }
    }
}

}  // namespace
}  // namespace cobaltmere::enrichment
