/*
 * Builds and reads a tagged value: each factory pairs a kind with the variant member that holds
 * its content, and the accessors and the equality rely on that pairing. Strings, bytes, arrays and
 * dictionaries sit behind shared pointers to const, so copies of an object share one content. Some
 * kinds share a storage type and differ in kind_ alone: string, url and other hold a string, real
 * and date a double.
 */
#include "MessageSource/Body/ArchivedObject.h"

#include <cmath>

namespace cobaltmere::messagesource {

ArchivedObject::ArchivedObject() : kind_(Kind::null), storage_(std::monostate{}) {}

// Does not check that the storage suits the kind; the factories must pair them. A wrong pair would
// make std::get throw, or make operator== dereference a null pointer.
ArchivedObject::ArchivedObject(Kind kind, Storage storage) : kind_(kind), storage_(std::move(storage)) {}

ArchivedObject ArchivedObject::string(std::string utf8) {
    return ArchivedObject(Kind::string, std::make_shared<const std::string>(std::move(utf8)));
}

ArchivedObject ArchivedObject::integer(std::int64_t value) { return ArchivedObject(Kind::integer, value); }

ArchivedObject ArchivedObject::real(double value) { return ArchivedObject(Kind::real, value); }

ArchivedObject ArchivedObject::boolean(bool value) { return ArchivedObject(Kind::boolean, value); }

ArchivedObject ArchivedObject::data(Bytes bytes) {
    return ArchivedObject(Kind::data, std::make_shared<const Bytes>(std::move(bytes)));
}

ArchivedObject ArchivedObject::url(std::string absolute) {
    return ArchivedObject(Kind::url, std::make_shared<const std::string>(std::move(absolute)));
}

ArchivedObject ArchivedObject::date(double secondsSince2001) { return ArchivedObject(Kind::date, secondsSince2001); }

ArchivedObject ArchivedObject::array(Array members) {
    return ArchivedObject(Kind::array, std::make_shared<const Array>(std::move(members)));
}

ArchivedObject ArchivedObject::dictionary(Dictionary entries) {
    return ArchivedObject(Kind::dictionary, std::make_shared<const Dictionary>(std::move(entries)));
}

ArchivedObject ArchivedObject::other(std::string className) {
    return ArchivedObject(Kind::other, std::make_shared<const std::string>(std::move(className)));
}

// Goes by the stored type, not by kind_, which is why url and other answer too. The pointer stays
// valid while this object or a copy still holds the content.
const std::string* ArchivedObject::text() const {
    if (const auto* value = std::get_if<std::shared_ptr<const std::string>>(&storage_)) return value->get();
    return nullptr;
}

std::optional<std::int64_t> ArchivedObject::integerValue() const {
    switch (kind_) {
        case Kind::integer: return std::get<std::int64_t>(storage_);
        case Kind::boolean: return std::get<bool>(storage_) ? 1 : 0;
        case Kind::real: {
            const double value = std::trunc(std::get<double>(storage_));
            // The bounds are -2^63, which fits, and 2^63, which does not, hence < and >=. Casting
            // a double beyond them would be undefined behaviour. -2.9 passes as -2.
            if (!std::isfinite(value) || value < -9.2233720368547758e18 || value >= 9.2233720368547758e18)
                return std::nullopt;
            return static_cast<std::int64_t>(value);
        }
        default: return std::nullopt;
    }
}

std::optional<double> ArchivedObject::realValue() const {
    // A date answers here but not in integerValue, so a caller that wants plain numbers only must
    // look at the kind as well.
    if (kind_ == Kind::real || kind_ == Kind::date) return std::get<double>(storage_);
    return std::nullopt;
}

const ArchivedObject::Bytes* ArchivedObject::dataValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const Bytes>>(&storage_)) return value->get();
    return nullptr;
}

const ArchivedObject::Array* ArchivedObject::arrayValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const Array>>(&storage_)) return value->get();
    return nullptr;
}

const ArchivedObject::Dictionary* ArchivedObject::dictionaryValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const Dictionary>>(&storage_)) return value->get();
    return nullptr;
}

bool operator==(const ArchivedObject& left, const ArchivedObject& right) {
    // With the kinds equal, both sides hold the same storage type, as the reads below need. It
    // also keeps integer 1, real 1.0 and boolean true apart.
    if (left.kind_ != right.kind_) return false;
    switch (left.kind_) {
        case ArchivedObject::Kind::null: return true;
        case ArchivedObject::Kind::string:
        case ArchivedObject::Kind::url:
        case ArchivedObject::Kind::other: return *left.text() == *right.text();
        case ArchivedObject::Kind::integer: return std::get<std::int64_t>(left.storage_) == std::get<std::int64_t>(right.storage_);
        case ArchivedObject::Kind::boolean: return std::get<bool>(left.storage_) == std::get<bool>(right.storage_);
        case ArchivedObject::Kind::real:
        case ArchivedObject::Kind::date: return std::get<double>(left.storage_) == std::get<double>(right.storage_);
        case ArchivedObject::Kind::data: return *left.dataValue() == *right.dataValue();
        // Containers compare by content, member by member through this operator, so separately
        // built arrays can be equal.
        case ArchivedObject::Kind::array: return *left.arrayValue() == *right.arrayValue();
        case ArchivedObject::Kind::dictionary: return *left.dictionaryValue() == *right.dictionaryValue();
    }
    return false;
}

}  // namespace cobaltmere::messagesource
