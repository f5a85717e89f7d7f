/*
 * Checks how a phone number is looked up in a mail body and which name is taken from the text
 * around it. A table drives analyze(), which gets the body, the normalised number, a normalizer
 * and the sender's name, and gives either nothing or a Hit. Two smaller tests call its helpers
 * directly: lines(), which splits the text, and quotedSender(), which looks upwards for a From
 * header. The tests share no state, so they can run in any order.
 */
#include "Enrichment/Sources/SignatureExtractor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::enrichment {
namespace {

using SignatureExtractor::Hit;

// The number searched for is the same in every case, +15551234567, while the bodies write it in
// several ways, so a match depends on normalising what the body holds and not on comparing text.
TEST(SignatureExtractorTest, FindsTheNameBesideTheFirstWrittenFormOfTheNumber) {
    const auto normalizer = *messagesource::PhoneNumberNormalizer::forRegion("US");
    const std::optional<std::string> anna = "Anna Berg";
    struct Case {
        std::string label;
        std::string body;
        std::optional<std::string> sender;
        // Two kinds of absence differ here: an empty optional means the number is not in the body,
        // while a Hit whose first field is empty means the number was found but no name was
        // accepted for it.
        std::optional<Hit> expected;
    };
    // In these rows the second field of Hit is true just where the name found fits the given
    // sender, and the third is false just where the number stands in quoted text: behind quote
    // marks, under a separator or under a From header. The distance rows fix the limit: with five
    // lines between, the name is six lines above the number and counts; with six between, it is
    // seven above and does not.
    const std::vector<Case> cases{
        {"label line under the name", "Thanks,\nAnna Berg\nmobile: (555) 123-4567", anna, Hit{"Anna Berg", true, true, true}},
        {"name, bar and label on the number's line", "See you\nAnna Berg | tel. 555-123-4567", anna,
         Hit{"Anna Berg", true, true, true}},
        {"a first name fits the sender", "Cheers\nAnna\n+1 555 123 4567", anna, Hit{"Anna", true, true, true}},
        {"below an original-message separator", "Fine by me.\n-----Original Message-----\nFrom: Bo Lind <bo@lind.example>\nBo Lind\n555.123.4567",
         anna, Hit{"Bo Lind", false, false, false}},
        {"behind quote marks", "Yes\n> Bo Lind\n> 555-123-4567", std::nullopt, Hit{std::nullopt, false, false, false}},
        {"no quote and no name", "call me\n555 123 4567", anna, Hit{std::nullopt, false, true, true}},
        {"seven lines above is too far", "Anna Berg\nx\nx\nx\nx\nx\nx\n555-123-4567", anna, Hit{std::nullopt, false, true, true}},
        {"six lines above is near enough", "Anna Berg\nx\nx\nx\nx\nx\n555-123-4567", anna, Hit{"Anna Berg", true, true, true}},
        {"a comma inside a line excludes it", "Berg, Anna\n555-123-4567", anna, Hit{std::nullopt, false, true, true}},
        {"a comma at the end is trimmed", "Anna Berg,\n555-123-4567", anna, Hit{"Anna Berg", true, true, true}},
        {"the nearest From header's name", "Sure\nOn Mon, Bo wrote:\nFrom: \"Bo Lind\" <bo@lind.example>\nBo Lind\n555-123-4567",
         anna, Hit{"Bo Lind", false, false, false}},
        {"an address-only From header stops the search",
         "From: Old Name <old@x.example>\nOld Name\nFrom: new@x.example\nNew Person\n555-123-4567", std::nullopt,
         Hit{std::nullopt, false, false, false}},
        {"another number is passed over", "Office 555-999-0000\nAnna Berg m: 555-123-4567", anna, Hit{"Anna Berg", true, true, true}},
        {"the first line with the number decides", "555-123-4567\nAnna Berg | 555-123-4567", anna,
         Hit{std::nullopt, false, true, true}},
        {"CR LF leaves an empty line between", "Anna Berg\r\nmob: +1 555 123 4567", anna, Hit{"Anna Berg", true, true, true}},
        {"a name that does not fit the sender, not tagged", "Bo Lind\n555-123-4567", anna, Hit{std::nullopt, false, true, false}},
        {"a signature line after an em dash, whoever sent the mail", "Ask him.\n\u2014 Oskar Lindqvist, +1 555 123 4567",
         anna, Hit{"Oskar Lindqvist", false, true, false}},
        {"the label office before the number, no sender", "Talk soon.\n\u2014 Anna Berg, office +1 555 123 4567",
         std::nullopt, Hit{"Anna Berg", false, true, false}},
        {"the label mobile before the number, no sender", "Talk soon.\n\u2014 Anna Berg, mobile +1 555 123 4567",
         std::nullopt, Hit{"Anna Berg", false, true, false}},
        {"a signature line after two hyphens, no sender", "-- Oskar Lindqvist | mob 555 123 4567", std::nullopt,
         Hit{"Oskar Lindqvist", false, true, false}},
        {"a business beside the number, even as the sender", "Riverside Dental | tel. 555-123-4567",
         std::optional<std::string>("Riverside Dental"), Hit{std::nullopt, false, true, true}},
        {"a business above the number", "Riverside Dental\n555-123-4567", std::nullopt, Hit{std::nullopt, false, true, false}},
        {"the sender's name in capitals above the number", "ANNA BERG\n555-123-4567", anna,
         Hit{std::nullopt, false, true, true}},
        {"a sentence naming another", "Call Oskar at 555 123 4567", anna, Hit{std::nullopt, false, true, false}},
        {"the number is not there", "Anna Berg\n555-123-4568", anna, std::nullopt},
        {"an empty body", "", anna, std::nullopt},
        {"too short to be a number", "Anna Berg 4567", anna, std::nullopt},
    };
    // The label is streamed into the failure message, since all rows share this one assertion.
    for (const Case& c : cases) {
        EXPECT_EQ(SignatureExtractor::analyze(c.body, "+15551234567", normalizer, c.sender), c.expected) << c.label;
    }
}

TEST(SignatureExtractorTest, LinesEndAtEveryLineBreakCharacter) {
    // CR and LF each end a line, so CR LF yields an empty line between "a" and "b"; that extra
    // line also counts towards the distance between a name and its number. The literal is split
    // before "d" because a hex escape takes every hex digit that follows it.
    EXPECT_EQ(SignatureExtractor::lines("a\r\nb\u2028c\x0B" "d"), (std::vector<std::string>{"a", "", "b", "c", "d"}));
    // Empty text gives one empty line and not an empty list.
    EXPECT_EQ(SignatureExtractor::lines(""), (std::vector<std::string>{""}));
}

TEST(SignatureExtractorTest, QuotedSenderReadsTheNearestFromHeader) {
    const std::vector<std::string> lines{"From: Ann Berg <ann@x.example>", ">> from:   \"Bo Lind\" [bo@x.example]", "text", "number"};
    EXPECT_EQ(SignatureExtractor::quotedSender(lines, 3), std::optional<std::string>("Bo Lind"));
    EXPECT_EQ(SignatureExtractor::quotedSender(lines, 1), std::optional<std::string>("Ann Berg"));
    // Nothing stands above the first line, so there is no quoted sender although that line is a
    // From header.
    EXPECT_EQ(SignatureExtractor::quotedSender(lines, 0), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::enrichment
