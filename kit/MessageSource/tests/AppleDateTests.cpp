/*
 * Pins down how raw 64-bit times counted from the start of 2001 become Unix seconds and
 * microsecond dates. A raw value whose magnitude is below AppleDate::secondsThreshold counts as
 * seconds, and from the threshold on as nanoseconds, with the sign kept in both cases. The tests
 * compare doubles exactly, so even a change in the order of the arithmetic can fail them. Both
 * ends of the 64-bit range are covered.
 */
#include "MessageSource/AppleDate.h"

#include <gtest/gtest.h>

#include <limits>

namespace cobaltmere::messagesource {
namespace {

TEST(AppleDate, ConvertsSecondsAndNanosecondsAtTheThreshold) {
    struct Case {
        std::int64_t raw;
        double expected;
    };
    // 978307200 is the number of seconds from 1970 to 2001. The threshold itself already reads as
    // nanoseconds, giving 1000 s, while one less reads as 999,999,999,999 s.
    const Case cases[] = {
        {0, 978307200.0},
        {1, 978307201.0},
        {-1, 978307199.0},
        {AppleDate::secondsThreshold - 1, 999'999'999'999.0 + 978307200.0},
        {-(AppleDate::secondsThreshold - 1), -999'999'999'999.0 + 978307200.0},
        {AppleDate::secondsThreshold, 978307200.0 + 1000.0},
        {-AppleDate::secondsThreshold, 978307200.0 - 1000.0},
        {700'000'000'000'000'000, 978307200.0 + 700'000'000.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppleDate::unixSeconds(c.raw), c.expected) << c.raw;
    }
}

TEST(AppleDate, KeepsTheNanosecondFractionApartFromTheWholeSeconds) {
    // This value is beyond 2^53, so a double cannot hold all its digits; the whole seconds and the
    // remainder have to be split as integers first.
    const std::int64_t raw = 757'382'400'123'456'789;  // 757382400 s and 0.123456789 s
    EXPECT_EQ(AppleDate::unixSeconds(raw), 1'735'689'600.0 + 0.123456789);
    // Negative: the remainder takes the raw value's sign.
    EXPECT_EQ(AppleDate::unixSeconds(-raw), (978307200.0 - 757'382'400.0) - 0.123456789);
}

TEST(AppleDate, ConvertsTheSmallest64BitValueAsNanoseconds) {
    // This value has no positive counterpart in 64 bits, so its magnitude cannot be found by
    // negating it.
    const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    // -9223372036.854775808 s from 2001.
    EXPECT_EQ(AppleDate::unixSeconds(smallest), static_cast<double>(-9'223'372'036 + 978307200) - 0.854775808);
    // Dates round down to the microsecond: -854775.808 becomes -854776 here, while the largest
    // value's 854775.807 becomes 854775.
    EXPECT_EQ(AppleDate::date(smallest).time_since_epoch().count(),
              (-9'223'372'036 + 978307200) * 1'000'000LL - 854'776);
}

TEST(AppleDate, UnixSecondsIfSetTreatsZeroAsUnset) {
    EXPECT_EQ(AppleDate::unixSecondsIfSet(std::nullopt), std::nullopt);
    // Zero means no date in this variant alone; unixSeconds and date turn it into the start of
    // 2001.
    EXPECT_EQ(AppleDate::unixSecondsIfSet(0), std::nullopt);
    EXPECT_EQ(AppleDate::unixSecondsIfSet(-1), 978307199.0);
    EXPECT_EQ(AppleDate::unixSecondsIfSet(AppleDate::secondsThreshold), 978308200.0);
}

TEST(AppleDate, DateHoldsEveryRawValueWithoutOverflow) {
    using std::chrono::seconds;
    EXPECT_EQ(AppleDate::date(0), Date(seconds(978307200)));
    // The seconds reading reaches furthest from 1970: about 10^12 s is 10^18 microseconds, still
    // within 64 bits.
    EXPECT_EQ(AppleDate::date(AppleDate::secondsThreshold - 1), Date(seconds(999'999'999'999 + 978307200)));
    EXPECT_EQ(AppleDate::date(-(AppleDate::secondsThreshold - 1)), Date(seconds(-999'999'999'999 + 978307200)));
    EXPECT_EQ(AppleDate::date(757'382'400'123'456'789).time_since_epoch().count(), 1'735'689'600'123'456LL);
    EXPECT_EQ(AppleDate::date(std::numeric_limits<std::int64_t>::max()).time_since_epoch().count(),
              (9'223'372'036 + 978307200) * 1'000'000LL + 854'775);
}

}  // namespace
}  // namespace cobaltmere::messagesource
