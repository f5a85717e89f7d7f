// The names model over fixture archives through a real archive host: loads keyed by the
// generation, the confidence filter, the decisions and their write path, passes with their
// stall watch on a clock the test moves, and the pass after an import.
#include "Names/NamesModel.h"

#include "App/ArchiveHost.h"
#include "Archive/Reader/ContactNames.h"
#include "Archive/Reader/SuggestionDecisions.h"
#include "Support/BackgroundRead.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"
#include "AppTestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace cobaltmere::app {
namespace {

using enrichment::ContactSourceID;
using testing::waitFor;
using testsupport::FixtureArchive;
using testsupport::TempDirectory;
using Group = NamesModel::Group;

// A place that says nothing until it is stopped, as a stuck network place would.
class SilentPlace final : public enrichment::ContactSource {
public:
    // Every place the tests ask for is one of these, so a pass ends only when it is stopped or
    // when it cannot open the archive.
    explicit SilentPlace(ContactSourceID id) : id_(id) {}
    ContactSourceID id() const override { return id_; }
    enrichment::SourceOutcome lookUp(const std::vector<enrichment::EnrichmentHandle>&, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        // The predicate is always false, so nothing but a stop request ends the wait, and a
        // spurious wakeup goes back to sleep. The wait that takes a stop token exists only on
        // condition_variable_any, hence that type; the mutex is local because the wait needs a
        // lock, not because anything is shared.
        stopped.wait(lock, stop, [] { return false; });
        return {id_, enrichment::SourceStatus::failed("stopped"), {}, 0, 0};
    }

private:
    ContactSourceID id_;
};

// The test's clocks: the stall watch's timers and the wall time a pass is measured in.
struct TestTime {
    std::shared_ptr<ManualTimerClock> timers = std::make_shared<ManualTimerClock>();
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
    // The closure holds the counter by shared pointer, not this struct, so the model can keep it
    // for as long as it likes and still sees every later pass().
    std::function<std::chrono::system_clock::time_point()> now() const {
        return [seconds = seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load())); };
    }
    // Moves both clocks on, the watch's in its 2-second steps.
    void pass(int by) {
        *seconds += by;
        // The wall time has already moved by the whole step here, so a timer callback that reads
        // now() sees the end of the step, not the moment of its own tick.
        timers->advance(std::chrono::seconds(by));
    }
};

// Written by the source factory and read by the test. Both hold it by shared pointer, and the
// fields are atomic so that the factory may run on another thread.
struct Recorded {
    std::atomic<int> factoryCalls = 0;
    // Starts true so that a false can only have come from the factory.
    std::atomic<bool> interactive = true;
};

NamesModel::Environment testEnvironment(const TestTime& time, const std::shared_ptr<Recorded>& recorded,
                                        ReadExecutor* reads = nullptr) {
    NamesModel::Environment environment;
    environment.timers = time.timers;
    environment.now = time.now();
    environment.ownerName = [] { return std::string("Sam Owner"); };
    // Counts the call before making the place, so one call stands for one place in one pass. The
    // plan's interactive flag is copied out here because the test has no other view of the
    // context.
    environment.makeSource = [recorded](ContactSourceID id, const FindNamesJob::SourceContext& context)
        -> std::shared_ptr<enrichment::ContactSource> {
        ++recorded->factoryCalls;
        recorded->interactive = context.plan.interactive;
        return std::make_shared<SilentPlace>(id);
    };
    // An empty optional means no refusal. The pass's job has a check of its own, apart from the
    // host's, so both are replaced for fixtures in temporary folders.
    environment.job.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    environment.log = std::make_shared<enrichment::MemoryEnrichmentLog>();
    environment.reads = reads;
    return environment;
}

// A host over a fixture archive, its names model made with the test's environment.
struct HostWithNames {
    // The host is declared last and so destroyed first, while the clocks, the counters and the
    // settings it was given still exist.
    TestTime time;
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    std::shared_ptr<SettingsStore> defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    std::unique_ptr<ArchiveHost> host;

    // Without a root the host is never configured and has no archive open. A minimum of 0 shows
    // every suggestion, and a null executor leaves the reads to run by themselves, which loadNow()
    // depends on.
    explicit HostWithNames(std::optional<std::filesystem::path> root, ReadExecutor* reads = nullptr, double minimum = 0) {
        ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
        environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
        ArchiveHost::Services services;
        // The test keeps its own reference, so it can change a setting after the host has taken
        // the store.
        services.defaults = defaults;
        services.names = std::make_unique<NamesModel>(minimum, testEnvironment(time, recorded, reads));
        host = std::make_unique<ArchiveHost>(environment, std::move(services));
        if (root) {
            host->configure(*root, false, {});
            // Waits for the opening to end in any way, not for success: one test configures a
            // folder that does not exist.
            waitFor([&] { return host->state().kind() != ArchiveHost::State::Kind::opening; });
        }
    }
    NamesModel& names() { return host->names(); }
    // Returns only after the load's callback has run, which also keeps `done` alive for it. Not
    // for a host given a ManualReadExecutor, where the read would stay queued while this waits.
    void loadNow(bool force = false) {
        bool done = false;
        names().load(*host, force, [&] { done = true; });
        waitFor([&] { return done; });
    }
};

// Three addresses with pending names: Dee 0.95 exact from the backup's book, Bo 0.5, Ann 0.49.
struct Suggestions {
    FixtureArchive fixture;
    // The tests pick groups by index and rely on this order: Dee 0, Bo 1, Ann 2. Bo and Ann lie on
    // either side of a 0.5 minimum, and only Dee is exact, so accepting all exact names touches
    // her alone.
    Suggestions() {
        fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
        fixture.addHandle({.address = "+14155550102", .normalized = "14155550102"});
        fixture.addHandle({.address = "ann@example.com"});
        fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Dee Lane", .source = "addressbook",
                               .confidence = 0.95, .exactMatch = true});
        fixture.addSuggestion({.normalizedValue = "14155550102", .displayName = "Bo Lind", .source = "text",
                               .confidence = 0.5});
        fixture.addSuggestion({.normalizedValue = "ann@example.com", .displayName = "Ann Berg", .source = "text",
                               .confidence = 0.49});
    }
};

// Keeps the order of the groups, so each comparison checks the sorting as well as the content.
std::vector<std::string> namesOf(const std::vector<Group>& groups) {
    std::vector<std::string> names;
    for (const Group& group : groups) names.push_back(group.name);
    return names;
}

TEST(NamesModel, LoadsOncePerGenerationAndFiltersWithoutReading) {
    Suggestions archive;
    ManualReadExecutor reads;
    HostWithNames setup(archive.fixture.root(), &reads, 0.5);
    NamesModel& names = setup.names();
    names.load(*setup.host, false);
    names.load(*setup.host, false);
    // The second call came while the first read was still queued, and added none of its own.
    ASSERT_EQ(reads.pendingCount(), 1u);
    reads.runAll();
    waitFor([&] { return names.isLoaded(); });
    EXPECT_EQ(namesOf(names.groups()), (std::vector<std::string>{"Dee Lane", "Bo Lind"}));
    EXPECT_EQ(names.allGroups().size(), 3u);
    // The generation has not moved since the last load, so only the forced load below reads again.
    names.load(*setup.host, false);
    EXPECT_EQ(reads.pendingCount(), 0u);
    names.load(*setup.host, true);
    EXPECT_EQ(reads.pendingCount(), 1u);
    reads.runAll();
    // Takes in the forced load's answer first, so that what follows shows the filter alone at
    // work.
    testing::deliverPosted();

    names.setMinimumConfidence(0);
    EXPECT_EQ(namesOf(names.groups()), (std::vector<std::string>{"Dee Lane", "Bo Lind", "Ann Berg"}));
    names.setMinimumConfidence(0.85);
    EXPECT_EQ(namesOf(names.groups()), (std::vector<std::string>{"Dee Lane"}));
    EXPECT_EQ(reads.pendingCount(), 0u);
    // The minimum is inclusive: 0.49 keeps Ann, just as 0.5 kept Bo above.
    EXPECT_EQ(NamesModel::visible(names.allGroups(), 0.49).size(), 3u);
}

TEST(NamesModel, ALoadWithoutAReaderEmptiesTheGroupsOnly) {
    Suggestions archive;
    HostWithNames setup(archive.fixture.root());
    setup.loadNow();
    ASSERT_EQ(setup.names().groups().size(), 3u);
    archive.fixture.addSuggestionRejection(1);
    // The rejection went straight into the fixture and not through the host, so the generation did
    // not move and only a forced load sees it.
    setup.loadNow(true);
    ASSERT_EQ(setup.names().rejectedCount(), 1);

    HostWithNames closed(std::nullopt);
    closed.loadNow();
    // The callback still ran, or loadNow() would not have returned, but a model that never read
    // anything does not count as loaded.
    EXPECT_FALSE(closed.names().isLoaded());
    EXPECT_TRUE(closed.names().groups().empty());
    // The same model, once its host has no reader.
    setup.host->configure(archive.fixture.root() / "elsewhere", false, {});
    waitFor([&] { return !setup.host->reader() && setup.host->state().kind() != ArchiveHost::State::Kind::opening; });
    setup.loadNow();
    EXPECT_TRUE(setup.names().groups().empty());
    EXPECT_TRUE(setup.names().allGroups().empty());
    // Only the groups go. The loaded flag and the rejected count stay from the earlier load, and a
    // missing reader is not reported as an error.
    EXPECT_TRUE(setup.names().isLoaded());
    EXPECT_EQ(setup.names().rejectedCount(), 1);
    EXPECT_EQ(setup.names().loadError(), std::nullopt);
}

TEST(NamesModel, FindsAConversationsSuggestionsUnderTheLocalesMatchingForm) {
    Suggestions archive;
    HostWithNames setup(archive.fixture.root());
    setup.loadNow();
    archive::ConversationSummary conversation;
    // One participant for each case: a national number that must gain its leading 1 to match
    // 14155550101, one with a pending suggestion but already named, an address differing only in
    // case, and one with no suggestion. The first and third are found.
    conversation.participants = {{1, "(415) 555-0101", "SMS", std::nullopt},
                                 {2, "+14155550102", "SMS", std::string("Bo")},
                                 {3, "ANN@example.com", "iMessage", std::nullopt},
                                 {4, "+14155550199", "SMS", std::nullopt}};
    const auto found = setup.names().suggestions(conversation);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first.handleID, 1);
    EXPECT_EQ(found[0].second.name, "Dee Lane");
    EXPECT_EQ(found[1].second.name, "Ann Berg");
}

TEST(NamesModel, DecisionsWriteThroughTheHostAndReload) {
    Suggestions archive;
    HostWithNames setup(archive.fixture.root());
    NamesModel& names = setup.names();
    setup.loadNow();
    // Runs one decision and checks what they all share: writing shows as soon as the call returns,
    // has ended by the time the answer is seen, and the generation rises by exactly one. A bool
    // answer becomes 1 or 0, so accepting one name and counting several compare alike.
    const auto decide = [&](auto&& start) {
        std::optional<std::int64_t> answer;
        const std::int64_t generation = setup.host->generation();
        start([&](auto value) { answer = static_cast<std::int64_t>(value); });
        EXPECT_TRUE(names.isWriting());
        waitFor([&] { return answer.has_value(); });
        EXPECT_FALSE(names.isWriting());
        EXPECT_EQ(setup.host->generation(), generation + 1);
        return *answer;
    };
    // A copy, because the reload after the decision replaces the list.
    const Group bo = names.groups()[1];
    EXPECT_EQ(decide([&](auto done) { names.accept(bo, "Bo Lindqvist", *setup.host, done); }), 1);
    // Read from the archive itself, so this proves the edited name was written and not merely
    // shown.
    EXPECT_EQ(archive::currentContactName(archive.fixture.archive(), "14155550102").displayName, "Bo Lindqvist");
    EXPECT_EQ(namesOf(names.groups()), (std::vector<std::string>{"Dee Lane", "Ann Berg"}));

    // With Bo gone, Ann has moved up to index 1.
    const Group ann = names.groups()[1];
    EXPECT_EQ(decide([&](auto done) { names.reject(ann, *setup.host, done); }), 1);
    EXPECT_EQ(names.rejectedCount(), 1);
    // Ann is rejected by now, so accepting Dee, the one exact match, leaves the list empty.
    EXPECT_EQ(decide([&](auto done) { names.acceptAllExact(*setup.host, done); }), 1);
    EXPECT_TRUE(names.groups().empty());
    EXPECT_EQ(decide([&](auto done) { names.forgetRejectedNames(*setup.host, done); }), 1);
    EXPECT_EQ(namesOf(names.groups()), (std::vector<std::string>{"Ann Berg"}));
    EXPECT_EQ(decide([&](auto done) { names.accept(names.groups()[0], *setup.host, done); }), 1);
    EXPECT_TRUE(names.groups().empty());
    EXPECT_EQ(names.writeError(), std::nullopt);

    // Nothing exact is left: no write, and no writing shown.
    bool everWriting = false;
    // Listens to the signal because a short switch to writing and back would leave no trace to
    // check afterwards.
    QObject::connect(&names, &NamesModel::isWritingChanged, [&] { everWriting |= names.isWriting(); });
    std::optional<std::int64_t> none;
    names.acceptAllExact(*setup.host, [&](std::int64_t count) { none = count; });
    // No wait comes first: with nothing to write, the answer arrives before the call returns.
    EXPECT_EQ(none, 0);
    EXPECT_FALSE(everWriting);
}

TEST(NamesModel, ADecisionWithoutAnArchiveSaysItCouldNotBeSaved) {
    HostWithNames setup(std::nullopt);
    std::optional<bool> stored;
    setup.names().accept(Group{}, *setup.host, [&](bool value) { stored = value; });
    waitFor([&] { return stored.has_value(); });
    EXPECT_FALSE(*stored);
    EXPECT_EQ(setup.names().writeError(), "The name could not be saved (No archive is open.).");
    EXPECT_FALSE(setup.names().isWriting());
}

TEST(NamesModel, ALoadBegunBeforeADecisionNeverLandsAfterIt) {
    Suggestions archive;
    ManualReadExecutor reads;
    HostWithNames setup(archive.fixture.root(), &reads);
    NamesModel& names = setup.names();
    names.load(*setup.host, true);
    reads.runAll();
    testing::deliverPosted();
    const Group dee = names.groups()[0];

    // A screen's load reads before the owner accepts Dee, and its answer arrives after.
    names.load(*setup.host, true);
    // The read runs, but its answer is not delivered yet, so it is still on its way when the
    // decision is made.
    reads.runNext();
    bool deeShownAfterDecision = false;
    bool decided = false;
    // The decision's own reload would soon correct a stale list, so the final state could not
    // reveal it; every change after the decision is checked instead.
    QObject::connect(&names, &NamesModel::groupsChanged, [&] {
        if (!decided) return;
        for (const Group& group : names.groups()) deeShownAfterDecision |= group.handleKey == dee.handleKey;
    });
    std::optional<bool> stored;
    // Set before the call, so that a change raised inside accept() counts too.
    decided = true;
    names.accept(dee, *setup.host, [&](bool value) { stored = value; });
    // The old read has already run, so the one pending is the reload that follows the write.
    waitFor([&] { return reads.pendingCount() == 1u; });
    reads.runAll();
    waitFor([&] { return stored.has_value(); });
    EXPECT_TRUE(*stored);
    EXPECT_FALSE(deeShownAfterDecision);
    EXPECT_EQ(namesOf(names.groups()), (std::vector<std::string>{"Bo Lind", "Ann Berg"}));
}

TEST(NamesModel, APassShowsItsStallAndClearsItOnStop) {
    Suggestions archive;
    HostWithNames setup(archive.fixture.root());
    NamesModel& names = setup.names();
    EnrichmentPlan plan;
    plan.sources = {ContactSourceID::messageText};
    names.findNames(*setup.host, plan, nullptr);
    ASSERT_TRUE(names.run().isRunning());
    waitFor([&] { return names.run().progress().has_value(); });
    EXPECT_EQ(*names.run().progress(), (FindNamesJob::Progress{ContactSourceID::messageText, 0, 1}));

    // A second start while one runs changes nothing.
    names.findNames(*setup.host, plan, nullptr);
    EXPECT_EQ(setup.recorded->factoryCalls, 1);

    // The note is due at 20 seconds and the watch steps by 2, so 18 is the last step without it.
    setup.time.pass(18);
    EXPECT_EQ(names.stallNote(), std::nullopt);
    setup.time.pass(2);
    EXPECT_EQ(names.stallNote(),
              "No progress from Message text for 20 seconds. Stop works at any time, and what the places already read "
              "found is kept.");
    names.stopFinding();
    EXPECT_TRUE(names.run().isCancelling());
    setup.time.pass(2);
    EXPECT_EQ(names.stallNote(), std::nullopt);

    // Taken before waiting for the end, since the pass raises the generation as it finishes and a
    // later reading might already include that.
    const std::int64_t generation = setup.host->generation();
    waitFor([&] { return names.run().kind() == NamesModel::RunState::Kind::finished; });
    EXPECT_TRUE(names.run().summary().wasCancelled);
    // All three addresses count as unnamed: a pending suggestion is not yet a name.
    EXPECT_EQ(names.run().summary().unnamed, 3);
    waitFor([&] { return setup.host->generation() == generation + 1; });
    // The stall watch leaves no timer behind once the pass is over.
    EXPECT_EQ(setup.time.timers->pending(), 0u);
    names.dismissResult();
    EXPECT_EQ(names.run(), NamesModel::RunState::idle());
}

TEST(NamesModel, APassThatCannotOpenTheArchiveFailsAndStillRaisesTheGeneration) {
    TempDirectory scratch;
    HostWithNames setup(scratch / "unplugged");
    const std::int64_t generation = setup.host->generation();
    EnrichmentPlan plan;
    plan.sources = {ContactSourceID::messageText};
    setup.names().findNames(*setup.host, plan, nullptr);
    waitFor([&] { return setup.names().run().kind() == NamesModel::RunState::Kind::failed; });
    EXPECT_EQ(setup.names().run().message(), "The archive could not be opened for writing (No archive is open.).");
    waitFor([&] { return setup.host->generation() == generation + 1; });
    // The failed pass must not create the folder it was pointed at.
    EXPECT_FALSE(std::filesystem::exists(scratch / "unplugged"));
}

TEST(NamesModel, AnImportStartsAPassOnlyWhenTheOwnerAskedForOne) {
    Suggestions archive;
    HostWithNames setup(archive.fixture.root());
    NamesModel& names = setup.names();
    setup.host->imports().importDidSucceed([] {});
    // Nothing can be awaited when nothing should happen, so timers, background work and posted
    // answers all get their turn before the run is checked.
    testing::letTimersRun(std::chrono::milliseconds(50));
    waitForBackgroundWork();
    testing::deliverPosted();
    EXPECT_EQ(names.run(), NamesModel::RunState::idle());

    // Text is not the boolean true, so it does not count as asking for a pass.
    setup.defaults->set(EnrichmentSettings::kRunAfterImportKey, "YES");
    setup.host->imports().importDidSucceed([] {});
    waitForBackgroundWork();
    testing::deliverPosted();
    EXPECT_EQ(names.run(), NamesModel::RunState::idle());

    setup.defaults->set(EnrichmentSettings::kRunAfterImportKey, true);
    setup.host->imports().importDidSucceed([] {});
    waitFor([&] { return names.run().isRunning(); });
    // The run shows as running before its place is made, and the flag holds its initial true until
    // then.
    waitFor([&] { return setup.recorded->factoryCalls > 0; });
    EXPECT_FALSE(setup.recorded->interactive);
    // The silent place would otherwise hold the pass open while the host is torn down.
    names.stopFinding();
    waitFor([&] { return !names.run().isRunning(); });
}

}  // namespace
}  // namespace cobaltmere::app
