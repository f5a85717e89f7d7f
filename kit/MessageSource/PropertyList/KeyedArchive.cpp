/*
 * Unpacks a keyed archive, in which objects sit in one flat list and refer to each other by UID.
 * Construction keeps that list and the top dictionary; lookups then turn a UID into a list entry,
 * one step at a time.
 */
#include "MessageSource/PropertyList/KeyedArchive.h"

namespace cobaltmere::messagesource {

KeyedArchive::KeyedArchive(std::span<const std::uint8_t> data) : KeyedArchive(BinaryPropertyList(data).root()) {}

KeyedArchive::KeyedArchive(const PropertyListValue& root) {
    const PropertyListValue::Dictionary* dictionary = root.dictionaryValue();
    if (dictionary == nullptr) throw PropertyListError("keyed archive root is not a dictionary");
    const auto objects = dictionary->find("$objects");
    const auto top = dictionary->find("$top");
    if (objects == dictionary->end() || objects->second.arrayValue() == nullptr || top == dictionary->end() ||
        top->second.dictionaryValue() == nullptr)
        throw PropertyListError("not a keyed archive");
    // Copied because the root may be a temporary, as it is when the archive is built from bytes.
    objects_ = *objects->second.arrayValue();
    top_ = *top->second.dictionaryValue();
}

// Follows a single step without recursing, so objects that refer to each other in a cycle cannot
// make it loop.
PropertyListValue KeyedArchive::resolve(const PropertyListValue& value) const {
    const std::optional<std::uint64_t> index = value.uidValue();
    if (!index) return value;
    if (*index >= objects_.size()) throw PropertyListError("UID " + std::to_string(*index) + " out of range");
    return objects_[*index];
}

PropertyListValue KeyedArchive::rootObject() const {
    const auto root = top_.find("root");
    if (root == top_.end()) throw PropertyListError("no $top.root");
    return resolve(root->second);
}

std::optional<std::string> KeyedArchive::className(const PropertyListValue::Dictionary& object) const {
    const auto classReference = object.find("$class");
    if (classReference == object.end()) return std::nullopt;
    // Held in a local because classDictionary points into it. A class dictionary stored inline
    // also works, since resolve() returns anything but a UID unchanged.
    const PropertyListValue classValue = resolve(classReference->second);
    const PropertyListValue::Dictionary* classDictionary = classValue.dictionaryValue();
    if (classDictionary == nullptr) return std::nullopt;
    const auto name = classDictionary->find("$classname");
    if (name == classDictionary->end() || name->second.stringValue() == nullptr) return std::nullopt;
    return *name->second.stringValue();
}

}  // namespace cobaltmere::messagesource
