/*
 * Writes points in time as ISO 8601 text with an offset, and reads such text or a bare date back.
 * ICU supplies the time zone rules and the standard library the calendar arithmetic. parse() tries
 * a full date-time first, which carries its own offset, and then a bare date, taken as midnight in
 * the given zone. format() looks up the zone's offset at the instant, shifts the instant by it and
 * prints the result as if it were UTC. No state is kept between calls, and text of neither form
 * gives nothing.
 */
#include "MCP/JSONValue.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>

namespace cobaltmere::mcp::MCPDates {

namespace {

using Clock = std::chrono::system_clock;

// The result is never null for an unknown name: ICU answers such a name with its "unknown" zone,
// which is replaced by UTC here, so format() can dereference it at once.
std::unique_ptr<icu::TimeZone> makeZone(std::string_view name) {
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))));
    if (!zone || *zone == icu::TimeZone::getUnknown()) {
        zone.reset(icu::TimeZone::createTimeZone(icu::UnicodeString("UTC")));
    }
    return zone;
}

// The zone's offset from UTC at that moment, whole minutes only: the few historic offsets with
// seconds are cut, so that the written time and its offset still name the same instant.
std::chrono::minutes offsetAt(const icu::TimeZone& zone, Clock::time_point date) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    int32_t raw = 0;
    int32_t daylight = 0;
    UErrorCode status = U_ZERO_ERROR;
    // `false` says that the moment is in UTC, not local wall time. The two parts add up: a raw
    // offset of 3600000 ms and 3600000 ms of daylight saving give 7200000 / 60000 = 120 minutes.
    zone.getOffset(static_cast<UDate>(milliseconds), false, raw, daylight, status);
    if (U_FAILURE(status)) return std::chrono::minutes(0);
    return std::chrono::minutes((raw + daylight) / 60000);
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Reads exactly `count` decimal digits at `position`.
std::optional<int> digits(std::string_view text, std::size_t position, std::size_t count) {
    // Checked before any character is read, so a short text gives nothing instead of reading past
    // its end.
    if (position + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t index = position; index < position + count; ++index) {
        const char character = text[index];
        // Signs and spaces are refused as well, so "+5" is not a two-digit number.
        if (character < '0' || character > '9') return std::nullopt;
        value = value * 10 + (character - '0');
    }
    return value;
}

// Looks at the first ten characters only. What follows is up to the callers: internetDateTime()
// reads on from there, midnight() demands that nothing follows.
std::optional<std::chrono::year_month_day> calendarDate(std::string_view text) {
    // yyyy-MM-dd
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    if (!year || !month || !day) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Digits alone are not enough: 2023-02-29 reads well but is no day of the calendar.
    if (!date.ok()) return std::nullopt;
    return date;
}

std::optional<Clock::time_point> internetDateTime(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ss[.fraction](Z|±HH:MM)
    const auto date = calendarDate(text);
    // Twenty characters is the shortest form, nineteen up to the seconds and a "Z". The size test
    // also comes first so that the fixed positions below exist.
    if (!date || text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    std::size_t position = 19;
    std::chrono::nanoseconds fraction(0);
    if (text[position] == '.') {
        ++position;
        const std::size_t start = position;
        std::int64_t nanoseconds = 0;
        int kept = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            // Digits after the ninth are passed over but not kept, which keeps the number within
            // 64 bits however long the fraction is.
            if (kept < 9) {
                nanoseconds = nanoseconds * 10 + (text[position] - '0');
                ++kept;
            }
            ++position;
        }
        if (position == start) return std::nullopt;
        // Scales the fraction to nanoseconds: ".25" gives 25 with two digits kept, and seven more
        // zeros make 250000000.
        for (; kept < 9; ++kept) nanoseconds *= 10;
        fraction = std::chrono::nanoseconds(nanoseconds);
    }

    std::chrono::minutes offset(0);
    // Must be the whole remainder. A date-time without a zone leaves it empty and is refused, so
    // local time is never guessed.
    const std::string_view zone = text.substr(position);
    if (zone == "Z") {
        // UTC
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto hours = digits(zone, 1, 2);
        const auto minutes = digits(zone, 4, 2);
        if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
        offset = std::chrono::minutes(*hours * 60 + *minutes);
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }

    // The written time is UTC plus its offset, so the offset is subtracted: 12:00:00+02:00 becomes
    // 10:00:00 UTC, and with -02:00 it becomes 14:00:00.
    const auto local = std::chrono::sys_days(*date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
                       std::chrono::seconds(*second);
    return std::chrono::time_point_cast<Clock::duration>(local - offset + fraction);
}

std::optional<Clock::time_point> midnight(std::string_view text, std::string_view timeZone) {
    if (text.size() != 10) return std::nullopt;
    const auto date = calendarDate(text);
    if (!date) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone, hence release().
    icu::GregorianCalendar calendar(makeZone(timeZone).release(), status);
    if (U_FAILURE(status)) return std::nullopt;
    // A new calendar holds the current time, and set() below leaves the milliseconds alone, so
    // without this they would leak into the result.
    calendar.clear();
    // ICU counts months from 0, so January is 0.
    calendar.set(static_cast<int>(date->year()), static_cast<int>(static_cast<unsigned>(date->month())) - 1,
                 static_cast<int>(static_cast<unsigned>(date->day())), 0, 0, 0);
    const UDate milliseconds = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds))));
}

}  // namespace

// Rounds down rather than towards zero, so half a millisecond before 1970 gives -1, not 0.
std::int64_t millisecond(Clock::time_point date) {
    return std::chrono::floor<std::chrono::milliseconds>(date).time_since_epoch().count();
}

std::string format(Clock::time_point date, std::string_view timeZone) {
    const auto zone = makeZone(timeZone);
    const std::chrono::minutes offset = offsetAt(*zone, date);
    const auto local = std::chrono::floor<std::chrono::milliseconds>(date) + offset;
    // Rounding down keeps the time of day from going negative before 1970: one millisecond before
    // the epoch becomes 1969-12-31 and 23:59:59.999.
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day calendar(day);
    const std::chrono::hh_mm_ss time(local - day);

    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(calendar.year()),
                               static_cast<unsigned>(calendar.month()), static_cast<unsigned>(calendar.day()),
                               static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                               static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    std::string text(buffer, static_cast<std::size_t>(length));
    if (offset.count() == 0) return text + "Z";
    // The sign is printed on its own, so hours and minutes must both be positive: -210 minutes
    // gives 3 and 30, written "-03:30".
    const auto magnitude = offset.count() < 0 ? -offset.count() : offset.count();
    length = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset.count() < 0 ? '-' : '+',
                           static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    return text + std::string(buffer, static_cast<std::size_t>(length));
}

std::string format(Clock::time_point date) { return format(date, currentTimeZone()); }

// The order cannot change a result: a bare date has exactly ten characters and a date-time at
// least twenty. `timeZone` matters for the bare date only.
std::optional<Clock::time_point> parse(std::string_view text, std::string_view timeZone) {
    const std::string_view value = trimmed(text);
    if (auto instant = internetDateTime(value)) return instant;
    return midnight(value, timeZone);
}

std::optional<Clock::time_point> parse(std::string_view text) { return parse(text, currentTimeZone()); }

// The identifier of ICU's default zone, such as "Europe/Paris", in a form that makeZone() can look
// up again.
std::string currentTimeZone() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString identifier;
    zone->getID(identifier);
    std::string name;
    identifier.toUTF8String(name);
    return name;
}

}  // namespace cobaltmere::mcp::MCPDates
