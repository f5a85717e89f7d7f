/*
 * Reads a typedstream in two passes. Parser walks the bytes once, up to the end of the first
 * top-level object, and files each object, class and C string it meets in an entry table whose
 * indexes are the numbers the archive's own references use. Interpreter then works from that table
 * alone, picks a conversion by class name and builds the text and its attributes. The tables hold
 * views into the input, so the bytes must stay in place until both passes are done. Damage in
 * either pass ends the read with a TypedstreamError thrown by fail.
 */
#include "MessageSource/Body/TypedstreamReader.h"

#include "MessageSource/UnicodeText.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace cobaltmere::messagesource {

namespace {

// Labels of the format: single signed bytes that stand in for a number.
constexpr std::int8_t twoByteLabel = -127;   // 0x81: a 16-bit number follows
constexpr std::int8_t fourByteLabel = -126;  // 0x82: a 32-bit number follows
constexpr std::int8_t realLabel = -125;      // 0x83: a full float or double follows
constexpr std::int8_t newLabel = -124;       // 0x84: something not seen before follows
constexpr std::int8_t nilLabel = -123;       // 0x85: nil
constexpr std::int8_t endLabel = -122;       // 0x86: end of an object
constexpr std::int8_t eightByteLabel = -121; // 0x87: a 64-bit number follows
constexpr std::int8_t smallestReference = -110;  // 0x92: reference number 0

// Limits the recursion of readObject and readClass, and sets how many scratch buffers Parser
// needs.
constexpr int maximumNesting = 64;
// Limits parseType, and through it the recursion of readValue into arrays and structures, which
// does not raise the nesting depth.
constexpr int maximumTypeDepth = 16;
// References can form a loop, such as an array that contains itself; the second pass would follow
// it forever without this limit.
constexpr int maximumInterpretationDepth = 32;

// Being noreturn, it can end a switch case without a break or a return value.
[[noreturn]] void fail(const std::string& reason) { throw TypedstreamError(reason); }

// Type codes that stand alone: no count, members or qualifiers follow them.
bool isSimpleCode(char code) { return std::string_view("cCsSiIlLqQBfd*%:@#+v!").find(code) != std::string_view::npos; }

// One parsed type code, with the members of arrays and structures.
struct TypeSpec {
    char code = 0;
    std::uint64_t count = 0;  // arrays
    // One element type for an array, the field types in order for a structure, empty for other
    // codes: "[12c]" gives code '[', count 12 and the single member 'c'.
    std::vector<TypeSpec> members;
};

// A value as read, before interpretation. Structures and arrays are flattened into the
// group's list of values.
struct Value {
    // A reference may name an entry of any kind, a class or C string as well as an object, so its
    // user must look at the entry's kind.
    enum class Tag { integer, real, text, reference, nil };
    Tag tag = Tag::nil;
    std::int64_t integer = 0;
    double real = 0;
    // Raw bytes, not checked as UTF-8. Binary data arrives under the same tag, and the class of
    // the owning object decides how to take it.
    std::string_view text;      // bytes of the archive itself
    std::size_t reference = 0;  // index into the entry table
};

// An integer as read: unsigned 64-bit values past the signed range are kept apart.
struct Number {
    std::int64_t integer = 0;
    // Set only for an unsigned eight-byte number; `integer` is then 0 and carries no meaning.
    std::optional<double> beyondSigned = std::nullopt;
};

// Everything that the format numbers in its object table: objects, classes and C strings.
struct Entry {
    enum class Kind { object, archivedClass, cString };
    Kind kind = Kind::object;
    // Stays empty for an object, whose name is that of its class.
    std::string_view name;      // class name, or the C string
    std::int64_t version = 0;
    // Nothing at the top of a class chain.
    std::optional<std::size_t> superclass;
    std::optional<std::size_t> objectClass;
    // An object's encoded values, all groups in order, as a range of the parser's value list.
    std::size_t valuesStart = 0;
    // Filled in when the object's end label is read; until then the object looks empty.
    std::size_t valuesCount = 0;
};

// Text as UTF-16, the common all-ASCII case without a detour through the converter.
std::u16string utf16(std::string_view utf8) {
    // Below 0x80 a byte and its UTF-16 unit have the same value, so the bytes can be widened one
    // by one. A higher byte must not take this path, since a signed char would widen to a wrong
    // unit.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::u16string(utf8.begin(), utf8.end());
    return toUTF16(utf8);
}

// Text as well-formed UTF-8: ill-formed sequences become U+FFFD.
std::string utf8(std::string_view bytes) {
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(bytes);
    return toUTF8(toUTF16(bytes));
}

// One forward pass over the bytes. position_ moves only across bytes already known to exist.
// Strings are numbered in one table, and objects, classes and C strings in another; an item must
// enter its table at the moment its new label is met, or every later reference would point to the
// wrong one.
class Parser {
public:
    // The step budget grows with the input: 100 bytes allow 16 * 100 + 1024 = 2624 steps. It is
    // needed because some type codes, such as 'v' or nested arrays of it, cost work without using
    // up any bytes.
    explicit Parser(std::span<const std::uint8_t> data)
        : data_(data), steps_(16 * static_cast<std::int64_t>(data.size()) + 1024), scratch_(maximumNesting + 2) {
        // Room for a typical message body, so the tables rarely grow.
        strings_.reserve(16);
        entries_.reserve(24);
        values_.reserve(32);
    }

    // Returns the first top-level value: an entry index, or nothing for nil.
    std::optional<std::size_t> readArchive() {
        readHeader();
        // A header with nothing after it is an empty archive, not a damaged one.
        if (position_ == data_.size()) return std::nullopt;
        if (requiredSharedString() != "@") fail("the archive does not begin with an object");
        // The entry table is still empty, so a reference here fails as out of range and a new
        // object becomes entry 0. Bytes after this object are not read.
        const Value root = readObject(0);
        if (root.tag == Value::Tag::nil) return std::nullopt;
        return root.reference;
    }

    const std::vector<Entry>& entries() const { return entries_; }
    // The span points into values_, so it may be used only once reading has finished and while the
    // parser lives.
    std::span<const Value> values(const Entry& entry) const {
        return std::span<const Value>(values_).subspan(entry.valuesStart, entry.valuesCount);
    }

private:
    void readHeader() {
        // 0x0B is 11, the length of the signature read next.
        if (data_.size() < 2 || data_[0] != 0x04 || data_[1] != 0x0B) fail("not a typedstream archive");
        position_ = 2;
        const std::uint8_t* signature = take(11);
        if (std::memcmp(signature, "typedstream", 11) == 0) fail("big-endian typedstream archives are not supported");
        if (std::memcmp(signature, "streamtyped", 11) != 0) fail("not a typedstream archive");
        // The value is dropped, but reading it moves position_ to the first type string.
        readInteger();  // the writer's system version
    }

    void step() {
        // Charged for each class, object, value and type code, so the total work is bounded even
        // when no bytes are used.
        if (--steps_ < 0) fail("the archive is too complex");
    }

    const std::uint8_t* take(std::size_t count) {
        // Compared with what is left instead of adding to position_, because a huge count could
        // overflow the sum.
        if (count > data_.size() - position_) fail("the archive ends early");
        const std::uint8_t* start = data_.data() + position_;
        position_ += count;
        return start;
    }

    // Signed, because the labels are negative numbers: 0x84 must compare equal to -124.
    std::int8_t nextByte() { return static_cast<std::int8_t>(*take(1)); }

    std::uint64_t littleEndian(std::size_t width) {
        const std::uint8_t* bytes = take(width);
        std::uint64_t value = 0;
        // Goes from the last byte to the first: E8 03 gives 0x03, then 0x03E8, which is 1000.
        for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
        return value;
    }

    // A number in its shortest form: one byte, or a label and 2, 4 or 8 bytes. Unsigned
    // types give their bits without sign extension. The real label is no integer form: an
    // integer read as its eight bytes would leave the rest of the archive misaligned.
    Number numberAfter(std::int8_t label, bool isUnsigned) {
        // A width of 0 means that no wide label matched.
        std::size_t width = 0;
        if (label == twoByteLabel) width = 2;
        else if (label == fourByteLabel) width = 4;
        else if (label == eightByteLabel) width = 8;
        else if (label >= realLabel && label < smallestReference) fail("unexpected label in a number");
        // The byte itself is the number: 0x92 gives -110 for a signed type and 146 for an unsigned
        // one.
        if (width == 0) return isUnsigned ? Number{static_cast<std::uint8_t>(label), std::nullopt} : Number{label, std::nullopt};
        const std::uint64_t bits = littleEndian(width);
        if (isUnsigned) {
            // Beyond the signed range, the value is kept as near as a real can hold it.
            if (bits > static_cast<std::uint64_t>(INT64_MAX)) return Number{0, static_cast<double>(bits)};
            return Number{static_cast<std::int64_t>(bits), std::nullopt};
        }
        // The narrowing cast restores the sign of the width that was read: FF FF gives -1 here,
        // but 65535 in the unsigned branch above.
        if (width == 2) return Number{static_cast<std::int16_t>(bits), std::nullopt};
        if (width == 4) return Number{static_cast<std::int32_t>(bits), std::nullopt};
        return Number{static_cast<std::int64_t>(bits), std::nullopt};
    }

    // Counts, versions, lengths and references: signed, and always within 64 bits.
    std::int64_t integerAfter(std::int8_t label) { return numberAfter(label, false).integer; }

    std::int64_t readInteger() { return integerAfter(nextByte()); }

    double readReal(char code) {
        const std::int8_t label = nextByte();
        // A real may also be stored in integer form: the single byte 05 reads as 5.0. Only the
        // real label announces four or eight raw bytes.
        if (label != realLabel) return static_cast<double>(integerAfter(label));
        if (code == 'f') return std::bit_cast<float>(static_cast<std::uint32_t>(littleEndian(4)));
        return std::bit_cast<double>(littleEndian(8));
    }

    std::size_t readLength() {
        const std::int64_t length = readInteger();
        // Tested before the cast below, which would turn a negative length into a huge one. After
        // both tests, a take of this length cannot fail.
        if (length < 0) fail("a length is negative");
        if (static_cast<std::uint64_t>(length) > data_.size() - position_) fail("the archive ends early");
        return static_cast<std::size_t>(length);
    }

    // Within Parser, plain Tag means this type; the tag of a value has to be written Value::Tag.
    enum class Tag { fresh, nil, end, reference };

    // The label that opens a shared string, object, class or C string.
    std::pair<Tag, std::size_t> readTag() {
        // The index has a meaning only with Tag::reference. It is not checked here, because the
        // caller knows whether it belongs to the string table or the entry table.
        const std::int8_t label = nextByte();
        if (label == newLabel) return {Tag::fresh, 0};
        if (label == nilLabel) return {Tag::nil, 0};
        if (label == endLabel) return {Tag::end, 0};
        const std::int64_t number = integerAfter(label);
        // The wide forms can hold numbers below -110, which would give an index below zero.
        if (number < smallestReference) fail("a reference number is negative");
        // Unsigned, so a number near the top of the 8-byte form cannot overflow.
        return {Tag::reference, static_cast<std::size_t>(static_cast<std::uint64_t>(number) + 110u)};
    }

    // The number of a shared string in the string table; nothing for nil.
    std::optional<std::size_t> readSharedStringIndex() {
        // New strings are numbered from 0 in the order they appear; a reference adds nothing to
        // the table.
        const auto [tag, index] = readTag();
        switch (tag) {
            case Tag::nil: return std::nullopt;
            case Tag::end: fail("an object ends where a string was expected");
            case Tag::reference:
                if (index >= strings_.size()) fail("string reference " + std::to_string(index) + " out of range");
                return index;
            case Tag::fresh: break;
        }
        const std::size_t length = readLength();
        const std::uint8_t* bytes = take(length);
        // A view of the archive's bytes, not a copy, so it stays valid when strings_ grows.
        strings_.emplace_back(reinterpret_cast<const char*>(bytes), length);
        return strings_.size() - 1;
    }

    std::optional<std::string_view> readSharedString() {
        const std::optional<std::size_t> index = readSharedStringIndex();
        if (!index) return std::nullopt;
        return strings_[*index];
    }

    std::size_t requiredSharedStringIndex() {
        const std::optional<std::size_t> index = readSharedStringIndex();
        if (!index) fail("a required string is nil");
        return *index;
    }

    std::string_view requiredSharedString() { return strings_[requiredSharedStringIndex()]; }

    // Type strings repeat through an archive; each is parsed once.
    const std::vector<TypeSpec>& typesOf(std::size_t stringIndex) {
        // The index is below strings_.size(), so the resize makes room for it. A resize also moves
        // the cached lists, so the returned reference must not be kept across another call.
        if (typeCache_.size() <= stringIndex) typeCache_.resize(strings_.size());
        std::optional<std::vector<TypeSpec>>& cached = typeCache_[stringIndex];
        if (!cached) cached = parseTypes(strings_[stringIndex]);
        return *cached;
    }

    // Gives an index and not a reference, since nested reads add entries and may move the table.
    std::size_t newEntry(Entry::Kind kind) {
        entries_.push_back(Entry{});
        entries_.back().kind = kind;
        return entries_.size() - 1;
    }

    Value referenceTo(std::size_t index) {
        // Checked here once, so that Interpreter can index the table with any reference value
        // without testing it again.
        if (index >= entries_.size()) fail("object reference " + std::to_string(index) + " out of range");
        Value value;
        value.tag = Value::Tag::reference;
        value.reference = index;
        return value;
    }

    // Nothing means nil, which ends a chain of superclasses. A class already read comes back as a
    // reference and is not stored twice.
    std::optional<std::size_t> readClass(int depth) {
        if (depth > maximumNesting) fail("nesting too deep");
        step();
        const auto [tag, index] = readTag();
        switch (tag) {
            case Tag::nil: return std::nullopt;
            case Tag::end: fail("an object ends where a class was expected");
            case Tag::reference:
                // A reference to an object or C string would later be followed as if it were a
                // class.
                if (index >= entries_.size() || entries_[index].kind != Entry::Kind::archivedClass)
                    fail("reference " + std::to_string(index) + " does not name a class");
                return index;
            case Tag::fresh: break;
        }
        // The number is taken before the superclass is read. For a new string object at entry 0,
        // NSString becomes entry 1 and its superclass NSObject entry 2.
        const std::size_t entry = newEntry(Entry::Kind::archivedClass);
        const std::string_view name = requiredSharedString();
        // Every archived class has a name; without one the object cannot be told apart.
        if (name.empty()) fail("a class has no name");
        const std::int64_t version = readInteger();
        const std::optional<std::size_t> superclass = readClass(depth + 1);
        // Written through the index only now, because reading the superclass may have moved the
        // table. The name is a view of the archive and is not affected.
        entries_[entry].name = name;
        entries_[entry].version = version;
        entries_[entry].superclass = superclass;
        return entry;
    }

    Value readObject(int depth) {
        if (depth > maximumNesting) fail("nesting too deep");
        step();
        const auto [tag, index] = readTag();
        switch (tag) {
            case Tag::nil: return Value{};
            case Tag::end: fail("an object ends where an object was expected");
            case Tag::reference: return referenceTo(index);
            case Tag::fresh: break;
        }
        // Numbered before its class and contents are read, so that the contents can refer back to
        // the object.
        const std::size_t entry = newEntry(Entry::Kind::object);
        const std::optional<std::size_t> objectClass = readClass(depth + 1);
        // className relies on every object having a class.
        if (!objectClass) fail("an object has no class");
        entries_[entry].objectClass = objectClass;
        // Values collect in a buffer kept for this depth, then move to the shared list in
        // one piece, so reading an object allocates nothing once the buffers have grown.
        std::vector<Value>& values = scratch_[static_cast<std::size_t>(depth)];
        // Nested objects are read at a greater depth and fill other buffers, so this one stays
        // intact while they are read.
        values.clear();
        while (true) {
            if (position_ == data_.size()) fail("the archive ends early");
            // Looked at without being consumed: any other byte belongs to the type string of the
            // next group.
            if (static_cast<std::int8_t>(data_[position_]) == endLabel) {
                ++position_;
                break;
            }
            const std::size_t types = requiredSharedStringIndex();
            const std::string_view codes = strings_[types];
            // An empty type string does not take this short path and is refused by parseTypes.
            if (!codes.empty() && std::all_of(codes.begin(), codes.end(), isSimpleCode)) {
                // Most groups are one or two plain codes ("@", "+", "iI"): no parse needed.
                for (const char code : codes) readValue(TypeSpec{code, 0, {}}, values, depth + 1);
                continue;
            }
            // Copied: the cache may grow while nested objects are read.
            const std::size_t count = typesOf(types).size();
            for (std::size_t i = 0; i < count; ++i) {
                const TypeSpec typeSpec = (*typeCache_[types])[i];
                readValue(typeSpec, values, depth + 1);
            }
        }
        // Nested objects have already moved their values, so each range is unbroken: for an object
        // holding one new string of one value, the string gets the range at 0 and the outer object
        // starts at 1.
        entries_[entry].valuesStart = values_.size();
        entries_[entry].valuesCount = values.size();
        values_.insert(values_.end(), values.begin(), values.end());
        return referenceTo(entry);
    }

    Value readCString() {
        const auto [tag, index] = readTag();
        switch (tag) {
            case Tag::nil: return Value{};
            case Tag::end: fail("an object ends where a C string was expected");
            case Tag::reference: {
                if (index >= entries_.size() || entries_[index].kind != Entry::Kind::cString)
                    fail("reference " + std::to_string(index) + " does not name a C string");
                Value value;
                value.tag = Value::Tag::text;
                value.text = entries_[index].name;
                return value;
            }
            case Tag::fresh: break;
        }
        // A C string has an identity of its own, so it takes a number in the object table.
        const std::size_t entry = newEntry(Entry::Kind::cString);
        // The characters are a shared string, so two C strings of equal text can have two entries
        // but one place in the string table.
        entries_[entry].name = requiredSharedString();
        Value value;
        value.tag = Value::Tag::text;
        value.text = entries_[entry].name;
        return value;
    }

    // Appends what one type code stands for: a single value for most codes, nothing for 'v' and
    // '!', and the values of all elements or members for arrays and structures. A nil is appended
    // too, which keeps the positions that Interpreter relies on.
    void readValue(const TypeSpec& typeSpec, std::vector<Value>& values, int depth) {
        step();
        Value value;
        switch (typeSpec.code) {
            case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
            case 'l': case 'L': case 'q': case 'Q': case 'B': {
                // Only the unsigned codes are listed; 'B' is read as a signed number.
                const Number number = numberAfter(nextByte(), std::string_view("CSILQ").find(typeSpec.code) != std::string_view::npos);
                // A 'Q' whose eight bytes are all FF, for example, becomes a real of about 1.8e19.
                if (number.beyondSigned) {
                    value.tag = Value::Tag::real;
                    value.real = *number.beyondSigned;
                } else {
                    value.tag = Value::Tag::integer;
                    value.integer = number.integer;
                }
                break;
            }
            case 'f':
            case 'd':
                value.tag = Value::Tag::real;
                value.real = readReal(typeSpec.code);
                break;
            case '*': value = readCString(); break;
            case '%':
            case ':': {
                // For nil the value keeps its default tag, nil.
                if (const std::optional<std::string_view> text = readSharedString()) {
                    value.tag = Value::Tag::text;
                    value.text = *text;
                }
                break;
            }
            case '@': value = readObject(depth); break;
            case '#': {
                const std::optional<std::size_t> archivedClass = readClass(depth);
                if (archivedClass) value = referenceTo(*archivedClass);
                break;
            }
            case '+': {
                // The bytes follow their length directly and take no number in the string table.
                const std::size_t length = readLength();
                const std::uint8_t* bytes = take(length);
                value.tag = Value::Tag::text;
                value.text = std::string_view(reinterpret_cast<const char*>(bytes), length);
                break;
            }
            case '[': {
                // parseType gives every array exactly one member, so front() exists.
                const TypeSpec& element = typeSpec.members.front();
                // Bounds the loop below by the bytes left, even for elements that use none.
                if (typeSpec.count > data_.size() - position_) fail("the archive ends early");
                // Characters are stored without labels and kept together: "[12c]" takes twelve
                // bytes and gives one text value, not twelve integers.
                if (element.code == 'c' || element.code == 'C') {
                    const std::uint8_t* bytes = take(typeSpec.count);
                    value.tag = Value::Tag::text;
                    value.text = std::string_view(reinterpret_cast<const char*>(bytes), typeSpec.count);
                    break;
                }
                for (std::uint64_t i = 0; i < typeSpec.count; ++i) readValue(element, values, depth);
                // Returns instead of breaking, because the elements have added their own values
                // and the push at the end would add a stray nil.
                return;
            }
            case '{':
                for (const TypeSpec& member : typeSpec.members) readValue(member, values, depth);
                return;
            case 'v':
            case '!': return;
            // Every code that isSimpleCode or parseType accepts has a case above. A code added to
            // either needs one here as well.
            default: fail(std::string("values of type ") + typeSpec.code + " cannot be read");
        }
        values.push_back(std::move(value));
    }

    // Splits a type string into its top-level codes: "@{P=ff}" gives two, '@' and a structure with
    // two 'f' members.
    std::vector<TypeSpec> parseTypes(std::string_view types) {
        if (types.empty()) fail("a type string is empty");
        std::size_t at = 0;
        std::vector<TypeSpec> typeSpecs;
        while (at < types.size()) typeSpecs.push_back(parseType(types, at, 0));
        return typeSpecs;
    }

    // Reads one complete type and leaves `at` just behind it, which lets the callers look for a
    // closing bracket or the next type. Leading qualifiers are skipped, so "r*" is read as '*'.
    TypeSpec parseType(std::string_view types, std::size_t& at, int depth) {
        if (depth > maximumTypeDepth) fail("a type string is nested too deeply");
        step();
        while (at < types.size() && std::string_view("rnNoORV").find(types[at]) != std::string_view::npos) ++at;
        if (at >= types.size()) fail("a type string ends early");
        TypeSpec typeSpec;
        typeSpec.code = types[at++];
        switch (typeSpec.code) {
            case 'c': case 'C': case 's': case 'S': case 'i': case 'I': case 'l': case 'L':
            case 'q': case 'Q': case 'B': case 'f': case 'd': case '*': case '%': case ':':
            case '@': case '#': case '+': case 'v': case '!':
                return typeSpec;
            case '[': {
                std::uint64_t count = 0;
                bool sawDigit = false;
                while (at < types.size() && types[at] >= '0' && types[at] <= '9') {
                    count = count * 10 + static_cast<std::uint64_t>(types[at++] - '0');
                    // Tested after every digit, so the count cannot overflow: in an archive of 500
                    // bytes "[5000c]" passes 5, 50 and 500 and fails at 5000.
                    if (count > data_.size()) fail("an array is longer than the archive");
                    sawDigit = true;
                }
                if (!sawDigit) fail("an array type has no length");
                typeSpec.count = count;
                typeSpec.members.push_back(parseType(types, at, depth + 1));
                if (at >= types.size() || types[at] != ']') fail("an array type is not closed");
                ++at;
                return typeSpec;
            }
            case '{': {
                while (at < types.size() && types[at] != '=' && types[at] != '}') ++at;
                // The structure's name has been skipped. Without '=' no members are listed, so
                // "{P}" is a structure that reads nothing.
                if (at < types.size() && types[at] == '=') {
                    ++at;
                    while (at < types.size() && types[at] != '}') typeSpec.members.push_back(parseType(types, at, depth + 1));
                }
                // Catches the end of the string in both the name and the members.
                if (at >= types.size()) fail("a structure type is not closed");
                ++at;
                return typeSpec;
            }
            default: fail(std::string("unknown type code ") + typeSpec.code);
        }
    }

    // Not owned; the views in strings_, entries_ and values_ point into it.
    const std::span<const std::uint8_t> data_;
    // The next unread byte, at most data_.size().
    std::size_t position_ = 0;
    std::int64_t steps_;
    // The position in this list is the number a string reference uses.
    std::vector<std::string_view> strings_;
    // Runs parallel to strings_ but may be shorter; an empty optional is a string not parsed yet.
    std::vector<std::optional<std::vector<TypeSpec>>> typeCache_;
    std::vector<Entry> entries_;
    // The values of all finished objects, one unbroken range for each.
    std::vector<Value> values_;
    // One buffer per nesting depth. The list is never resized after construction, so readObject
    // can hold a reference to its buffer while deeper objects are read.
    std::vector<std::vector<Value>> scratch_;
};

// Turns parsed entries into the values a message body holds.
class Interpreter {
public:
    // The parser must have finished reading and must outlive this object. The budget is eight
    // visits per entry, but at least 1000: 100 entries get 1000 and 200 get 1600. An object is
    // converted again for each reference to it, so a few nested collections that share members
    // could otherwise grow without end.
    explicit Interpreter(const Parser& parser)
        : parser_(parser),
          entries_(parser.entries()),
          budget_(std::max<std::int64_t>(1000, 8 * static_cast<std::int64_t>(entries_.size()))) {}

    // True for the class itself and for every class below it, so a test for "NSString" also
    // accepts NSMutableString. Classes and C strings are not objects and give false.
    bool isKindOf(std::size_t object, std::string_view className) {
        const Entry& entry = entries_[object];
        if (entry.kind != Entry::Kind::object) return false;
        std::optional<std::size_t> current = entry.objectClass;
        // A class chain can only be as long as the table; the bound also stops a loop.
        for (std::size_t hops = 0; current && hops <= entries_.size(); ++hops) {
            if (entries_[*current].name == className) return true;
            current = entries_[*current].superclass;
        }
        return false;
    }

    std::string className(std::size_t object) {
        const Entry& entry = entries_[object];
        if (entry.kind != Entry::Kind::object) return entry.kind == Entry::Kind::cString ? "C string" : "class";
        return utf8(entries_[*entry.objectClass].name);
    }

    // Gives nothing for an object that is not a string, but fails for a string object without
    // characters. An empty string still holds a text value of length 0 and is returned as empty
    // text.
    std::optional<std::u16string> text(std::size_t object, int depth) {
        charge(depth);
        if (!isKindOf(object, "NSString")) return std::nullopt;
        for (const Value& value : parser_.values(entries_[object]))
            if (value.tag == Value::Tag::text) return utf16(value.text);
        fail("a string object holds no characters");
    }

    // Expects the string object first, then the runs: a set number, a length and, where the set is
    // new, its dictionary. For "Hello world" the values string, 1, 5, A, 2, 6, B give A on units 0
    // to 4 and B on units 5 to 10.
    AttributedString attributedString(std::size_t object) {
        const std::span<const Value> values = parser_.values(entries_[object]);
        if (values.empty() || values[0].tag != Value::Tag::reference) fail("the attributed string holds no text");
        std::optional<std::u16string> characters = text(values[0].reference, 1);
        if (!characters) fail("the attributed string holds no text");

        std::vector<std::shared_ptr<const AttributedString::Attributes>> sets;
        std::vector<AttributedString::Run> runs;
        // The UTF-16 units that earlier runs take up. It never exceeds the text's length, so the
        // subtraction in the length check below cannot wrap.
        std::size_t covered = 0;
        std::size_t at = 1;
        while (at < values.size()) {
            if (at + 1 >= values.size() || values[at].tag != Value::Tag::integer || values[at + 1].tag != Value::Tag::integer)
                fail("an attribute run is malformed");
            const std::int64_t number = values[at].integer;
            const std::int64_t length = values[at + 1].integer;
            at += 2;
            if (length < 0) fail("an attribute run has a negative length");
            std::shared_ptr<const AttributedString::Attributes> attributes;
            // Sets are numbered from 1 in order of appearance. The next unused number brings its
            // dictionary along, or nil for a set without attributes; a lower number reuses a set
            // already read.
            if (number == static_cast<std::int64_t>(sets.size()) + 1 && at < values.size() &&
                (values[at].tag == Value::Tag::reference || values[at].tag == Value::Tag::nil)) {
                attributes = attributeSet(values[at]);
                sets.push_back(attributes);
                ++at;
            } else if (number >= 1 && number <= static_cast<std::int64_t>(sets.size())) {
                attributes = sets[static_cast<std::size_t>(number - 1)];
            } else {
                fail("an attribute run names an attribute set that was never archived");
            }
            if (static_cast<std::uint64_t>(length) > characters->size() - covered)
                fail("attribute runs pass the end of the text");
            // A run that is empty or has no attributes is left out, but its set keeps its number
            // and its length still moves the next run.
            if (length > 0 && !attributes->empty())
                runs.push_back({covered, static_cast<std::size_t>(length), attributes});
            covered += static_cast<std::size_t>(length);
        }
        // The runs may stop before the end of the text; the rest then belongs to no run.
        return AttributedString(std::move(*characters), std::move(runs));
    }

private:
    // Each visit counts against one budget for the whole message, while the depth counts only the
    // current path.
    void charge(int depth) {
        if (depth > maximumInterpretationDepth) fail("nesting too deep");
        if (--budget_ < 0) fail("too many objects");
    }

    std::shared_ptr<const AttributedString::Attributes> attributeSet(const Value& value) {
        if (value.tag == Value::Tag::nil) return std::make_shared<const AttributedString::Attributes>();
        // Paid once per set, since later runs share the same pointer.
        charge(1);
        if (!isKindOf(value.reference, "NSDictionary")) fail("an attribute set is not a dictionary");
        return std::make_shared<const AttributedString::Attributes>(dictionary(value.reference, 1));
    }

    ArchivedObject value(const Value& value, int depth) {
        switch (value.tag) {
            case Value::Tag::nil: return ArchivedObject();
            case Value::Tag::integer: return ArchivedObject::integer(value.integer);
            case Value::Tag::real: return ArchivedObject::real(value.real);
            case Value::Tag::text: return ArchivedObject::string(utf8(value.text));
            case Value::Tag::reference: return object(value.reference, depth);
        }
        return ArchivedObject();
    }

    // The values of an object after its leading count, checked to hold `count` of them.
    std::span<const Value> counted(std::span<const Value> values, std::size_t perItem, std::size_t& count) {
        if (values.empty() || values[0].tag != Value::Tag::integer || values[0].integer < 0)
            fail("a collection has no count");
        // Cast only after the test for a negative count.
        count = static_cast<std::size_t>(values[0].integer);
        // Dividing avoids the overflow that count * perItem could cause. A dictionary stored as 2,
        // key, value, key, value has five values, and (5 - 1) / 2 = 2 covers its count.
        if (count > (values.size() - 1) / perItem) fail("a collection holds fewer members than it declares");
        return values.subspan(1, count * perItem);
    }

    ArchivedObject::Dictionary dictionary(std::size_t index, int depth) {
        std::size_t count = 0;
        const std::span<const Value> pairs = counted(parser_.values(entries_[index]), 2, count);
        ArchivedObject::Dictionary dictionary;
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<std::string> key = keyText(pairs[2 * i], depth + 1);
            // Converted even when the key will be dropped, so damage inside the member still fails
            // the read.
            ArchivedObject member = value(pairs[2 * i + 1], depth + 1);
            // A later pair with the same key replaces the earlier one.
            if (key) dictionary.insert_or_assign(std::move(*key), std::move(member));
        }
        return dictionary;
    }

    // A dictionary key as text; nothing for keys that are not strings.
    std::optional<std::string> keyText(const Value& key, int depth) {
        if (key.tag == Value::Tag::text) return utf8(key.text);
        if (key.tag != Value::Tag::reference) return std::nullopt;
        // Text held directly in the value costs nothing; only a key reached through a reference is
        // charged.
        charge(depth);
        const Entry& entry = entries_[key.reference];
        if (entry.kind == Entry::Kind::cString) return utf8(entry.name);
        if (entry.kind != Entry::Kind::object || isKindOf(key.reference, "NSAttributedString") ||
            !isKindOf(key.reference, "NSString"))
            return std::nullopt;
        for (const Value& member : parser_.values(entry))
            if (member.tag == Value::Tag::text) return utf8(member.text);
        fail("a string object holds no characters");
    }

    // Converts one entry by the first class test that matches, so the order of the tests decides
    // when a class chain fits several. Members are converted one level deeper, which ends a loop
    // of references with "nesting too deep".
    ArchivedObject object(std::size_t index, int depth) {
        charge(depth);
        const Entry& entry = entries_[index];
        if (entry.kind == Entry::Kind::cString) return ArchivedObject::string(utf8(entry.name));
        if (entry.kind == Entry::Kind::archivedClass) return ArchivedObject::other(utf8(entry.name));
        const std::span<const Value> values = parser_.values(entry);

        // An attributed string inside an attribute is not expanded; only its class name is kept.
        if (isKindOf(index, "NSAttributedString")) return ArchivedObject::other(className(index));
        if (isKindOf(index, "NSString")) {
            for (const Value& value : values)
                if (value.tag == Value::Tag::text) return ArchivedObject::string(utf8(value.text));
            fail("a string object holds no characters");
        }
        if (isKindOf(index, "NSNumber")) {
            // A number object holds its type code as text, then the value itself.
            if (values.size() < 2 || values[0].tag != Value::Tag::text || values[0].text.empty())
                fail("a number object is malformed");
            // The last character is the code, so qualifiers before it do not matter.
            const char code = values[0].text.back();
            const Value& number = values[1];
            if (code == 'f' || code == 'd') {
                return ArchivedObject::real(number.tag == Value::Tag::real ? number.real
                                                                          : static_cast<double>(number.integer));
            }
            // An unsigned value past the signed range was stored as a real and stays one.
            if (number.tag == Value::Tag::real) return ArchivedObject::real(number.real);
            if (number.tag != Value::Tag::integer) fail("a number object is malformed");
            // Only 'B' makes a boolean; a 1 stored under 'c' stays the integer 1.
            if (code == 'B') return ArchivedObject::boolean(number.integer != 0);
            return ArchivedObject::integer(number.integer);
        }
        if (isKindOf(index, "NSDictionary")) return ArchivedObject::dictionary(dictionary(index, depth));
        // A set becomes an array in the order in which it was archived.
        if (isKindOf(index, "NSArray") || isKindOf(index, "NSSet")) {
            std::size_t count = 0;
            const std::span<const Value> members = counted(values, 1, count);
            ArchivedObject::Array array;
            for (const Value& member : members) array.push_back(value(member, depth + 1));
            return ArchivedObject::array(std::move(array));
        }
        if (isKindOf(index, "NSData")) {
            // The bytes are the first text value; a length stored before them is passed over.
            for (const Value& member : values)
                if (member.tag == Value::Tag::text)
                    return ArchivedObject::data(ArchivedObject::Bytes(member.text.begin(), member.text.end()));
            return ArchivedObject::data({});
        }
        if (isKindOf(index, "NSURL")) {
            // The relative part is the last string the address holds; the base, if any, is
            // written before it.
            std::optional<std::string> relative;
            for (const Value& member : values) {
                ArchivedObject part = value(member, depth + 1);
                // Parts that are not plain strings, such as a number or a base that is itself an
                // NSURL, leave the result unchanged.
                if (part.kind() == ArchivedObject::Kind::string) relative = *part.text();
            }
            if (relative) return ArchivedObject::url(*relative);
            return ArchivedObject::other(className(index));
        }
        if (isKindOf(index, "NSDate")) {
            for (const Value& member : values)
                if (member.tag == Value::Tag::real || member.tag == Value::Tag::integer)
                    return ArchivedObject::date(member.tag == Value::Tag::real ? member.real
                                                                               : static_cast<double>(member.integer));
        }
        // Reached by classes without a conversion, and by a date that holds no number.
        return ArchivedObject::other(className(index));
    }

    const Parser& parser_;
    const std::vector<Entry>& entries_;
    std::int64_t budget_;
};

}  // namespace

TypedstreamContent readTypedstream(std::span<const std::uint8_t> data) {
    // Must be declared before the interpreter, which keeps references into it.
    Parser parser(data);
    const std::optional<std::size_t> root = parser.readArchive();
    TypedstreamContent content;
    // No root object is not an error: the content goes back as it was constructed.
    if (!root) return content;
    Interpreter interpreter(parser);
    // Tested before plain strings, since only this branch keeps the attribute runs.
    if (interpreter.isKindOf(*root, "NSAttributedString")) {
        content.kind = TypedstreamContent::Kind::text;
        content.text = interpreter.attributedString(*root);
    } else if (std::optional<std::u16string> text = interpreter.text(*root, 0)) {
        content.kind = TypedstreamContent::Kind::text;
        content.text = AttributedString(std::move(*text));
    } else {
        content.kind = TypedstreamContent::Kind::other;
        // For a dictionary as root, for example, this is "NSDictionary" or the name of its
        // archived subclass.
        content.className = interpreter.className(*root);
    }
    return content;
}

}  // namespace cobaltmere::messagesource
