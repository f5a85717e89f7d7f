#pragma once

#include "Archive/Reader/ReaderModels.h"

#include <memory>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace cobaltmere::app {

// Day arithmetic in one ICU calendar (its time zone decides where a day begins). ICU calendars
// change as they compute and may not be shared between threads, so each DayCalendar works on a
// clone of its own: make one per call or per thread, never share one.
//
// Messages come oldest first, so the calendar remembers the last day it found: asking about
// dates of the same day again costs a comparison, not a calendar computation.
class DayCalendar {
public:
    using Date = archive::ArchiveDate;

    // Clones `calendar`; the original is not touched again.
    explicit DayCalendar(const icu::Calendar& calendar);
    ~DayCalendar();
    DayCalendar(const DayCalendar&) = delete;
    DayCalendar& operator=(const DayCalendar&) = delete;

    // The user's calendar: ICU's default locale and time zone, read at each call.
    static std::unique_ptr<icu::Calendar> current();

    // The instant the date's day begins.
    Date startOfDay(Date date);
    bool isSameDay(Date first, Date second);
    // The same wall-clock time `days` calendar days later (earlier when negative).
    Date addingDays(Date date, int days);
    // Whole days from the start of `from`'s day to the start of `to`'s day; negative when `to`
    // is the earlier day.
    std::int64_t daysBetween(Date from, Date to);
    // The calendar's extended year of the date.
    int year(Date date);

private:
    std::unique_ptr<icu::Calendar> calendar_;
    // The day found last: [dayStart_, nextDayStart_) in ICU milliseconds.
    double dayStart_ = 0;
    double nextDayStart_ = 0;
    bool hasDay_ = false;
};

}  // namespace cobaltmere::app
