/*
 * Runs one table through format, pairing addresses that take the bracketed form with near misses
 * that must come back byte for byte.
 */
#include "MessageSource/Contacts/PhoneNumberFormatter.h"

#include <gtest/gtest.h>

namespace cobaltmere::messagesource {
namespace {

// The first three rows differ only in separators and give one result. "14155550100" has the eleven
// digits but no plus, while "+1415555010" has the prefix but ten digits, so each fails one half of
// the same condition.
TEST(PhoneNumberFormatter, BracketsNorthAmericanNumbersAndLeavesTheRest) {
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"+14155550100", "(415) 555-0100"},
        {"+1 (415) 555-0100", "(415) 555-0100"},
        {"+1.415.555.0100", "(415) 555-0100"},
        {"+1 415 555 0100 x12", "+1 415 555 0100 x12"},  // extension: twelve digits
        {"14155550100", "14155550100"},                  // no "+1"
        {"+442071234567", "+442071234567"},
        {"+1415555010", "+1415555010"},
        {"Ann@Example.com", "Ann@Example.com"},
        {"+1@15555501001", "+1@15555501001"},  // an at sign wins over the digits
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PhoneNumberFormatter::format(c.address), c.shown) << c.address;
}

}  // namespace
}  // namespace cobaltmere::messagesource
