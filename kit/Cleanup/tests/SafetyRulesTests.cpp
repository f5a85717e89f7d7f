/*
 * Checks the safety rule against every combination of its seven yes-or-no facts. A number from 0
 * to 127 is unpacked into facts, one bit each, and the rule must accept a single one of them. The
 * text form is compared whole.
 */
#include "Cleanup/SafetyRules.h"

#include <gtest/gtest.h>

namespace cobaltmere::cleanup {
namespace {

// Each fact owns one bit, so 5 means archived and missing with the other facts false.
SafetyFacts factsFrom(unsigned bits) {
    return SafetyFacts{.allArchived = (bits & 1u) != 0,
                       .allVerified = (bits & 2u) != 0,
                       .hasMissing = (bits & 4u) != 0,
                       .hasNoBody = (bits & 8u) != 0,
                       .stale = (bits & 16u) != 0,
                       .latestImportCompleted = (bits & 32u) != 0,
                       .hasMessagesOnPhone = (bits & 64u) != 0};
}

TEST(SafetyRules, ExactlyOneOfAllCombinationsIsSafe) {
    // archived, verified, nothing missing, no unreadable body, not stale, latest completed, on
    // the phone: bits 1, 2, 32 and 64 set, 4, 8 and 16 clear.
    constexpr unsigned safe = 1u | 2u | 32u | 64u;
    int safeCount = 0;
    // Seven facts give 2^7 = 128 combinations; a new fact needs another bit and a doubled limit.
    // The accepted value is 1 + 2 + 32 + 64 = 99.
    for (unsigned bits = 0; bits < 128; ++bits) {
        const bool isSafe = SafetyRules::isSafe(factsFrom(bits));
        EXPECT_EQ(isSafe, bits == safe) << factsFrom(bits);
        safeCount += isSafe ? 1 : 0;
    }
    EXPECT_EQ(safeCount, 1);
}

TEST(SafetyRules, TextFormNamesEveryFact) {
    EXPECT_EQ(factsFrom(1u | 2u | 32u | 64u).description(),
              "archived=true verified=true missing=false noBody=false stale=false latestCompleted=true onPhone=true");
    // Facts left at their defaults are all false.
    EXPECT_EQ(SafetyFacts{}.description(),
              "archived=false verified=false missing=false noBody=false stale=false latestCompleted=false onPhone=false");
}

}  // namespace
}  // namespace cobaltmere::cleanup
