/*
 * Reads, prints and hashes a value that holds one of several storage kinds. The accessors do not
 * convert: each answers only for its own kind, and Row does the conversions. description() and
 * hash() switch on kind() and dereference the matching accessor unchecked, so kind() must always
 * name the alternative that storage_ holds.
 */
#include "SQLiteKit/SQLiteValue.h"

#include <charconv>
#include <ostream>

namespace cobaltmere::sqlitekit {

std::optional<std::int64_t> SQLiteValue::asInteger() const {
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<double> SQLiteValue::asReal() const {
    if (const auto* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

// Points into this value without copying, so the pointer is good only until the value is changed
// or destroyed. Null for any other kind.
const std::string* SQLiteValue::asText() const { return std::get_if<std::string>(&storage_); }

const Bytes* SQLiteValue::asBlob() const { return std::get_if<Bytes>(&storage_); }

std::string SQLiteValue::description() const {
    switch (kind()) {
        case Kind::integer:
            return "integer(" + std::to_string(*asInteger()) + ")";
        case Kind::real: {
            char buffer[64];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, *asReal());
            return "real(" + std::string(buffer, result.ptr) + ")";
        }
        case Kind::text:
            return "text(\"" + *asText() + "\")";
        case Kind::blob:
            return "blob(" + std::to_string(asBlob()->size()) + " bytes)";
        case Kind::null:
            break;
    }
    return "null";
}

std::size_t SQLiteValue::hash() const {
    // Mixes the kind into the hash, so that the text "ab" and a blob of the same two bytes, whose
    // content hashes are equal, still come out different.
    const std::size_t seed = storage_.index() * 0x9e3779b97f4a7c15ULL;
    switch (kind()) {
        case Kind::integer:
            return seed ^ std::hash<std::int64_t>{}(*asInteger());
        case Kind::real: {
            // 0.0 and -0.0 are equal, so they must hash alike.
            const double value = *asReal();
            return seed ^ std::hash<double>{}(value == 0.0 ? 0.0 : value);
        }
        case Kind::text:
            return seed ^ std::hash<std::string>{}(*asText());
        case Kind::blob: {
            const Bytes& bytes = *asBlob();
            // Views the bytes in place, without a copy. The length is passed explicitly, so zero
            // bytes count like any others.
            return seed ^ std::hash<std::string_view>{}(
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        case Kind::null:
            break;
    }
    return seed;
}

std::ostream& operator<<(std::ostream& out, const SQLiteValue& value) { return out << value.description(); }

}  // namespace cobaltmere::sqlitekit
