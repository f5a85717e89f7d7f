/*
 * Exercises the binary property list reader and its value type with small files built in memory.
 * Most tests compose objects with PropertyListWriter, sometimes patch bytes of the finished file,
 * and then compare either the decoded root or the reason carried by PropertyListError. The byte
 * positions used when patching depend on the layout the writer produces: an eight-byte header, the
 * objects, the offset table and a 32-byte trailer. Later tests build deep, cyclic and heavily
 * shared graphs, whose limits depend on exact object counts, so adding or removing an object there
 * changes what is measured.
 */
#include "MessageSource/PropertyList/BinaryPropertyList.h"

#include "TestSupport/PropertyListWriter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace cobaltmere::messagesource {
namespace {

using testsupport::Bytes;
using testsupport::PropertyListWriter;

// The reason a parse of the whole tree fails with, or "" when it succeeds.
std::string failureOf(const Bytes& file) {
    // Construction and root() both sit inside the try, so a reason raised by either step comes
    // back the same way.
    try {
        BinaryPropertyList(file).root();
        return "";
    } catch (const PropertyListError& error) {
        // Checked on each failure passing through here, so the full message stays the fixed prefix
        // followed by the bare reason.
        EXPECT_EQ(std::string(error.what()), "property list malformed: " + error.reason());
        return error.reason();
    }
}

// The object is added as raw bytes, so it may be malformed on purpose. It becomes object 0 and
// also the top object, and root() decodes it directly.
Bytes singleObject(const Bytes& objectBytes) {
    PropertyListWriter writer;
    return writer.finish(writer.addRaw(objectBytes));
}

// The reader is a temporary. The returned value keeps its strings, data and containers through
// shared pointers, so it can be used after the reader is gone.
PropertyListValue rootOf(const Bytes& file) { return BinaryPropertyList(file).root(); }

// Overwrites bytes in place, most significant first, and leaves the file size alone. With value 43
// and width 8 it stores seven zero bytes and then 43. The caller must make sure that at + width
// stays within the file.
void putBigEndian(Bytes& file, std::size_t at, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) file[at + static_cast<std::size_t>(width - 1 - i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The 42 bytes are 8 of header, 1 of object, 1 of offset table and 32 of trailer, which puts the
// table at 9. The truncated copy has 39 bytes, one less than header and trailer need together, and
// must be refused before any trailer field counts.
TEST(BinaryPropertyList, OpensTheSmallestFileAndRefusesOneByteLess) {
    const Bytes smallest = singleObject({0x09});
    ASSERT_EQ(smallest.size(), 42u);
    const BinaryPropertyList list(smallest);
    EXPECT_EQ(list.offsetSize(), 1);
    EXPECT_EQ(list.referenceSize(), 1);
    EXPECT_EQ(list.objectCount(), 1u);
    EXPECT_EQ(list.offsetTableStart(), 9u);
    EXPECT_EQ(list.root(), PropertyListValue::boolean(true));

    Bytes short39(smallest.begin(), smallest.begin() + 39);
    EXPECT_EQ(failureOf(short39), "not a binary property list");
    Bytes wrongMagic = smallest;
    wrongMagic[7] = '1';
    EXPECT_EQ(failureOf(wrongMagic), "not a binary property list");
}

// Each case damages one field of an otherwise good file, so the refusal can be put down to that
// field. The trailer fills the last 32 bytes: offset size at +6, reference size at +7, object
// count at +8, top object at +16 and table start at +24, the last three being eight bytes wide.
TEST(BinaryPropertyList, RefusesInconsistentTrailers) {
    const Bytes good = singleObject({0x09});
    const std::size_t trailer = good.size() - 32;
    struct Case {
        const char* name;
        std::size_t at;
        std::uint64_t value;
        int width;
    };
    // The values sit just beyond what is allowed. The file has 42 bytes and its trailer starts at
    // 10, so a count of 43 exceeds the file size, a table start of 11 lies inside the trailer, and
    // a table at 10 would have its single one-byte entry overlap the trailer's first byte.
    const Case cases[] = {
        {"offset size 0", trailer + 6, 0, 1},
        {"offset size 9", trailer + 6, 9, 1},
        {"reference size 0", trailer + 7, 0, 1},
        {"object count 0", trailer + 8, 0, 8},
        {"object count beyond the file", trailer + 8, 43, 8},
        {"top object equal to the count", trailer + 16, 1, 8},
        {"table start inside the header", trailer + 24, 7, 8},
        {"table start inside the trailer", trailer + 24, good.size() - 31, 8},
        {"table that does not fit", trailer + 24, 10, 8},
    };
    for (const Case& c : cases) {
        Bytes file = good;
        putBigEndian(file, c.at, c.value, c.width);
        EXPECT_EQ(failureOf(file), "trailer is inconsistent") << c.name;
    }
}

// The single object lies at offset 8. Entry 7 points into the header and entry 9 at the offset
// table, so the two values bracket the valid range from both sides.
TEST(BinaryPropertyList, RefusesOffsetsOutsideTheObjects) {
    for (const std::uint8_t entry : {std::uint8_t{7}, std::uint8_t{9}}) {
        Bytes file = singleObject({0x09});
        file[9] = entry;  // the one offset-table entry; 9 is the table's own start
        EXPECT_EQ(failureOf(file), "object offset out of range") << int(entry);
    }
}

// One row of the marker table. For a row with a failure, `expected` is left as the null value and
// is not compared.
struct ObjectCase {
    const char* name;
    Bytes object;
    PropertyListValue expected;
    const char* failure;  // "" when the object reads
};

class ObjectMarkers : public ::testing::TestWithParam<ObjectCase> {};

// The reason is compared first for both outcomes. The value is read in a second parse, and only
// for rows expected to succeed, because rootOf would throw on the others.
TEST_P(ObjectMarkers, ReadsOrRefusesExactly) {
    const ObjectCase& c = GetParam();
    const Bytes file = singleObject(c.object);
    EXPECT_EQ(failureOf(file), c.failure);
    if (std::string(c.failure).empty()) {
        EXPECT_EQ(rootOf(file), c.expected);
    }
}

// Takes the head by value and appends to that copy, so a shared constant such as eightFF can be
// passed without being changed.
Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Serves as the payload of -1 in the eight-byte integer, and as a high half that must not affect
// the result in the sixteen-byte integer and UID.
const Bytes eightFF(8, 0xFF);

// A marker's high four bits give the type and its low four bits a size or count. Integer 0x12 has
// 2^2 = 4 bytes, so 0x15 would mean 32, while UID 0x80 has one byte and 0x8F sixteen. A low half
// of F in data or strings says that an integer object with the length follows: 0x4F 0x10 0x03 is
// three bytes of data. The UTF-16 length 0x1E counts units, so it asks for 60 bytes although 33
// remain. Bytes(9, 0x14) is the marker plus a high half of eight filler bytes.
INSTANTIATE_TEST_SUITE_P(
    BinaryPropertyList, ObjectMarkers,
    ::testing::Values(
        ObjectCase{"null", {0x00}, PropertyListValue(), ""},
        ObjectCase{"false", {0x08}, PropertyListValue::boolean(false), ""},
        ObjectCase{"true", {0x09}, PropertyListValue::boolean(true), ""},
        ObjectCase{"fill byte", {0x0F}, {}, "unknown simple value"},
        ObjectCase{"one-byte integer", {0x10, 0xFF}, PropertyListValue::integer(255), ""},
        ObjectCase{"four-byte unsigned", {0x12, 0xFF, 0xFF, 0xFF, 0xFF}, PropertyListValue::integer(4294967295LL), ""},
        ObjectCase{"eight-byte signed", concat({0x13}, eightFF), PropertyListValue::integer(-1), ""},
        ObjectCase{"sixteen bytes, high half ignored", concat(concat({0x14}, eightFF), {0, 0, 0, 0, 0, 0, 0, 5}),
                   PropertyListValue::integer(5), ""},
        ObjectCase{"sixteen bytes, low half too large", concat(Bytes(9, 0x14), {0x80, 0, 0, 0, 0, 0, 0, 0}), {},
                   "integer too large"},
        ObjectCase{"integer width 32", {0x15}, {}, "integer width 32"},
        ObjectCase{"real width 2", {0x21, 0x3F, 0xC0}, {}, "real width 2"},
        ObjectCase{"single precision", {0x22, 0x3F, 0xC0, 0x00, 0x00}, PropertyListValue::real(1.5), ""},
        ObjectCase{"double precision", {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, PropertyListValue::real(1.5), ""},
        ObjectCase{"date", {0x33, 0x41, 0xCD, 0xCD, 0x65, 0x00, 0, 0, 0}, PropertyListValue::date(1000000000.0), ""},
        ObjectCase{"bad date marker", {0x34}, {}, "bad date marker"},
        ObjectCase{"data with a long length", {0x4F, 0x10, 0x03, 1, 2, 3}, PropertyListValue::data({1, 2, 3}), ""},
        ObjectCase{"length too wide", {0x4F, 0x14}, {}, "length too wide"},
        ObjectCase{"bad length marker", {0x4F, 0x20}, {}, "bad length marker"},
        ObjectCase{"length out of range", concat({0x4F, 0x13}, {0, 0, 0, 0, 0x10, 0, 0, 0}), {}, "length out of range"},
        ObjectCase{"data past the end", {0x4F, 0x10, 0x28}, {}, "value runs past the end"},
        ObjectCase{"ASCII string", {0x52, 'h', 'i'}, PropertyListValue::string("hi"), ""},
        ObjectCase{"non-ASCII in ASCII string", {0x52, 'h', 0xC3}, {}, "non-ASCII in ASCII string"},
        ObjectCase{"UTF-16 pair", {0x62, 0xD8, 0x3D, 0xDE, 0x00}, PropertyListValue::string("\xF0\x9F\x98\x80"), ""},
        ObjectCase{"lone high surrogate", {0x61, 0xD8, 0x3D}, PropertyListValue::string("\xEF\xBF\xBD"), ""},
        ObjectCase{"UTF-16 string too long", {0x6F, 0x10, 0x1E}, {}, "string too long"},
        ObjectCase{"one-byte UID", {0x80, 0x05}, PropertyListValue::uid(5), ""},
        ObjectCase{"sixteen-byte UID keeps its low eight bytes", concat(concat({0x8F}, eightFF), {0, 0, 0, 0, 0, 0, 1, 2}),
                   PropertyListValue::uid(258), ""},
        ObjectCase{"unknown object type", {0x70}, {}, "unknown object type 7"},
        ObjectCase{"unknown object type 15", {0xF0}, {}, "unknown object type 15"},
        ObjectCase{"array naming a missing object", {0xA1, 0x07}, {}, "object reference 7 out of range"},
        ObjectCase{"array longer than the object count allows", {0xA3, 0, 0, 0}, {}, "collection too large"}),
    [](const ::testing::TestParamInfo<ObjectCase>& info) {
        // GoogleTest accepts letters, digits and underscores in parameter names, so "length too
        // wide" becomes "length_too_wide". Names must still differ after this replacement. The
        // cast to unsigned char matters because isalnum is undefined for negative values.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(BinaryPropertyList, ReadsContainers) {
    PropertyListWriter writer;
    const auto a = writer.addString("a");
    const auto one = writer.addInt(1);
    const auto two = writer.addInt(2);
    // Stored as 2 before 1, so a reader that sorted the members would give a different array.
    const auto set = writer.addSet({two, one});
    // Both pairs name the same key object, first with the integer and then with the set.
    const auto dictionary = writer.addDictionary({{a, one}, {a, set}});
    const PropertyListValue root = rootOf(writer.finish(dictionary));

    // A key met again replaces the earlier value; a set reads as an array in stored order.
    const PropertyListValue expected = PropertyListValue::dictionary(
        {{"a", PropertyListValue::array({PropertyListValue::integer(2), PropertyListValue::integer(1)})}});
    EXPECT_EQ(root, expected);
}

// The integer is a readable object and would do as a value, so the refusal comes from its use as a
// key.
TEST(BinaryPropertyList, RefusesDictionaryKeysThatAreNotStrings) {
    PropertyListWriter writer;
    const auto key = writer.addInt(1);
    EXPECT_EQ(failureOf(writer.finish(writer.addDictionary({{key, key}}))), "dictionary key is not a string");
}

TEST(BinaryPropertyList, EndsCyclesAtTheDepthLimit) {
    PropertyListWriter writer;
    const auto array = writer.addArray({});
    // The array has to exist before its own reference is known, so it is added empty and then
    // given itself as its member.
    writer.setArray(array, {array});
    EXPECT_EQ(failureOf(writer.finish(array)), "nesting too deep");

    // 33 levels (the root and 32 below it) are accepted; one more is not.
    for (const int levels : {33, 34}) {
        PropertyListWriter nested;
        auto inner = nested.addNull();
        // The null is the innermost level and the loop adds levels - 1 arrays around it: 32 arrays
        // for 33 levels.
        for (int i = 1; i < levels; ++i) inner = nested.addArray({inner});
        EXPECT_EQ(failureOf(nested.finish(inner)), levels == 33 ? "" : "nesting too deep") << levels;
    }
}

TEST(BinaryPropertyList, ChargesEverySharedReadAgainstTheBudget) {
    // 125 objects give a budget of 1000 reads: a top array naming an array of 250 members
    // three times and the leaf `leaves` times takes 1 + 3 × 251 + leaves reads.
    for (const int leaves : {246, 247}) {
        PropertyListWriter writer;
        const auto leaf = writer.addNull();
        // These nulls are referenced by nothing. They bring the object count to 125: the leaf, 122
        // fillers, the wide array and the top array.
        for (int i = 0; i < 122; ++i) writer.addNull();
        // One visit costs 251 reads, the array itself and its 250 members. Three visits make 753,
        // so with the top array and 246 leaves the total is exactly 1000, and one more leaf goes
        // over.
        const auto wide = writer.addArray(std::vector<PropertyListWriter::Ref>(250, leaf));
        std::vector<PropertyListWriter::Ref> members(3, wide);
        members.insert(members.end(), static_cast<std::size_t>(leaves), leaf);
        const auto top = writer.addArray(members);
        // References count from zero, so 124 confirms the 125 objects on which the budget
        // arithmetic rests.
        ASSERT_EQ(top, 124u);
        EXPECT_EQ(failureOf(writer.finish(top)), leaves == 246 ? "" : "too many objects") << leaves;
    }
}

TEST(BinaryPropertyList, SharesRepeatedBlobsInsteadOfCopyingThem) {
    // A small file that names one large blob a thousand times must not cost a thousand copies.
    PropertyListWriter writer;
    const auto blob = writer.addData(Bytes(100000, 0xAB));
    // The length of a collection is bounded by the object count, as the refused three-member array
    // in ObjectMarkers shows. The fillers raise the count to 502 so that 999 members are accepted.
    for (int i = 0; i < 500; ++i) writer.addNull();
    const auto top = writer.addArray(std::vector<PropertyListWriter::Ref>(999, blob));
    const PropertyListValue root = rootOf(writer.finish(top));
    const auto& members = *root.arrayValue();
    ASSERT_EQ(members.size(), 999u);
    EXPECT_EQ(members.front().dataValue()->size(), 100000u);
    // Equal addresses prove that both members share one buffer; comparing contents would also pass
    // for copies.
    EXPECT_EQ(members.front().dataValue(), members.back().dataValue());
}

TEST(BinaryPropertyList, RefusesReferencesWithTheTopBitSet) {
    PropertyListWriter writer;
    const auto leaf = writer.addNull();
    const auto top = writer.addArray({leaf});
    // Eight-byte references are needed here because the test sets the highest bit of a 64-bit
    // reference.
    Bytes file = writer.finish(top, {0, 8});
    // The array's one reference is the eight bytes after its marker.
    const std::size_t reference = file.size() - 32 - 2 - 8;
    // Counting back from the end skips the 32-byte trailer, two one-byte table entries and the
    // reference. Finding the marker just before that position confirms the layout before the file
    // is patched.
    ASSERT_EQ(file[reference - 1], 0xA1);
    // The leaf is object 0, so the other seven bytes are zero and the reference becomes 2^63.
    file[reference] = 0x80;
    // Written unsigned, never as a negative number.
    EXPECT_EQ(failureOf(file), "object reference 9223372036854775808 out of range");
}

// Equal payloads of different kinds must stay apart: 7 as an integer is not 7 as a UID, and a date
// of 1.0 differs from a real of 1.0 although both hold a double. The dictionaries are built
// separately, so their equality has to come from the entries and not from a shared pointer.
TEST(PropertyListValue, AccessorsAnswerOnlyForTheirOwnKind) {
    const PropertyListValue number = PropertyListValue::integer(7);
    EXPECT_EQ(number.intValue(), 7);
    EXPECT_FALSE(number.uidValue());
    EXPECT_EQ(number.stringValue(), nullptr);
    EXPECT_EQ(PropertyListValue::uid(7).uidValue(), 7u);
    EXPECT_FALSE(PropertyListValue::uid(7).intValue());
    EXPECT_NE(PropertyListValue::date(1.0), PropertyListValue::real(1.0));
    EXPECT_EQ(PropertyListValue::dictionary({{"k", number}}), PropertyListValue::dictionary({{"k", number}}));
    EXPECT_NE(PropertyListValue::dictionary({{"k", number}}), PropertyListValue::dictionary({{"j", number}}));
}

}  // namespace
}  // namespace cobaltmere::messagesource
