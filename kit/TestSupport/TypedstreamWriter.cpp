/*
 * Serializes numbers, strings and objects into one growing byte vector, header first. The
 * high-level calls are built from the low-level ones: each writes a type string, opens an object
 * with its class chain, writes typed groups and closes the object. Two separate numberings run
 * alongside the bytes: shared strings by their position in `strings_`, and objects, classes and C
 * strings by `nextIndex_`. Both depend on the order of calls, so moving a call changes the
 * references written after it.
 */
#include "TestSupport/TypedstreamWriter.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace cobaltmere::testsupport {

namespace {

// As signed bytes the labels run from -127 (0x81) to -121 (0x87), below the smallest one-byte
// integer, -110, so a reader can tell a label from a value.
constexpr std::uint8_t twoByteLabel = 0x81;
constexpr std::uint8_t fourByteLabel = 0x82;
constexpr std::uint8_t realLabel = 0x83;
constexpr std::uint8_t newLabel = 0x84;
constexpr std::uint8_t nilLabel = 0x85;
constexpr std::uint8_t endLabel = 0x86;
constexpr std::uint8_t eightByteLabel = 0x87;
// Serves both as the lowest integer that fits in one byte and as the value that stands for
// reference 0.
constexpr std::int64_t smallestReference = -110;

}  // namespace

TypedstreamWriter::TypedstreamWriter() {
    byte(0x04);
    // 0x0B is 11, the length of "streamtyped".
    byte(0x0B);
    for (const char c : std::string("streamtyped")) byte(static_cast<std::uint8_t>(c));
    integer(1000);
}

void TypedstreamWriter::byte(std::uint8_t value) { bytes_.push_back(value); }

// Picks the shortest form that holds the value, low byte first after a width label. 127 is the
// single byte 7F, 128 becomes 81 80 00, and -111, just below the one-byte range, becomes 81 91 FF.
void TypedstreamWriter::integer(std::int64_t value) {
    if (value >= smallestReference && value <= 127) {
        byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(value)));
    } else if (value >= INT16_MIN && value <= INT16_MAX) {
        byte(twoByteLabel);
        const auto bits = static_cast<std::uint16_t>(value);
        byte(static_cast<std::uint8_t>(bits));
        byte(static_cast<std::uint8_t>(bits >> 8));
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
        byte(fourByteLabel);
        const auto bits = static_cast<std::uint32_t>(value);
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    } else {
        byte(eightByteLabel);
        const auto bits = static_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

// The label is the same for both widths, so only the type code written beforehand tells a reader
// whether four or eight bytes follow. As a single, 1.5 is 83 00 00 C0 3F.
void TypedstreamWriter::real(double value, bool single) {
    byte(realLabel);
    if (single) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    } else {
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

// References are integers offset by -110: index 0 is the byte 92, and index 238 gives 128, which
// already needs the two-byte form.
void TypedstreamWriter::reference(std::size_t index) { integer(static_cast<std::int64_t>(index) + smallestReference); }

// The first "@" is written as 84 01 40 and takes the next place in `strings_`; if it was the first
// string of all, later ones are just 92. An absent text writes nil and takes no place, whereas an
// empty text is a string of length 0 and does.
void TypedstreamWriter::sharedString(const std::optional<std::string>& text) {
    if (!text) {
        byte(nilLabel);
        return;
    }
    const auto found = std::find(strings_.begin(), strings_.end(), *text);
    if (found != strings_.end()) {
        reference(static_cast<std::size_t>(found - strings_.begin()));
        return;
    }
    byte(newLabel);
    integer(static_cast<std::int64_t>(text->size()));
    for (const char c : *text) byte(static_cast<std::uint8_t>(c));
    strings_.push_back(*text);
}

// Uses both numberings: the C string gets a number from `nextIndex_`, while its characters go
// through the shared strings and may themselves come out as a reference.
void TypedstreamWriter::cString(const std::string& text) {
    if (const auto found = cStrings_.find(text); found != cStrings_.end()) {
        reference(found->second);
        return;
    }
    byte(newLabel);
    cStrings_[text] = nextIndex_++;
    sharedString(text);
}

void TypedstreamWriter::beginObject(const std::vector<ArchivedClass>& classChain) {
    byte(newLabel);
    // The object takes its number before its classes do. In a new writer, a first NSString object
    // is 0, NSString 1 and NSObject 2; a second one is 3 and refers to class 1 with the byte 93.
    ++nextIndex_;
    for (const ArchivedClass& archivedClass : classChain) {
        // Classes are matched by name alone, so a different version given later is not written.
        // The reference stands for the rest of the chain too, which is why no nil follows it.
        if (const auto found = classes_.find(archivedClass.name); found != classes_.end()) {
            reference(found->second);
            return;
        }
        byte(newLabel);
        classes_[archivedClass.name] = nextIndex_++;
        sharedString(archivedClass.name);
        integer(archivedClass.version);
    }
    byte(nilLabel);
}

void TypedstreamWriter::endObject() { byte(endLabel); }

void TypedstreamWriter::string(const std::string& utf8, bool isMutable) {
    sharedString("@");
    if (isMutable)
        beginObject({{"NSMutableString", 1}, {"NSString", 1}, {"NSObject", 0}});
    else
        beginObject({{"NSString", 1}, {"NSObject", 0}});
    sharedString("+");
    // The length counts UTF-8 bytes, not characters. The content is written in full each time,
    // outside the shared strings, so equal strings are repeated.
    integer(static_cast<std::int64_t>(utf8.size()));
    for (const char c : utf8) byte(static_cast<std::uint8_t>(c));
    endObject();
}

void TypedstreamWriter::number(std::int64_t value, char typeCode) {
    sharedString("@");
    beginObject({{"NSNumber", 0}, {"NSValue", 0}, {"NSObject", 0}});
    sharedString("*");
    // The type code is written twice, first as a C string and then as the type of the value that
    // follows. The first call has already put it among the shared strings, so the second writes a
    // reference.
    cString(std::string(1, typeCode));
    sharedString(std::string(1, typeCode));
    if (typeCode == 'f' || typeCode == 'd')
        real(static_cast<double>(value), typeCode == 'f');
    else
        integer(value);
    endObject();
}

void TypedstreamWriter::dictionary(const Attributes& attributes) {
    sharedString("@");
    beginObject({{"NSDictionary", 0}, {"NSObject", 0}});
    sharedString("i");
    integer(static_cast<std::int64_t>(attributes.size()));
    // Each pair is a key object followed by a value object, and a text takes precedence over the
    // number. A number beyond 32 bits, such as 3000000000, gets type 'q' instead of 'i'.
    for (const Attribute& attribute : attributes) {
        string(attribute.key);
        if (attribute.text)
            string(*attribute.text);
        else
            number(attribute.number, attribute.number >= INT32_MIN && attribute.number <= INT32_MAX ? 'i' : 'q');
    }
    endObject();
}

void TypedstreamWriter::attributedString(const std::string& utf8,
                                         const std::vector<std::pair<std::uint64_t, std::size_t>>& runs,
                                         const std::vector<Attributes>& sets, bool isMutable) {
    sharedString("@");
    if (isMutable)
        beginObject({{"NSMutableAttributedString", 0}, {"NSAttributedString", 0}, {"NSObject", 0}});
    else
        beginObject({{"NSAttributedString", 0}, {"NSObject", 0}});
    string(utf8, isMutable);
    std::vector<std::size_t> written;  // set index by its number - 1
    // Sets are numbered from 1 in order of first use, not by their place in `sets`. Runs using
    // sets 1, 0, 1 are written with numbers 1, 2, 1, and a dictionary follows only the first two.
    for (const auto& [length, set] : runs) {
        auto found = std::find(written.begin(), written.end(), set);
        // Decided before the insert, which may reallocate `written` and after which `found` points
        // at the new entry.
        const bool fresh = found == written.end();
        if (fresh) found = written.insert(written.end(), set);
        sharedString("iI");
        integer(static_cast<std::int64_t>(found - written.begin()) + 1);
        integer(static_cast<std::int64_t>(length));
        // An index outside `sets` throws std::out_of_range here, after part of the archive has
        // been written.
        if (fresh) dictionary(sets.at(set));
    }
    endObject();
}

std::vector<std::uint8_t> typedstreamBody(const std::string& utf8,
                                          const std::vector<std::pair<std::uint64_t, std::size_t>>& runs,
                                          const std::vector<TypedstreamWriter::Attributes>& sets) {
    TypedstreamWriter writer;
    writer.attributedString(utf8, runs, sets);
    return writer.bytes();
}

}  // namespace cobaltmere::testsupport
