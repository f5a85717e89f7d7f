#include "Archive/Search/SearchDate.h"

#include "Archive/Search/tests/SearchTestTime.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace cobaltmere::search {
namespace {

using testing::utc;

struct DateCase {
    const char* value;
    std::optional<DateInterval> interval;
};

// Wednesday 6 March 2024, mid-afternoon, in a calendar whose weeks begin on Sunday.
TEST(SearchDate, ReadsRelativeWordsAndExplicitDates) {
    const SearchCalendar calendar("en_US", "UTC");
    const SearchInstant now = utc(2024, 3, 6, 15, 30);
    const DateCase cases[] = {
        {"today", DateInterval{utc(2024, 3, 6), utc(2024, 3, 7)}},
        {"to day", DateInterval{utc(2024, 3, 6), utc(2024, 3, 7)}},
        {"yesterday", DateInterval{utc(2024, 3, 5), utc(2024, 3, 6)}},
        {"this week", DateInterval{utc(2024, 3, 3), utc(2024, 3, 10)}},
        {"This-Week", DateInterval{utc(2024, 3, 3), utc(2024, 3, 10)}},
        {"last_week", DateInterval{utc(2024, 2, 25), utc(2024, 3, 3)}},
        {"lastweek", DateInterval{utc(2024, 2, 25), utc(2024, 3, 3)}},
        {"this month", DateInterval{utc(2024, 3, 1), utc(2024, 4, 1)}},
        {"Last Month", DateInterval{utc(2024, 2, 1), utc(2024, 3, 1)}},
        {"this year", DateInterval{utc(2024, 1, 1), utc(2025, 1, 1)}},
        {"LAST YEAR", DateInterval{utc(2023, 1, 1), utc(2024, 1, 1)}},
        {" \tlast week ", DateInterval{utc(2024, 2, 25), utc(2024, 3, 3)}},
        {"2024", DateInterval{utc(2024, 1, 1), utc(2025, 1, 1)}},
        {"2024-02", DateInterval{utc(2024, 2, 1), utc(2024, 3, 1)}},
        {"2024-02-29", DateInterval{utc(2024, 2, 29), utc(2024, 3, 1)}},
        {"2024/03", DateInterval{utc(2024, 3, 1), utc(2024, 4, 1)}},
        {"2024/3/5", DateInterval{utc(2024, 3, 5), utc(2024, 3, 6)}},
        {"2024-+3", DateInterval{utc(2024, 3, 1), utc(2024, 4, 1)}},
        {"1970", DateInterval{utc(1970, 1, 1), utc(1971, 1, 1)}},
        {"2023-02-29", std::nullopt},
        {"2024-04-31", std::nullopt},
        {"2024-13", std::nullopt},
        {"2024-00", std::nullopt},
        {"2024-03-00", std::nullopt},
        {"2024-03-100", std::nullopt},
        {"1969-12-31", std::nullopt},
        // An instant holds nanoseconds up to April 2262; later dates are refused, not wrapped.
        {"2261-12", DateInterval{utc(2261, 12, 1), utc(2262, 1, 1)}},
        {"2262", std::nullopt},
        {"2262-04-12", std::nullopt},
        {"7777", std::nullopt},
        {"9999-12-31", std::nullopt},
        {"0024", std::nullopt},
        {"+2024", std::nullopt},
        {"2024--03", std::nullopt},
        {"2024-03-", std::nullopt},
        {"2024-03-05T10", std::nullopt},
        {"24-03-05", std::nullopt},
        {"03/05/2024", std::nullopt},
        {"2024-3-5-1", std::nullopt},
        {"2024/03-05", std::nullopt},
        {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94", std::nullopt},  // full-width digits
        {"tomorrow", std::nullopt},
        {"", std::nullopt},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SearchDate::interval(c.value, now, calendar), c.interval);
    }
}

TEST(SearchDate, WeeksBeginOnTheLocalesFirstWeekday) {
    const SearchInstant now = utc(2024, 3, 6, 15, 30);
    EXPECT_EQ(SearchCalendar("en_US", "UTC").firstWeekday(), 1);
    EXPECT_EQ(SearchCalendar("de_DE", "UTC").firstWeekday(), 2);
    EXPECT_EQ(SearchDate::interval("this week", now, SearchCalendar("de_DE", "UTC")), (DateInterval{utc(2024, 3, 4), utc(2024, 3, 11)}));
    // On a Sunday a Monday-first week is the one that began six days before.
    EXPECT_EQ(SearchDate::interval("this week", utc(2024, 3, 10, 9), SearchCalendar("de_DE", "UTC")),
              (DateInterval{utc(2024, 3, 4), utc(2024, 3, 11)}));
}

TEST(SearchDate, StepsBackAcrossMonthAndYearEnds) {
    const SearchCalendar calendar("en_US", "UTC");
    EXPECT_EQ(SearchDate::interval("yesterday", utc(2024, 1, 1, 8), calendar), (DateInterval{utc(2023, 12, 31), utc(2024, 1, 1)}));
    // 31 March less a month is the end of February, not 2 March.
    EXPECT_EQ(SearchDate::interval("last month", utc(2024, 3, 31, 8), calendar), (DateInterval{utc(2024, 2, 1), utc(2024, 3, 1)}));
    EXPECT_EQ(SearchDate::interval("last week", utc(2024, 1, 2, 8), calendar), (DateInterval{utc(2023, 12, 24), utc(2023, 12, 31)}));
}

// Days are calendar days in the owner's time zone, however long the day is.
TEST(SearchDate, DaysFollowDaylightSavingChanges) {
    const SearchCalendar berlin("de_DE", "Europe/Berlin");
    // Clocks went forward on 31 March 2024: a day of 23 hours.
    EXPECT_EQ(SearchDate::interval("today", utc(2024, 3, 31, 10), berlin), (DateInterval{utc(2024, 3, 30, 23), utc(2024, 3, 31, 22)}));
    EXPECT_EQ(SearchDate::interval("2024-03-31", utc(2025, 1, 1), berlin), (DateInterval{utc(2024, 3, 30, 23), utc(2024, 3, 31, 22)}));
    // And back on 27 October 2024: 25 hours.
    EXPECT_EQ(SearchDate::interval("yesterday", utc(2024, 10, 28, 11), berlin), (DateInterval{utc(2024, 10, 26, 22), utc(2024, 10, 27, 23)}));
    // The week holding the change is an hour short of seven days.
    EXPECT_EQ(SearchDate::interval("this week", utc(2024, 3, 31, 10), berlin), (DateInterval{utc(2024, 3, 24, 23), utc(2024, 3, 31, 22)}));
    EXPECT_EQ(SearchDate::interval("2024-03", utc(2025, 1, 1), berlin), (DateInterval{utc(2024, 2, 29, 23), utc(2024, 3, 31, 22)}));

    // Chile moved its clocks from midnight to one o'clock on 8 September 2024, so that day
    // begins at 01:00 local time.
    const SearchCalendar santiago("es_CL", "America/Santiago");
    EXPECT_EQ(SearchDate::interval("today", utc(2024, 9, 8, 15), santiago), (DateInterval{utc(2024, 9, 8, 4), utc(2024, 9, 9, 3)}));
    EXPECT_EQ(SearchDate::interval("2024-09-08", utc(2025, 1, 1), santiago), (DateInterval{utc(2024, 9, 8, 4), utc(2024, 9, 9, 3)}));

    // Cuba set its clocks back from one o'clock to midnight on 3 November 2024, so midnight
    // came twice; the day begins at the first.
    const SearchCalendar havana("es_CU", "America/Havana");
    const DateInterval third{utc(2024, 11, 3, 4), utc(2024, 11, 4, 5)};
    EXPECT_EQ(SearchDate::interval("2024-11-03", utc(2025, 1, 1), havana), third);
    EXPECT_EQ(SearchDate::interval("today", utc(2024, 11, 3, 4, 30), havana), third);
    EXPECT_EQ(SearchDate::interval("2024-11-02", utc(2025, 1, 1), havana),
              (DateInterval{utc(2024, 11, 2, 4), utc(2024, 11, 3, 4)}));
}

TEST(SearchDate, RefusesAnUnknownTimeZone) {
    try {
        SearchCalendar("en_US", "Mars/Olympus_Mons");
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "the time zone Mars/Olympus_Mons is not known");
    }
    EXPECT_EQ(SearchCalendar("en_US", "Europe/Berlin").timeZoneID(), "Europe/Berlin");
}

}  // namespace
}  // namespace cobaltmere::search
