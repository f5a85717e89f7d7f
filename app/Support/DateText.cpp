/*
 * Words dates, ages and spans through ICU and does calendar arithmetic by the days of the current
 * time zone. The date and time texts go through format(), which looks up or builds a named
 * formatter; the calendar functions go through calendarAt(), which hands out a calendar already
 * set to a date. Both draw on per-thread caches whose keys are worked out anew on each call. When
 * ICU fails, the formatted texts come back empty and year() gives 0, while relative(), duration()
 * and the day arithmetic fall back on plainer results.
 */
#include "Support/DateText.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace cobaltmere::app {

namespace {

using Date = DateText::Date;

// ICU counts milliseconds in a double, so 1.5 seconds becomes 1500.0 and fractions of a second
// survive.
UDate toUDate(Date date) { return date.time_since_epoch().count() * 1000.0; }
Date fromUDate(UDate milliseconds) { return Date(std::chrono::duration<double>(milliseconds / 1000.0)); }

// Both types hold UTF-16, so the code units are copied as they stand. The length goes along
// because getBuffer() promises no terminating null.
QString toQString(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// The locale and time zone the next formatter is made for; part of every cache key, so a test
// or the owner changing either never meets a stale formatter.
std::string settingsKey() {
    icu::UnicodeString zone;
    // createDefault() returns a copy that the caller owns, hence the unique_ptr.
    std::unique_ptr<icu::TimeZone> defaultZone(icu::TimeZone::createDefault());
    defaultZone->getID(zone);
    std::string key = icu::Locale::getDefault().getName();
    key += '\x1f';
    // toUTF8String() appends, so the zone lands behind the locale name and its separator.
    zone.toUTF8String(key);
    return key;
}

// Formatters made on this thread, by settings and pattern name. ICU's formatters keep a
// calendar they change while formatting, so no two threads may share one.
struct ThreadFormatters {
    // Holds no nulls: only what was built without an error is stored, so a failed build is tried
    // again at the next call. Entries are not removed, which keeps the raw pointers handed out
    // valid until the thread ends.
    std::unordered_map<std::string, std::unique_ptr<icu::DateFormat>> formats;
    std::unordered_map<std::string, std::unique_ptr<icu::Calendar>> calendars;
};

ThreadFormatters& threadFormatters() {
    thread_local ThreadFormatters formatters;
    return formatters;
}

// On failure the pattern is empty and the error is left in `status`, which the caller must look at
// before using the result.
icu::UnicodeString bestPattern(std::string_view skeleton, UErrorCode& status) {
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icu::Locale::getDefault(), status));
    if (U_FAILURE(status)) return {};
    return generator->getBestPattern(
        icu::UnicodeString::fromUTF8(icu::StringPiece(skeleton.data(), static_cast<int32_t>(skeleton.size()))),
        status);
}

// The abbreviated date and the short time, glued by the locale's long date-and-time pattern:
// English writes "Mar 3, 2024 at 9:41 AM" where the medium glue would write a comma.
icu::UnicodeString dateAndTimePattern(UErrorCode& status) {
    const icu::Locale locale = icu::Locale::getDefault();
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    std::unique_ptr<icu::DateFormat> dateOnly(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    std::unique_ptr<icu::DateFormat> timeOnly(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    // The two DateFormat factories take no status and report failure by returning null. That is
    // turned into an error code here, so the caller has only `status` to check.
    if (U_FAILURE(status) || !dateOnly || !timeOnly) {
        if (U_SUCCESS(status)) status = U_INTERNAL_PROGRAM_ERROR;
        return {};
    }
    icu::UnicodeString datePattern, timePattern;
    static_cast<icu::SimpleDateFormat*>(dateOnly.get())->toPattern(datePattern);
    static_cast<icu::SimpleDateFormat*>(timeOnly.get())->toPattern(timePattern);
    icu::UnicodeString glue = generator->getDateTimeFormat(UDAT_LONG, status);
    if (U_FAILURE(status)) return {};
    // In ICU's glue {1} stands for the date and {0} for the time. For US English "{1} 'at' {0}"
    // becomes "MMM d, y 'at' h:mm a"; the quotes keep "at" from being read as pattern letters.
    glue.findAndReplace(u"{1}", datePattern);
    glue.findAndReplace(u"{0}", timePattern);
    return glue;
}

// The formatter of one pattern name ("time", "date", "dateAndTime" or "skeleton:…") for the
// current settings, made on first use on this thread.
icu::DateFormat* formatter(const std::string& name) {
    auto& formats = threadFormatters().formats;
    const std::string key = settingsKey() + '\x1f' + name;
    if (auto found = formats.find(key); found != formats.end()) return found->second.get();

    const icu::Locale locale = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> made;
    if (name == "time") {
        made.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    } else if (name == "date") {
        made.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    } else if (name == "dateAndTime") {
        const icu::UnicodeString pattern = dateAndTimePattern(status);
        if (U_SUCCESS(status)) made = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    } else {
        // Whatever is not one of the three names above is taken as a skeleton. substr(9) drops the
        // nine characters of "skeleton:", so "skeleton:MMMd" asks for "MMMd"; a name shorter than
        // nine characters would throw.
        const icu::UnicodeString pattern = bestPattern(std::string_view(name).substr(9), status);
        if (U_SUCCESS(status)) made = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    }
    if (U_FAILURE(status) || !made) return nullptr;
    // The cache keeps ownership. The caller must neither delete the pointer nor pass it to another
    // thread.
    return formats.emplace(key, std::move(made)).first->second.get();
}

QString format(const std::string& name, Date date) {
    icu::DateFormat* chosen = formatter(name);
    if (!chosen) return {};
    icu::UnicodeString text;
    chosen->format(toUDate(date), text);
    return toQString(text);
}

// This thread's calendar of the current settings, set to `date`.
icu::Calendar* calendarAt(Date date) {
    // Callers on this thread share one calendar per setting, so a second call moves the calendar
    // an earlier caller still holds. Finish with one date before asking for the next. Fields a
    // caller has changed do no harm later, since setTime() below replaces them.
    auto& calendars = threadFormatters().calendars;
    const std::string key = settingsKey();
    auto found = calendars.find(key);
    if (found == calendars.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> made(icu::Calendar::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status) || !made) return nullptr;
        found = calendars.emplace(key, std::move(made)).first;
    }
    UErrorCode status = U_ZERO_ERROR;
    found->second->setTime(toUDate(date), status);
    return U_SUCCESS(status) ? found->second.get() : nullptr;
}

}  // namespace

QString DateText::time(Date date) { return format("time", date); }

QString DateText::date(Date date) { return format("date", date); }

QString DateText::dateAndTime(Date date) { return format("dateAndTime", date); }

QString DateText::skeleton(Date date, std::string_view skeleton) {
    return format("skeleton:" + std::string(skeleton), date);
}

QString DateText::skeletonYearIfOther(Date date, Date now, std::string_view skeleton) {
    // Both years are read in the current time zone, so near New Year the answer can differ from
    // the one in UTC.
    if (year(date) == year(now)) return DateText::skeleton(date, skeleton);
    // The place of "y" in the skeleton does not matter: ICU orders the fields by locale, so "MMMd"
    // simply becomes "yMMMd".
    return DateText::skeleton(date, "y" + std::string(skeleton));
}

QString DateText::relative(Date date, Date now) {
    const double seconds = (date - now).count();
    const double magnitude = std::fabs(seconds);
    struct Unit {
        double length;
        URelativeDateTimeUnit unit;
    };
    // Ordered from longest to shortest, because the loop stops at the first unit that fits. Months
    // count as 30 days and years as 365, so 45 days give 1.5 months, cut to 1.
    static constexpr Unit units[] = {
        {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    // Stands when less than a minute separates the two dates; the sign tells past from future.
    double offset = std::trunc(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Unit& candidate : units) {
        if (magnitude >= candidate.length) {
            // Cuts towards zero, so 47 hours ago is -1.96 days and becomes -1, "yesterday". This
            // goes by elapsed time, not by calendar days.
            offset = std::trunc(seconds / candidate.length);
            unit = candidate.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale::getDefault(), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    icu::UnicodeString text;
    if (U_SUCCESS(status)) formatter.format(offset, unit, text, status);
    if (U_FAILURE(status)) return dateAndTime(date);
    return toQString(text);
}

QString DateText::duration(double seconds) {
    // NaN, infinities and negative spans count as zero, as llround() below has no useful result
    // for the first two.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Rounded before it is split, so 59.6 seconds become 60 and read as one minute, not as "60
    // sec". 3905 seconds split into 1 hour, 5 minutes and 5 seconds.
    const auto whole = static_cast<std::int64_t>(std::llround(seconds));
    const std::int64_t hours = whole / 3600;
    const std::int64_t minutes = whole / 60 % 60;
    const std::int64_t rest = whole % 60;

    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat formatter(icu::Locale::getDefault(), UMEASFMT_WIDTH_SHORT, status);
    // A measure owns the unit it is given.
    std::vector<icu::Measure> values;
    if (hours > 0) values.emplace_back(icu::Formattable(static_cast<int64_t>(hours)), icu::MeasureUnit::createHour(status), status);
    if (minutes > 0)
        values.emplace_back(icu::Formattable(static_cast<int64_t>(minutes)), icu::MeasureUnit::createMinute(status), status);
    // Parts that are zero are left out, but a span of zero still needs one part and gives "0 sec".
    if (rest > 0 || values.empty())
        values.emplace_back(icu::Formattable(static_cast<int64_t>(rest)), icu::MeasureUnit::createSecond(status), status);
    icu::UnicodeString text;
    icu::FieldPosition position;
    if (U_SUCCESS(status)) formatter.formatMeasures(values.data(), static_cast<int32_t>(values.size()), text, position, status);
    // The fallback gives the whole span in seconds, so 3905 reads "3905 s".
    if (U_FAILURE(status)) return QString::number(whole) + QStringLiteral(" s");
    return toQString(text);
}

DateText::Date DateText::startOfDay(Date date) {
    icu::Calendar* calendar = calendarAt(date);
    if (!calendar) return date;
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    UErrorCode status = U_ZERO_ERROR;
    // set() only notes the new fields; the moment is worked out here, with the zone's offset for
    // that day.
    const UDate start = calendar->getTime(status);
    return U_SUCCESS(status) ? fromUDate(start) : date;
}

DateText::Date DateText::addingDays(Date date, int days) {
    icu::Calendar* calendar = calendarAt(date);
    if (!calendar) return date + std::chrono::duration<double>(86400.0 * days);
    UErrorCode status = U_ZERO_ERROR;
    // add() keeps the time of day, so a step across a clock change may be 23 or 25 hours long. The
    // fallbacks cannot know this and count 86400 seconds a day.
    calendar->add(UCAL_DATE, days, status);
    const UDate moved = calendar->getTime(status);
    return U_SUCCESS(status) ? fromUDate(moved) : date + std::chrono::duration<double>(86400.0 * days);
}

bool DateText::isSameDay(Date first, Date second) { return daysBetween(first, second) == 0; }

std::int64_t DateText::daysBetween(Date from, Date to) {
    const Date fromStart = startOfDay(from);
    const Date toStart = startOfDay(to);
    // Must come after both startOfDay() calls, as they move this same calendar.
    icu::Calendar* calendar = calendarAt(fromStart);
    // Adding 0.5 before floor() rounds to the nearest day, so days of 23 or 25 hours count as one:
    // 23 hours give 0.96 and then 1, and -23 hours give -1.
    if (!calendar) return static_cast<std::int64_t>(std::floor((toStart - fromStart).count() / 86400.0 + 0.5));
    UErrorCode status = U_ZERO_ERROR;
    // Also moves the calendar towards the target, which is harmless since the next calendarAt()
    // sets it again.
    const std::int64_t days = calendar->fieldDifference(toUDate(toStart), UCAL_DATE, status);
    if (U_FAILURE(status)) return static_cast<std::int64_t>(std::floor((toStart - fromStart).count() / 86400.0 + 0.5));
    return days;
}

int DateText::year(Date date) {
    icu::Calendar* calendar = calendarAt(date);
    if (!calendar) return 0;
    UErrorCode status = U_ZERO_ERROR;
    // The extended year runs on across eras (1 BC is 0), so equal numbers mean the same year.
    const int32_t value = calendar->get(UCAL_EXTENDED_YEAR, status);
    return U_SUCCESS(status) ? value : 0;
}

}  // namespace cobaltmere::app
