// Staged interface states of probe launches: reading the request from the arguments, and
// applying it once, after the archive opens, whatever happens to the archive afterwards.
#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "App/SnapshotStage.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "AppTestEnvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cobaltmere::app {
namespace {

using Stage = SnapshotStage::Stage;
using Request = SnapshotStage::Request;
using Arguments = std::vector<std::string>;

// Reading the request takes one call on an argument list, with no host or event loop. A stage
// comes out only for a probe launch that is not a test run: the same about arguments give nothing
// when isProbe is false or isTesting is true.
TEST(SnapshotStage, RequestFromArguments) {
    struct Case {
        const char* name;
        Arguments arguments;
        bool isProbe;
        bool isTesting;
        std::optional<Request> request;
    };
    const std::string program = "/usr/bin/cobaltmere";
    // The value may stand before or after the stage. An argument that is itself a -cobaltmere. key
    // is not taken as a value, yet -find is, so a leading dash alone does not rule one out. Only
    // the first stage key is looked at and letter case matters: Search is refused, and the later
    // search does not replace it.
    const Case cases[] = {
        {"search without a value", {program, "-cobaltmere.snapshotStage", "search"}, true, false,
         Request{Stage::search, std::nullopt}},
        {"with a value", {program, "-cobaltmere.snapshotValue", "42", "-cobaltmere.snapshotStage", "rename"}, true,
         false, Request{Stage::rename, "42"}},
        {"export", {program, "-cobaltmere.snapshotStage", "export"}, true, false,
         Request{Stage::exportConversation, std::nullopt}},
        {"an empty value or one with a dash counts",
         {program, "-cobaltmere.snapshotStage", "names", "-cobaltmere.snapshotValue", "-find"}, true, false,
         Request{Stage::names, "-find"}},
        {"the next key is no value",
         {program, "-cobaltmere.snapshotStage", "-cobaltmere.archive", "/tmp/archive"}, true, false, std::nullopt},
        {"a value that is another key",
         {program, "-cobaltmere.snapshotStage", "links", "-cobaltmere.snapshotValue", "-cobaltmere.archive"}, true,
         false, Request{Stage::links, std::nullopt}},
        {"only the first occurrence counts",
         {program, "-cobaltmere.snapshotStage", "Search", "-cobaltmere.snapshotStage", "search"}, true, false,
         std::nullopt},
        {"the key last", {program, "-cobaltmere.snapshotStage"}, true, false, std::nullopt},
        {"not a probe launch", {program, "-cobaltmere.snapshotStage", "about"}, false, false, std::nullopt},
        {"a test run", {program, "-cobaltmere.snapshotStage", "about"}, true, true, std::nullopt},
        {"an unknown word", {program, "-cobaltmere.snapshotStage", "gallery"}, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SnapshotStage::request(c.arguments, c.isProbe, c.isTesting), c.request);
    }
}

// The whole text must be a number: one optional sign, then decimal digits. The range is that of a
// signed 64-bit integer: 9223372036854775807 is read, and one more gives nothing rather than
// wrapping round.
TEST(SnapshotStage, DecimalIDs) {
    EXPECT_EQ(SnapshotStage::decimalID("42"), 42);
    EXPECT_EQ(SnapshotStage::decimalID("+7"), 7);
    EXPECT_EQ(SnapshotStage::decimalID("-3"), -3);
    EXPECT_EQ(SnapshotStage::decimalID("9223372036854775807"), INT64_MAX);
    for (const char* text : {"", "+", "-", "+-1", "12a", " 1", "9223372036854775808", "0x10", "1.5"}) {
        EXPECT_EQ(SnapshotStage::decimalID(text), std::nullopt) << text;
    }
}

ArchiveHost::Environment stageOnThisDisk() {
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    // An empty answer refuses no folder, so opening the fixture does not depend on the disk its
    // folder is on.
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    return environment;
}

using testing::waitFor;

// Members are destroyed in reverse order, so the host goes before the fixture whose root it was
// given, and the router before its navigation. Appliers live in the test bodies and are gone
// before them all.
class ApplyTest : public ::testing::Test {
protected:
    // The message is added before the host is given the root. The archive may still be opening
    // when configure returns, hence the wait for the open state.
    void openFixture() {
        fixture.addMessage({.guid = "m1", .text = u"hello"});
        host.configure(fixture.root(), true, {});
        waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    }

    testsupport::FixtureArchive fixture;
    ArchiveHost host{stageOnThisDisk(), {}};
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    std::vector<ApplicationWindow> opened;
};

// The applier is built before the archive is opened, so this covers the wait for the opening; the
// next test builds its appliers on an archive already open.
TEST_F(ApplyTest, SearchIsTypedOnceAfterTheArchiveOpensAndNeverAgain) {
    SnapshotStageApplier applier(host, navigation, router, {}, Request{Stage::search, std::nullopt}, {50, 80});
    QSignalSpy applied(&applier, &SnapshotStageApplier::stageApplied);
    EXPECT_FALSE(applier.isApplied());
    QElapsedTimer clock;
    openFixture();
    clock.start();
    waitFor([&] { return applied.count() == 1; });
    // The clock starts only once the open state has been seen, when part of the delay may be gone,
    // so the bound of 40 ms sits below both delays, 50 and 80.
    EXPECT_GE(clock.elapsed(), 40);
    EXPECT_EQ(navigation.searchText(), "coffee ");

    // An import ends: the archive opens again, and nothing is staged a second time.
    navigation.setSearchText("");
    host.open();
    waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    // Whatever the opening would have staged, after its delay, has had its turn.
    testing::letTimersRun(std::chrono::milliseconds(150));
    // The wait of 150 ms outlasts both delays even one after the other, 50 + 80 = 130, so a second
    // staging would show here.
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(navigation.searchText(), "");
}

TEST_F(ApplyTest, EachStageDoesWhatItNames) {
    struct Case {
        const char* name;
        Request request;
        std::function<void()> check;
    };
    // The counters are not reset between cases, so expecting exactly 1 also fails if an earlier
    // case ran the handler.
    int filters = 0;
    int exports = 0;
    router.registerHandler(AppCommand::filter, QUuid::createUuid(), true, [&] { ++filters; });
    router.registerHandler(AppCommand::exportConversation, QUuid::createUuid(), true, [&] { ++exports; });
    // The chat that rename falls back to when its value is no number: twelve gives 5, while +12 is
    // read as 12.
    navigation.setSelectedChatID(5);
    const Case cases[] = {
        {"about", {Stage::about, std::nullopt}, [&] { EXPECT_EQ(opened, std::vector{ApplicationWindow::about}); }},
        {"rename with a number", {Stage::rename, "+12"}, [&] { EXPECT_EQ(navigation.renameRequestChatID(), 12); }},
        {"rename with no number", {Stage::rename, "twelve"},
         [&] { EXPECT_EQ(navigation.renameRequestChatID(), 5); }},
        {"search with a value", {Stage::search, "tea"}, [&] { EXPECT_EQ(navigation.searchText(), "tea "); }},
        {"filter", {Stage::filter, std::nullopt}, [&] { EXPECT_EQ(filters, 1); }},
        {"links", {Stage::links, std::nullopt}, [&] {
             EXPECT_EQ(navigation.section(), SidebarSection::links);
             EXPECT_FALSE(navigation.isSearchActive());
         }},
        {"export", {Stage::exportConversation, std::nullopt}, [&] { EXPECT_EQ(exports, 1); }},
        {"names find", {Stage::names, "find"}, [&] {
             EXPECT_TRUE(navigation.isNamesSheetShown());
             EXPECT_TRUE(navigation.namesSheetOpensFinding());
             EXPECT_EQ(navigation.namesSheetFocusKey(), std::nullopt);
         }},
        {"names focus", {Stage::names, "+15550001"}, [&] {
             // The sheet's state carries over from the case before, so this also shows that a
             // focus key turns finding off. The key stays text, plus sign included.
             EXPECT_FALSE(navigation.namesSheetOpensFinding());
             EXPECT_EQ(navigation.namesSheetFocusKey(), "+15550001");
         }},
    };
    openFixture();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Text already in the field shows that search replaces it rather than adding to it, and
        // that links ends the search.
        navigation.setSearchText("left over");
        SnapshotStageApplier applier(host, navigation, router,
                                     [&](ApplicationWindow window) { opened.push_back(window); }, c.request, {1, 1});
        // The spy connects after the applier is built, so the signal must come later than the
        // constructor even though the archive is already open; otherwise the count would stay 0.
        QSignalSpy applied(&applier, &SnapshotStageApplier::stageApplied);
        waitFor([&] { return applied.count() == 1; });
        c.check();
    }
}

}  // namespace
}  // namespace cobaltmere::app
