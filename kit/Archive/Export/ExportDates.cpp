/*
 * Turns instants and counts into display text through ICU objects that each thread builds at its
 * first call and then reuses. Such an object keeps the default locale, and for dates the time
 * zone, of that moment. The three date wordings differ only in their formatter and share one
 * conversion; the day comparison uses a calendar instead.
 */
#include "Archive/Export/ExportDates.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace cobaltmere::archive::ExportDates {

namespace {

// Accepts a null formatter, which ICU returns when it cannot create one, and gives the empty text
// for it. ICU counts in milliseconds, so 1.5 seconds is passed as 1500.
std::string formatted(icu::DateFormat* formatter, ArchiveDate date) {
    const double seconds = secondsSince1970(date);
    if (!formatter || !std::isfinite(seconds)) return {};
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(seconds * 1000.0), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace

std::string completeDateAndTime(ArchiveDate date) {
    thread_local const std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kFull, icu::DateFormat::kShort, icu::Locale::getDefault()));
    return formatted(formatter.get(), date);
}

std::string abbreviatedDateAndTime(ArchiveDate date) {
    thread_local const std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
    return formatted(formatter.get(), date);
}

std::string shortTime(ArchiveDate date) {
    thread_local const std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
    return formatted(formatter.get(), date);
}

bool sameDay(ArchiveDate first, ArchiveDate second) {
    thread_local const std::unique_ptr<icu::Calendar> calendar = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Calendar> made(icu::Calendar::createInstance(icu::Locale::getDefault(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    const double a = secondsSince1970(first);
    const double b = secondsSince1970(second);
    if (!calendar || !std::isfinite(a) || !std::isfinite(b)) return false;
    // Packs era, year and day of the year into one number: era 1, year 2026, day 346 gives
    // 102026346. Setting the time changes the shared calendar, which is why each thread has its
    // own.
    const auto day = [](double seconds) {
        UErrorCode status = U_ZERO_ERROR;
        calendar->setTime(static_cast<UDate>(seconds * 1000.0), status);
        const std::int64_t era = calendar->get(UCAL_ERA, status);
        const std::int64_t year = calendar->get(UCAL_YEAR, status);
        const std::int64_t dayOfYear = calendar->get(UCAL_DAY_OF_YEAR, status);
        return U_SUCCESS(status) ? (era * 100'000 + year) * 1000 + dayOfYear : -1;
    };
    const std::int64_t firstDay = day(a);
    // A failed conversion gives -1, so without the sign check two failures would count as the same
    // day.
    return firstDay >= 0 && firstDay == day(b);
}

std::string groupedInteger(std::int64_t value) {
    thread_local const std::unique_ptr<icu::NumberFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberFormat> made(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    // Without a formatter the number is still shown, only ungrouped.
    if (!formatter) return std::to_string(value);
    icu::UnicodeString text;
    formatter->format(static_cast<int64_t>(value), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

}  // namespace cobaltmere::archive::ExportDates
