/*
 * Writes binary property lists and, on top of them, keyed archives as test input.
 * PropertyListWriter collects encoded objects in a list and names each by its index; finish()
 * writes them in that order, followed by the offset table and the trailer. KeyedArchiveWriter
 * keeps a list of its own, the archive's $objects, whose indexes are the UIDs that archived
 * objects use for each other. Its finish functions wrap that list in the archive's outer
 * dictionary and pass it through a new PropertyListWriter. An index from one writer means nothing
 * in another.
 */
#include "TestSupport/PropertyListWriter.h"

#include "MessageSource/UnicodeText.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace cobaltmere::testsupport {

using messagesource::PropertyListValue;

namespace {

// Writes the lowest `width` bytes, highest first: 0x0102 with width 2 gives 01 02. A value too
// large for the width loses its upper bytes without an error.
void appendBigEndian(Bytes& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The fewest bytes that hold the value: 255 needs 1, 256 needs 2 and 70,000 needs 3. The limit of
// 8 is tested first, because shifting a 64-bit value by 64 would be undefined.
int widthFor(std::uint64_t largest) {
    int width = 1;
    while (width < 8 && largest >= (std::uint64_t{1} << (8 * width))) ++width;
    return width;
}

// Marker with the count in its low bits, or 0xF and an integer object after it.
void appendMarker(Bytes& out, std::uint8_t type, std::uint64_t count) {
    // A count of 15 can't go into the low bits, as 0xF there announces the integer object. An
    // ASCII string (type 5) of 5 characters starts with 55, one of 20 characters with 5F 10 14.
    if (count < 15) {
        out.push_back(static_cast<std::uint8_t>((type << 4) | count));
        return;
    }
    out.push_back(static_cast<std::uint8_t>((type << 4) | 0x0F));
    if (count <= 0xFF) {
        out.push_back(0x10);
        appendBigEndian(out, count, 1);
    } else if (count <= 0xFFFF) {
        out.push_back(0x11);
        appendBigEndian(out, count, 2);
    } else if (count <= 0xFFFFFFFF) {
        out.push_back(0x12);
        appendBigEndian(out, count, 4);
    } else {
        out.push_back(0x13);
        appendBigEndian(out, count, 8);
    }
}

}  // namespace

// The index is the object's lasting number, since objects are only ever appended.
PropertyListWriter::Ref PropertyListWriter::push(Object object) {
    objects_.push_back(std::move(object));
    return objects_.size() - 1;
}

// The bytes go into the file unchanged, marker included, so a test can also place an object here
// that no other function would produce.
PropertyListWriter::Ref PropertyListWriter::addRaw(const Bytes& objectBytes) { return push({'r', objectBytes, {}}); }

PropertyListWriter::Ref PropertyListWriter::addNull() { return addRaw({0x00}); }

PropertyListWriter::Ref PropertyListWriter::addBool(bool value) { return addRaw({static_cast<std::uint8_t>(value ? 0x09 : 0x08)}); }

// Takes the shortest form for values from 0 up: 300 becomes 11 01 2C. Negative values get the
// 8-byte form, because the format reads the shorter ones as unsigned; -1 is 13 followed by eight
// FF bytes.
PropertyListWriter::Ref PropertyListWriter::addInt(std::int64_t value) {
    Bytes bytes;
    if (value >= 0 && value <= 0xFF) {
        bytes.push_back(0x10);
        appendBigEndian(bytes, static_cast<std::uint64_t>(value), 1);
    } else if (value >= 0 && value <= 0xFFFF) {
        bytes.push_back(0x11);
        appendBigEndian(bytes, static_cast<std::uint64_t>(value), 2);
    } else if (value >= 0 && value <= 0xFFFFFFFFLL) {
        bytes.push_back(0x12);
        appendBigEndian(bytes, static_cast<std::uint64_t>(value), 4);
    } else {
        bytes.push_back(0x13);
        appendBigEndian(bytes, static_cast<std::uint64_t>(value), 8);
    }
    return addRaw(bytes);
}

PropertyListWriter::Ref PropertyListWriter::addReal(double value) {
    Bytes bytes{0x23};
    // bit_cast takes the IEEE 754 bits of the number as an integer, so the byte order written
    // doesn't depend on the machine.
    appendBigEndian(bytes, std::bit_cast<std::uint64_t>(value), 8);
    return addRaw(bytes);
}

PropertyListWriter::Ref PropertyListWriter::addFloat(float value) {
    Bytes bytes{0x22};
    appendBigEndian(bytes, std::bit_cast<std::uint32_t>(value), 4);
    return addRaw(bytes);
}

// A date is stored like an 8-byte real and differs from it only in the marker.
PropertyListWriter::Ref PropertyListWriter::addDate(double secondsSince2001) {
    Bytes bytes{0x33};
    appendBigEndian(bytes, std::bit_cast<std::uint64_t>(secondsSince2001), 8);
    return addRaw(bytes);
}

PropertyListWriter::Ref PropertyListWriter::addData(const Bytes& data) {
    Bytes bytes;
    appendMarker(bytes, 0x4, data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return addRaw(bytes);
}

PropertyListWriter::Ref PropertyListWriter::addString(const std::string& utf8) {
    // A single byte outside ASCII moves the whole string to UTF-16, since the format's one-byte
    // strings hold ASCII only. "é" becomes 61 00 E9.
    if (std::any_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return addUTF16String(messagesource::toUTF16(utf8));
    Bytes bytes;
    appendMarker(bytes, 0x5, utf8.size());
    bytes.insert(bytes.end(), utf8.begin(), utf8.end());
    return addRaw(bytes);
}

PropertyListWriter::Ref PropertyListWriter::addUTF16String(const std::u16string& units) {
    Bytes bytes;
    // The count is in UTF-16 units, not characters or bytes, so a character outside the basic
    // plane counts as two.
    appendMarker(bytes, 0x6, units.size());
    for (const char16_t unit : units) appendBigEndian(bytes, unit, 2);
    return addRaw(bytes);
}

PropertyListWriter::Ref PropertyListWriter::addUID(std::uint64_t index) {
    const int width = widthFor(index);
    // Widths between the powers of two are rounded up, and the marker's low bits hold the width
    // less one. For 70,000 the width 3 becomes 4, which gives 83 00 01 11 70.
    const int stored = width <= 1 ? 1 : width <= 2 ? 2 : width <= 4 ? 4 : 8;
    Bytes bytes{static_cast<std::uint8_t>(0x80 | (stored - 1))};
    appendBigEndian(bytes, index, stored);
    return addRaw(bytes);
}

// The member numbers aren't checked against the list, so an array may name an object that doesn't
// exist, if a test wants that.
PropertyListWriter::Ref PropertyListWriter::addArray(const std::vector<Ref>& members) { return push({'a', {}, members}); }

PropertyListWriter::Ref PropertyListWriter::addSet(const std::vector<Ref>& members) { return push({'s', {}, members}); }

PropertyListWriter::Ref PropertyListWriter::addDictionary(const std::vector<std::pair<Ref, Ref>>& entries) {
    std::vector<Ref> references;
    // The format stores all keys before all values: the entries (1, 2) and (3, 4) become the
    // references 1, 3, 2, 4.
    for (const auto& entry : entries) references.push_back(entry.first);
    for (const auto& entry : entries) references.push_back(entry.second);
    return push({'d', {}, references});
}

// Lets an array refer to objects added after it, or to itself, which addArray() can't do because
// the array's own number isn't known yet. An unknown number throws std::out_of_range.
void PropertyListWriter::setArray(Ref array, const std::vector<Ref>& members) {
    objects_.at(array).references = members;
}

// Adds a whole value tree from the leaves up, so a container always gets a higher number than its
// members and the returned number is the last one given. Equal values aren't shared; each
// occurrence becomes an object of its own.
PropertyListWriter::Ref PropertyListWriter::add(const PropertyListValue& value) {
    switch (value.kind()) {
        case PropertyListValue::Kind::boolean: return addBool(*value.boolValue());
        case PropertyListValue::Kind::integer: return addInt(*value.intValue());
        case PropertyListValue::Kind::real: return addReal(*value.realValue());
        case PropertyListValue::Kind::date: return addDate(*value.dateValue());
        case PropertyListValue::Kind::data: return addData(*value.dataValue());
        case PropertyListValue::Kind::string: return addString(*value.stringValue());
        case PropertyListValue::Kind::uid: return addUID(*value.uidValue());
        case PropertyListValue::Kind::null: return addNull();
        case PropertyListValue::Kind::array: {
            std::vector<Ref> members;
            for (const PropertyListValue& member : *value.arrayValue()) members.push_back(add(member));
            return addArray(members);
        }
        case PropertyListValue::Kind::dictionary: {
            std::vector<std::pair<Ref, Ref>> entries;
            for (const auto& [key, member] : *value.dictionaryValue()) {
                // The key is added in a statement of its own, which fixes its number before that
                // of its value; within one call the order of the arguments would be open.
                const Ref keyRef = addString(key);
                entries.emplace_back(keyRef, add(member));
            }
            return addDictionary(entries);
        }
    }
    throw std::logic_error("unknown property list kind");
}

Bytes PropertyListWriter::finish(Ref top) const { return finish(top, Layout{}); }

Bytes PropertyListWriter::finish(Ref top, Layout layout) const {
    std::uint64_t largestReference = objects_.empty() ? 0 : objects_.size() - 1;
    // References are looked at as well as the object count, so one that points past the end of the
    // list still fits the derived width and reaches the file unshortened.
    for (const Object& object : objects_)
        for (const Ref reference : object.references) largestReference = std::max(largestReference, reference);
    // A size of 0 in the layout means derive it; any other value is used as it is, even if too
    // small for the references.
    const int referenceSize = layout.referenceSize != 0 ? layout.referenceSize : widthFor(largestReference);

    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Object& object : objects_) {
        // The offset counts from the start of the file, so the first object, right after the
        // 8-byte header, is at 8.
        offsets.push_back(out.size());
        if (object.kind == 'r') {
            out.insert(out.end(), object.bytes.begin(), object.bytes.end());
            continue;
        }
        // A dictionary's marker counts entries, and each entry has two references.
        const std::uint64_t count = object.kind == 'd' ? object.references.size() / 2 : object.references.size();
        appendMarker(out, object.kind == 'a' ? 0xA : object.kind == 's' ? 0xC : 0xD, count);
        for (const Ref reference : object.references) appendBigEndian(out, reference, referenceSize);
    }
    const std::uint64_t offsetTableStart = out.size();
    // Every object starts before the offset table, so a width that holds the table's position
    // holds all the offsets too.
    const int offsetSize = layout.offsetSize != 0 ? layout.offsetSize : widthFor(offsetTableStart);
    for (const std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
    // The trailer is always 32 bytes, 6 zeros, 2 sizes and three 8-byte numbers, because a reader
    // finds it by counting back from the end. A list holding just null is 42 bytes: 8 of header, 1
    // of object, 1 of offset table and the trailer.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<std::uint8_t>(offsetSize));
    out.push_back(static_cast<std::uint8_t>(referenceSize));
    appendBigEndian(out, objects_.size(), 8);
    appendBigEndian(out, top, 8);
    appendBigEndian(out, offsetTableStart, 8);
    return out;
}

// Index 0 of an archive's objects stands for nil, so this entry must come before any other.
KeyedArchiveWriter::KeyedArchiveWriter() { objects_.push_back(PropertyListValue::string("$null")); }

KeyedArchiveWriter::UID KeyedArchiveWriter::addValue(const PropertyListValue& value) {
    objects_.push_back(value);
    return objects_.size() - 1;
}

// Keeps the number, so references to the entry now lead to the new value; an unknown number throws
// std::out_of_range.
void KeyedArchiveWriter::replace(UID uid, const PropertyListValue& value) { objects_.at(uid) = value; }

// Gives each class one entry, however many objects use it. Only the first name is compared, so a
// later chain with the same first name but other parents gets the earlier entry. The chain must
// hold at least one name.
KeyedArchiveWriter::UID KeyedArchiveWriter::classEntry(const std::vector<std::string>& classChain) {
    for (const auto& [name, uid] : classes_)
        if (name == classChain.front()) return uid;
    PropertyListValue::Array names;
    for (const std::string& name : classChain) names.push_back(PropertyListValue::string(name));
    const UID uid = addValue(PropertyListValue::dictionary(
        {{"$classname", PropertyListValue::string(classChain.front())}, {"$classes", PropertyListValue::array(names)}}));
    classes_.emplace_back(classChain.front(), uid);
    return uid;
}

KeyedArchiveWriter::UID KeyedArchiveWriter::addObject(const std::vector<std::string>& classChain,
                                                      PropertyListValue::Dictionary fields) {
    // The object takes its number before its class, as the archiver numbers them.
    const UID uid = addValue(PropertyListValue());
    // In a new archive the first object is 1 and its class 2. A "$class" the caller put into the
    // fields is replaced here.
    fields["$class"] = PropertyListValue::uid(classEntry(classChain));
    // Reached by index, as classEntry() may have grown the list and moved its entries since the
    // place was reserved.
    objects_[uid] = PropertyListValue::dictionary(std::move(fields));
    return uid;
}

KeyedArchiveWriter::UID KeyedArchiveWriter::addMutableString(const std::string& utf8) {
    return addObject({"NSMutableString", "NSString", "NSObject"}, {{"NS.string", PropertyListValue::string(utf8)}});
}

// Keys and values go into two parallel arrays, where the same position makes a pair, so their
// order must stay in step.
KeyedArchiveWriter::UID KeyedArchiveWriter::addDictionary(const std::vector<std::pair<UID, UID>>& entries) {
    PropertyListValue::Array keys;
    PropertyListValue::Array values;
    for (const auto& [key, value] : entries) {
        keys.push_back(PropertyListValue::uid(key));
        values.push_back(PropertyListValue::uid(value));
    }
    return addObject({"NSDictionary", "NSObject"},
                     {{"NS.keys", PropertyListValue::array(keys)}, {"NS.objects", PropertyListValue::array(values)}});
}

KeyedArchiveWriter::UID KeyedArchiveWriter::addArray(const std::vector<UID>& members) {
    PropertyListValue::Array list;
    for (const UID member : members) list.push_back(PropertyListValue::uid(member));
    return addObject({"NSArray", "NSObject"}, {{"NS.objects", PropertyListValue::array(list)}});
}

KeyedArchiveWriter::UID KeyedArchiveWriter::addMutableData(const Bytes& bytes) {
    return addObject({"NSMutableData", "NSData", "NSObject"}, {{"NS.data", PropertyListValue::data(bytes)}});
}

KeyedArchiveWriter::UID KeyedArchiveWriter::addURL(const std::string& address) {
    // The address is an entry of its own and is numbered before the URL object that refers to it.
    const UID relative = addString(address);
    return addObject({"NSURL", "NSObject"},
                     {{"NS.base", PropertyListValue::uid(nil)}, {"NS.relative", PropertyListValue::uid(relative)}});
}

// Seven bits to a byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02,
// and 0 is the single byte 00.
void KeyedArchiveWriter::appendVarint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

KeyedArchiveWriter::UID KeyedArchiveWriter::addAttributedString(const std::string& utf8,
                                                                const std::vector<std::pair<std::uint64_t, UID>>& runs,
                                                                const std::string& className) {
    const UID text = addString(utf8);
    PropertyListValue::Dictionary fields{{"NSString", PropertyListValue::uid(text)}};
    // A single run refers straight to its attributes and its length isn't written. With no runs at
    // all, neither attribute field is present.
    if (runs.size() == 1) {
        fields["NSAttributes"] = PropertyListValue::uid(runs.front().second);
    } else if (!runs.empty()) {
        std::vector<UID> distinct;
        Bytes info;
        for (const auto& [length, attributes] : runs) {
            // Each run is stored as its length and the position of its attributes among the
            // distinct ones. Runs of 5 with A, 3 with B and 2 with A give the list A, B and the
            // bytes 05 00 03 01 02 00.
            auto found = std::find(distinct.begin(), distinct.end(), attributes);
            if (found == distinct.end()) found = distinct.insert(distinct.end(), attributes);
            appendVarint(info, length);
            appendVarint(info, static_cast<std::uint64_t>(found - distinct.begin()));
        }
        fields["NSAttributes"] = PropertyListValue::uid(addArray(distinct));
        fields["NSAttributeInfo"] = PropertyListValue::uid(addValue(PropertyListValue::data(info)));
    }
    std::vector<std::string> chain{className, "NSAttributedString", "NSObject"};
    // Keeps the class from appearing twice in its own chain when no subclass is asked for.
    if (className == "NSAttributedString") chain = {"NSAttributedString", "NSObject"};
    return addObject(chain, std::move(fields));
}

// Uses a new writer each time and leaves the archive as it is, so it can be called again after
// more objects were added.
Bytes KeyedArchiveWriter::finishWithTop(const PropertyListValue::Dictionary& top) const {
    PropertyListWriter writer;
    const PropertyListValue root = PropertyListValue::dictionary({
        {"$archiver", PropertyListValue::string("NSKeyedArchiver")},
        {"$version", PropertyListValue::integer(100000)},
        {"$top", PropertyListValue::dictionary(top)},
        {"$objects", PropertyListValue::array(objects_)},
    });
    // add() puts the outer dictionary in last and returns its number, which the trailer then names
    // as the top object.
    return writer.finish(writer.add(root));
}

// The usual archive with one object under the key "root"; finishWithTop() serves archives with
// other or several top keys.
Bytes KeyedArchiveWriter::finish(UID root) const { return finishWithTop({{"root", PropertyListValue::uid(root)}}); }

}  // namespace cobaltmere::testsupport
