#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cobaltmere::messagesource {

// One value of a property list: a closed set of ten kinds. Values are immutable; nested
// containers, strings and data are shared between copies, so copying a value is cheap and a
// value may be used from any thread.
class PropertyListValue {
public:
    enum class Kind { boolean, integer, real, date, data, string, uid, array, dictionary, null };

    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<PropertyListValue>;
    using Dictionary = std::map<std::string, PropertyListValue>;

    // The null value.
    PropertyListValue();

    static PropertyListValue boolean(bool value);
    static PropertyListValue integer(std::int64_t value);
    static PropertyListValue real(double value);
    // Seconds relative to 2001-01-01T00:00:00Z, as stored.
    static PropertyListValue date(double secondsSince2001);
    static PropertyListValue data(Bytes bytes);
    // Text in UTF-8.
    static PropertyListValue string(std::string text);
    static PropertyListValue uid(std::uint64_t index);
    static PropertyListValue array(Array members);
    static PropertyListValue dictionary(Dictionary entries);

    Kind kind() const;

    // Each accessor yields the payload of its own kind and nothing for any other.
    std::optional<std::int64_t> intValue() const;
    std::optional<std::uint64_t> uidValue() const;
    std::optional<bool> boolValue() const;
    std::optional<double> realValue() const;
    std::optional<double> dateValue() const;
    // Pointers stay valid as long as this value (or a copy of it) lives.
    const std::string* stringValue() const;
    const Bytes* dataValue() const;
    const Array* arrayValue() const;
    const Dictionary* dictionaryValue() const;

    // By kind and payload; reals and dates compare as floating-point numbers.
    friend bool operator==(const PropertyListValue& left, const PropertyListValue& right);

private:
    struct Null {};
    struct Date { double seconds; };
    struct UID { std::uint64_t index; };
    using Storage = std::variant<bool, std::int64_t, double, Date, std::shared_ptr<const Bytes>,
                                 std::shared_ptr<const std::string>, UID, std::shared_ptr<const Array>,
                                 std::shared_ptr<const Dictionary>, Null>;

    explicit PropertyListValue(Storage storage);

    Storage storage_;
};

}  // namespace cobaltmere::messagesource
