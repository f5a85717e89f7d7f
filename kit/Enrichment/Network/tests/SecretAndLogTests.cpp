/*
 * Checks that a Secret stays hidden in print and is cut out of other text, and that the enrichment
 * logs store, time-stamp and forward their lines as expected. The redaction cases run from one
 * table of secret, text and expected result. The log tests replace the outside world with an
 * in-memory log, a clock held in a local variable and a temporary log sink, so nothing depends on
 * real time or on the system's log.
 */
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Network/Secret.h"
#include "Logging/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

// These are checked at compile time: a conversion added to Secret by mistake stops the build. The
// third also rules out an explicit conversion, which the first two would let through.
static_assert(!std::is_convertible_v<Secret, std::string>);
static_assert(!std::is_convertible_v<Secret, std::string_view>);
static_assert(!std::is_constructible_v<std::string, Secret>);

TEST(SecretTest, EveryPrintedFormIsRedacted) {
    for (const std::string value : {"sk-live-0123456789", "", " "}) {
        // The constructor wipes the string it receives, but here that is a copy of value, so the
        // comparison with exposed() below still has the original text.
        const Secret secret(value);
        std::ostringstream streamed;
        streamed << secret;
        EXPECT_EQ(streamed.str(), "<redacted>");
        EXPECT_EQ(::testing::PrintToString(secret), "<redacted>");
        EXPECT_EQ(secret.exposed(), value);
    }
    EXPECT_TRUE(Secret("").isEmpty());
    // A single space counts as content, since the constructor does not trim.
    EXPECT_FALSE(Secret(" ").isEmpty());
}

TEST(SecretTest, CopiesShareTheTextAndCompareByIt) {
    const Secret first("token-one");
    const Secret copy = first;
    EXPECT_EQ(copy, first);
    // Equal pointers prove that both share one buffer; equal text alone would also hold for a
    // duplicate.
    EXPECT_EQ(copy.exposed().data(), first.exposed().data());
    EXPECT_FALSE(Secret("token-one") == Secret("token-two"));
}

TEST(SecretTest, RedactReplacesSecretsOfFourCharactersOrMore) {
    struct Case {
        std::string secret;
        std::string text;
        std::string expected;
    };
    // In the "aaaa" row the match at the first character consumes four, and the two left are too
    // few for another. In the row with a combining mark, "d" and the mark form one character, so
    // the comparison by characters finds nothing; the byte search then removes "abcd" and leaves
    // the mark.
    const std::vector<Case> cases{
        {"abc", "xxabcxx", "xxabcxx"},                                   // three characters: never searched
        {"abcd", "abcd-abcd", "<redacted>-<redacted>"},                  // four, twice
        {"abcd", "abcdabcd", "<redacted><redacted>"},                    // back to back, no overlap
        {"aaaa", "aaaaaa", "<redacted>aa"},                              // left to right
        {"abcd", "ABCD abcD", "ABCD abcD"},                              // case-sensitive
        {"", "anything", "anything"},
        {"\U0001F600\U0001F601\U0001F602\U0001F603", "key=\U0001F600\U0001F601\U0001F602\U0001F603.",
         "key=<redacted>."},                                             // four emoji are four characters
        {"\U0001F600\U0001F601\U0001F602", "\U0001F600\U0001F601\U0001F602", "\U0001F600\U0001F601\U0001F602"},
        {"caf\u00E9s", "x cafe\u0301s y", "x <redacted> y"},             // canonically equal forms
        {"cafe\u0301s", "x caf\u00E9s y", "x <redacted> y"},
        {"Bearer-token", "no secret here", "no secret here"},
        // A combining mark after the secret changes its last character, yet the bytes go too.
        {"abcd", "xabcd\u0301", "x<redacted>\u0301"},
        // A secret that is part of the replacement text is not found in it again.
        {"dact", "dact", "<redacted>"},
    };
    for (const Case& c : cases) {
        // The searched text is added to a failure message, to tell which row failed.
        EXPECT_EQ(Secret(c.secret).redact(c.text), c.expected) << c.text;
    }
}

TEST(EnrichmentLogTest, MemoryLogKeepsOrderAndEchoesEachLineOnceAfterStoringIt) {
    std::vector<std::string> echoed;
    std::vector<std::size_t> storedWhenEchoed;
    // Declared before the log is made, because the callback captures this variable by reference
    // and uses it at the first record.
    std::shared_ptr<MemoryEnrichmentLog> log;
    log = std::make_shared<MemoryEnrichmentLog>([&](const std::string& line) {
        echoed.push_back(line);
        // Reads the log from inside its own echo: a count of 1 at the first line shows that the
        // line was stored before it was echoed.
        storedWhenEchoed.push_back(log->lines().size());
    });
    log->record("one");
    log->record("two");
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(echoed, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(storedWhenEchoed, (std::vector<std::size_t>{1, 2}));
}

TEST(EnrichmentLogTest, ActivityStampsItsClockAndForwardsLinesUnchanged) {
    using namespace std::chrono;
    const system_clock::time_point start = system_clock::time_point(seconds(1'700'000'000));
    system_clock::time_point now = start;
    const auto memory = std::make_shared<MemoryEnrichmentLog>();
    // The clock reads now by reference, so assigning to now moves time for the activity without
    // waiting.
    EnrichmentActivity activity(memory, [&] { return now; });
    EXPECT_EQ(activity.lastActivity(), start);

    now = start + seconds(5);
    activity.touch();
    EXPECT_EQ(activity.lastActivity(), start + seconds(5));
    // touch() moves the time stamp but must write no line.
    EXPECT_TRUE(memory->lines().empty());

    now = start + seconds(9);
    activity.record("graph GET /me/contacts 200");
    EXPECT_EQ(activity.lastActivity(), start + seconds(9));
    EXPECT_EQ(memory->lines(), (std::vector<std::string>{"graph GET /me/contacts 200"}));
}

TEST(EnrichmentLogTest, SystemLogWritesTheWholeLineAsPublicInfoUnderEnrichment) {
    const auto sink = std::make_shared<logging::MemoryLogSink>();
    const auto previous = logging::installSink(sink);
    OSEnrichmentLog().record("llm POST models.example 200");
    // The earlier sink goes back before any check, because a failing ASSERT_EQ leaves the test at
    // once and would otherwise leave the memory sink installed for later tests.
    logging::installSink(previous);

    const auto records = sink->records();
    // An assertion rather than an expectation, since the lines below index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "Enrichment");
    EXPECT_EQ(records[0].level, logging::Level::info);
    // The redacted form equals the whole line, which shows that no part of it was marked private.
    EXPECT_EQ(records[0].redacted(), "llm POST models.example 200");
}

}  // namespace
}  // namespace cobaltmere::enrichment
