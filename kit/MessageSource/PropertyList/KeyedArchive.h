#pragma once

#include "MessageSource/PropertyList/BinaryPropertyList.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cobaltmere::messagesource {

// The keyed-archive view over a binary property list: the archive's "$objects" list and its
// "$top" dictionary, read in full once at construction; later operations only look up.
// Every failure throws PropertyListError. Immutable; safe to use from any thread.
class KeyedArchive {
public:
    // Parses the bytes as a binary property list (its failures pass through unchanged), then
    // takes "$objects" and "$top" from the root. Throws PropertyListError, adding
    // "keyed archive root is not a dictionary" and "not a keyed archive".
    explicit KeyedArchive(std::span<const std::uint8_t> data);

    // The same, over a root already read from a property list.
    explicit KeyedArchive(const PropertyListValue& root);

    const std::vector<PropertyListValue>& objects() const { return objects_; }
    const PropertyListValue::Dictionary& top() const { return top_; }

    // Follows one UID to its entry in `objects()` (the entry itself, not resolved further);
    // any other value comes back unchanged. Throws "UID n out of range".
    PropertyListValue resolve(const PropertyListValue& value) const;

    // The value of "root" in `top()`, resolved. Throws "no $top.root" when there is none.
    PropertyListValue rootObject() const;

    // The "$classname" of the class that an archived object's "$class" names; nothing when
    // any step is missing or of the wrong kind. Throws only when "$class" is a UID out of range.
    std::optional<std::string> className(const PropertyListValue::Dictionary& object) const;

private:
    std::vector<PropertyListValue> objects_;
    PropertyListValue::Dictionary top_;
};

}  // namespace cobaltmere::messagesource
