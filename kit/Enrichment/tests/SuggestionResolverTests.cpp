/*
 * Checks how candidate names for an address are merged into one suggestion. Candidates whose names
 * fit together form a cluster; one cluster wins and supplies the name and the agreeing list, and
 * the others become dissent that lowers the confidence. The first test runs a table of cases
 * through the single-address overload, the second looks at the sorting of whole candidates, and
 * the last at the overload that first splits candidates by address.
 */
#include "Enrichment/SuggestionResolver.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using ID = ContactSourceID;

// The default key lets the cases for one address leave it out; only the test with several
// addresses passes its own, after the exact flag.
NameCandidate candidate(std::string name, ID source, double confidence, bool exact = false,
                        std::string key = "+14155550100") {
    return NameCandidate(std::move(key), std::move(name), source, "evidence", confidence, exact);
}

// Both lists are in the order the resolver must return. They hold names only, so two candidates
// with the same name cannot be told apart here; the sorting test below compares whole candidates
// for that.
struct Expected {
    std::string name;
    double confidence;
    std::vector<std::string> agreeing;
    std::vector<std::string> dissenting;
    bool autoApplicable;
};

std::vector<std::string> names(const std::vector<NameCandidate>& candidates) {
    std::vector<std::string> result;
    for (const NameCandidate& c : candidates) result.push_back(c.name);
    return result;
}

TEST(SuggestionResolverTest, ResolvesOneAddressByTheRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    NameCandidate notANumber = candidate("Anna", ID::messageText, 0.5);
    notANumber.confidence = nan;  // changed after construction, past the constructor's rule
    struct Case {
        std::string what;
        std::vector<NameCandidate> candidates;
        // Empty when no suggestion may come out: either there are no candidates, or none of the
        // names has a letter or digit.
        std::optional<Expected> expected;
    };
    // Confidence is 1 minus the product of (1 - c), taking the best c of each place, capped at
    // 0.99 and multiplied by 0.6 if there is dissent. Three places at 0.75, 0.9 and 0.95 give 1 -
    // 0.25 * 0.1 * 0.05 = 0.99875, so 0.99. "Bob" at 0.2 from two places gives 0.36, beats "Al" at
    // 0.3 and ends at 0.216. Two candidates from one place, 0.5 and 0.6, stay at 0.6.
    const std::vector<Case> cases{
        {"no candidates", {}, std::nullopt},
        {"names without a letter or digit", {candidate("-", ID::messageText, 0.5), candidate("!!!", ID::llm, 0.9)},
         std::nullopt},
        {"one candidate", {candidate("Anna", ID::messageText, 0.7)}, Expected{"Anna", 0.7, {"Anna"}, {}, false}},
        {"one certain candidate is capped", {candidate("Anna", ID::vCard, 1.0)},
         Expected{"Anna", 0.99, {"Anna"}, {}, false}},
        {"an address book and a first name agree",
         {candidate("anna", ID::messageText, 0.5), candidate("Anna Berg", ID::addressBook, 0.95, true)},
         Expected{"Anna Berg", 1 - 0.05 * 0.5, {"Anna Berg", "anna"}, {}, true}},
        {"one place does not reinforce itself",
         {candidate("Anna", ID::messageText, 0.5), candidate("Anna", ID::messageText, 0.6)},
         Expected{"Anna", 0.6, {"Anna", "Anna"}, {}, false}},
        {"three places agree up to the cap",
         {candidate("Anna", ID::messageText, 0.75), candidate("Anna", ID::vCard, 0.9),
          candidate("Anna", ID::addressBook, 0.95)},
         Expected{"Anna", 0.99, {"Anna", "Anna", "Anna"}, {}, false}},
        {"a name between two that disagree",
         {candidate("Anna Smith", ID::messageText, 0.5), candidate("Anna Berg", ID::messageText, 0.5),
          candidate("Anna", ID::messageText, 0.5)},
         Expected{"Anna", 0.5 * 0.6, {"Anna", "Anna Berg"}, {"Anna Smith"}, false}},
        {"an address book leads against a higher confidence",
         {candidate("Bob Stone", ID::messageText, 0.65), candidate("Ann Lee", ID::macContacts, 0.5)},
         Expected{"Ann Lee", 0.5 * 0.6, {"Ann Lee"}, {"Bob Stone"}, false}},
        {"a tie goes to the earlier place",
         {candidate("Al", ID::messageText, 0.5), candidate("Zed", ID::vCard, 0.5)},
         Expected{"Zed", 0.3, {"Zed"}, {"Al"}, false}},
        {"a tie within one place goes to the name first in order",
         {candidate("Bob", ID::messageText, 0.5), candidate("Al", ID::messageText, 0.5)},
         Expected{"Al", 0.3, {"Al"}, {"Bob"}, false}},
        {"a higher combined confidence wins over the first cluster",
         {candidate("Al", ID::messageText, 0.3), candidate("Bob", ID::messageText, 0.2),
          candidate("Bob", ID::llm, 0.2)},
         Expected{"Bob", (1 - 0.8 * 0.8) * 0.6, {"Bob", "Bob"}, {"Al"}, false}},
        {"folded forms agree", {candidate("ZO\u00CB", ID::messageText, 0.5), candidate("Zoe", ID::llm, 0.2)},
         Expected{"ZO\u00CB", 1 - 0.5 * 0.8, {"ZO\u00CB", "Zoe"}, {}, false}},
        {"an apostrophe splits a name", {candidate("O'Neil", ID::messageText, 0.5), candidate("ONeil", ID::llm, 0.2)},
         Expected{"O'Neil", 0.3, {"O'Neil"}, {"ONeil"}, false}},
        {"an exact match with dissent is not applied",
         {candidate("Anna Berg", ID::addressBook, 0.95, true), candidate("Bob", ID::messageText, 0.5)},
         Expected{"Anna Berg", 0.95 * 0.6, {"Anna Berg"}, {"Bob"}, false}},
        {"an address book without an exact match is not applied", {candidate("Anna", ID::addressBook, 0.95, false)},
         Expected{"Anna", 0.95, {"Anna"}, {}, false}},
        {"a confidence that is not a number counts as 0", {notANumber, candidate("Bob", ID::messageText, 0.4)},
         Expected{"Bob", 0.4 * 0.6, {"Bob"}, {"Anna"}, false}},
    };
    // A name has to fit the whole cluster, not just one member: "Anna Berg" joins "Anna", and then
    // "Anna Smith" fits "Anna" but not "Anna Berg" and dissents. An address book cluster leads
    // whatever the numbers, as "Ann Lee" at 0.5 does against "Bob Stone" at 0.65.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<ResolvedSuggestion> resolved = SuggestionResolver::resolve("+14155550100", c.candidates);
        // This has to stop the test on a mismatch, since the lines below dereference both values.
        ASSERT_EQ(resolved.has_value(), c.expected.has_value());
        if (!resolved) continue;
        EXPECT_EQ(resolved->handleKey, "+14155550100");
        EXPECT_EQ(resolved->name, c.expected->name);
        EXPECT_EQ(resolved->lead, resolved->agreeing.front());
        // The expected values are written as formulas that may round differently from the
        // resolver's own steps, hence the tolerance.
        EXPECT_NEAR(resolved->confidence, c.expected->confidence, 1e-12);
        EXPECT_EQ(names(resolved->agreeing), c.expected->agreeing);
        EXPECT_EQ(names(resolved->dissenting), c.expected->dissenting);
        // It takes an exact match and no dissent: the same 0.95 address book card is applicable
        // beside an agreeing "anna", but not beside "Bob", nor when it is not exact.
        EXPECT_EQ(resolved->autoApplicable, c.expected->autoApplicable);
        EXPECT_EQ(resolved->isConflicted(), !c.expected->dissenting.empty());
    }
}

TEST(SuggestionResolverTest, SortsAgreeingCandidatesByPlaceThenConfidenceAndListsPlacesOnce) {
    const std::vector<NameCandidate> candidates{
        candidate("Anna", ID::llm, 0.2), candidate("Anna B", ID::messageText, 0.4),
        candidate("Anna", ID::messageText, 0.6), candidate("Anna", ID::macContacts, 0.95, true)};
    // The candidates are listed in the reverse of the expected order, so returning them unsorted
    // would fail. Place decides first; within message text 0.6 comes before 0.4.
    const std::optional<ResolvedSuggestion> resolved = SuggestionResolver::resolve("k", candidates);
    ASSERT_TRUE(resolved);
    // "Anna B" joins the first cluster: it contains "Anna".
    EXPECT_EQ(resolved->agreeing, (std::vector<NameCandidate>{candidates[3], candidates[2], candidates[1],
                                                               candidates[0]}));
    EXPECT_EQ(resolved->sources(), (std::vector<ID>{ID::macContacts, ID::messageText, ID::llm}));
    EXPECT_TRUE(resolved->autoApplicable);
    // The candidates carry the default phone number; the suggestion takes the key passed to
    // resolve instead.
    EXPECT_EQ(resolved->handleKey, "k");
}

TEST(SuggestionResolverTest, ResolvesEveryAddressApartInKeyOrder) {
    const std::vector<NameCandidate> candidates{
        candidate("Cleo", ID::messageText, 0.5, false, "c@example.com"),
        candidate("Anna", ID::addressBook, 0.95, true, "b@example.com"),
        candidate("--", ID::messageText, 0.5, false, "a@example.com"),
        candidate("Bob", ID::messageText, 0.5, false, "b@example.com"),
        // Two spellings of one key: a composed and a decomposed e with acute.
        candidate("Jos\u00E9", ID::messageText, 0.5, false, "jos\u00E9@example.com"),
        candidate("Jose", ID::llm, 0.2, false, "jose\u0301@example.com"),
        candidate("Dan", ID::messageText, 0.4, false, "+14155550100"),
    };
    const std::vector<ResolvedSuggestion> resolved = SuggestionResolver::resolve(candidates);
    std::vector<std::string> keys;
    for (const ResolvedSuggestion& suggestion : resolved) keys.push_back(suggestion.handleKey);
    EXPECT_EQ(keys, (std::vector<std::string>{"+14155550100", "b@example.com", "c@example.com",
                                              "jos\u00E9@example.com"}));
    ASSERT_EQ(resolved.size(), 4u);
    // Bob dissents only from Anna; Cleo, of another address, touches neither.
    EXPECT_EQ(resolved[1].name, "Anna");
    EXPECT_EQ(names(resolved[1].dissenting), std::vector<std::string>{"Bob"});
    EXPECT_EQ(names(resolved[2].agreeing), std::vector<std::string>{"Cleo"});
    // Both candidates arrive here only if the two spellings of the key are treated as one address;
    // the names then agree because the accent is folded away.
    EXPECT_EQ(names(resolved[3].agreeing), (std::vector<std::string>{"Jos\u00E9", "Jose"}));
    EXPECT_TRUE(SuggestionResolver::resolve(std::vector<NameCandidate>{}).empty());
}

}  // namespace
}  // namespace cobaltmere::enrichment
