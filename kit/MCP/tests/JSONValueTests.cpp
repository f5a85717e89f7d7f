/*
 * Checks how a JSON value is built, parsed, compared, read and written, and how instants turn into
 * date text and back. Tables of literal cases drive many of the tests, and the failing row is
 * streamed into the message so that it names itself. Parsed documents are compared with values
 * built by the factories, while written text is checked against exact strings and by parsing it
 * again. Integers and floating-point numbers stay separate alternatives throughout, and the
 * round-trip tests depend on that.
 */
#include "MCP/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cobaltmere::mcp {
namespace {

using Kind = JSONValue::Kind;

// A repeated key overwrites the earlier one: limit is given 10, then 20, so the object ends with
// one entry holding 20. The pointer is asserted first because the next check dereferences it.
TEST(JSONValue, ObjectLiteralKeepsTheLaterOfARepeatedKey) {
    const JSONValue value = JSONValue::object({{"limit", 10}, {"limit", 20}});
    ASSERT_NE(value.member("limit"), nullptr);
    EXPECT_EQ(value.member("limit")->intValue(), 20);
    EXPECT_EQ(value.objectValue()->size(), 1u);
}

TEST(JSONValue, ParsesEachAlternativeAsWritten) {
    struct Case {
        const char* text;
        Kind kind;
    };
    // The spelling decides the kind, not the value: 42 is an integer, while 42.0 and 1e2 are
    // floating although both are whole numbers.
    const Case cases[] = {
        {"42", Kind::integer},   {"-7", Kind::integer},  {"42.0", Kind::floating}, {"1e2", Kind::floating},
        {"1E2", Kind::floating}, {"true", Kind::boolean}, {"\"abc\"", Kind::string}, {"null", Kind::null},
        {"[]", Kind::array},     {"{}", Kind::object},
        // Beyond 64 bits a number can only be held as floating point.
        {"18446744073709551616", Kind::floating}, {"9223372036854775808", Kind::floating},
    };
    for (const Case& testCase : cases) {
        const auto value = JSONValue::parse(testCase.text);
        ASSERT_TRUE(value) << testCase.text;
        EXPECT_EQ(value->kind(), testCase.kind) << testCase.text;
    }
    // Both ends of the signed 64-bit range must still be integers. One step further,
    // 9223372036854775808, stands in the table above as floating.
    EXPECT_EQ(JSONValue::parse("9223372036854775807")->intValue(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(JSONValue::parse("-9223372036854775808")->intValue(), std::numeric_limits<std::int64_t>::min());
}

TEST(JSONValue, ParsesNestedValues) {
    const auto value = JSONValue::parse(R"({"a":[1,null],"b":{"c":"d"},"a2":2.5})");
    ASSERT_TRUE(value);
    // Equality compares kinds too, so this also proves that 1 was read as an integer and 2.5 as
    // floating. In a literal, nullptr stands for null.
    EXPECT_EQ(*value, JSONValue::object({{"a", JSONValue::array({1, nullptr})},
                                         {"b", JSONValue::object({{"c", "d"}})},
                                         {"a2", 2.5}}));
}

TEST(JSONValue, RefusesWhatIsNotJSON) {
    const std::string deep(JSONValue::maxDepth + 1, '[');
    // Closing every bracket makes the text well formed, so its depth is the one reason left to
    // refuse it.
    const std::string deepClosed = deep + std::string(JSONValue::maxDepth + 1, ']');
    // Each text breaks a rule: input that ends early, a trailing comma, single quotes, a leading
    // zero, a word that is no JSON number, a number too large for a double, a byte that is not
    // UTF-8, a lone surrogate, a second document after the first, and a cut literal.
    const std::string cases[] = {
        "", "{\"a\":", "[1,]", "{'a':1}", "01", "NaN", "1e999", "\"\xff\"", "\"\\ud800\"", "[1] [2]", "tru",
        deepClosed,
    };
    for (const std::string& text : cases) EXPECT_FALSE(JSONValue::parse(text)) << text;
    // At the limit itself a document still reads.
    const std::string limit = std::string(JSONValue::maxDepth, '[') + std::string(JSONValue::maxDepth, ']');
    EXPECT_TRUE(JSONValue::parse(limit));
}

TEST(JSONValue, RepeatedKeyInADocumentKeepsTheLast) {
    EXPECT_EQ(JSONValue::parse(R"({"a":1,"a":2})")->member("a")->intValue(), 2);
}

TEST(JSONValue, IntegersAndDoublesStayApart) {
    // The kind is part of equality, so integer 1, floating 1.0 and true all differ. Between two
    // floating values the IEEE rules hold: NaN is unequal even to itself, and the two zeros are
    // equal. Objects ignore the order of their keys, arrays do not, and length counts.
    EXPECT_NE(JSONValue(1), JSONValue(1.0));
    EXPECT_NE(JSONValue(true), JSONValue(1));
    EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    EXPECT_EQ(JSONValue::object({{"b", 1}, {"a", 2}}), JSONValue::object({{"a", 2}, {"b", 1}}));
    EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({2, 1}));
    EXPECT_NE(JSONValue::array({1}), JSONValue::array({1, 1}));
}

TEST(JSONValue, IntegersOfEveryTypeStayIntegers) {
    EXPECT_EQ(JSONValue(std::size_t{7}).kind(), Kind::integer);
    EXPECT_EQ(JSONValue(std::uint64_t{9223372036854775807u}).intValue(), std::numeric_limits<std::int64_t>::max());
    // One above the signed maximum has no integer form here, so the constructor throws instead of
    // wrapping to a negative number. Parsing the same digits gives floating point, so code that
    // builds values from large unsigned numbers must expect the exception.
    EXPECT_THROW(JSONValue(std::uint64_t{9223372036854775808u}), std::out_of_range);
    EXPECT_EQ(JSONValue(short{-3}).intValue(), -3);
}

TEST(JSONValue, ReadingsGiveNothingForOtherAlternatives) {
    struct Case {
        JSONValue value;
        std::optional<std::int64_t> integer;
    };
    // A whole floating number reads as an integer as long as it is small enough: 25.0 gives 25 and
    // 8.999999999999998e15 gives all its digits, but 1e16 gives nothing. Fractions, infinity and
    // NaN give nothing, and neither booleans nor numeric text are converted.
    const Case cases[] = {
        {JSONValue(25), 25},
        {JSONValue(25.0), 25},
        {JSONValue(-25.0), -25},
        {JSONValue(25.5), std::nullopt},
        {JSONValue(1e16), std::nullopt},
        {JSONValue(8.999999999999998e15), 8999999999999998},
        {JSONValue(std::numeric_limits<double>::infinity()), std::nullopt},
        {JSONValue(std::nan("")), std::nullopt},
        {JSONValue(true), std::nullopt},
        {JSONValue("25"), std::nullopt},
        {JSONValue(), std::nullopt},
    };
    for (const Case& testCase : cases) EXPECT_EQ(testCase.value.intValue(), testCase.integer) << testCase.value.encoded();

    // The other readings do not convert at all: 1 is not true, and an array has no member called
    // 0. Those that return pointers answer null both for the wrong kind and for a missing key, so
    // callers must test before dereferencing.
    EXPECT_EQ(JSONValue(1).boolValue(), std::nullopt);
    EXPECT_EQ(JSONValue(true).boolValue(), true);
    EXPECT_EQ(JSONValue(1).stringValue(), nullptr);
    EXPECT_EQ(JSONValue("x").arrayValue(), nullptr);
    EXPECT_EQ(JSONValue::array({}).objectValue(), nullptr);
    EXPECT_EQ(JSONValue::array({1}).member("0"), nullptr);
    EXPECT_TRUE(JSONValue(nullptr).isNull());
    EXPECT_FALSE(JSONValue(0).isNull());
    EXPECT_EQ(JSONValue::object({{"a", 1}}).member("b"), nullptr);
}

TEST(JSONValue, WritesSortedCompactJSON) {
    const JSONValue value = JSONValue::object({{"b", 1}, {"a", "x/y"}, {"Z", true}, {"_", nullptr}});
    // Keys are sorted by byte value, not alphabetically: Z (0x5A) comes before _ (0x5F), which
    // comes before a (0x61). The solidus is left as it is here, unlike in the file layout tested
    // further down.
    EXPECT_EQ(value.encodedString(), R"({"Z":true,"_":null,"a":"x/y","b":1})");
    EXPECT_EQ(value.encoded(true), "{\n  \"Z\": true,\n  \"_\": null,\n  \"a\": \"x/y\",\n  \"b\": 1\n}");
    EXPECT_EQ(JSONValue::array({}).encoded(true), "[]");
}

TEST(JSONValue, WritesNumbersThatReadBackAsTheSameAlternative) {
    // JSON has no spelling for NaN or infinity, so both are written as 0. That text reads back as
    // an integer, which is why neither is among the samples below.
    EXPECT_EQ(JSONValue(std::nan("")).encodedString(), "0");
    EXPECT_EQ(JSONValue(-std::numeric_limits<double>::infinity()).encodedString(), "0");
    EXPECT_EQ(JSONValue(42.0).encodedString(), "42.0");
    EXPECT_EQ(JSONValue(0.1).encodedString(), "0.1");
    // The samples cover the extremes of a double. A whole number such as 42.0 or 1e16 must keep a
    // mark of being floating, and denorm_min fails if the parser takes a subnormal for an
    // underflow error.
    const double samples[] = {42.0, 0.1, -1e-300, 1e16, 123456789.123456789, std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::denorm_min()};
    for (const double sample : samples) {
        const auto back = JSONValue::parse(JSONValue(sample).encodedString());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, JSONValue(sample)) << JSONValue(sample).encodedString();
    }
}

TEST(JSONValue, EscapesTextAndReplacesInvalidUTF8) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"line\nbreak\ttab\x01", R"("line\nbreak\ttab\u0001")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        // One replacement for each ill-formed sequence: a stray continuation byte, a cut
        // three-byte sequence, an overlong form, an encoded surrogate, a byte never used.
        {"a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"a\xE2\x82z", "\"a\xEF\xBF\xBDz\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"end\xF0\x9F\x98", "\"end\xEF\xBF\xBD\""},
    };
    for (const Case& testCase : cases) {
        const std::string written = JSONValue(testCase.text).encodedString();
        EXPECT_EQ(written, testCase.written) << testCase.text;
        // What is written is always a document that reads back.
        EXPECT_TRUE(JSONValue::parse(written)) << written;
    }
    // A key that is not UTF-8 is written with a replacement too, not dropped.
    EXPECT_EQ(JSONValue(JSONValue::Object{{"k\xFF", 1}}).encodedString(), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(JSONValue, RoundTripsThroughItsText) {
    // The 25.0 is deliberate: written as 25 it would come back as an integer and the comparison
    // would fail. The nested query also carries quotes that must survive escaping.
    const JSONValue value = JSONValue::object({
        {"jsonrpc", "2.0"},
        {"id", 7},
        {"params", JSONValue::object({{"arguments", JSONValue::object({{"limit", 25.0}, {"query", "from:me \"x\""}})},
                                      {"flags", JSONValue::array({true, false, nullptr, -1, 0.5})}})},
    });
    for (const bool pretty : {false, true}) {
        const auto back = JSONValue::parse(value.encoded(pretty));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, value);
    }
}

TEST(JSONValue, FileLayoutEscapesSolidusAndSpacesColons) {
    const JSONValue value = JSONValue::array({JSONValue::object({{"name", "a/b"}, {"scopes", JSONValue::array({})}})});
    // Files use a layout of their own: pretty puts a space on both sides of the colon, and both
    // layouts write / as \/. An empty array stays on one line even in pretty form.
    EXPECT_EQ(encodeForFile(value, JSONFileLayout::pretty),
              "[\n  {\n    \"name\" : \"a\\/b\",\n    \"scopes\" : []\n  }\n]");
    EXPECT_EQ(encodeForFile(value, JSONFileLayout::compact), R"([{"name":"a\/b","scopes":[]}])");
}

TEST(JSONValue, OptionalFactoriesGiveNullForNothing) {
    EXPECT_TRUE(JSONValue::optionalString(std::nullopt).isNull());
    EXPECT_EQ(JSONValue::optionalString(std::string("x")), JSONValue("x"));
    EXPECT_TRUE(JSONValue::optionalInt(std::nullopt).isNull());
    EXPECT_EQ(JSONValue::optionalInt(5), JSONValue(5));
    // No zone is passed to date, so the text expected below holds only under the process time zone
    // named there.
    EXPECT_TRUE(JSONValue::date(std::nullopt).isNull());
    // The tests run with TZ=UTC.
    EXPECT_EQ(JSONValue::date(std::chrono::system_clock::time_point(std::chrono::milliseconds(1718474645500))),
              JSONValue("2024-06-15T18:04:05.500Z"));
}

using std::chrono::system_clock;

// Builds an instant from UTC calendar fields. Nothing is range checked: the time parts are plain
// durations added to midnight, so hour 24 would give the next day.
system_clock::time_point utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    return std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// One instant is written in several zones, and the offset follows the date as well as the zone.
// For the instant before 1970, -500 ms must be split by rounding down, into second -1 plus 500 ms;
// rounding towards zero would give second 0 and a negative fraction.
TEST(MCPDates, FormatsInTheGivenZone) {
    const auto instant = utc(2024, 6, 15, 22, 4, 5) + std::chrono::milliseconds(999);
    EXPECT_EQ(MCPDates::format(instant, "America/New_York"), "2024-06-15T18:04:05.999-04:00");
    EXPECT_EQ(MCPDates::format(instant, "UTC"), "2024-06-15T22:04:05.999Z");
    EXPECT_EQ(MCPDates::format(instant, "Asia/Kolkata"), "2024-06-16T03:34:05.999+05:30");
    // Winter time in New York is five hours behind.
    EXPECT_EQ(MCPDates::format(utc(2024, 1, 15, 12, 0, 0), "America/New_York"), "2024-01-15T07:00:00.000-05:00");
    // Before 1970 the millisecond is still the one that contains the instant.
    EXPECT_EQ(MCPDates::format(utc(1969, 12, 31, 23, 59, 59) + std::chrono::milliseconds(500), "UTC"),
              "1969-12-31T23:59:59.500Z");
    // An unknown zone falls back to UTC and does not fail.
    EXPECT_EQ(MCPDates::format(instant, "No/SuchZone"), "2024-06-15T22:04:05.999Z");
}

TEST(MCPDates, ParsesTheAcceptedForms) {
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> expected;
    };
    const auto evening = utc(2024, 6, 15, 22, 4, 5);
    // The zone argument matters for a bare date, which means midnight there; a full time must
    // carry its own offset and is refused without one. Spaces and tabs around the text are
    // accepted, a newline is not. Impossible dates, hour 24, one-digit months and a point without
    // digits are refused.
    const Case cases[] = {
        {"2024-06-15", utc(2024, 6, 15, 4, 0, 0)},  // midnight in New York
        {" \t2024-06-15 ", utc(2024, 6, 15, 4, 0, 0)},
        {"2024-01-15", utc(2024, 1, 15, 5, 0, 0)},
        {"2024-06-15T18:04:05-04:00", evening},
        {"2024-06-15T22:04:05Z", evening},
        {"2024-06-15T18:04:05.250-04:00", evening + std::chrono::milliseconds(250)},
        {"2024-06-16T03:34:05+05:30", evening},
        {"2024-06-15T18:04:05", std::nullopt},
        {"15/06/2024", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"2024-06-15T24:00:00Z", std::nullopt},
        {"2024-06-15T18:04:05.Z", std::nullopt},
        {"2024-06-15\n", std::nullopt},
        {"2024-6-15", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(MCPDates::parse(testCase.text, "America/New_York"), testCase.expected) << testCase.text;
    }
}

TEST(MCPDates, WhatIsFormattedParsesBack) {
    // By the usual zone rules this is half an hour after London's clocks go forward. The other
    // zones have offsets that are not whole hours. Parsing is given UTC, so the offset in the text
    // alone must bring the instant back.
    const auto instant = utc(2031, 3, 30, 1, 30, 0);
    for (const char* zone : {"UTC", "Europe/London", "Pacific/Chatham", "America/St_Johns"}) {
        EXPECT_EQ(MCPDates::parse(MCPDates::format(instant, zone), "UTC"), instant) << zone;
    }
}

}  // namespace
}  // namespace cobaltmere::mcp
