#include "Archive/AttachmentStateSQL.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/QueryPlan.h"

#include <gtest/gtest.h>

namespace cobaltmere::archive {
namespace {

using testsupport::FixtureArchive;
using testsupport::fixtureDigest;

enum class Run { backup, mac };

struct StateCase {
    const char* name;
    // One run per entry, in order (so import ids increase); an empty state adds the run only.
    std::vector<std::pair<Run, const char*>> states;
    bool linked;
    std::optional<std::string> expectedState;
    bool expectedVerified;
};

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
        fixture.addAttachmentState(other, "copy_failed", importID);
    }
    if (testCase.linked) {
        fixture.addBlob(fixtureDigest('b'), 3);
        fixture.linkBlob(attachment, fixtureDigest('b'));
    }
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
    EXPECT_EQ(view[0].int64("verified"), testCase.expectedVerified ? 1 : 0);
    EXPECT_EQ(view[0].string("sha256"), testCase.linked ? std::optional(fixtureDigest('b')) : std::nullopt);
}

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

TEST(AttachmentStateSQL, IsTheExpressionOfTheAttachmentCurrentView) {
    FixtureArchive fixture;
    const auto view = fixture.connection().scalar("SELECT sql FROM sqlite_master WHERE name = 'attachment_current'");
    ASSERT_NE(view.asText(), nullptr);
    EXPECT_NE(view.asText()->find(AttachmentStateSQL::currentStateSQL("a.id") + " AS state"), std::string::npos);
    EXPECT_NE(view.asText()->find("(CASE WHEN " + AttachmentStateSQL::verifiedSQL("a.id") + " THEN 1 ELSE 0 END)"),
              std::string::npos);
}

TEST(AttachmentStateSQL, SplicesTheAttachmentExpressionUnchanged) {
    const std::string state = AttachmentStateSQL::currentStateSQL("x.attachment_id");
    std::size_t count = 0;
    for (std::size_t at = state.find("x.attachment_id"); at != std::string::npos;
         at = state.find("x.attachment_id", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 6u);
    EXPECT_TRUE(state.starts_with("(CASE WHEN COALESCE((SELECT s.state FROM attachment_state s WHERE s.attachment_id = "
                                  "x.attachment_id AND NOT (s.state = 'missing'"));
    EXPECT_TRUE(state.ends_with(" END)"));
    EXPECT_NE(state.find(AttachmentStateSQL::verifiedSQL("x.attachment_id")), std::string::npos);
}

TEST(AttachmentStateSQL, ReachesStateRowsThroughIndexes) {
    FixtureArchive fixture;
    const auto plan = testsupport::queryPlan(
        fixture.connection(),
        "SELECT " + AttachmentStateSQL::currentStateSQL("a.id") + " FROM attachment a WHERE a.id = ?");
    EXPECT_EQ(testsupport::fullScans(plan), std::vector<std::string>{}) << ::testing::PrintToString(plan);
}

}  // namespace
}  // namespace cobaltmere::archive
