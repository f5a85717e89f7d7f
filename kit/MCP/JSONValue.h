#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cobaltmere::mcp {

// The one JSON value of the assistant server: every message it reads, every answer and tool
// result it writes. A plain value (copies own their elements); safe to share between threads
// while nobody changes it.
//
// Integers and floating-point numbers are different alternatives and stay so: 1 and 1.0 are
// not equal, and nothing here turns one into the other except intValue(). A Boolean is never
// a number. Object members are kept sorted by key, byte by byte, which is also the order in
// which they are written.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;
    enum class Kind { boolean, integer, floating, string, array, object, null };

    // Documents nested deeper than this are refused by parse().
    static constexpr int maxDepth = 512;

    JSONValue() : value_(Null{}) {}
    JSONValue(std::nullptr_t) : value_(Null{}) {}
    JSONValue(bool value) : value_(value) {}
    // Any integer type. Throws std::out_of_range for an unsigned value beyond the 64-bit
    // signed range, which no JSON integer of this server can hold.
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    JSONValue(Integer value) : value_(checkedInteger(value)) {}
    JSONValue(double value) : value_(value) {}
    JSONValue(float value) : value_(static_cast<double>(value)) {}
    JSONValue(std::string value) : value_(std::move(value)) {}
    JSONValue(std::string_view value) : value_(std::string(value)) {}
    JSONValue(const char* value) : value_(std::string(value)) {}
    JSONValue(Array value) : value_(std::move(value)) {}
    JSONValue(Object value) : value_(std::move(value)) {}

    // An object from key and value pairs; when a key occurs twice, the later value wins.
    static JSONValue object(std::initializer_list<std::pair<std::string_view, JSONValue>> members);
    static JSONValue array(std::initializer_list<JSONValue> elements);
    // The text, or null when there is none.
    static JSONValue optionalString(const std::optional<std::string>& text);
    // The integer, or null when there is none.
    static JSONValue optionalInt(std::optional<std::int64_t> value);
    // The date as MCPDates::format() writes it in the current time zone, or null.
    static JSONValue date(std::optional<std::chrono::system_clock::time_point> date);

    // The value of a JSON document: any value at the top level, a bare 5 or "x" included.
    // Nothing when the bytes are not JSON, hold text that is not UTF-8, or nest deeper than
    // maxDepth. A number written with a fraction or an exponent, or too large for 64 bits,
    // reads as floating point; any other number as an integer. Of a key repeated inside one
    // object, the last value wins. Never throws.
    static std::optional<JSONValue> parse(std::string_view bytes);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // Each gives nothing (nullptr) unless the value is of that alternative.
    const Object* objectValue() const { return std::get_if<Object>(&value_); }
    const Array* arrayValue() const { return std::get_if<Array>(&value_); }
    const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
    std::optional<bool> boolValue() const;
    std::optional<double> doubleValue() const;
    // The integer of an integer; of a floating-point number, the number when it is whole and
    // its magnitude is below 9 × 10^15 (so 25.0 gives 25, while 25.5 and 1e16 give nothing);
    // nothing for every other alternative, Booleans included.
    std::optional<std::int64_t> intValue() const;

    // The member stored under `key` of an object; nullptr when the key is missing or this is
    // not an object. Valid while this value is neither changed nor destroyed.
    const JSONValue* member(std::string_view key) const;

    // The JSON text as UTF-8: compact (no whitespace between tokens) or pretty (two spaces of
    // indentation, one member or element per line). Keys sorted, "/" written as itself, text
    // that is not valid UTF-8 written with U+FFFD in place of each bad sequence, a
    // floating-point number always with a fraction or an exponent so that it reads back as
    // one, and a NaN or infinity written as 0. Never fails.
    std::string encoded(bool pretty = false) const;
    // The compact form; always valid UTF-8.
    std::string encodedString() const { return encoded(false); }

    // Same alternative and equal payloads; floating-point numbers by IEEE equality.
    friend bool operator==(const JSONValue&, const JSONValue&) = default;

private:
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };
    template <std::integral Integer>
    static std::int64_t checkedInteger(Integer value) {
        if constexpr (std::is_unsigned_v<Integer> && sizeof(Integer) >= sizeof(std::int64_t)) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw std::out_of_range("an integer beyond the 64-bit signed range is not a JSON integer");
            }
        }
        return static_cast<std::int64_t>(value);
    }

    std::variant<bool, std::int64_t, double, std::string, Array, Object, Null> value_;

};

// How the server's own JSON stores lay out their files, apart from the JSON of its replies:
// a space on each side of every colon in the pretty form, and "/" written as "\/".
enum class JSONFileLayout { compact, pretty };
std::string encodeForFile(const JSONValue& value, JSONFileLayout layout);

// The date forms of the server. Time zones are IANA names ("Europe/Paris", "UTC"); a name the
// system does not know counts as UTC. The current time zone is the system's (TZ, else
// /etc/localtime).
namespace MCPDates {

// An ISO 8601 internet date-time with milliseconds in the zone: 2024-06-15T18:04:05.250-04:00,
// or ending in Z where the zone's offset at that moment is zero. Milliseconds, because an
// assistant pages by handing a written date back as a bound: whole seconds would make two
// messages of one second indistinguishable (see `millisecond`).
std::string format(std::chrono::system_clock::time_point date, std::string_view timeZone);
std::string format(std::chrono::system_clock::time_point date);

// The millisecond `format` writes for the date (rounded down), since 1970. Bounds an assistant
// gives compare with dates at this precision, so a date it read back is exactly the date written.
std::int64_t millisecond(std::chrono::system_clock::time_point date);

// After removing spaces and tabs from both ends: an internet date-time with or without
// fractional seconds and with a zone (Z or ±hh:mm), whose zone is its own; or a calendar date
// yyyy-MM-dd, meaning the midnight that starts that day in `timeZone`. Nothing for anything
// else, a date-time without a zone included.
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text, std::string_view timeZone);
std::optional<std::chrono::system_clock::time_point> parse(std::string_view text);

// The current time zone's IANA name.
std::string currentTimeZone();

}  // namespace MCPDates

}  // namespace cobaltmere::mcp
