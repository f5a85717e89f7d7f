#pragma once

#include "Archive/Reader/ReaderModels.h"

#include <QString>

#include <cstdint>
#include <string_view>

namespace cobaltmere::app {

// Dates and times shown to people, worded by ICU in ICU's current default locale and time zone
// (tests pin en_US and UTC). Every screen words its dates through these functions, so one
// date reads the same everywhere. ICU 72 writes U+202F (narrow no-break space) before "AM" and
// "PM"; the texts keep it.
//
// Safe to call from any thread: formatters and calendars are kept per thread (ICU's are not
// safe to share), keyed by locale, time zone and pattern, so a change of either is honoured at
// the next call.
class DateText {
public:
    using Date = archive::ArchiveDate;

    // The time alone in the short style: "9:41 AM".
    static QString time(Date date);
    // The date alone in the abbreviated style: "Mar 3, 2024".
    static QString date(Date date);
    // The abbreviated date and the short time, joined as the locale joins a long date and a
    // time: "Mar 3, 2024 at 9:41 AM".
    static QString dateAndTime(Date date);
    // The fields an ICU skeleton names, in the locale's order and punctuation: "EEEE" gives
    // "Tuesday", "EEEMMMd" "Tue, Mar 4", "MMMd" "Mar 4", "yMMMd" "Mar 4, 2023".
    static QString skeleton(Date date, std::string_view skeleton);
    // The skeleton's fields, the year added when `date` falls in another year than `now`: from
    // "MMMd", "Mar 4" this year and "Mar 4, 2023" otherwise; from "MMMdjmm", "Mar 4, 9:05 AM"
    // and "Mar 4, 2023, 9:05 AM". A date without its year reads as this year's.
    static QString skeletonYearIfOther(Date date, Date now, std::string_view skeleton);
    // A date relative to now with the largest unit that fits, abbreviated units and named days
    // where the language has them: "2 days ago", "in 3 hr.", "yesterday".
    static QString relative(Date date, Date now);
    // A span of time in hours, minutes and seconds, abbreviated: "1 hr, 5 min", "3 sec".
    static QString duration(double seconds);

    // Calendar arithmetic in the current time zone, by calendar days (a day of a change to or
    // from summer time has its own length).
    static Date startOfDay(Date date);
    static Date addingDays(Date date, int days);
    static bool isSameDay(Date first, Date second);
    // Whole calendar days from the start of `from`'s day to the start of `to`'s day; negative
    // when `to` is the earlier day.
    static std::int64_t daysBetween(Date from, Date to);
    static int year(Date date);
};

}  // namespace cobaltmere::app
