#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cobaltmere::messagesource {

// One object read out of an archived message body (typedstream or keyed archive): the
// attribute values of an attributed string. Only the shapes that message bodies use are told
// apart; an object of any other class keeps just its class name. Immutable; cheap to copy.
class ArchivedObject {
public:
    enum class Kind { null, string, integer, real, boolean, data, url, date, array, dictionary, other };

    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<ArchivedObject>;
    using Dictionary = std::map<std::string, ArchivedObject>;

    ArchivedObject();  // null

    static ArchivedObject string(std::string utf8);
    static ArchivedObject integer(std::int64_t value);
    static ArchivedObject real(double value);
    static ArchivedObject boolean(bool value);
    static ArchivedObject data(Bytes bytes);
    // An address as written (the absolute string).
    static ArchivedObject url(std::string absolute);
    // Seconds relative to 2001-01-01T00:00:00Z.
    static ArchivedObject date(double secondsSince2001);
    static ArchivedObject array(Array members);
    // Keys are texts; entries whose archived key was not text are not kept.
    static ArchivedObject dictionary(Dictionary entries);
    static ArchivedObject other(std::string className);

    Kind kind() const { return kind_; }

    // Text for `string`, the address for `url`, the class name for `other`; null otherwise.
    const std::string* text() const;
    // The value of a number (integer, real truncated toward zero, boolean as 0 or 1), the way
    // a number object answers for its integer value; nothing for other kinds and for reals
    // that are not finite or do not fit.
    std::optional<std::int64_t> integerValue() const;
    std::optional<double> realValue() const;  // real or date
    const Bytes* dataValue() const;
    const Array* arrayValue() const;
    const Dictionary* dictionaryValue() const;

    friend bool operator==(const ArchivedObject& left, const ArchivedObject& right);

private:
    using Storage = std::variant<std::monostate, std::shared_ptr<const std::string>, std::int64_t, double, bool,
                                 std::shared_ptr<const Bytes>, std::shared_ptr<const Array>,
                                 std::shared_ptr<const Dictionary>>;

    ArchivedObject(Kind kind, Storage storage);

    Kind kind_;
    Storage storage_;
};

}  // namespace cobaltmere::messagesource
