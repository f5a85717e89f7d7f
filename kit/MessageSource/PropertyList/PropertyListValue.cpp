/*
 * Implements an immutable value that holds one of ten property list kinds in a variant. Factories
 * choose the alternative, and accessors hand back the content only when asked for the kind
 * actually held. Text, bytes and containers sit behind shared pointers to const, so copying a
 * value shares its payload instead of duplicating a whole subtree. The constructor of the error
 * type used by the readers is defined here too.
 */
#include "MessageSource/PropertyList/PropertyListValue.h"

#include "MessageSource/PropertyList/PropertyListError.h"

namespace cobaltmere::messagesource {

PropertyListError::PropertyListError(const std::string& reason)
    : std::runtime_error("property list malformed: " + reason), reason_(reason) {}

PropertyListValue::PropertyListValue() : storage_(Null{}) {}

PropertyListValue::PropertyListValue(Storage storage) : storage_(std::move(storage)) {}

// The argument's exact type selects the variant alternative here and in the two factories below,
// so a bool is not stored as an integer.
PropertyListValue PropertyListValue::boolean(bool value) { return PropertyListValue(Storage(value)); }

PropertyListValue PropertyListValue::integer(std::int64_t value) { return PropertyListValue(Storage(value)); }

PropertyListValue PropertyListValue::real(double value) { return PropertyListValue(Storage(value)); }

// The Date wrapper keeps a date apart from a plain real, although both hold a double; realValue()
// on a date gives nothing. UID does the same for indexes.
PropertyListValue PropertyListValue::date(double secondsSince2001) {
    return PropertyListValue(Storage(Date{secondsSince2001}));
}

PropertyListValue PropertyListValue::data(Bytes bytes) {
    return PropertyListValue(Storage(std::make_shared<const Bytes>(std::move(bytes))));
}

PropertyListValue PropertyListValue::string(std::string text) {
    return PropertyListValue(Storage(std::make_shared<const std::string>(std::move(text))));
}

PropertyListValue PropertyListValue::uid(std::uint64_t index) { return PropertyListValue(Storage(UID{index})); }

PropertyListValue PropertyListValue::array(Array members) {
    return PropertyListValue(Storage(std::make_shared<const Array>(std::move(members))));
}

PropertyListValue PropertyListValue::dictionary(Dictionary entries) {
    return PropertyListValue(Storage(std::make_shared<const Dictionary>(std::move(entries))));
}

// Relies on the Kind enumerators standing in the same order as the variant's alternatives.
// Reordering one without the other would mislabel values and make operator== dereference empty
// results.
PropertyListValue::Kind PropertyListValue::kind() const { return static_cast<Kind>(storage_.index()); }

// No accessor converts between kinds: integer(1) has no realValue() and no boolValue().
std::optional<std::int64_t> PropertyListValue::intValue() const {
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<std::uint64_t> PropertyListValue::uidValue() const {
    if (const auto* value = std::get_if<UID>(&storage_)) return value->index;
    return std::nullopt;
}

std::optional<bool> PropertyListValue::boolValue() const {
    if (const auto* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<double> PropertyListValue::realValue() const {
    if (const auto* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<double> PropertyListValue::dateValue() const {
    if (const auto* value = std::get_if<Date>(&storage_)) return value->seconds;
    return std::nullopt;
}

// The pointer, like those from the three accessors below, stays valid while some value sharing the
// payload is alive. Keep the value in a variable before using the pointer; one taken from a
// temporary may dangle once the statement ends.
const std::string* PropertyListValue::stringValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const std::string>>(&storage_)) return value->get();
    return nullptr;
}

const PropertyListValue::Bytes* PropertyListValue::dataValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const Bytes>>(&storage_)) return value->get();
    return nullptr;
}

const PropertyListValue::Array* PropertyListValue::arrayValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const Array>>(&storage_)) return value->get();
    return nullptr;
}

const PropertyListValue::Dictionary* PropertyListValue::dictionaryValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const Dictionary>>(&storage_)) return value->get();
    return nullptr;
}

// Kinds are compared first, which makes the dereferences below valid and means integer 1 differs
// from real 1.0. Shared payloads are compared by content, not by pointer, so arrays and
// dictionaries recurse through their members. Reals and dates follow floating-point rules: a NaN
// is unequal even to itself, and so is an array containing one.
bool operator==(const PropertyListValue& left, const PropertyListValue& right) {
    if (left.kind() != right.kind()) return false;
    switch (left.kind()) {
        case PropertyListValue::Kind::boolean: return *left.boolValue() == *right.boolValue();
        case PropertyListValue::Kind::integer: return *left.intValue() == *right.intValue();
        case PropertyListValue::Kind::real: return *left.realValue() == *right.realValue();
        case PropertyListValue::Kind::date: return *left.dateValue() == *right.dateValue();
        case PropertyListValue::Kind::data: return *left.dataValue() == *right.dataValue();
        case PropertyListValue::Kind::string: return *left.stringValue() == *right.stringValue();
        case PropertyListValue::Kind::uid: return *left.uidValue() == *right.uidValue();
        case PropertyListValue::Kind::array: return *left.arrayValue() == *right.arrayValue();
        case PropertyListValue::Kind::dictionary: return *left.dictionaryValue() == *right.dictionaryValue();
        case PropertyListValue::Kind::null: return true;
    }
    return false;
}

}  // namespace cobaltmere::messagesource
