// Dates worded for people: ICU's English texts, calendar-day arithmetic across a change to
// summer time, and formatters that follow a change of locale or time zone.
#include "Support/DateText.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace cobaltmere::app {
namespace {

// These tests turn fixed instants into text through DateText and compare the result with the exact
// English or German wording. The helper below makes a DateText::Date from seconds since 1970, so
// no test depends on the clock. IcuSettings swaps the process-wide ICU locale and time zone for
// the length of a scope, and the DateText calls inside that scope run under them. Day arithmetic
// is checked in New York, where a calendar day can last 23 hours.
DateText::Date at(double seconds) { return DateText::Date(std::chrono::duration<double>(seconds)); }

// 2024-03-03 09:41:00 UTC, a Sunday.
constexpr double kSundayMorning = 1709458860;

// Pins ICU's locale and time zone for one test and puts them back afterwards.
class IcuSettings {
public:
    // The old settings are captured in the initializer list, before the body replaces them;
    // captured any later, they would already be the new ones.
    IcuSettings(const char* locale, const char* zone)
        : previousLocale_(icu::Locale::getDefault()), previousZone_(icu::TimeZone::createDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        // adoptDefault takes ownership of the zone that createTimeZone allocates, so nothing here
        // deletes it.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    }
    ~IcuSettings() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previousLocale_, status);
        // Ownership goes back to ICU, hence release(): if the unique_ptr kept the zone, it would
        // be deleted a second time while ICU still used it.
        icu::TimeZone::adoptDefault(previousZone_.release());
    }

private:
    icu::Locale previousLocale_;
    std::unique_ptr<icu::TimeZone> previousZone_;
};

// The texts are worded while the array is being built, so the settings must be pinned before it.
// U+202F is the narrow no-break space before AM and PM; an ordinary space would not compare equal.
// Eight hours after 9:41 is 17:41, worded as 5:41 PM.
TEST(DateText, WordsDatesAndTimesAsEnglishWritesThem) {
    IcuSettings english("en_US", "UTC");
    const auto date = at(kSundayMorning);
    struct Case {
        QString text;
        QString expected;
    } cases[] = {
        {DateText::time(date), QString::fromUtf8("9:41\u202FAM")},
        {DateText::date(date), "Mar 3, 2024"},
        {DateText::dateAndTime(date), QString::fromUtf8("Mar 3, 2024 at 9:41\u202FAM")},
        {DateText::skeleton(date, "EEEE"), "Sunday"},
        {DateText::skeleton(date, "EEEMMMd"), "Sun, Mar 3"},
        {DateText::skeleton(date, "MMMd"), "Mar 3"},
        {DateText::skeleton(date, "yMMMd"), "Mar 3, 2024"},
        {DateText::time(at(kSundayMorning + 8 * 3600)), QString::fromUtf8("5:41\u202FPM")},
    };
    for (const Case& item : cases) EXPECT_EQ(item.text, item.expected);
}

TEST(DateText, ADateOfAnotherYearShowsItsYear) {
    const auto date = at(kSundayMorning);  // Sunday 3 March 2024
    // 200 days on is 19 September 2024, still the same year; 400 days on is 7 April 2025.
    const auto sameYear = at(kSundayMorning + 200 * 86400.0);
    const auto nextYear = at(kSundayMorning + 400 * 86400.0);
    EXPECT_EQ(DateText::skeletonYearIfOther(date, sameYear, "MMMd"), "Mar 3");
    EXPECT_EQ(DateText::skeletonYearIfOther(date, nextYear, "MMMd"), "Mar 3, 2024");
    // The j in the skeleton asks ICU for the locale's own hour cycle, which is where AM comes from
    // in English.
    EXPECT_EQ(DateText::skeletonYearIfOther(date, sameYear, "MMMdjmm"), QString::fromUtf8("Mar 3, 9:41\u202FAM"));
    EXPECT_EQ(DateText::skeletonYearIfOther(date, nextYear, "MMMdjmm"), QString::fromUtf8("Mar 3, 2024, 9:41\u202FAM"));
    // A date of the year before, a day before the new year.
    EXPECT_EQ(DateText::skeletonYearIfOther(at(kSundayMorning - 63 * 86400.0), date, "MMMd"), "Dec 31, 2023");
}

TEST(DateText, RelativeDatesUseNamedDaysAndTheLargestUnit) {
    IcuSettings english("en_US", "UTC");
    const auto now = at(kSundayMorning);
    EXPECT_EQ(DateText::relative(at(kSundayMorning - 86400), now), "yesterday");
    EXPECT_EQ(DateText::relative(at(kSundayMorning - 2 * 86400), now), "2 days ago");
    EXPECT_EQ(DateText::relative(at(kSundayMorning - 3 * 3600), now), "3 hr. ago");
    // 20 days are two whole weeks and six days; the rest is dropped, not rounded up to three
    // weeks.
    EXPECT_EQ(DateText::relative(at(kSundayMorning - 20 * 86400), now), "2 wk. ago");
}

TEST(DateText, DurationsNameOnlyTheUnitsThatCount) {
    IcuSettings english("en_US", "UTC");
    // 3905 is 3600 + 300 + 5. Units that come to zero are left out, as in the next case, unless
    // nothing else is left to say.
    EXPECT_EQ(DateText::duration(3905), "1 hr, 5 min, 5 sec");
    EXPECT_EQ(DateText::duration(3600), "1 hr");
    EXPECT_EQ(DateText::duration(0.4), "0 sec");
    EXPECT_EQ(DateText::duration(-5), "0 sec");
    // Seconds are rounded before they are split into units: 59.6 becomes 60 and so one minute,
    // never "60 sec".
    EXPECT_EQ(DateText::duration(59.6), "1 min");
}

TEST(DateText, DayArithmeticFollowsTheCalendarAcrossSummerTime) {
    IcuSettings newYork("en_US", "America/New_York");
    // Noon on Saturday 9 March 2024 in New York; clocks went forward that night.
    const auto saturdayNoon = at(1710003600);
    const auto sundayNoon = DateText::addingDays(saturdayNoon, 1);
    // Noon to noon is 23 hours here, because the night lost one. Adding 86400 seconds would land
    // on 1 PM.
    EXPECT_DOUBLE_EQ((sundayNoon - saturdayNoon).count(), 23 * 3600.0);
    EXPECT_EQ(DateText::time(sundayNoon), QString::fromUtf8("12:00\u202FPM"));
    // Dividing the 23 hours by 24 would give 0 whole days; the count has to come from the calendar
    // dates.
    EXPECT_EQ(DateText::daysBetween(saturdayNoon, sundayNoon), 1);
    EXPECT_EQ(DateText::daysBetween(sundayNoon, saturdayNoon), -1);
    EXPECT_TRUE(DateText::isSameDay(DateText::startOfDay(sundayNoon), sundayNoon));
    EXPECT_EQ(DateText::time(DateText::startOfDay(sundayNoon)), QString::fromUtf8("12:00\u202FAM"));
    // 23:59:59 and 00:00:00 are different days, one second apart.
    const auto lastSecondOfYear = at(1704067199 + 5 * 3600);
    EXPECT_FALSE(DateText::isSameDay(lastSecondOfYear, at(1704067200 + 5 * 3600)));
    EXPECT_EQ(DateText::year(lastSecondOfYear), 2023);
    EXPECT_EQ(DateText::year(at(1704067200 + 5 * 3600)), 2024);
}

// One instant is worded twice. The inner scopes put the first settings back before the second are
// pinned, and a formatter kept from the first block would still answer in English and UTC. Berlin
// is an hour ahead of UTC in early March, so 9:41 becomes 10:41.
TEST(DateText, FollowsAChangeOfLocaleAndTimeZone) {
    const auto date = at(kSundayMorning);
    {
        IcuSettings english("en_US", "UTC");
        EXPECT_EQ(DateText::date(date), "Mar 3, 2024");
    }
    {
        IcuSettings german("de_DE", "Europe/Berlin");
        EXPECT_EQ(DateText::date(date), "03.03.2024");
        EXPECT_EQ(DateText::time(date), "10:41");
    }
}

}  // namespace
}  // namespace cobaltmere::app
