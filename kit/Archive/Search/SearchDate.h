#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

// Reading the date values of the search language ("before:", "after:", "on:"): the day,
// week, month or year a value names, in the owner's calendar.
namespace cobaltmere::search {

using SearchInstant = std::chrono::system_clock::time_point;

// From `start` (inclusive) to `end` (exclusive).
struct DateInterval {
    SearchInstant start;
    SearchInstant end;

    friend bool operator==(const DateInterval&, const DateInterval&) = default;
};

// The calendar relative dates are read in: Gregorian, in one time zone, with weeks that
// begin on a locale's first weekday. Years typed in a search are Gregorian whatever the
// locale's own calendar, since that is how people write dates into a search field.
// Copies share one immutable ICU calendar; safe to use from any thread.
class SearchCalendar {
public:
    // `localeID` as ICU spells it ("en_US", "de_DE"); `timeZoneID` an Olson name
    // ("Europe/Berlin") or "UTC". Throws std::invalid_argument "the time zone <id> is not
    // known" for a zone ICU does not know.
    SearchCalendar(std::string_view localeID, std::string_view timeZoneID);

    // The process's default locale and time zone (LANG and TZ on Linux).
    static SearchCalendar current();

    // A fresh ICU calendar with this calendar's settings, owned by the caller.
    std::unique_ptr<icu::Calendar> makeCalendar() const;

    std::string timeZoneID() const;
    // 1 for Sunday through 7 for Saturday.
    int firstWeekday() const;

private:
    explicit SearchCalendar(std::shared_ptr<const icu::Calendar> prototype);

    std::shared_ptr<const icu::Calendar> prototype_;
};

namespace SearchDate {

// The interval that `text` names relative to `now`, or nothing when it names none.
// Relative words (compared after lower-casing and removing spaces, "-" and "_"): "today",
// "yesterday", "this week", "last week", "this month", "last month", "this year",
// "last year". Explicit dates: "2024" (a year), "2024-03" or "2024/3" (a month),
// "2024-03-05" or "2024/3/5" (a day), with a four-digit year from 1970 on and a day that
// exists. An interval that ends past what a `SearchInstant` holds (April 2262) is none. Days, weeks, months and years begin at the first instant of their first day in
// the calendar's time zone, so a day with a daylight-saving change is 23 or 25 hours long.
std::optional<DateInterval> interval(std::string_view text, SearchInstant now, const SearchCalendar& calendar);

}  // namespace SearchDate

}  // namespace cobaltmere::search
