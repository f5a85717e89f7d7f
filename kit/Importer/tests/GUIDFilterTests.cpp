#include "Importer/GUIDFilter.h"

#include <gtest/gtest.h>

#include <string>

namespace cobaltmere::importer {
namespace {

// A guid added is always held, or a first import would archive a message twice; of those never
// added, few are taken for held, or the filter saves no lookups.
TEST(GUIDFilter, HoldsEveryGUIDAddedAndFewOthers) {
    struct Case {
        std::int64_t planned, added;
        int mostFalsePerThousand;
    };
    // The last is filled far past its plan: only the first promise still holds.
    for (const Case c : {Case{0, 1, 1}, Case{1'000, 1'000, 5}, Case{50'000, 50'000, 5}, Case{1'000, 20'000, 1'000}}) {
        GUIDFilter filter(c.planned);
        for (std::int64_t i = 0; i < c.added; ++i) filter.add("p:0/" + std::to_string(i) + "-ABCDEF");
        for (std::int64_t i = 0; i < c.added; ++i) {
            ASSERT_TRUE(filter.mayHold("p:0/" + std::to_string(i) + "-ABCDEF")) << c.planned << " " << i;
        }
        int falselyHeld = 0;
        for (int i = 0; i < 10'000; ++i) falselyHeld += filter.mayHold("p:0/" + std::to_string(i) + "-OTHER") ? 1 : 0;
        EXPECT_LE(falselyHeld, c.mostFalsePerThousand * 10) << c.planned << " " << c.added;
    }
}

}  // namespace
}  // namespace cobaltmere::importer
