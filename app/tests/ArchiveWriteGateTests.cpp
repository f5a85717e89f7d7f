// The one door of the owner's decisions: where a writer is sent after moves, and how a wait
// at the door ends.
#include "App/ArchiveWriteGate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <vector>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One move from `from` to `to`, switched.
void move(ArchiveWriteGate& gate, const fs::path& from, const fs::path& to) { gate.hold(from)->release(to); }

TEST(ArchiveWriteGateTest, WritersFollowAnyChainOfMovesToWhereTheArchiveLivesNow) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> moves;
        const char* livesIn;
    };
    const Case cases[] = {
        {"one move", {{"/a/Archive", "/b/Archive"}}, "/b/Archive"},
        {"two moves", {{"/a/Archive", "/b/Archive"}, {"/b/Archive", "/c/Archive"}}, "/c/Archive"},
        {"back to an earlier folder",
         {{"/a/Archive", "/b/Archive"}, {"/b/Archive", "/c/Archive"}, {"/c/Archive", "/b/Archive"}},
         "/b/Archive"},
        {"back to the first folder", {{"/a/Archive", "/b/Archive"}, {"/b/Archive", "/a/Archive"}}, "/a/Archive"},
        {"round and round",
         {{"/a/Archive", "/b/Archive"},
          {"/b/Archive", "/c/Archive"},
          {"/c/Archive", "/a/Archive"},
          {"/a/Archive", "/c/Archive"},
          {"/c/Archive", "/d/Archive"},
          {"/d/Archive", "/b/Archive"}},
         "/b/Archive"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ArchiveWriteGate gate;
        for (const auto& [from, to] : each.moves) move(gate, from, to);
        // A writer of any folder the archive ever lived in, the one it lives in now included,
        // writes where it lives now.
        for (const auto& [from, to] : each.moves) {
            EXPECT_EQ(gate.enter(from).root(), fs::path(each.livesIn)) << "a writer of " << from;
            EXPECT_EQ(gate.enter(to).root(), fs::path(each.livesIn)) << "a writer of " << to;
        }
        // A writer arriving with a slash at the end is the same writer.
        EXPECT_EQ(gate.enter(std::string(each.livesIn) + "/").root(), fs::path(each.livesIn));
    }
}

TEST(ArchiveWriteGateTest, AWaitAtTheDoorEndsOnStop) {
    ArchiveWriteGate gate;
    auto hold = gate.hold("/a/Archive");
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return gate.enter("/a/Archive", stop.get_token()).root(); });
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait did not end on Stop";
    EXPECT_THROW(waiting.get(), ArchiveWriteGate::Stopped);
    // Nobody is inside: the move's hold was never in doubt, and a writer after it goes in.
    hold->release(std::nullopt);
    EXPECT_EQ(gate.enter("/a/Archive", stop.get_token()).root(), fs::path("/a/Archive")) << "a stop asked with the door open does not refuse";
}

TEST(ArchiveWriteGateTest, AWaitAtTheDoorEndsWhenTheApplicationQuitsAndTheWriterStaysInTheOldFolder) {
    ArchiveWriteGate gate;
    auto hold = gate.hold("/a/Archive");
    auto waiting = std::async(std::launch::async, [&] { return gate.enter("/a/Archive").root(); });
    ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    gate.endWaits();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait did not end on quitting";
    EXPECT_EQ(waiting.get(), fs::path("/a/Archive"));
    EXPECT_FALSE(gate.isHeld("/a/Archive"));
    // A move that somehow switches after that sends nobody there: the writers have gone to the
    // old folder already.
    hold->release(fs::path("/b/Archive"));
    EXPECT_EQ(gate.enter("/a/Archive").root(), fs::path("/a/Archive"));
    // The process goes on (the desktop's save request, a limit passed): a later move holds the
    // door again, even while a move whose waits were ended has not let go yet, and its writers
    // follow its own switch.
    auto ended = gate.hold("/a/Archive");
    gate.endWaits();
    auto later = gate.hold("/a/Archive");
    EXPECT_TRUE(gate.isHeld("/a/Archive"));
    auto next = std::async(std::launch::async, [&] { return gate.enter("/a/Archive").root(); });
    ASSERT_EQ(next.wait_for(50ms), std::future_status::timeout) << "a later move did not hold the writers";
    ended->release(fs::path("/b/Archive"));
    EXPECT_TRUE(gate.isHeld("/a/Archive")) << "a move whose waits were ended opened a later move's door";
    ASSERT_EQ(next.wait_for(50ms), std::future_status::timeout);
    later->release(fs::path("/c/Archive"));
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(next.get(), fs::path("/c/Archive"));
}

}  // namespace
}  // namespace cobaltmere::app
