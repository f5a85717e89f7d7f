#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

// Integers read from JSON that came from outside the program (a helper process, a stored file).
// JSON's large and fractional numbers are floats, and a float out of range converted to an
// integer is undefined behaviour, so the kind is looked at before the value is.
namespace cobaltmere::messagesource {

// The value when it is a JSON integer from `minimum` to `maximum`; nothing for a float (even
// 3.0), a string, a boolean, null or an integer out of range. `JSON` is an nlohmann basic_json.
template <std::integral Integer, typename JSON>
std::optional<Integer> integerIn(const JSON& value, Integer minimum, Integer maximum) {
    if (value.is_number_unsigned()) {
        const auto number = value.template get<std::uint64_t>();
        if (std::cmp_less(number, minimum) || std::cmp_greater(number, maximum)) return std::nullopt;
        return static_cast<Integer>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.template get<std::int64_t>();
        if (std::cmp_less(number, minimum) || std::cmp_greater(number, maximum)) return std::nullopt;
        return static_cast<Integer>(number);
    }
    return std::nullopt;
}

// The member `key` of an object as above; `absent` when the object has no such member, nothing
// when it has one that is not an integer in the range.
template <std::integral Integer, typename JSON>
std::optional<Integer> memberIn(const JSON& object, const char* key, Integer absent, Integer minimum,
                                Integer maximum) {
    const auto found = object.find(key);
    if (found == object.end()) return absent;
    return integerIn<Integer>(*found, minimum, maximum);
}

// The member `key` of an object, which must be there, as above.
template <std::integral Integer, typename JSON>
std::optional<Integer> requiredMemberIn(const JSON& object, const char* key, Integer minimum, Integer maximum) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    return integerIn<Integer>(*found, minimum, maximum);
}

// For decoders that throw nlohmann's errors: the value as integerIn reads it, else the
// type_error nlohmann throws for a mistyped value.
template <std::integral Integer, typename JSON>
Integer integerOrThrow(const JSON& value, Integer minimum = std::numeric_limits<Integer>::min(),
                       Integer maximum = std::numeric_limits<Integer>::max()) {
    if (const std::optional<Integer> number = integerIn<Integer>(value, minimum, maximum)) return *number;
    throw JSON::type_error::create(302, "type must be an integer in range, but is " + std::string(value.type_name()),
                                   &value);
}

}  // namespace cobaltmere::messagesource
