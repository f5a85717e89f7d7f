/*
 * Checks the SQL text that AttachmentStateSQL builds for an attachment's current state and for
 * whether a verified copy is held. The parameterised test replays a history of import runs, then
 * evaluates the expressions directly and through the attachment_current view, and expects both to
 * agree. Further tests check that the view contains the same text, that the expressions work over
 * another attachment column, and that they reach their rows through indexes. Run order matters
 * throughout, because import ids decide which state is later.
 */
#include "Archive/AttachmentStateSQL.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"

#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

// Selects the source text of the import run: mac becomes "mac_messages" and backup becomes
// "iphone_backup".
enum class Run { backup, mac };

// One history and its expected outcome. The name also becomes part of the test's name, so it must
// be unique within the suite and hold only characters GoogleTest accepts there, such as letters
// and digits.
struct StateCase {
    const char* name;
    // One run per entry, in order (so import ids increase); an empty state adds the run only.
    std::vector<std::pair<Run, const char*>> states;
    // Whether a stored blob is linked to the attachment. This is separate from the states: a
    // "verified" row without a link does not count as a held copy.
    bool linked;
    // No value means the expression yields SQL NULL.
    std::optional<std::string> expectedState;
    bool expectedVerified;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in StateCase's namespace.
// Without it, failures would print the raw bytes of the struct.
void PrintTo(const StateCase& testCase, std::ostream* out) { *out << testCase.name; }

class CurrentStateSQL : public ::testing::TestWithParam<StateCase> {};

// The expression on its own and the attachment_current view that splices it must agree on
// every case.
TEST_P(CurrentStateSQL, GivesTheStateAcrossBothSourcesAndTheViewAgrees) {
    const StateCase& testCase = GetParam();
    FixtureArchive fixture;
    const std::int64_t message = fixture.addMessage({.guid = "M-1"});
    const std::int64_t attachment = fixture.addAttachment({.guid = "A-1", .messageID = message});
    // A second attachment whose rows must not leak into the first's state.
    const std::int64_t other = fixture.addAttachment({.guid = "A-2", .messageID = message});
    for (const auto& [run, state] : testCase.states) {
        const std::int64_t importID =
            fixture.addImportRun({.source = run == Run::mac ? "mac_messages" : "iphone_backup"});
        if (*state != '\0') fixture.addAttachmentState(attachment, state, importID);
        // The second attachment gets "copy_failed" in every run. If a subquery forgot to filter by
        // attachment, that state would show up in the result for the first.
        fixture.addAttachmentState(other, "copy_failed", importID);
    }
    if (testCase.linked) {
        fixture.addBlob(fixtureDigest('b'), 3);
        fixture.linkBlob(attachment, fixtureDigest('b'));
    }
    // Both expressions are spliced in as text with "a.id" naming the attachment of the outer row.
    const auto rows = fixture.connection().query("SELECT " + AttachmentStateSQL::currentStateSQL("a.id") +
                                                 " AS state, " + AttachmentStateSQL::verifiedSQL("a.id") +
                                                 " AS verified FROM attachment a WHERE a.id = ?",
                                                 attachment);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].string("state"), testCase.expectedState);
    EXPECT_EQ(rows[0].boolean("verified"), testCase.expectedVerified);

    const auto view = fixture.connection().query(
        "SELECT state, verified, sha256 FROM attachment_current WHERE attachment_id = ?", attachment);
    ASSERT_EQ(view.size(), 1u);
    EXPECT_EQ(view[0].string("state"), testCase.expectedState);
    // The view gives 1 or 0 here, not NULL, even for an attachment without any state.
    EXPECT_EQ(view[0].int64("verified"), testCase.expectedVerified ? 1 : 0);
    // The digest follows the link alone: it is present even where a later mismatch has made
    // verified false.
    EXPECT_EQ(view[0].string("sha256"), testCase.linked ? std::optional(fixtureDigest('b')) : std::nullopt);
}

// The last state decides, except that a Mac "missing" yields to any other state and becomes
// "not_on_this_mac" when nothing else exists. A final backup "missing" or "zero_bytes" turns into
// "archived_not_on_phone" if a copy is held, which takes a link and a "verified" with no later
// "hash_mismatch". So verified in run 3, mismatch in run 4 and missing in run 5 gives "missing",
// while mismatch, verified, missing gives "archived_not_on_phone". A final "copy_failed" stays as
// it is, with verified false.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurrentStateSQL,
    ::testing::Values(
        StateCase{"MacMissingDoesNotHideAnEarlierBackupState", {{Run::backup, "verified"}, {Run::mac, "missing"}},
                  true, "verified", true},
        StateCase{"OnlyMacMissingIsNotOnThisMac", {{Run::mac, "missing"}, {Run::mac, "missing"}}, false,
                  "not_on_this_mac", false},
        StateCase{"NoRunsIsNull", {}, false, std::nullopt, false},
        StateCase{"NoStateRowsIsNull", {{Run::backup, ""}}, false, std::nullopt, false},
        StateCase{"MissingInRunFiveAfterVerifiedInRunThree",
                  {{Run::backup, ""}, {Run::backup, ""}, {Run::backup, "verified"}, {Run::backup, ""},
                   {Run::backup, "missing"}},
                  true, "archived_not_on_phone", true},
        StateCase{"AMismatchInRunFourVoidsTheCopy",
                  {{Run::backup, ""}, {Run::backup, ""}, {Run::backup, "verified"}, {Run::backup, "hash_mismatch"},
                   {Run::backup, "missing"}},
                  true, "missing", false},
        StateCase{"ALaterMismatchVoidsTheVerifiedCopy",
                  {{Run::backup, "verified"}, {Run::backup, "hash_mismatch"}, {Run::backup, "missing"}}, true,
                  "missing", false},
        StateCase{"ZeroBytesWithAVerifiedCopyIsArchived", {{Run::backup, "verified"}, {Run::backup, "zero_bytes"}},
                  true, "archived_not_on_phone", true},
        StateCase{"CopyFailedIsNeverArchived", {{Run::backup, "verified"}, {Run::backup, "copy_failed"}}, true,
                  "copy_failed", false},
        StateCase{"VerifiedWithoutALinkIsNoHeldCopy", {{Run::backup, "verified"}, {Run::backup, "missing"}}, false,
                  "missing", false},
        StateCase{"VerifiedWithoutAStoredLinkStaysVerifiedButHoldsNothing", {{Run::backup, "verified"}}, false,
                  "verified", false},
        StateCase{"AVerifiedAfterAMismatchHoldsACopyAgain",
                  {{Run::backup, "hash_mismatch"}, {Run::backup, "verified"}, {Run::backup, "missing"}}, true,
                  "archived_not_on_phone", true},
        StateCase{"MacMissingAfterAMacVerifiedKeepsVerified", {{Run::mac, "verified"}, {Run::mac, "missing"}}, true,
                  "verified", true},
        StateCase{"ABackupAfterAMacPassDecidesAndOtherWordsPassThrough",
                  {{Run::mac, "missing"}, {Run::backup, "hidden"}}, false, "hidden", false}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// SQLite keeps the text of the CREATE VIEW statement in sqlite_master, so this compares character
// by character. Even a change of spacing in the expression fails here unless the view is built
// from the same text.
TEST(AttachmentStateSQL, IsTheExpressionOfTheAttachmentCurrentView) {
    FixtureArchive fixture;
    const auto view = fixture.connection().scalar("SELECT sql FROM sqlite_master WHERE name = 'attachment_current'");
    // asText gives a null pointer when the value is not text; stopping here keeps the lines below
    // from dereferencing it.
    ASSERT_NE(view.asText(), nullptr);
    EXPECT_NE(view.asText()->find(AttachmentStateSQL::currentStateSQL("a.id") + " AS state"), std::string::npos);
    // The view wraps the condition in a CASE to return an integer.
    EXPECT_NE(view.asText()->find("(CASE WHEN " + AttachmentStateSQL::verifiedSQL("a.id") + " THEN 1 ELSE 0 END)"),
              std::string::npos);
}

// Spliced over another expression (no table "a" in scope), each attachment still gets its
// own state: every place the expression names the attachment takes the caller's text.
TEST(AttachmentStateSQL, SplicesAnyAttachmentExpression) {
    FixtureArchive fixture;
    const std::int64_t message = fixture.addMessage({.guid = "M-1"});
    const std::int64_t kept = fixture.addAttachment({.guid = "A-1", .messageID = message});
    const std::int64_t failed = fixture.addAttachment({.guid = "A-2", .messageID = message});
    const std::int64_t none = fixture.addAttachment({.guid = "A-3", .messageID = message});
    const std::int64_t first = fixture.addImportRun({.source = "iphone_backup"});
    fixture.addAttachmentState(kept, "verified", first);
    fixture.addAttachmentState(failed, "verified", first);
    // Created after the first run's rows so that its id is greater; "missing" and "copy_failed"
    // are then the later states.
    const std::int64_t second = fixture.addImportRun({.source = "iphone_backup"});
    fixture.addAttachmentState(kept, "missing", second);
    fixture.addAttachmentState(failed, "copy_failed", second);
    fixture.addBlob(fixtureDigest('c'), 3);
    // Only this attachment has a stored copy, so its "missing" becomes "archived_not_on_phone".
    fixture.linkBlob(kept, fixtureDigest('c'));

    const auto rows = fixture.connection().query(
        "SELECT x.attachment_id AS id, " + AttachmentStateSQL::currentStateSQL("x.attachment_id") + " AS state, " +
        AttachmentStateSQL::verifiedSQL("x.attachment_id") +
        " AS verified FROM (SELECT id AS attachment_id FROM attachment) x ORDER BY x.attachment_id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].int64("id"), kept);
    EXPECT_EQ(rows[0].string("state"), std::optional<std::string>("archived_not_on_phone"));
    EXPECT_EQ(rows[0].boolean("verified"), true);
    EXPECT_EQ(rows[1].int64("id"), failed);
    EXPECT_EQ(rows[1].string("state"), std::optional<std::string>("copy_failed"));
    EXPECT_EQ(rows[1].boolean("verified"), false);
    EXPECT_EQ(rows[2].int64("id"), none);
    // Without state rows the state is NULL, yet verified is a plain false, so callers need not
    // handle a third value.
    EXPECT_EQ(rows[2].string("state"), std::nullopt);
    EXPECT_EQ(rows[2].boolean("verified"), false);
}

// The expression is evaluated again for each attachment row, so a full table scan inside it would
// be repeated for every attachment a query returns. On failure the whole plan is printed.
TEST(AttachmentStateSQL, ReachesStateRowsThroughIndexes) {
    FixtureArchive fixture;
    const auto plan = testsupport::queryPlan(
        fixture.connection(),
        "SELECT " + AttachmentStateSQL::currentStateSQL("a.id") + " FROM attachment a WHERE a.id = ?");
    EXPECT_EQ(testsupport::fullScans(plan), std::vector<std::string>{}) << ::testing::PrintToString(plan);
}

}  // namespace
}  // namespace cobaltmere::archive
