/*
 * Answers questions about calendar days by driving one ICU calendar, with plain 86,400-second
 * arithmetic as the fallback in most methods. The calendar is working state: each use sets its
 * time first and leaves it moved. startOfDay also remembers the last day it found, so even a plain
 * question changes the object, and threads must not share one without a lock.
 */
#include "Views/Transcript/DayCalendar.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <chrono>
#include <cmath>

namespace cobaltmere::app {

namespace {

using Date = DayCalendar::Date;

// ICU counts milliseconds and Date counts seconds, both as doubles from the Unix epoch.
UDate calendarToUDate(Date date) { return date.time_since_epoch().count() * 1000.0; }
Date calendarFromUDate(UDate milliseconds) { return Date(std::chrono::duration<double>(milliseconds / 1000.0)); }

}  // namespace

// A clone, so moving it about never disturbs the caller's calendar.
DayCalendar::DayCalendar(const icu::Calendar& calendar) : calendar_(calendar.clone()) {}

DayCalendar::~DayCalendar() = default;

std::unique_ptr<icu::Calendar> DayCalendar::current() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> made(icu::Calendar::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status)) made.reset();
    if (!made) {
        // Only when ICU has no data at all: a Gregorian calendar in UTC keeps days countable.
        status = U_ZERO_ERROR;
        // createInstance adopts the zone it is given, so it gets a clone and not ICU's shared GMT
        // object.
        made.reset(icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale::getRoot(), status));
    }
    return made;
}

Date DayCalendar::startOfDay(Date date) {
    const UDate instant = calendarToUDate(date);
    // The remembered day is half open: the next midnight already belongs to the following day.
    if (hasDay_ && instant >= dayStart_ && instant < nextDayStart_) return calendarFromUDate(dayStart_);
    if (!calendar_) return date;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(instant, status);
    calendar_->set(UCAL_HOUR_OF_DAY, 0);
    calendar_->set(UCAL_MINUTE, 0);
    calendar_->set(UCAL_SECOND, 0);
    calendar_->set(UCAL_MILLISECOND, 0);
    const UDate start = calendar_->getTime(status);
    // Adds a calendar day, not 24 hours, so a day of 23 or 25 hours at a clock change keeps its
    // true end.
    calendar_->add(UCAL_DATE, 1, status);
    const UDate next = calendar_->getTime(status);
    // Written as a negation so that NaN, which fails every comparison, also lands here. The
    // fallback day is not remembered.
    if (U_FAILURE(status) || !(start <= instant && instant < next)) {
        // A day that ICU cannot place (far outside its range): count plain 86,400-second days.
        const double day = std::floor(instant / 86'400'000.0) * 86'400'000.0;
        return calendarFromUDate(day);
    }
    dayStart_ = start;
    nextDayStart_ = next;
    hasDay_ = true;
    return calendarFromUDate(start);
}

bool DayCalendar::isSameDay(Date first, Date second) { return startOfDay(first) == startOfDay(second); }

// Moves by calendar days, so the time of day normally survives a clock change; negative days go
// back.
Date DayCalendar::addingDays(Date date, int days) {
    UErrorCode status = U_ZERO_ERROR;
    if (calendar_) {
        calendar_->setTime(calendarToUDate(date), status);
        calendar_->add(UCAL_DATE, days, status);
        const UDate moved = calendar_->getTime(status);
        if (U_SUCCESS(status)) return calendarFromUDate(moved);
    }
    return date + std::chrono::duration<double>(86'400.0 * days);
}

// Both ends are first taken to their day's start, so 23:59 to 00:01 the next day counts as 1. The
// result is negative when to is earlier.
std::int64_t DayCalendar::daysBetween(Date from, Date to) {
    const UDate fromStart = calendarToUDate(startOfDay(from));
    const UDate toStart = calendarToUDate(startOfDay(to));
    if (calendar_) {
        UErrorCode status = U_ZERO_ERROR;
        calendar_->setTime(fromStart, status);
        const std::int32_t days = calendar_->fieldDifference(toStart, UCAL_DATE, status);
        if (U_SUCCESS(status)) return days;
    }
    // Rounding absorbs clock changes: a 23-hour day is 0.958 of a plain one and still counts as 1.
    return static_cast<std::int64_t>(std::llround((toStart - fromStart) / 86'400'000.0));
}

int DayCalendar::year(Date date) {
    if (!calendar_) return 0;
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(calendarToUDate(date), status);
    // The extended year runs on across eras: in the Gregorian calendar 1 BC is 0 and 2 BC is -1.
    const std::int32_t value = calendar_->get(UCAL_EXTENDED_YEAR, status);
    return U_SUCCESS(status) ? value : 0;
}

}  // namespace cobaltmere::app
