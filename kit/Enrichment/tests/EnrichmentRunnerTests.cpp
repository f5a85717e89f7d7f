/*
 * Drives a runner that asks a set of contact sources for names, one after another, and gathers
 * their outcomes, log lines and resolved names. Fake places built from lambdas supply the answers
 * and remember which handles they were given, so a test can check both what went out and what came
 * back. The tests of a stop during a lookup replace time with a hand-driven clock and use signals
 * to fix the order of start, stop, grace and answer. The last two tests use the real steady clock
 * and real threads instead, for the grace period and for the one-shot rendezvous that settles
 * which answer counts.
 */
#include "Enrichment/EnrichmentRunner.h"
#include "Enrichment/FirstAnswer.h"
#include "RunnerTesting.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using messagesource::HandleIdentity;
using testing::FakePlace;
using testing::ManualStopClock;
using testing::patience;
using testing::Signal;
using ID = ContactSourceID;
using namespace std::chrono_literals;

EnrichmentHandle phone(const std::string& number, std::int64_t id) {
    return {.key = number, .address = number, .identity = HandleIdentity::phone(number), .handleIDs = {id}};
}

EnrichmentHandle email(const std::string& address, std::int64_t id) {
    return {.key = address, .address = address, .identity = HandleIdentity::email(address), .handleIDs = {id}};
}

EnrichmentHandle shortCode(const std::string& code, std::int64_t id) {
    return {.key = code,
            .address = code,
            .identity = HandleIdentity::skipped(HandleIdentity::SkipReason::shortCode),
            .handleIDs = {id}};
}

// Keeps order and repeats, so comparing the result with a list checks the order of the handles as
// well as which ones were passed.
std::vector<std::string> keys(const std::vector<EnrichmentHandle>& handles) {
    std::vector<std::string> result;
    for (const EnrichmentHandle& handle : handles) result.push_back(handle.key);
    return result;
}

// A place that answers at once with the given candidates.
std::shared_ptr<FakePlace> answering(ID id, std::vector<NameCandidate> candidates = {}, std::int64_t requests = 0) {
    // The lambda holds copies of the id, candidates and request count, because it runs long after
    // this helper has returned. The handle count is taken from the list actually received, not
    // from the test's full list.
    return std::make_shared<FakePlace>(id, [id, candidates, requests](const auto& handles, std::stop_token) {
        return SourceOutcome{.source = id,
                             .status = SourceStatus::ran(),
                             .candidates = candidates,
                             .handlesLookedUp = static_cast<std::int64_t>(handles.size()),
                             .requests = requests};
    });
}

// Successive calls on one object share the log and the progress list, so a check after two runs
// covers both.
struct RecordingRun {
    std::shared_ptr<MemoryEnrichmentLog> log = std::make_shared<MemoryEnrichmentLog>();
    std::vector<std::tuple<ID, std::size_t, std::size_t>> progress;

    EnrichmentResult operator()(const std::vector<EnrichmentHandle>& handles,
                                const std::vector<std::shared_ptr<ContactSource>>& places,
                                std::stop_token stop = {}) {
        // With no clock argument the grace of 1000ms runs on real time. The progress callback
        // writes through this, so the object must stay in place until the run returns. A default
        // stop token can never be stopped, which makes the plain call an uncancelled run.
        return EnrichmentRunner::run(
            handles, places, log, 1000ms,
            [this](ID id, std::size_t position, std::size_t count) { progress.emplace_back(id, position, count); },
            stop);
    }
};

// The places are passed in as model, contacts, backup and must be asked in exactly the reverse
// order, so the runner sorts them itself. An unavailable place still gets an outcome, a log line
// and a progress step, and the places after it are still asked.
TEST(EnrichmentRunnerTest, AsksThePlacesInRunOrderAndLogsEach) {
    const NameCandidate found("+14155550100", "Anna", ID::macContacts, "card", 0.95, false);
    auto model = answering(ID::llm, {}, 3);
    auto contacts = answering(ID::macContacts, {found});
    auto backup = std::make_shared<FakePlace>(ID::addressBook, [](const auto& handles, std::stop_token) {
        return SourceOutcome{ID::addressBook, SourceStatus::unavailable("no backup was imported"), {},
                             static_cast<std::int64_t>(handles.size()), 0};
    });
    RecordingRun run;
    const std::vector<EnrichmentHandle> handles{phone("+14155550100", 1)};
    const EnrichmentResult result = run(handles, {model, contacts, backup});

    // Position counts from zero and the last number is the total, so three places give 0, 1 and 2
    // of 3.
    EXPECT_EQ(run.progress, (std::vector<std::tuple<ID, std::size_t, std::size_t>>{
                                {ID::addressBook, 0, 3}, {ID::macContacts, 1, 3}, {ID::llm, 2, 3}}));
    // The lines carry counts and a status but neither the name nor the number that was found.
    EXPECT_EQ(run.log->lines(), (std::vector<std::string>{
                                    "enrichment source addressbook: unavailable: no backup was imported, 0 candidates, "
                                    "0 requests",
                                    "enrichment source contacts-folder: ran, 1 candidates, 0 requests",
                                    "enrichment source llm: ran, 0 candidates, 3 requests",
                                }));
    ASSERT_EQ(result.outcomes.size(), 3u);
    EXPECT_EQ(result.outcomes[0].source, ID::addressBook);
    EXPECT_EQ(result.outcomes[2].source, ID::llm);
    EXPECT_EQ(result.candidates(), std::vector<NameCandidate>{found});
    ASSERT_EQ(result.resolved.size(), 1u);
    EXPECT_EQ(result.resolved[0].name, "Anna");
    EXPECT_EQ(result.handles, handles);
    EXPECT_FALSE(result.wasCancelled);
}

// Four handles go in and the short code is withheld from all six places, leaving three. The exact
// match for +14155550100 then takes that number off the lists for Microsoft contacts, Microsoft
// mail and the model, leaving two. The inexact match for +14155550199 spares nothing. Mac Contacts
// is passed last but has to be asked before those three, since their shorter lists depend on its
// answer.
TEST(EnrichmentRunnerTest, NetworkPlacesAreSparedWhatAnAddressBookMatchedExactly) {
    const std::vector<EnrichmentHandle> handles{phone("+14155550100", 1), email("ann@example.com", 2),
                                                shortCode("12345", 3), phone("+14155550199", 4)};
    // Mac Contacts matches the first number exactly; the card place claims an exact match for
    // the second, which a card cannot give.
    auto contacts = answering(ID::macContacts, {NameCandidate("+14155550100", "Anna", ID::macContacts, "", 0.95, true),
                                                NameCandidate("+14155550199", "Bo", ID::macContacts, "", 0.95, false)});
    auto cards = answering(ID::vCard, {NameCandidate("ann@example.com", "Ann", ID::vCard, "", 0.85, true)});
    auto microsoftContacts = answering(ID::m365Contacts);
    auto mail = answering(ID::m365Mail);
    auto text = answering(ID::messageText);
    auto model = answering(ID::llm);
    RecordingRun run;
    const EnrichmentResult result = run(handles, {model, text, mail, cards, microsoftContacts, contacts});

    const std::vector<std::string> everyEligible{"+14155550100", "ann@example.com", "+14155550199"};
    const std::vector<std::string> unmatched{"ann@example.com", "+14155550199"};
    // Using at() makes a place that was never asked throw and fail the test, where plain indexing
    // would be undefined behaviour.
    EXPECT_EQ(keys(contacts->asked().at(0)), everyEligible);
    EXPECT_EQ(keys(microsoftContacts->asked().at(0)), unmatched);
    EXPECT_EQ(keys(cards->asked().at(0)), everyEligible);
    EXPECT_EQ(keys(mail->asked().at(0)), unmatched);
    EXPECT_EQ(keys(text->asked().at(0)), everyEligible);
    EXPECT_EQ(keys(model->asked().at(0)), unmatched);
    // Filtering affects only what the places receive: the result still holds all four handles,
    // short code included.
    EXPECT_EQ(result.handles, handles);
    EXPECT_EQ(result.outcomes.size(), 6u);
}

// When no handle is eligible the place is still called once, with an empty list, rather than
// skipped, so a place must cope with having nothing to look up.
TEST(EnrichmentRunnerTest, AddressesThatAreNeitherNumberNorMailGoToNoPlace) {
    auto text = answering(ID::messageText);
    RecordingRun run;
    const std::vector<EnrichmentHandle> handles{shortCode("12345", 1), shortCode("ALERTS", 2)};
    const EnrichmentResult result = run(handles, {text});
    ASSERT_EQ(text->asked().size(), 1u);
    EXPECT_TRUE(text->asked()[0].empty());
    EXPECT_EQ(result.handles, handles);
}

TEST(EnrichmentRunnerTest, WithNoPlacesNothingIsLoggedAndTheStopDecidesCancelled) {
    RecordingRun run;
    const EnrichmentResult quiet = run({phone("+14155550100", 1)}, {});
    EXPECT_TRUE(quiet.outcomes.empty());
    EXPECT_TRUE(quiet.resolved.empty());
    EXPECT_FALSE(quiet.wasCancelled);

    std::stop_source stop;
    stop.request_stop();
    // Cancellation is read from the stop token even when there is no handle and no place, so an
    // empty run that was stopped still reports it.
    EXPECT_TRUE(run({}, {}, stop.get_token()).wasCancelled);
    EXPECT_TRUE(run.log->lines().empty());
}

TEST(EnrichmentRunnerTest, AStopBetweenPlacesAsksNoMore) {
    // Held by the place that stops it; g++ 12 at -O2 takes a stop source captured by reference
    // for one read before it is made.
    const auto stop = std::make_shared<std::stop_source>();
    // The stop is requested inside the first place's own answer, so that answer arrives after the
    // stop. It falls within the grace and is kept and logged, while the text place, next in order,
    // is never asked.
    auto backup = std::make_shared<FakePlace>(ID::addressBook, [stop](const auto&, std::stop_token) {
        stop->request_stop();  // the owner presses Stop as this place finishes
        return SourceOutcome{ID::addressBook, SourceStatus::ran(), {}, 0, 0};
    });
    auto text = answering(ID::messageText);
    RecordingRun run;
    const EnrichmentResult result = run({phone("+14155550100", 1)}, {text, backup}, stop->get_token());
    EXPECT_TRUE(text->asked().empty());
    EXPECT_EQ(run.log->lines(),
              std::vector<std::string>{"enrichment source addressbook: ran, 0 candidates, 0 requests"});
    EXPECT_EQ(result.outcomes.size(), 1u);
    EXPECT_TRUE(result.wasCancelled);
}

// The exception's message holds a name and a number, and the expected log line holds neither: a
// fixed sentence about the kind of place stands in for the message. The failed place still counts
// as an outcome, which gives two in all.
TEST(EnrichmentRunnerTest, APlaceThatThrowsFailsWithoutStoppingTheRun) {
    auto broken = std::make_shared<FakePlace>(ID::vCard, [](const auto&, std::stop_token) -> SourceOutcome {
        throw std::runtime_error("Anna's card at +14155550100 was unreadable");
    });
    auto text = answering(ID::messageText);
    RecordingRun run;
    const EnrichmentResult result = run({phone("+14155550100", 1)}, {broken, text});
    EXPECT_EQ(run.log->lines(), (std::vector<std::string>{
                                    "enrichment source vcard: failed: Contact card in a message stopped with an "
                                    "unexpected error; look again, and report a problem if it happens again, 0 "
                                    "candidates, 0 requests",
                                    "enrichment source text: ran, 0 candidates, 0 requests"}));
    EXPECT_EQ(result.outcomes.size(), 2u);
}

// The first place blocks until the test lets it go; a stop arrives while it runs.
struct StoppedRun {
    // The grace passes only when a test advances this clock, so the stop tests do not depend on
    // machine speed.
    std::shared_ptr<ManualStopClock> clock = std::make_shared<ManualStopClock>();
    std::shared_ptr<MemoryEnrichmentLog> log = std::make_shared<MemoryEnrichmentLog>();
    // Shared ownership lets the place's lambda keep its own hold on both signals while it runs on
    // another thread.
    std::shared_ptr<Signal> release = std::make_shared<Signal>();
    std::shared_ptr<Signal> sawStop = std::make_shared<Signal>();
    std::stop_source stop;
    std::shared_ptr<FakePlace> slow;
    std::shared_ptr<FakePlace> next = answering(ID::messageText);
    // Declared last so that it is destroyed first: the destructor of a future from std::async
    // waits for its task, and that task uses the members above through this.
    std::future<EnrichmentResult> result;

    explicit StoppedRun(bool answersAfterStop) {
        slow = std::make_shared<FakePlace>(
            ID::addressBook, [release = release, sawStop = sawStop, answersAfterStop](const auto&, std::stop_token token) {
                // The callback runs on the thread that requests the stop, or at once if the stop
                // came earlier, so the signal is raised while this thread is blocked in the wait
                // below. The place notices the stop but does not end because of it.
                std::stop_callback noticed(token, [&] { sawStop->raise(); });
                release->wait();
                return SourceOutcome{ID::addressBook,
                                     answersAfterStop ? SourceStatus::ran() : SourceStatus::failed("too late"),
                                     {NameCandidate("+14155550100", "Anna", ID::addressBook, "", 0.95, true)}, 1, 0};
            });
        // The task may start at once and reads slow through this, so slow has to be assigned
        // before this line.
        result = std::async(std::launch::async, [this] {
            return EnrichmentRunner::run({phone("+14155550100", 1)}, {next, slow}, log, 1000ms, {}, stop.get_token(),
                                         clock);
        });
    }

    // A failed ASSERT leaves the test body early with the place still blocked. Raising the signal
    // here releases it before the members are destroyed.
    ~StoppedRun() {
        // Whatever the test did, the place's thread ends before the test does.
        release->raise();
        slow->finished.wait();
    }
};

TEST(EnrichmentRunnerTest, AnAnswerWithinTheGraceAfterAStopIsKept) {
    StoppedRun run(true);
    // The stop must fall while the place is running, so the test waits for it to start first.
    ASSERT_TRUE(run.slow->started.wait());
    run.stop.request_stop();
    ASSERT_TRUE(run.sawStop->wait());
    // One sleeper means the grace timer is already waiting on the clock. Only then is time moved,
    // so that 300ms of the 1000ms grace have passed when the answer comes.
    ASSERT_TRUE(run.clock->waitForSleepers(1));
    run.clock->advance(300ms);
    run.release->raise();

    ASSERT_EQ(run.result.wait_for(patience), std::future_status::ready);
    const EnrichmentResult result = run.result.get();
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_EQ(result.outcomes[0].candidates.size(), 1u);
    EXPECT_EQ(result.resolved.size(), 1u);
    // Keeping the late answer does not undo the stop: the run is still cancelled and the next
    // place is not asked.
    EXPECT_TRUE(result.wasCancelled);
    EXPECT_TRUE(run.next->asked().empty());
    EXPECT_EQ(run.log->lines(),
              std::vector<std::string>{"enrichment source addressbook: ran, 1 candidates, 0 requests"});
    // The grace timer was told to end with the answer.
    ASSERT_TRUE(run.clock->waitForSleepers(0));
}

TEST(EnrichmentRunnerTest, ASilentPlaceIsLeftRunningOnceTheGraceEnds) {
    StoppedRun run(false);
    ASSERT_TRUE(run.slow->started.wait());
    run.stop.request_stop();
    ASSERT_TRUE(run.clock->waitForSleepers(1));

    run.clock->advance(999ms);
    // The clock has not reached the grace, so nothing can have ended the wait.
    EXPECT_EQ(run.result.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(run.log->lines().empty());

    // 999ms plus 1ms reaches the grace of 1000ms exactly, and that is enough to end the wait.
    run.clock->advance(1ms);
    ASSERT_EQ(run.result.wait_for(patience), std::future_status::ready);
    const EnrichmentResult result = run.result.get();
    // A place left running yields no outcome at all, not a failed one; only the log records it.
    EXPECT_TRUE(result.outcomes.empty());
    EXPECT_TRUE(result.resolved.empty());
    EXPECT_TRUE(result.wasCancelled);
    EXPECT_TRUE(run.sawStop->raised());
    EXPECT_TRUE(run.next->asked().empty());
    EXPECT_EQ(run.log->lines(), std::vector<std::string>{"enrichment source addressbook: stopped, left running"});

    // The place ends later on its own; its answer goes nowhere.
    run.release->raise();
    ASSERT_TRUE(run.slow->finished.wait());
    EXPECT_EQ(run.log->lines().size(), 1u);
}

TEST(EnrichmentRunnerTest, TheGraceIsMeasuredOnTheSteadyClock) {
    auto release = std::make_shared<Signal>();
    auto silent = std::make_shared<FakePlace>(ID::llm, [release](const auto&, std::stop_token) {
        release->wait();
        return SourceOutcome{ID::llm, SourceStatus::ran(), {}, 0, 0};
    });
    std::stop_source stop;
    stop.request_stop();  // stopped before the place is even asked: it still gets its grace
    const auto started = std::chrono::steady_clock::now();
    const std::optional<SourceOutcome> outcome =
        EnrichmentRunner::lookUp(silent, {}, 50ms, stop.get_token());
    // Only the lower bound is checked, because a busy machine can make the wait longer than 50ms
    // but must not make it shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_FALSE(outcome);
    release->raise();
    ASSERT_TRUE(silent->finished.wait());
}

TEST(FirstAnswerTest, OnlyTheFirstOfRacingAnswersCounts) {
    // Three threads race on a fresh rendezvous each round, as the place, the grace timer and
    // the runner do; the barrier starts them together and waits for all three to finish.
    constexpr int rounds = 10'000;
    std::shared_ptr<FirstAnswer<std::optional<int>>> answer;
    std::optional<int> seen;
    // Four parties: the three racing threads and the test's own loop.
    std::barrier start(4);
    std::barrier finish(4);
    const auto racer = [&](auto body) {
        // Each thread gets its own copy of the body, while the barriers and the round count are
        // used by reference and must outlive the threads, which the joins below ensure.
        return std::thread([&, body] {
            for (int round = 0; round < rounds; ++round) {
                start.arrive_and_wait();
                body();
                finish.arrive_and_wait();
            }
        });
    };
    std::thread waiter = racer([&] { seen = answer->value(); });
    std::thread place = racer([&] { answer->give(1); });
    std::thread timer = racer([&] { answer->give(std::nullopt); });
    int placeWon = 0;
    for (int round = 0; round < rounds; ++round) {
        // The shared pointer is replaced with no lock. The finish barrier of the previous round
        // shows that no racer still uses the old one, and the start barrier makes the new one
        // visible to all three.
        answer = std::make_shared<FirstAnswer<std::optional<int>>>();
        start.arrive_and_wait();
        finish.arrive_and_wait();
        // Reading the value does not use it up: the waiter has already read it in this round, and
        // both reads must agree.
        const std::optional<int> settled = answer->value();
        EXPECT_EQ(seen, settled) << "round " << round;
        EXPECT_TRUE(settled == std::optional<int>(1) || settled == std::nullopt) << "round " << round;
        // An answer given after the value has settled must be dropped, so 2 can never appear.
        answer->give(2);
        EXPECT_EQ(answer->value(), settled) << "round " << round;
        // Adds one when the place's 1 won and nothing when the timer's empty answer did. The total
        // depends on thread scheduling, so it is printed and not checked.
        placeWon += settled.has_value();
    }
    waiter.join();
    place.join();
    timer.join();
    std::printf("the place answered first in %d of %d rounds\n", placeWon, rounds);
}

}  // namespace
}  // namespace cobaltmere::enrichment
