#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace cobaltmere::sqlitekit {

// Raw bytes as SQLite stores them in a blob.
using Bytes = std::vector<std::uint8_t>;

// The value of one SQLite cell: one of the five storage classes. Texts are UTF-8.
//
// Equality compares the kind and the payload: reals numerically (NaN is unequal to itself,
// 0.0 equals -0.0), texts as strings, blobs byte by byte. Hashing agrees with equality.
class SQLiteValue {
public:
    enum class Kind { integer, real, text, blob, null };

    // The null value.
    SQLiteValue() = default;

    static SQLiteValue integer(std::int64_t value) { return SQLiteValue(std::in_place_index<0>, value); }
    static SQLiteValue real(double value) { return SQLiteValue(std::in_place_index<1>, value); }
    static SQLiteValue text(std::string value) { return SQLiteValue(std::in_place_index<2>, std::move(value)); }
    static SQLiteValue blob(Bytes value) { return SQLiteValue(std::in_place_index<3>, std::move(value)); }
    static SQLiteValue null() { return SQLiteValue(); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    // The payload when the value is of that kind; absent (or nullptr) otherwise.
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;
    const std::string* asText() const;
    const Bytes* asBlob() const;

    // Becomes the text, in the room of the text it holds if it holds one.
    void assignText(std::string_view value) {
        if (auto* held = std::get_if<std::string>(&storage_)) {
            held->assign(value);
        } else {
            storage_.emplace<std::string>(value);
        }
    }

    // A value is bindable as itself.
    const SQLiteValue& sqliteValue() const { return *this; }

    // Shows the kind and the content, for error messages and test output:
    // integer(5), real(2.5), text("wal"), blob(3 bytes), null.
    std::string description() const;

    friend bool operator==(const SQLiteValue& lhs, const SQLiteValue& rhs) { return lhs.storage_ == rhs.storage_; }

    std::size_t hash() const;

private:
    // The alternatives are in the order of Kind; the last one is null.
    using Storage = std::variant<std::int64_t, double, std::string, Bytes, std::monostate>;
    template <std::size_t Index, typename Payload>
    SQLiteValue(std::in_place_index_t<Index> index, Payload&& payload) : storage_(index, std::forward<Payload>(payload)) {}

    Storage storage_{std::in_place_index<4>};
};

// Prints the description; used by test output.
std::ostream& operator<<(std::ostream& out, const SQLiteValue& value);

// What can be bound as a statement parameter: signed integers of 32 and 64 bits, Booleans
// (1 or 0), doubles, texts, bytes (a blob, empty included), an SQLiteValue, and optionals of
// these (absent binds null), or std::nullopt. Nothing else converts: unsigned integers,
// floats, characters, pointers other than C strings, and nullptr do not compile, so a
// value is never bound as something it is not.
class SQLiteBindable {
public:
    SQLiteBindable(int value) : value_(SQLiteValue::integer(value)) {}
    SQLiteBindable(long value) : value_(SQLiteValue::integer(value)) {}
    SQLiteBindable(long long value) : value_(SQLiteValue::integer(value)) {}
    SQLiteBindable(bool value) : value_(SQLiteValue::integer(value ? 1 : 0)) {}
    SQLiteBindable(double value) : value_(SQLiteValue::real(value)) {}
    SQLiteBindable(std::string value) : value_(SQLiteValue::text(std::move(value))) {}
    SQLiteBindable(std::string_view value) : value_(SQLiteValue::text(std::string(value))) {}
    SQLiteBindable(const char* value) : value_(SQLiteValue::text(std::string(value))) {}
    SQLiteBindable(Bytes value) : value_(SQLiteValue::blob(std::move(value))) {}
    SQLiteBindable(SQLiteValue value) : value_(std::move(value)) {}
    SQLiteBindable(std::nullopt_t) {}

    template <typename T>
        requires std::is_constructible_v<SQLiteBindable, const T&>
    SQLiteBindable(const std::optional<T>& value) {
        if (value) value_ = SQLiteBindable(*value).value_;
    }

    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                 (std::is_unsigned_v<T> || std::is_same_v<T, float> || std::is_same_v<T, long double> ||
                  std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, short> ||
                  std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                  std::is_same_v<T, char32_t>))
    SQLiteBindable(T) = delete;

    template <typename T>
        requires(!std::is_same_v<std::remove_cv_t<T>, char>)
    SQLiteBindable(T*) = delete;

    SQLiteBindable(std::nullptr_t) = delete;

    const SQLiteValue& sqliteValue() const { return value_; }

private:
    // Takes value_ when it is bound, so that a text is not copied twice.
    friend class Statement;
    SQLiteValue value_;
};

}  // namespace cobaltmere::sqlitekit

template <>
struct std::hash<cobaltmere::sqlitekit::SQLiteValue> {
    std::size_t operator()(const cobaltmere::sqlitekit::SQLiteValue& value) const noexcept { return value.hash(); }
};
