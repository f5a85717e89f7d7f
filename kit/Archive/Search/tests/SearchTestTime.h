#pragma once

#include "Archive/Search/SearchDate.h"

#include <chrono>

namespace cobaltmere::search::testing {

// An instant given in UTC.
inline SearchInstant utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0) {
    using namespace std::chrono;
    const sys_days date = std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day);
    return SearchInstant(date) + hours(hour) + minutes(minute);
}

}  // namespace cobaltmere::search::testing
