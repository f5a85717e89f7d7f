// The archive host over fixture archives: the states an opening reaches, its sentences, the
// migration retry, the generation, and overlapping openings.
#include "App/ArchiveHost.h"

#include "Archive/ArchiveError.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "AppTestEnvironment.h"
#include "TranscriptFixtures.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace cobaltmere::app {
namespace {

using State = ArchiveHost::State;
using Kind = ArchiveHost::State::Kind;

using testing::waitFor;

// Any kind but opening ends the wait, a failure included, so callers still check which state was
// reached. If the host is not opening it returns at once: call it only after `configure` or
// `open`, which move the state to opening before they return.
void settled(const ArchiveHost& host) {
    waitFor([&] { return host.state().kind() != Kind::opening; });
}

// The host let go of a reader and nobody else holds it: it has closed with its last user.
bool letGo(const std::weak_ptr<archive::ArchiveReader>& reader) { return reader.expired(); }

// Asks with a read that does nothing: a closed reader shows itself only by throwing
// ArchiveReaderClosed. Any other exception passes through and fails the test rather than counting
// as closed. The caller must hold a live reader, since a reference to one already let go of cannot
// be asked.
bool isClosed(archive::ArchiveReader& reader) {
    try {
        reader.withConnection([](sqlitekit::Connection&) { return 0; });
        return false;
    } catch (const archive::ArchiveReaderClosed&) {
        return true;
    }
}

// Every state the host passes through, in order.
struct StateLog {
    // States are copied at the moment of each signal, so the log knows nothing of what came before
    // it was made. The connection keeps this object's address: a log must stay where it was built.
    explicit StateLog(ArchiveHost& host) {
        QObject::connect(&host, &ArchiveHost::stateChanged, [this, &host] { states.push_back(host.state()); });
    }
    // Repeats are kept, so comparing the whole list also shows that no state was announced twice.
    std::vector<State> states;
};

// The rest stays as the program has it, so openings, migrations and summaries are real unless a
// test replaces one of them. An empty optional from `refusal` means that nothing stands against
// using the folder.
ArchiveHost::Environment noDisksMissing() {
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    // The fixtures live on the build machine's own disk; mounts are not this test's subject.
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    return environment;
}

// The chat comes first because the message refers to its ID. The message names no import, and the
// fixture then supplies a default run, which several tests count on when they require a last run.
void addOneMessage(testsupport::FixtureArchive& fixture) {
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello"});
}

TEST(ArchiveHostOpening, OpenBeforeAnyRootChangesNothing) {
    ArchiveHost host(noDisksMissing(), {});
    StateLog log(host);
    host.open();
    // A change queued for this thread would be delivered here, so the checks below also rule out
    // one that comes late.
    QCoreApplication::processEvents();
    EXPECT_EQ(host.state(), State::unconfigured());
    EXPECT_TRUE(log.states.empty());
    EXPECT_EQ(host.generation(), 0);
}

TEST(ArchiveHostOpening, AFolderWithoutAnArchiveNeedsSetup) {
    const testsupport::TempDirectory folder;
    ArchiveHost host(noDisksMissing(), {});
    StateLog log(host);
    host.configure(folder.path(), false, {"/bin/cobaltmere"});
    settled(host);
    EXPECT_EQ(log.states, (std::vector<State>{State::opening(), State::needsSetup()}));
    EXPECT_TRUE(host.needsOnboarding());
    EXPECT_EQ(host.reader(), nullptr);
    // An opening raises the generation only when it puts a reader in place, so one that ends in
    // setup leaves it at zero.
    EXPECT_EQ(host.generation(), 0);
    // Nothing was made in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Each value has to choose differently among the same three runs. The import count takes both
// backup runs whatever their status, which gives 2; the last run is the failed one begun at
// 1'700'100'000; the last completed import is the older run's end, 1'700'000'060.
TEST(ArchiveHostOpening, AnArchiveOpensAndReadsItsSummaryFromTheReader) {
    testsupport::FixtureArchive fixture;
    const auto older = fixture.addImportRun({.startedAt = 1'700'000'000.0, .finishedAt = 1'700'000'060.0});
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001", .firstImportID = older});
    const auto newer = fixture.addImportRun({.status = "failed", .startedAt = 1'700'100'000.0,
                                             .finishedAt = 1'700'100'030.0, .backupDate = 1'700'099'000.0});
    // A capture pass of this computer's Messages is neither an import nor the last run.
    fixture.addImportRun({.source = "mac_messages", .startedAt = 1'700'200'000.0, .finishedAt = 1'700'200'001.0});
    fixture.addMessage({.guid = "m1", .chatID = chat, .text = u"hello", .importID = older});
    fixture.addMessage({.guid = "m2", .chatID = chat, .sourceRowID = 2, .text = u"again", .importID = newer});

    ArchiveHost host(noDisksMissing(), {});
    StateLog log(host);
    // The counters are connected before `configure`, so they cover the whole first opening, the
    // time spent in the opening state included.
    int statsSignals = 0, countsSignals = 0, lastRunSignals = 0, summarySignals = 0;
    QObject::connect(&host, &ArchiveHost::statsChanged, [&] { ++statsSignals; });
    QObject::connect(&host, &ArchiveHost::countsChanged, [&] { ++countsSignals; });
    QObject::connect(&host, &ArchiveHost::lastRunChanged, [&] { ++lastRunSignals; });
    QObject::connect(&host, &ArchiveHost::summaryChanged, [&] { ++summarySignals; });
    host.configure(fixture.root(), false, {});
    settled(host);
    EXPECT_EQ(log.states, (std::vector<State>{State::opening(), State::open()}));
    ASSERT_NE(host.reader(), nullptr);
    EXPECT_EQ(host.generation(), 1);

    // ASSERT instead of EXPECT wherever the next lines dereference the value: a missing one must
    // end this test, not the whole program.
    ASSERT_TRUE(host.stats());
    EXPECT_EQ(host.stats()->messages, 2);
    EXPECT_EQ(host.stats()->conversations, 1);
    EXPECT_EQ(host.stats()->imports, 2);
    // The end of the newest completed backup import, not of the failed one after it.
    EXPECT_EQ(host.stats()->lastCompletedImport, archive::archiveDate(1'700'000'060.0));
    ASSERT_TRUE(host.counts());
    EXPECT_EQ(*host.counts(), (archive::SectionCounts{.conversations = 1, .attachments = 0, .links = 0, .imports = 2}));
    ASSERT_TRUE(host.lastRun());
    EXPECT_EQ(host.lastRun()->id, newer);
    EXPECT_EQ(host.lastRun()->status, "failed");
    EXPECT_EQ(host.lastRun()->backupDate, archive::archiveDate(1'700'099'000.0));
    EXPECT_FALSE(host.needsOnboarding());
    // One signal per value, and one for the reading as a whole.
    EXPECT_EQ(std::tuple(statsSignals, countsSignals, lastRunSignals, summarySignals), std::tuple(1, 1, 1, 1));

    // Reading the same values again notifies nobody.
    host.refreshSummary();
    // A refresh that finds nothing new gives no signal to wait for. Its worker holds the reader
    // while it reads, so a use count back at one, the host's own hold, tells that the worker is
    // done.
    waitFor([&] { return host.reader().use_count() == 1; });
    // Whatever the refresh queued for this thread is handled here, before the counters are
    // compared again.
    QCoreApplication::processEvents();
    EXPECT_EQ(std::tuple(statsSignals, countsSignals, lastRunSignals, summarySignals), std::tuple(1, 1, 1, 1));
}

// Either a message or a completed backup import ends onboarding, and neither needs the other: a
// failed run that brought one message is enough, and so is a completed import that brought none. A
// completed capture pass without messages is not.
TEST(ArchiveHostOpening, OnboardingFollowsMessagesAndCompletedImports) {
    struct Case {
        const char* name;
        // Run before the host exists, so the first opening already reads what it wrote.
        std::function<void(testsupport::FixtureArchive&)> fill;
        bool needsOnboarding;
    };
    const std::vector<Case> cases = {
        {"an empty archive", [](testsupport::FixtureArchive&) {}, true},
        {"one message from a run that failed",
         [](testsupport::FixtureArchive& fixture) {
             const auto run = fixture.addImportRun({.status = "failed"});
             // Tied to the failed run on purpose. Without an import ID the message would come with
             // the fixture's default run, a completed import, and the case would no longer show
             // that a message alone is enough.
             fixture.addMessage({.guid = "m1", .text = u"hello", .importID = run});
         },
         false},
        {"a completed import that found nothing",
         [](testsupport::FixtureArchive& fixture) { fixture.addImportRun(); }, false},
        {"only a completed capture pass",
         [](testsupport::FixtureArchive& fixture) { fixture.addImportRun({.source = "mac_messages"}); }, true},
    };
    for (const Case& onboardingCase : cases) {
        SCOPED_TRACE(onboardingCase.name);
        // A fixture and a host for each case, so that no case sees rows or a summary left by the
        // one before.
        testsupport::FixtureArchive fixture;
        onboardingCase.fill(fixture);
        ArchiveHost host(noDisksMissing(), {});
        host.configure(fixture.root(), false, {});
        settled(host);
        EXPECT_EQ(host.state(), State::open()) << onboardingCase.name;
        EXPECT_EQ(host.needsOnboarding(), onboardingCase.needsOnboarding) << onboardingCase.name;
    }
}

TEST(ArchiveHostOpening, AReopenPublishesTheNewReaderThenClosesTheOldOneAndRaisesTheGeneration) {
    testsupport::FixtureArchive fixture;
    ArchiveHost host(noDisksMissing(), {});
    std::vector<std::int64_t> generations;
    // The generation is read inside the signal, so the list holds what a listener sees at that
    // moment, not only the final number.
    QObject::connect(&host, &ArchiveHost::generationChanged, [&] { generations.push_back(host.generation()); });
    host.configure(fixture.root(), false, {});
    settled(host);
    // Held weakly: a strong pointer here would keep the old reader open and the wait for its end
    // below would never finish.
    std::weak_ptr<archive::ArchiveReader> first = host.reader();
    ASSERT_NE(first.lock(), nullptr);

    // `open` takes no folder; it opens the configured root again.
    host.open();
    EXPECT_EQ(host.state(), State::opening());
    // While the new reader opens the old one stays in place and usable.
    EXPECT_EQ(host.reader(), first.lock());
    EXPECT_FALSE(isClosed(*first.lock()));
    settled(host);
    ASSERT_NE(host.reader(), nullptr);
    // The old reader may be gone by now, and `lock` then gives null. The new reader was just
    // checked not to be null, so the two differ in that case as well.
    EXPECT_NE(host.reader(), first.lock());
    // The state can settle while a worker still holds the old reader for a moment, so its end is
    // waited for, not checked at once.
    waitFor([&] { return letGo(first); });
    EXPECT_FALSE(isClosed(*host.reader()));
    EXPECT_EQ(generations, (std::vector<std::int64_t>{1, 2}));

    // Raises the number without any reopening: the two openings brought it to 2, this call makes
    // it 3.
    host.raiseGeneration();
    EXPECT_EQ(host.generation(), 3);
}

// An assistant's call or a screen's read that began on the old reader ends on it: the host lets
// go of it, and it closes with its last user.
TEST(ArchiveHostOpening, AReplacedReaderStaysUsableForThoseStillHoldingIt) {
    testsupport::FixtureArchive fixture;
    addOneMessage(fixture);
    ArchiveHost host(noDisksMissing(), {});
    host.configure(fixture.root(), false, {});
    settled(host);
    // A strong hold, as a caller in the middle of a read has one. It alone must keep the reader
    // open after the host has replaced it.
    ArchiveHost::ReaderPointer held = host.reader();
    // Watches without holding, so that the reader's end can still be seen once `held` is given up.
    const std::weak_ptr<archive::ArchiveReader> watched = held;

    host.open();
    settled(host);
    ASSERT_NE(host.reader(), held);
    // Once the host and its workers have let go, the holder's reads still work.
    waitFor([&] { return held.use_count() == 1; });
    EXPECT_FALSE(isClosed(*held));
    held.reset();
    waitFor([&] { return letGo(watched); });
}

// The sentence is a fixed opening followed by the exception's own text, whatever its type. Stats
// and counts go with the reader, while the last run stays known.
TEST(ArchiveHostOpening, FailuresGiveTheirSentencesAndDropTheReader) {
    struct FailureCase {
        const char* name;
        std::function<void()> fail;
        std::string expected;
    };
    const std::vector<FailureCase> cases = {
        {"an archive error", [] { throw archive::ArchiveError::infoUnreadable("it is not JSON"); },
         "The archive could not be opened: ARCHIVE_INFO.json cannot be read: it is not JSON."},
        {"another error", [] { throw std::runtime_error("disk I/O error"); },
         "The archive could not be opened: disk I/O error"},
    };
    testsupport::FixtureArchive fixture;
    // Gives the archive a last run, so that each case can see it outlive the failure.
    fixture.addImportRun();
    for (const FailureCase& failureCase : cases) {
        SCOPED_TRACE(failureCase.name);
        // The opener below reads this flag by reference. It is declared before the host and so
        // outlives it, and it changes only between openings, never during one.
        bool failNow = false;
        ArchiveHost::Environment environment = noDisksMissing();
        // The init capture copies the program's opener before the assignment replaces it. Calling
        // `environment.openReader` from inside the lambda instead would reach the lambda itself
        // and never end.
        environment.openReader = [&, open = environment.openReader](const std::filesystem::path& root) {
            if (failNow) failureCase.fail();
            return open(root);
        };
        ArchiveHost host(environment, {});
        host.configure(fixture.root(), false, {});
        settled(host);
        const std::weak_ptr<archive::ArchiveReader> previous = host.reader();
        ASSERT_NE(previous.lock(), nullptr);
        // Taken before the failure, to be compared with what the host still gives after it.
        const auto lastRun = host.lastRun();
        ASSERT_TRUE(lastRun);
        failNow = true;
        host.open();
        settled(host);
        EXPECT_EQ(host.state(), State::failed(failureCase.expected)) << failureCase.name;
        EXPECT_EQ(host.reader(), nullptr);
        EXPECT_EQ(host.stats(), std::nullopt);
        EXPECT_EQ(host.counts(), std::nullopt);
        EXPECT_EQ(host.lastRun(), lastRun) << failureCase.name;
        // Still the 1 of the first opening: a failed reopening puts no new reader in place and
        // does not count.
        EXPECT_EQ(host.generation(), 1) << failureCase.name;
        // With the stats gone the host cannot tell whether the archive has content, and a failure
        // must not pass for an empty archive that needs setting up.
        EXPECT_FALSE(host.needsOnboarding());
        waitFor([&] { return letGo(previous); });
    }
}

TEST(ArchiveHostOpening, ADiskThatIsNotConnectedIsRefusedWithoutOpeningAndWithoutMakingAnything) {
    testsupport::FixtureArchive fixture;
    addOneMessage(fixture);
    const testsupport::TempDirectory elsewhere;
    // Only a path: no part of it below the temporary folder is made, so the last check can tell
    // whether the host made one.
    const std::filesystem::path unplugged = elsewhere.path() / "Volumes" / "Backup" / "Archive";
    bool mounted = true;
    ArchiveHost::Environment environment = noDisksMissing();
    // The answer depends on the flag alone, not on the path, so the same host can first open the
    // fixture and then find its disk missing.
    environment.refusal = [&](const std::filesystem::path&) {
        return mounted ? std::nullopt : std::optional(ArchiveLocation::Refusal::volumeNotMounted());
    };
    ArchiveHost host(environment, {});
    host.configure(fixture.root(), false, {});
    settled(host);
    const std::weak_ptr<archive::ArchiveReader> previous = host.reader();
    const auto lastRun = host.lastRun();
    ASSERT_TRUE(lastRun);

    mounted = false;
    // Made after the first opening has settled, so it holds only the two states of the second.
    StateLog log(host);
    int summarySignals = 0;
    QObject::connect(&host, &ArchiveHost::summaryChanged, [&] { ++summarySignals; });
    host.configure(unplugged, false, {});
    // The disk is looked at on a worker.
    waitFor([&] { return host.state().kind() == State::Kind::failed; });
    EXPECT_EQ(log.states, (std::vector<State>{State::opening(), State::failed(
                              "The disk that holds the archive is not connected (" + unplugged.string() +
                              "). Connect it, then choose Try Again. Cobaltmere does not start a new archive in its "
                              "place.")}));
    EXPECT_EQ(host.reader(), nullptr);
    EXPECT_EQ(host.stats(), std::nullopt);
    EXPECT_EQ(host.counts(), std::nullopt);
    EXPECT_EQ(host.lastRun(), lastRun);
    // Stats and counts are dropped together, with one signal for the change as a whole.
    EXPECT_EQ(summarySignals, 1);
    EXPECT_EQ(host.generation(), 1);
    waitFor([&] { return letGo(previous); });
    // The refusal has to come before anything that creates folders. Otherwise an archive folder
    // would appear on the system disk, where the missing disk's mount point is.
    EXPECT_FALSE(std::filesystem::exists(unplugged));
}

TEST(ArchiveHostOpening, AnArchiveThatNeedsMigratingOpensInOneCall) {
    testsupport::FixtureArchive fixture;
    int readerAttempts = 0;
    int migrations = 0;
    ArchiveHost::Environment environment = noDisksMissing();
    environment.openReader = [&, open = environment.openReader](const std::filesystem::path& root) {
        // Only the first attempt is refused. The host then migrates and asks again, and the second
        // attempt reaches the real opener, which gives 2 attempts and 1 migration.
        if (++readerAttempts == 1) throw archive::ArchiveError::needsMigration(6, 7);
        return open(root);
    };
    // Changes nothing, because the fixture is readable as it is; it only checks that the host
    // migrates the root it was given and counts the calls.
    environment.migrate = [&](const std::filesystem::path& root) {
        EXPECT_EQ(root, fixture.root());
        ++migrations;
    };
    ArchiveHost host(environment, {});
    StateLog log(host);
    host.configure(fixture.root(), false, {});
    settled(host);
    // The migration shows no state of its own: to a listener it is part of one opening.
    EXPECT_EQ(log.states, (std::vector<State>{State::opening(), State::open()}));
    EXPECT_EQ(readerAttempts, 2);
    EXPECT_EQ(migrations, 1);
    EXPECT_EQ(host.generation(), 1);
}

TEST(ArchiveHostOpening, AMigrationThatFailsOrStillLeavesAnOldArchiveIsAFailure) {
    testsupport::FixtureArchive fixture;
    {
        ArchiveHost::Environment environment = noDisksMissing();
        // The return type is spelled out because the body only throws. It would otherwise be
        // deduced as void, and the lambda could not stand where a reader is expected.
        environment.openReader = [](const std::filesystem::path&) -> ArchiveHost::ReaderPointer {
            throw archive::ArchiveError::needsMigration(6, 7);
        };
        // The migration's own error must reach the sentence, not the `needsMigration` that led to
        // it.
        environment.migrate = [](const std::filesystem::path&) {
            throw archive::ArchiveError::schemaTampered({"table message", "index message_guid"});
        };
        ArchiveHost host(environment, {});
        host.configure(fixture.root(), false, {});
        settled(host);
        EXPECT_EQ(host.state(), State::failed("The archive could not be opened: the archive database is missing "
                                              "table message, index message_guid."));
    }
    {
        // The reader is tried once more only: a second refusal is the result.
        int readerAttempts = 0;
        ArchiveHost::Environment environment = noDisksMissing();
        environment.openReader = [&](const std::filesystem::path&) -> ArchiveHost::ReaderPointer {
            ++readerAttempts;
            throw archive::ArchiveError::needsMigration(6, 7);
        };
        // Ends without an error yet leaves the archive as old as it was, so the second attempt is
        // refused like the first.
        environment.migrate = [](const std::filesystem::path&) {};
        ArchiveHost host(environment, {});
        host.configure(fixture.root(), false, {});
        settled(host);
        EXPECT_EQ(host.state(),
                  State::failed("The archive could not be opened: the archive needs migrating from version 6 to 7."));
        // The first attempt and one after the migration. Without that bound, a migration that
        // achieves nothing would be repeated for ever.
        EXPECT_EQ(readerAttempts, 2);
    }
}

// The summary is read in the order stats, section counts, import runs, and a failure stops it
// there. What was read before is new and the rest is kept: when the section counts fail, messages
// go from 1 to 2 while conversations stay at 1.
TEST(ArchiveHostOpening, ASummaryThatFailsPartWayStillOpensAndKeepsTheRestOfThePreviousOne) {
    enum class Failing { stats, counts, runs };
    struct Case {
        const char* name;
        Failing failing;
        // Which values come from the second reading rather than the first.
        bool newStats, newCounts;
    };
    const Case cases[] = {
        {"the statistics", Failing::stats, false, false},
        {"the section counts", Failing::counts, true, false},
        {"the import runs", Failing::runs, true, true},
    };
    for (const Case& summaryCase : cases) {
        SCOPED_TRACE(summaryCase.name);
        testsupport::FixtureArchive fixture;
        addOneMessage(fixture);
        // Empty means that nothing fails, since an empty optional equals none of the values
        // `failWhen` compares it with.
        std::optional<Failing> failing;
        ArchiveHost::Environment environment = noDisksMissing();
        const auto failWhen = [&](Failing which) {
            if (failing == which) throw std::runtime_error("database is locked");
        };
        environment.readStats = [&, read = environment.readStats](archive::ArchiveReader& reader) {
            failWhen(Failing::stats);
            return read(reader);
        };
        environment.readSectionCounts = [&, read = environment.readSectionCounts](archive::ArchiveReader& reader) {
            failWhen(Failing::counts);
            return read(reader);
        };
        environment.readImportRuns = [&, read = environment.readImportRuns](archive::ArchiveReader& reader) {
            failWhen(Failing::runs);
            return read(reader);
        };
        ArchiveHost host(environment, {});
        host.configure(fixture.root(), false, {});
        settled(host);
        // Copies from the first reading, which the kept values are compared with after the second
        // one has failed part way.
        const auto firstStats = host.stats();
        const auto firstCounts = host.counts();
        const auto firstRun = host.lastRun();
        ASSERT_TRUE(firstStats && firstCounts && firstRun) << summaryCase.name;

        // A second import brings a message in a new conversation: every value of the summary changes.
        const auto run = fixture.addImportRun({.startedAt = 1'700'500'000.0, .finishedAt = 1'700'500'060.0});
        const auto chat = fixture.addChat({.guid = "iMessage;-;+15550009"});
        fixture.addMessage({.guid = "m2", .chatID = chat, .sourceRowID = 2, .text = u"new", .importID = run});
        failing = summaryCase.failing;
        host.open();
        settled(host);
        EXPECT_EQ(host.state(), State::open()) << summaryCase.name;
        // The new reader is in place even if its summary is incomplete, so the generation rises as
        // for any opening.
        EXPECT_EQ(host.generation(), 2) << summaryCase.name;
        ASSERT_TRUE(host.stats() && host.counts() && host.lastRun()) << summaryCase.name;
        EXPECT_EQ(host.stats()->messages, summaryCase.newStats ? 2 : 1) << summaryCase.name;
        EXPECT_EQ(host.counts()->conversations, summaryCase.newCounts ? 2 : 1) << summaryCase.name;
        // The import runs come last in the reading, so each of the three failures leaves the last
        // run as it was.
        EXPECT_EQ(host.lastRun(), firstRun) << summaryCase.name;
        if (!summaryCase.newStats) {
            // The whole value is compared, not only the message count, so a mix of old and new
            // figures would be noticed.
            EXPECT_EQ(host.stats(), firstStats) << summaryCase.name;
        }
        if (!summaryCase.newCounts) {
            EXPECT_EQ(host.counts(), firstCounts) << summaryCase.name;
        }

        // Once the reader answers again, a refresh brings the whole new summary.
        failing.reset();
        host.refreshSummary();
        // The refresh leaves the state at open, so `settled` would not wait for it. The last run
        // is the last part read: once it is the new one, the other two parts have been read as
        // well.
        waitFor([&] { return host.lastRun() && host.lastRun()->id == run; });
        EXPECT_EQ(host.stats()->messages, 2) << summaryCase.name;
        EXPECT_EQ(host.counts()->conversations, 2) << summaryCase.name;
        // A refresh reads through the reader already in place and does not raise the generation.
        EXPECT_EQ(host.generation(), 2) << summaryCase.name;
    }
}

TEST(ArchiveHostOpening, OverlappingOpeningsResolveToTheNewestRequest) {
    testsupport::FixtureArchive first;
    testsupport::FixtureArchive second;
    addOneMessage(second);
    // Guards both `opened` and `release`, which the openings' threads and the test's thread share.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // Each opening's root and reader, in the order the openings began (either may begin first).
    std::vector<std::pair<std::filesystem::path, std::weak_ptr<archive::ArchiveReader>>> opened;
    ArchiveHost::Environment environment = noDisksMissing();
    environment.openReader = [&, open = environment.openReader](const std::filesystem::path& root) {
        // The reader is opened before the lock is taken, so the held-up opening already has a real
        // reader, and the test can watch it being let go of.
        auto reader = open(root);
        {
            std::unique_lock lock(mutex);
            // Stored as a weak pointer, so that the list itself keeps no reader open.
            opened.emplace_back(root, reader);
            // The first archive's opening is slow: it ends after the second one.
            if (root == first.root()) released.wait(lock, [&] { return release; });
        }
        return reader;
    };
    ArchiveHost host(environment, {});
    host.configure(first.root(), false, {});
    host.configure(second.root(), false, {});
    // Settles although the first opening is still held up, as nothing has released it yet: the
    // newest request alone decides when the host stops opening.
    settled(host);
    ASSERT_NE(host.reader(), nullptr);
    EXPECT_EQ(host.reader()->root(), second.root());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    waitFor([&] {
        std::lock_guard lock(mutex);
        // Only the first archive's reader, the one never shown, is let go of.
        if (opened.size() != 2) return false;
        for (const auto& [root, reader] : opened) {
            // Both readers are checked with one comparison: the first root's must be gone and the
            // second root's must not. Any other combination keeps the wait going.
            if (letGo(reader) != (root == first.root())) return false;
        }
        return true;
    });
    // The slow, older opening changed nothing: its reader was let go of, not shown.
    QCoreApplication::processEvents();
    EXPECT_EQ(host.reader()->root(), second.root());
    EXPECT_EQ(host.state(), State::open());
    // Two openings ran, but only one reader was put in place.
    EXPECT_EQ(host.generation(), 1);
    ASSERT_TRUE(host.stats());
    // The second archive has one message and the first has none, so the figure also tells whose
    // summary is shown.
    EXPECT_EQ(host.stats()->messages, 1);
}

TEST(ArchiveHostOpening, ASummaryOfTheOldReaderThatEndsAfterAFailedReopenChangesNothing) {
    testsupport::FixtureArchive fixture;
    addOneMessage(fixture);
    std::mutex mutex;
    // One condition variable serves both waits, the opening's and the stats', each with a flag of
    // its own.
    std::condition_variable changed;
    bool failOpening = false, openingReleased = false;
    bool holdStats = false, statsReleased = false;
    ArchiveHost::Environment environment = noDisksMissing();
    environment.openReader = [&, open = environment.openReader](const std::filesystem::path& root) {
        std::unique_lock lock(mutex);
        if (failOpening) {
            changed.wait(lock, [&] { return openingReleased; });
            throw std::runtime_error("disk I/O error");
        }
        return open(root);
    };
    std::atomic<int> statsRead = 0;
    std::atomic<int> statsDelivered = 0;
    environment.readStats = [&, read = environment.readStats](archive::ArchiveReader& reader) {
        // Read while the reader is still open, delivered after the reopening has failed.
        auto stats = read(reader);
        // Counted before the wait, so the test can tell that the old reader has been read while
        // its result is still held back.
        ++statsRead;
        std::unique_lock lock(mutex);
        if (holdStats) changed.wait(lock, [&] { return statsReleased; });
        // Counted just before the result is returned, so it tells that the wait is over, not that
        // the host has received the stats.
        ++statsDelivered;
        return stats;
    };
    ArchiveHost host(environment, {});
    host.configure(fixture.root(), false, {});
    settled(host);
    ASSERT_TRUE(host.stats());

    // The flag is set under the mutex, so a waiter cannot test it and then miss the notification.
    // All waiters are woken because the two waits share one condition variable, and each goes on
    // only if its own flag is set.
    const auto release = [&](bool& flag) {
        {
            std::lock_guard lock(mutex);
            flag = true;
        }
        changed.notify_all();
    };
    {
        // Set after the first opening has settled, and under the mutex the workers take before
        // they read these flags.
        std::lock_guard lock(mutex);
        failOpening = true;
        holdStats = true;
    }
    // A reopening that will fail, and meanwhile a refresh that reads the reader still shown.
    host.open();
    host.refreshSummary();
    // The first opening read the stats once, so 2 means that the refresh has read them too. The
    // reopening adds none, because it throws before it has a reader.
    waitFor([&] { return statsRead == 2; });
    // The opening is let go first and the stats only after the failure is seen: that order makes
    // the old summary arrive late.
    release(openingReleased);
    settled(host);
    ASSERT_EQ(host.state(), State::failed("The archive could not be opened: disk I/O error"));
    release(statsReleased);
    waitFor([&] { return statsDelivered == 2; });
    // The stats were only just returned to the host's worker, so their result may still be on its
    // way. Several turns of the event loop give it the chance to arrive and wrongly fill the
    // summary again.
    for (int turn = 0; turn < 20; ++turn) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(host.stats(), std::nullopt);
    EXPECT_EQ(host.counts(), std::nullopt);
    EXPECT_EQ(host.reader(), nullptr);
}

// A backup watcher that remembers what the host asked of it.
struct RecordingWatcher final : BackupWatcherService {
    // Keeps the facts instead of asking them at once, so a test can question them at later
    // moments.
    void start(ArchiveFacts given) override {
        ++starts;
        facts = std::move(given);
        running = true;
    }
    // True from the first start on. This is how the host can tell whether a new summary calls for
    // a start or only for another check.
    bool isRunning() const override { return running; }
    void check() override { ++checks; }
    int starts = 0;
    int checks = 0;
    bool running = false;
    // Not a snapshot: asked again later, the same facts answer from what the host knows at that
    // time.
    ArchiveFacts facts;
};

TEST(ArchiveHostWatching, TheWatcherStartsOnceAfterTheFirstOpeningAndLooksAgainAfterEachSummary) {
    testsupport::FixtureArchive fixture;
    addOneMessage(fixture);
    // The fixture's default run is a completed import of a backup with this date.
    const auto backupDate = archive::archiveDate(testsupport::ImportRunFixture{}.backupDate.value());
    bool failSummary = false;
    ArchiveHost::Environment environment = noDisksMissing();
    environment.readStats = [&, read = environment.readStats](archive::ArchiveReader& reader) {
        if (failSummary) throw std::runtime_error("database is locked");
        return read(reader);
    };
    auto watcher = std::make_unique<RecordingWatcher>();
    // The host owns the watcher from the next line on; this reference is for use only while the
    // host lives.
    RecordingWatcher& watching = *watcher;
    // On the heap, so that the test can end the host early and question the facts afterwards.
    auto host = std::make_unique<ArchiveHost>(environment, ArchiveHost::Services{.watcher = std::move(watcher)});
    host->configure(fixture.root(), false, {});
    settled(*host);
    EXPECT_EQ(watching.starts, 1);
    // The watcher was not running yet when the first summary arrived.
    EXPECT_EQ(watching.checks, 0);
    EXPECT_EQ(watching.facts.lastImportedBackupDate(), backupDate);
    EXPECT_TRUE(watching.facts.hasArchiveContent());

    host->open();
    settled(*host);
    // The first opening started the watcher and the second found it running: one start and one
    // check, not two starts.
    EXPECT_EQ(watching.checks, 1);
    EXPECT_EQ(watching.starts, 1);

    // A summary that could not be read asks the watcher for nothing.
    failSummary = true;
    // The opening itself succeeds here; only the stats cannot be read, so the count of checks
    // stays at 1.
    host->open();
    settled(*host);
    EXPECT_EQ(watching.checks, 1);

    // A folder without an archive leaves no stats to answer from.
    const testsupport::TempDirectory empty;
    host->configure(empty.path(), false, {});
    settled(*host);
    EXPECT_EQ(host->state(), State::needsSetup());
    EXPECT_EQ(watching.facts.lastImportedBackupDate(), std::nullopt);
    EXPECT_FALSE(watching.facts.hasArchiveContent());

    // Asked after the host is gone, the watcher gets nothing.
    failSummary = false;
    host->configure(fixture.root(), false, {});
    settled(*host);
    EXPECT_TRUE(watching.facts.hasArchiveContent());
    // Copied out before the host goes, because the watcher that holds them belongs to the host.
    const auto facts = watching.facts;
    host.reset();
    EXPECT_EQ(facts.lastImportedBackupDate(), std::nullopt);
    EXPECT_FALSE(facts.hasArchiveContent());
}

// Waits for a write to end and gives its error (null when it succeeded).
struct WriteResult {
    // Needed beside the error, because a null error alone could mean either success or a write
    // still under way.
    bool ended = false;
    std::exception_ptr error;
    // The function keeps this object's address, so the result must stay in place until the write
    // has ended.
    ArchiveHost::Completion completion() {
        return [this](std::exception_ptr result) {
            ended = true;
            error = std::move(result);
        };
    }
    // An exception pointer can be read only by throwing it again. The text is empty after a
    // success but also before the end, so wait for `ended` first.
    std::string text() const {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& exception) {
            return exception.what();
        }
        return {};
    }
};

std::int64_t rows(testsupport::FixtureArchive& fixture, const std::string& table) {
    // No count can be -1, so a query without an answer fails the comparison instead of passing for
    // an empty table. The table's name is joined into the text because SQL cannot bind it as a
    // parameter.
    return fixture.connection().scalarInt("SELECT COUNT(*) FROM " + table).value_or(-1);
}

TEST(ArchiveHostDecisions, ARenameAppendsItsRowThenRaisesTheGenerationEvenWhileFailed) {
    testsupport::FixtureArchive fixture;
    bool failOpen = true;
    ArchiveHost::Environment environment = noDisksMissing();
    environment.openReader = [&, open = environment.openReader](const std::filesystem::path& root) {
        if (failOpen) throw std::runtime_error("disk I/O error");
        return open(root);
    };
    ArchiveHost host(environment, {});
    host.configure(fixture.root(), false, {});
    settled(host);
    ASSERT_EQ(host.state().kind(), Kind::failed);

    // The write opens an archive of its own, so a failed opening does not stop it.
    WriteResult named;
    host.rename("+1 (555) 000-1234", std::string("Ada"), named.completion());
    waitFor([&] { return named.ended; });
    EXPECT_EQ(named.text(), "");
    // No reader was ever put in place, so the step from 0 to 1 comes from the rename alone.
    EXPECT_EQ(host.generation(), 1);
    WriteResult cleared;
    // No name means going back to none. It is written as a second row with a null name, and the
    // first row stays, as the query below shows.
    host.rename("+1 (555) 000-1234", std::nullopt, cleared.completion());
    waitFor([&] { return cleared.ended; });
    EXPECT_EQ(host.generation(), 2);
    // Ordered by ID, so the rows come in the order in which they were appended.
    const auto written = fixture.connection().query("SELECT display_name FROM contact_override ORDER BY id");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].string("display_name"), "Ada");
    EXPECT_TRUE(written[1].isNull("display_name"));
}

// A screen reloads when the generation grows and reads names through the same reader: the
// reader must have forgotten its names by then, however long that takes it.
TEST(ArchiveHostDecisions, ARenameRaisesTheGenerationOnlyOnceTheReaderHasForgottenItsNames) {
    testsupport::FixtureArchive fixture;
    const auto handle = fixture.addHandle({.address = "+14155550100", .normalized = "14155550100"});
    const auto chat = fixture.addChat({.guid = "iMessage;-;+14155550100"});
    fixture.addChatMember(chat, handle);
    fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = handle, .text = u"hello"});
    std::atomic<bool> forgotten = false;
    ArchiveHost::Environment environment = noDisksMissing();
    environment.refreshNames = [&, refresh = environment.refreshNames](archive::ArchiveReader& reader) {
        // Slow on purpose: a host that raised the generation without waiting for the names to be
        // forgotten would do so within this time, and the screen's read below would still find the
        // old answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        refresh(reader);
        forgotten = true;
    };
    ArchiveHost host(environment, {});
    host.configure(fixture.root(), false, {});
    settled(host);
    // More than a check of the start: the reader looks the name up while there is none. One that
    // kept its old answers would go on giving no name after the rename.
    ASSERT_EQ(host.reader()->participants(std::vector<std::int64_t>{handle}).at(handle).contactName, std::nullopt);

    std::vector<std::optional<std::string>> namesAtReload;
    bool endedBeforeReload = false;
    WriteResult renamed;
    // Stands for a screen, reading through the host's reader inside the signal itself. It is
    // connected after the first opening, so it records only what the rename raises.
    QObject::connect(&host, &ArchiveHost::generationChanged, [&] {
        endedBeforeReload = renamed.ended;
        namesAtReload.push_back(host.reader()->participants(std::vector<std::int64_t>{handle}).at(handle).contactName);
    });
    const auto generation = host.generation();
    // Written unlike the stored address, though both come to the digits 14155550100, so the new
    // name has to find its handle by number and not by spelling.
    host.rename("+1 415 555 0100", std::string("Ada"), renamed.completion());
    waitFor([&] { return renamed.ended; });
    EXPECT_EQ(renamed.text(), "");
    EXPECT_TRUE(forgotten);
    EXPECT_EQ(host.generation(), generation + 1);
    // One entry means one raise, and the name was already there when it came.
    EXPECT_EQ(namesAtReload, (std::vector<std::optional<std::string>>{"Ada"}));
    // The caller hears of the rename once screens have what it changed.
    EXPECT_FALSE(endedBeforeReload);
}

TEST(ArchiveHostDecisions, HidingAppendsARowPerConversationAndLeavesTheGenerationAlone) {
    testsupport::FixtureArchive fixture;
    const auto first = fixture.addChat({.guid = "iMessage;-;+15550002", .chatIdentifier = "+15550002"});
    const auto second = fixture.addChat({.guid = "SMS;-;+15550003", .chatIdentifier = "+15550003", .service = "SMS"});
    ArchiveHost host(noDisksMissing(), {});
    host.configure(fixture.root(), false, {});
    settled(host);
    const auto generation = host.generation();
    WriteResult hidden;
    host.setHiddenFromAssistants({first, second}, true, hidden.completion());
    waitFor([&] { return hidden.ended; });
    EXPECT_EQ(hidden.text(), "");
    // One call for two conversations gives two rows. Counting all rows as well as the hidden ones
    // shows that nothing else was written.
    EXPECT_EQ(rows(fixture, "assistant_visibility"), 2);
    EXPECT_EQ(fixture.connection().scalarInt("SELECT COUNT(*) FROM assistant_visibility WHERE hidden = 1"), 2);
    EXPECT_EQ(host.generation(), generation);
}

TEST(ArchiveHostDecisions, WritersRefuseWithoutAnArchiveAndNeverMakeOne) {
    const testsupport::TempDirectory folder;
    const std::filesystem::path unplugged = folder.path() / "Volumes" / "Backup" / "Archive";
    bool mounted = true;
    ArchiveHost::Environment environment = noDisksMissing();
    environment.refusal = [&](const std::filesystem::path&) {
        return mounted ? std::nullopt : std::optional(ArchiveLocation::Refusal::volumeNotMounted());
    };
    ArchiveHost host(environment, {});
    WriteResult noRoot;
    host.rename("a@example.com", std::string("A"), noRoot.completion());
    // Checked without waiting: with no root configured there is nothing to look at, and the
    // refusal comes before `rename` returns.
    EXPECT_TRUE(noRoot.ended);
    EXPECT_EQ(noRoot.text(), "No archive is open.");

    // An empty folder: a read-write opening would start a new archive there.
    host.configure(folder.path() / "Empty", false, {});
    settled(host);
    WriteResult empty;
    // No conversation has this ID, which does not matter: the write is refused before any row is
    // looked for.
    host.setHiddenFromAssistants({1}, true, empty.completion());
    // The folder is looked at on a worker.
    waitFor([&] { return empty.ended; });
    // A hiding refused says what it leaves as it was.
    EXPECT_EQ(empty.text(), "No archive is open. Assistants can still read this conversation.");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "Empty"));

    mounted = false;
    host.configure(unplugged, false, {});
    WriteResult unpluggedWrite;
    // Asked straight after `configure`, without waiting for the opening to fail, so the write has
    // to find out for itself that the disk is missing.
    host.rename("a@example.com", std::string("A"), unpluggedWrite.completion());
    waitFor([&] { return unpluggedWrite.ended; });
    // Refused at once, in plain words: nothing is kept for a disk that may not come back.
    EXPECT_FALSE(ArchiveHost::waits(unpluggedWrite.error));
    EXPECT_EQ(unpluggedWrite.text(), "The disk that holds the archive is not connected (" + unplugged.string() +
                                         "). Connect it, then try again. Cobaltmere does not start a new archive in its "
                                         "place.");
    EXPECT_FALSE(std::filesystem::exists(unplugged));
    // Neither a refused write nor an opening without an archive raises the generation.
    EXPECT_EQ(host.generation(), 0);
}

// This program is a test run: a host made as the program makes one keeps nothing for a next
// launch, so no write waits while decisions an earlier launch kept are read, and the hosts of
// different tests share none.
TEST(ArchiveHostDecisions, InATestRunNoWriteWaitsForDecisionsAnotherLaunchKept) {
    EXPECT_TRUE(ArchiveHost::Environment::standard().unwrittenDecisionsFile.empty())
        << "a host made as the program makes one reads and writes the suite's kept decisions";
    const testsupport::TempDirectory folder;
    ArchiveHost host(noDisksMissing(), {});
    host.configure(folder.path() / "Empty", false, {});
    WriteResult write;
    // Not preceded by `settled`: a write asked for this early is the one that would have to wait
    // if kept decisions were still being read.
    host.rename("a@example.com", std::string("A"), write.completion());
    waitFor([&] { return write.ended; });
    EXPECT_EQ(write.text(), "No archive is open.");
    // Lets the opening end before the host and the folder are taken down.
    settled(host);
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// The desktop's zone for one test, both as ICU sees it and as the C library does.
class DesktopZone {
public:
    // The former value is copied, because a later `setenv` may change the text that `getenv`
    // points to. Setting the variable is not enough by itself: `tzset` makes the C library take up
    // the new zone.
    explicit DesktopZone(const char* zone) : icu_("en_US", zone) {
        if (const char* previous = std::getenv("TZ")) previous_ = previous;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Runs also when an assertion ends the test early, so the zone does not leak into the next
    // one. A variable that was not set before is removed, not set to an empty text, which the C
    // library treats differently.
    ~DesktopZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    testing::IcuSettings icu_;
    std::optional<std::string> previous_;
};

TEST(ArchiveHostLiveCapture, TodayBeginsAtMidnightAlsoOnTheDaysSummerTimeBeginsAndEnds) {
    // A named object, so the zone holds until the test ends; a temporary would put the old one
    // back at the end of this line.
    const DesktopZone newYork("America/New_York");
    // Noon lies 11 hours after midnight when summer time begins (39'600 seconds), 13 hours when it
    // ends (46'800) and 12 on an ordinary day (43'200). Subtracting a fixed 12 hours from noon
    // would therefore miss midnight by an hour on both changing days.
    struct Case {
        const char* name;
        double noon;
        double midnight;
    };
    // Noon and the midnight before it, from the zone database.
    const Case cases[] = {
        {"summer time begins", 1'710'086'400, 1'710'046'800},
        {"summer time ends", 1'730'653'200, 1'730'606'400},
        {"an ordinary summer day", 1'720'627'200, 1'720'584'000},
    };
    for (const Case& test : cases) {
        const archive::ArchiveDate noon{std::chrono::duration<double>(test.noon)};
        // Whole seconds of this size are exact in a double, so the comparison needs no tolerance.
        EXPECT_EQ(ArchiveHost::startOfToday(noon).time_since_epoch().count(), test.midnight) << test.name;
    }
}

}  // namespace
}  // namespace cobaltmere::app
