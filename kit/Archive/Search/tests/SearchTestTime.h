#pragma once

#include "Archive/Search/SearchDate.h"
#include "Archive/Search/SearchQuery.h"

#include <chrono>

namespace cobaltmere::search::testing {

// An instant given in UTC.
inline SearchInstant utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
    using namespace std::chrono;
    const sys_days date = std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day);
    return SearchInstant(date) + hours(hour) + minutes(minute);
}

// The calendar of the tests' dates: English names, UTC days.
inline const SearchCalendar& utcCalendar() {
    static const SearchCalendar calendar("en_US", "UTC");
    return calendar;
}

// A query as typed on 1 June 2024.
inline SearchQuery parsed(std::string_view text) { return SearchQuery::parse(text, utc(2024, 6, 1), utcCalendar()); }

}  // namespace cobaltmere::search::testing
