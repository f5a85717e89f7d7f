#pragma once

#include "MessageSource/PropertyList/PropertyListValue.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::testsupport {

using Bytes = std::vector<std::uint8_t>;

// Writes "bplist00" binary property lists, object by object, from the format alone. Objects
// are numbered in the order they are added; containers name their members by those numbers,
// so tests can share objects, build cycles (reserve a container, fill it later) and point at
// objects that do not exist. Offsets and references use the narrowest width that fits unless
// a test asks for another.
class PropertyListWriter {
public:
    using Ref = std::uint64_t;

    Ref addNull();
    Ref addBool(bool value);
    // Written in the narrowest form: 1, 2 or 4 unsigned bytes, else 8 bytes.
    Ref addInt(std::int64_t value);
    Ref addReal(double value);
    Ref addFloat(float value);
    Ref addDate(double secondsSince2001);
    Ref addData(const Bytes& bytes);
    // ASCII when every byte is below 0x80, else UTF-16 (the text is UTF-8).
    Ref addString(const std::string& utf8);
    Ref addUTF16String(const std::u16string& units);
    Ref addUID(std::uint64_t index);
    Ref addArray(const std::vector<Ref>& members);
    Ref addSet(const std::vector<Ref>& members);
    // Keys first, then values, as the format stores them.
    Ref addDictionary(const std::vector<std::pair<Ref, Ref>>& entries);
    // Any bytes as one object, for damaged input.
    Ref addRaw(const Bytes& objectBytes);
    // Adds a whole tree (strings as addString, nested containers first).
    Ref add(const messagesource::PropertyListValue& value);

    // Replaces the members of a container added before, so it may name itself.
    void setArray(Ref array, const std::vector<Ref>& members);

    struct Layout {
        int offsetSize = 0;     // 0: narrowest that fits
        int referenceSize = 0;  // 0: narrowest that fits
    };

    // The whole file with `top` as the top object.
    Bytes finish(Ref top) const;
    Bytes finish(Ref top, Layout layout) const;

private:
    struct Object {
        char kind = 'r';  // 'a' array, 's' set, 'd' dictionary, 'r' ready bytes
        Bytes bytes;
        std::vector<Ref> references;
    };

    Ref push(Object object);

    std::vector<Object> objects_;
};

// Writes keyed archives (NSKeyedArchiver's shape: "$archiver", "$version", "$top" with "root",
// "$objects" beginning with "$null") over PropertyListWriter.
class KeyedArchiveWriter {
public:
    using UID = std::uint64_t;

    KeyedArchiveWriter();

    // UID 0 is "$null", the archive's nil.
    static constexpr UID nil = 0;

    // A plain entry of "$objects" (a string, number or data written as itself).
    UID addValue(const messagesource::PropertyListValue& value);
    UID addString(const std::string& utf8) { return addValue(messagesource::PropertyListValue::string(utf8)); }
    // An archived object: its fields (values may be UIDs) and "$class" naming the class entry
    // with `classChain` as "$classes" (the most derived class first).
    UID addObject(const std::vector<std::string>& classChain, messagesource::PropertyListValue::Dictionary fields);

    UID addMutableString(const std::string& utf8);
    UID addDictionary(const std::vector<std::pair<UID, UID>>& entries);
    UID addArray(const std::vector<UID>& members);
    UID addMutableData(const Bytes& bytes);
    UID addURL(const std::string& address);

    // An attributed string from its text and runs of (UTF-16 length, attribute dictionary UID).
    // One run over the whole text is archived as a single "NSAttributes" dictionary; several
    // runs as a list of the distinct dictionaries and "NSAttributeInfo".
    UID addAttributedString(const std::string& utf8, const std::vector<std::pair<std::uint64_t, UID>>& runs,
                            const std::string& className = "NSAttributedString");

    // Replaces an entry added before (for cycles and damage).
    void replace(UID uid, const messagesource::PropertyListValue& value);

    Bytes finish(UID root) const;
    // With a "$top" of the given entries instead of "root".
    Bytes finishWithTop(const messagesource::PropertyListValue::Dictionary& top) const;

    // NSAttributeInfo's variable-length numbers: seven bits a byte, low bits first.
    static void appendVarint(Bytes& out, std::uint64_t value);

private:
    UID classEntry(const std::vector<std::string>& classChain);

    std::vector<messagesource::PropertyListValue> objects_;
    std::vector<std::pair<std::string, UID>> classes_;
};

}  // namespace cobaltmere::testsupport
