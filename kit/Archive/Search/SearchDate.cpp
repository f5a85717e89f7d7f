/*
 * Turns a typed date value into a half-open interval of instants. The text is first normalised and
 * compared with a table of relative words; when none matches it is parsed as a year, month or day
 * with numbers. Both paths place a private ICU calendar on some moment of the wanted period and
 * then let one shared routine widen that moment to the whole unit. The calendar is a mutable
 * working object throughout: helpers move it as a side effect, and later steps read the position
 * they left. ICU errors collect in a status that is checked at the end of a run of calls.
 */
#include "Archive/Search/SearchDate.h"

#include "Archive/Search/SearchCharacters.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace cobaltmere::search {

namespace {

UDate toUDate(SearchInstant instant) {
    return std::chrono::duration<double, std::milli>(instant.time_since_epoch()).count();
}

// An instant counts nanoseconds in 64 bits and so ends in April 2262; a date past that (or
// before 1677) names no interval rather than overflowing the count.
std::optional<SearchInstant> fromUDate(UDate date) {
    using Milliseconds = std::chrono::duration<double, std::milli>;
    // A second inside each end, so rounding to a double cannot carry the count past it.
    const double earliest = Milliseconds(SearchInstant::min().time_since_epoch()).count() + 1000;
    const double latest = Milliseconds(SearchInstant::max().time_since_epoch()).count() - 1000;
    // Written as a negated range test so that a NaN, which fails both comparisons, is also turned
    // away.
    if (!(date >= earliest && date <= latest)) {
        return std::nullopt;
    }
    return SearchInstant(std::chrono::duration_cast<SearchInstant::duration>(Milliseconds(date)));
}

enum class Unit { day, week, month, year };

// A wall-clock date with no time zone of its own; it becomes an instant only through a calendar.
struct Day {
    int32_t year;
    int32_t month;  // 0-based, as ICU counts
    int32_t day;
};

Day dayOf(icu::Calendar& calendar, UErrorCode& status) {
    return {calendar.get(UCAL_YEAR, status), calendar.get(UCAL_MONTH, status), calendar.get(UCAL_DATE, status)};
}

// The first instant of a day. Where a time zone skips midnight, ICU reads the missing wall
// time with the offset before the change, which is the moment the day actually begins.
UDate startOfDay(icu::Calendar& calendar, const Day& day, UErrorCode& status) {
    // Clearing drops the hour, minute, second and millisecond left from the previous time, which
    // set() with three fields would keep. The calendar stays on the start of the day afterwards,
    // and callers rely on that.
    calendar.clear();
    calendar.set(day.year, day.month, day.day);
    return calendar.getTime(status);
}

// The calendar's interval of `unit` that contains the calendar's current time.
std::optional<DateInterval> intervalContaining(icu::Calendar& calendar, Unit unit) {
    // ICU calls do nothing once the status holds a failure, so the one check before the bounds are
    // converted covers every call above it.
    UErrorCode status = U_ZERO_ERROR;
    Day first = dayOf(calendar, status);
    UCalendarDateFields step = UCAL_DATE;
    int32_t amount = 1;
    switch (unit) {
    case Unit::day:
        break;
    case Unit::week: {
        const int32_t weekday = calendar.get(UCAL_DAY_OF_WEEK, status);
        // Days to go back to the week's first day. The added 7 keeps the remainder from being
        // negative: with weeks from Monday (2), a Sunday (1) gives (1 - 2 + 7) % 7 = 6, and a
        // Wednesday (4) gives 2.
        const int32_t back = (weekday - static_cast<int32_t>(calendar.getFirstDayOfWeek(status)) + 7) % 7;
        // Called for its side effect: the calendar moves to the start of the day before it steps
        // back. The date is then read again, since the step may cross into another month or year.
        startOfDay(calendar, first, status);
        calendar.add(UCAL_DATE, -back, status);
        first = dayOf(calendar, status);
        amount = 7;
        break;
    }
    case Unit::month:
        first.day = 1;
        step = UCAL_MONTH;
        break;
    case Unit::year:
        first.month = 0;
        first.day = 1;
        step = UCAL_YEAR;
        break;
    }
    // Leaves the calendar on the first day, which the add below steps from.
    const UDate start = startOfDay(calendar, first, status);
    calendar.add(step, amount, status);
    // The end is rebuilt from its date rather than taken from the add, which keeps the wall time.
    // If the first day begins at 01:00 because midnight is skipped, the add lands on 01:00 of the
    // later day, while the interval must end at that day's own start.
    const Day next = dayOf(calendar, status);
    const UDate end = startOfDay(calendar, next, status);
    if (U_FAILURE(status) || !(end > start)) {
        return std::nullopt;
    }
    const std::optional<SearchInstant> from = fromUDate(start);
    const std::optional<SearchInstant> until = fromUDate(end);
    if (!from || !until) {
        return std::nullopt;
    }
    return DateInterval{*from, *until};
}

struct RelativeWord {
    std::string_view compact;
    Unit unit;
    bool previous;  // the unit before the one containing now
};

// Keys must be lower-case and free of spaces, "-" and "_", because they are compared with text
// reduced in that way: "Last-Week" arrives as "lastweek".
constexpr std::array<RelativeWord, 8> relativeWords = {{
    {"today", Unit::day, false},
    {"yesterday", Unit::day, true},
    {"thisweek", Unit::week, false},
    {"lastweek", Unit::week, true},
    {"thismonth", Unit::month, false},
    {"lastmonth", Unit::month, true},
    {"thisyear", Unit::year, false},
    {"lastyear", Unit::year, true},
}};

UCalendarDateFields fieldOf(Unit unit) {
    switch (unit) {
    case Unit::day:
        return UCAL_DATE;
    case Unit::week:
        return UCAL_WEEK_OF_YEAR;
    case Unit::month:
        return UCAL_MONTH;
    case Unit::year:
        return UCAL_YEAR;
    }
    return UCAL_DATE;
}

// An integer as a platform reads it: one optional sign, then ASCII digits only.
std::optional<int32_t> readInteger(std::string_view piece) {
    std::string_view digits = piece;
    bool negative = false;
    // The sign is taken off here because std::from_chars does not accept a leading plus.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The error covers a value too large for 32 bits; the end test refuses trailing characters, as
    // in "5a".
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Keeps empty pieces, so "2024-" gives "2024" and "", and an empty text gives one empty piece. The
// pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) {
            return pieces;
        }
        start = at + 1;
    }
}

std::optional<DateInterval> explicitDate(std::string_view s, icu::Calendar& calendar) {
    // One separator serves the whole text, and a slash wins: "2024/3-5" splits into "2024" and
    // "3-5", and the second piece is then refused as a number.
    const std::vector<std::string_view> pieces = split(s, s.find('/') != std::string_view::npos ? '/' : '-');
    if (pieces.empty() || pieces.size() > 3) {
        return std::nullopt;
    }
    // Month and day default to 1, so "2024-03" becomes 2024, 3, 1, a moment inside the month it
    // names.
    std::array<int32_t, 3> numbers = {0, 1, 1};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        for (const char c : piece) {
            if (static_cast<unsigned char>(c) > 0x7F) {
                return std::nullopt;
            }
        }
        const std::optional<int32_t> number = readInteger(piece);
        // The length counts the characters as typed, sign included. It also bounds the values: a
        // year has at most four digits, a month or day at most two.
        const bool rightLength = i == 0 ? piece.size() == 4 : piece.size() <= 2;
        if (!number || !rightLength) {
            return std::nullopt;
        }
        numbers[i] = *number;
    }
    const auto [year, month, day] = numbers;
    // The day has no upper bound here, since that depends on the month; the round trip through the
    // calendar below settles it.
    if (year < 1970 || month < 1 || month > 12 || day < 1) {
        return std::nullopt;
    }
    UErrorCode status = U_ZERO_ERROR;
    const Day wanted{year, month - 1, day};
    // Writes the date and reads it back: 2023-02-29 comes back as 1 March and so differs. It also
    // leaves the calendar on the wanted day, where the widening to a unit starts.
    calendar.setTime(startOfDay(calendar, wanted, status), status);
    const Day found = dayOf(calendar, status);
    // A day past the month's end would otherwise be carried into the next month.
    if (U_FAILURE(status) || found.year != wanted.year || found.month != wanted.month || found.day != wanted.day) {
        return std::nullopt;
    }
    return intervalContaining(calendar, pieces.size() == 1 ? Unit::year : pieces.size() == 2 ? Unit::month : Unit::day);
}

}  // namespace

SearchCalendar::SearchCalendar(std::shared_ptr<const icu::Calendar> prototype) : prototype_(std::move(prototype)) {}

SearchCalendar::SearchCalendar(std::string_view localeID, std::string_view timeZoneID) {
    const icu::UnicodeString zoneName = icu::UnicodeString::fromUTF8(icu::StringPiece(timeZoneID.data(), static_cast<int32_t>(timeZoneID.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(zoneName));
    icu::UnicodeString resolved;
    // ICU answers an unknown name with a placeholder zone rather than null, so the ID has to be
    // compared as well.
    if (!zone || zone->getID(resolved) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) {
        throw std::invalid_argument("the time zone " + std::string(timeZoneID) + " is not known");
    }
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the released zone. The locale supplies the first day of the
    // week.
    auto calendar = std::make_shared<icu::GregorianCalendar>(zone.release(), icu::Locale(std::string(localeID).c_str()), status);
    if (U_FAILURE(status)) {
        throw std::invalid_argument("a calendar for the locale " + std::string(localeID) + " cannot be made");
    }
    prototype_ = std::move(calendar);
}

SearchCalendar SearchCalendar::current() {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_shared<icu::GregorianCalendar>(icu::TimeZone::createDefault(), icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("the calendar of this computer cannot be made");
    }
    return SearchCalendar(std::move(calendar));
}

// Callers get a clone because reading an interval moves the calendar, while the prototype is
// shared between copies and must not change.
std::unique_ptr<icu::Calendar> SearchCalendar::makeCalendar() const {
    std::unique_ptr<icu::Calendar> calendar(prototype_->clone());
    // Where clocks go back at midnight, midnight comes twice and the day begins at the first;
    // ICU would take the second.
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

std::string SearchCalendar::timeZoneID() const {
    icu::UnicodeString id;
    prototype_->getTimeZone().getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

int SearchCalendar::firstWeekday() const {
    UErrorCode status = U_ZERO_ERROR;
    // ICU numbers weekdays from Sunday as 1, so the value needs no shift.
    return static_cast<int>(prototype_->getFirstDayOfWeek(status));
}

namespace SearchDate {

std::optional<DateInterval> interval(std::string_view text, SearchInstant now, const SearchCalendar& calendar) {
    const std::string s = trimmingSpacesAndTabs(lowercased(text));
    // Used only to match relative words. Explicit dates are read from `s`, which still has its
    // separators; without them "2024-03-05" would be a single piece of eight digits.
    std::string compact;
    for (const char c : s) {
        if (c != ' ' && c != '-' && c != '_') {
            compact += c;
        }
    }
    const std::unique_ptr<icu::Calendar> working = calendar.makeCalendar();
    for (const RelativeWord& word : relativeWords) {
        if (compact != word.compact) {
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        working->setTime(toUDate(now), status);
        if (word.previous) {
            // Stepping by the unit itself copes with uneven lengths: ICU pins the day to the
            // shorter month, so one month before 31 March 2024 is 29 February, and "last month"
            // then widens to all of February.
            working->add(fieldOf(word.unit), -1, status);
        }
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
        return intervalContaining(*working, word.unit);
    }
    return explicitDate(s, *working);
}

}  // namespace SearchDate

}  // namespace cobaltmere::search
