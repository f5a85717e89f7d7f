/*
 * Turns an archive's identity into JSON text and back, and dates into ISO-8601 text and back.
 * Writing goes from encodeJSON, which formats the date, to an atomic file replacement; reading
 * loads the whole file and hands it to decodeJSON, which checks each field before it builds a
 * value. Both directions share the key constants and the same limits on the year, so a date that
 * formatISO8601 accepts can be parsed again, less its fraction of a second.
 */
#include "Archive/ArchiveInfo.h"

#include "Archive/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace cobaltmere::archive {

namespace {

constexpr const char* kFormatVersionKey = "formatVersion";
constexpr const char* kArchiveIDField = "archiveID";
constexpr const char* kCreatedAtField = "createdAt";
constexpr const char* kAppVersionKey = "appVersion";
constexpr mode_t kIdentityFileMode = 0600;


// Reads exactly `length` digits at `position`. The digits are checked first because from_chars
// would accept a minus sign and stop quietly at the first other character, so "1x" would pass as
// 1. On false, `value` keeps what it held.
bool readNumber(std::string_view text, std::size_t position, std::size_t length, int& value) {
    if (position + length > text.size()) return false;
    for (std::size_t index = position; index < position + length; ++index) {
        if (text[index] < '0' || text[index] > '9') return false;
    }
    std::from_chars(text.data() + position, text.data() + position + length, value);
    return true;
}

// The reference points into `object`, so it must not outlive it. A key whose value is JSON null
// counts as present here and is turned away by the caller's type check.
const nlohmann::json& requiredKey(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw ArchiveInfoDecodingError(std::string("the key \"") + key + "\" is missing");
    }
    return *found;
}

}  // namespace

namespace {

// Beyond these the calendar's year (a short) would wrap round into a wrong year.
constexpr std::chrono::sys_days kFirstDay{std::chrono::year(0) / std::chrono::January / 1};
constexpr std::chrono::sys_days kDayAfterLast{std::chrono::year(10000) / std::chrono::January / 1};

}  // namespace

// The upper bound is exclusive, so the last fraction of a second of the year 9999 still counts as
// inside.
bool isWithinFourDigitYears(Date date) { return date >= kFirstDay && date < kDayAfterLast; }

std::string formatISO8601(Date date) {
    if (!isWithinFourDigitYears(date)) throw std::out_of_range("the date is outside the years 0000 to 9999");
    // Calendar arithmetic rather than gmtime and strftime: "%Y" writes the year 26 as "26",
    // which no reader of ISO-8601 takes back.
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970: half a second before the epoch becomes
    // 1969-12-31T23:59:59, where a plain cast would give 1970-01-01T00:00:00. It also keeps the
    // time of day below from going negative.
    const sys_seconds whole = floor<seconds>(date);
    const sys_days day = floor<days>(whole);
    const year_month_day calendar{day};
    const hh_mm_ss<seconds> time{whole - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(calendar.year()),
                  static_cast<unsigned>(calendar.month()), static_cast<unsigned>(calendar.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::optional<Date> parseISO8601(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The shortest accepted text has 20 characters, 19 for date and time and one for "Z". Testing
    // the size this early makes the fixed positions, and text[19] further down, valid to index.
    if (!readNumber(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !readNumber(text, 5, 2, month) ||
        text[7] != '-' || !readNumber(text, 8, 2, day) || text[10] != 'T' || !readNumber(text, 11, 2, hour) ||
        text[13] != ':' || !readNumber(text, 14, 2, minute) || text[16] != ':' || !readNumber(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t position = 19;
    std::chrono::nanoseconds fraction{0};
    if (text[position] == '.') {
        const std::size_t start = ++position;
        std::int64_t nanoseconds = 0;
        // The first fractional digit is worth 100,000,000 nanoseconds and each later one a tenth
        // of that: ".25" gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so
        // further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
            nanoseconds += (text[position] - '0') * scale;
            scale /= 10;
            ++position;
        }
        // A point must be followed by at least one digit.
        if (position == start) return std::nullopt;
        fraction = std::chrono::nanoseconds(nanoseconds);
    }
    int offsetSeconds = 0;
    if (position < text.size() && text[position] == 'Z' && position + 1 == text.size()) {
        offsetSeconds = 0;
    } else if (position + 6 == text.size() && (text[position] == '+' || text[position] == '-') &&
               text[position + 3] == ':') {
        int offsetHours = 0, offsetMinutes = 0;
        if (!readNumber(text, position + 1, 2, offsetHours) || !readNumber(text, position + 4, 2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // Local time is ahead of UTC for a plus sign, so the offset is subtracted below:
        // "11:30:00+02:00" gives 7200 seconds and the instant 09:30:00Z.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (text[position] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // ok() refuses days the month lacks, such as 30 February. Second 60 is let through for leap
    // seconds and rolls over in the sum: 23:59:60 becomes midnight of the next day.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const auto midnight = std::chrono::sys_days(date);
    const auto moment = midnight + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                        std::chrono::seconds(second) - std::chrono::seconds(offsetSeconds);
    // An offset can carry the instant out of the four-digit years, which no file we write holds.
    using namespace std::chrono;
    if (moment < kFirstDay || moment >= kDayAfterLast) return std::nullopt;
    // Nanoseconds since 1970 only reach the years 1678 to 2261, so the fraction is brought down
    // to the date's own unit before it is added.
    return Date(moment) + floor<Date::duration>(fraction);
}

std::string ArchiveInfo::encodeJSON() const {
    // nlohmann's default object keeps its keys sorted.
    nlohmann::json object;
    object[kAppVersionKey] = appVersion;
    object[kArchiveIDField] = archiveID.text();
    object[kCreatedAtField] = formatISO8601(createdAt);
    object[kFormatVersionKey] = formatVersion;
    // dump throws on text that is not valid UTF-8, which appVersion could hold.
    return object.dump(2) + "\n";
}

ArchiveInfo ArchiveInfo::decodeJSON(std::string_view text) {
    // With exceptions switched off, a syntax error comes back as a discarded value, so the caller
    // sees ArchiveInfoDecodingError and not the library's own exception.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded()) throw ArchiveInfoDecodingError("it is not valid JSON");
    if (!object.is_object()) throw ArchiveInfoDecodingError("it is not a JSON object");

    const nlohmann::json& formatVersion = requiredKey(object, kFormatVersionKey);
    // True for signed and unsigned integers alike; 1.0 is a floating-point number to the parser
    // and is refused.
    if (!formatVersion.is_number_integer()) {
        throw ArchiveInfoDecodingError("\"formatVersion\" is not an integer");
    }
    const nlohmann::json& archiveID = requiredKey(object, kArchiveIDField);
    // The type is tested before get, which would otherwise throw the library's type error for a
    // number or null. A wrong type and a malformed UUID thus end in the same message.
    const std::optional<UUID> uuid =
        archiveID.is_string() ? UUID::fromText(archiveID.get<std::string>()) : std::nullopt;
    if (!uuid) throw ArchiveInfoDecodingError("\"archiveID\" is not a UUID");
    const nlohmann::json& createdAt = requiredKey(object, kCreatedAtField);
    const std::optional<Date> date =
        createdAt.is_string() ? parseISO8601(createdAt.get<std::string>()) : std::nullopt;
    if (!date) throw ArchiveInfoDecodingError("\"createdAt\" is not an ISO-8601 date");
    const nlohmann::json& appVersion = requiredKey(object, kAppVersionKey);
    if (!appVersion.is_string()) throw ArchiveInfoDecodingError("\"appVersion\" is not a string");

    // Any version is accepted; one past a 64-bit integer cannot be held, and must not wrap.
    if (formatVersion.is_number_unsigned() &&
        formatVersion.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ArchiveInfoDecodingError("\"formatVersion\" is out of range");
    }
    // The values follow the order in which the struct declares its fields.
    return ArchiveInfo{formatVersion.get<std::int64_t>(), *uuid, *date, appVersion.get<std::string>()};
}

void ArchiveInfo::write(const std::filesystem::path& file) const {
    // The text is complete before the file is touched, so a failure to encode leaves an existing
    // identity file as it was.
    writeFileAtomically(file, encodeJSON(), kIdentityFileMode);
}

ArchiveInfo ArchiveInfo::read(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    // An empty file arrives here as an empty string and is refused as invalid JSON.
    return decodeJSON(contents.str());
}

}  // namespace cobaltmere::archive
