#pragma once

#include "MessageSource/Body/AttributedString.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace cobaltmere::messagesource {

// Why a typedstream archive could not be read; `what()` is a short lower-case phrase
// ("the archive ends early", "object reference 9 out of range").
class TypedstreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the first object of a typedstream archive turned out to be.
struct TypedstreamContent {
    enum class Kind { nothing, text, other };

    Kind kind = Kind::nothing;
    // For `text`: the attributed string (a plain string comes without attributes).
    std::optional<AttributedString> text;
    // For `other`: the archived class name of the object.
    std::string className;
};

// Reads the legacy archiver's format (the bytes 04 0B followed by "streamtyped", little-endian)
// as far as its first object, and interprets that object. The input is trusted in nothing:
// every count and reference is checked, nesting is limited, and the work is bounded by a
// budget proportional to the input, so no input can exhaust the stack, memory or time.
// Throws TypedstreamError on damaged input. Pure; safe to call from any thread.
TypedstreamContent readTypedstream(std::span<const std::uint8_t> data);

}  // namespace cobaltmere::messagesource
