/*
 * Feeds TypedstreamDecoder::decode with archived message bodies and checks the attributed string
 * it returns or the reason it gives for refusing. Input comes from bytes written by hand, from
 * TypedstreamWriter and from KeyedArchiveWriter; the handwritten bytes also check the typedstream
 * writer, on which many other tests here rely. Reasons are compared word for word, because their
 * opening tells which reader refused: "typedstream raised" or "keyed archive raised". Keyed
 * archives without usable text go on to the typedstream reader, while damaged ones are reported at
 * once. Positions and run lengths count UTF-16 units throughout.
 */
#include "MessageSource/Body/TypedstreamDecoder.h"

#include "MessageSource/UnicodeText.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/TypedstreamWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace cobaltmere::messagesource {
namespace {

using testsupport::Bytes;
using testsupport::KeyedArchiveWriter;
using testsupport::TypedstreamWriter;
using Attribute = TypedstreamWriter::Attribute;

// Spelled out here rather than taken from the production code, so these tests also hold the
// literal attribute names in place.
const std::string partKey = "__kIMMessagePartAttributeName";
const std::string transferKey = "__kIMFileTransferGUIDAttributeName";
const std::string mentionKey = "__kIMMentionConfirmedMention";
const std::string placeholder = "\xEF\xBF\xBC";  // U+FFFC
const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

// Takes ints so that hexadecimal constants, characters and int variables can stand in one list
// without narrowing errors. Each value is cut to its low eight bits.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes bytes;
    for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

// Adds the characters alone, with no length and no terminator. The caller has to write the length
// byte first.
void append(Bytes& bytes, const std::string& text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

// "Hello" with message part 0, written byte by byte as the archiver lays it out.
Bytes helloBody() {
    // The header is these 2 bytes, the 11 of "streamtyped" and the 3 that follow, 16 in all. The
    // truncation test relies on that number.
    Bytes b = bytesOf({0x04, 0x0B});
    append(b, "streamtyped");
    // The last byte, 0x12, is 18, the length of the name appended next. The other names have their
    // lengths in front in the same way, so a changed name needs a changed byte. Strings and
    // classes written once are later named by their place in a table, so adding one here would
    // also shift the references after it.
    b.insert(b.end(), {0x81, 0xE8, 0x03, 0x84, 0x01, '@', 0x84, 0x84, 0x84, 0x12});
    append(b, "NSAttributedString");
    b.insert(b.end(), {0x00, 0x84, 0x84, 0x08});
    append(b, "NSObject");
    b.insert(b.end(), {0x00, 0x85, 0x92, 0x84, 0x84, 0x84, 0x08});
    append(b, "NSString");
    b.insert(b.end(), {0x01, 0x94, 0x84, 0x01, '+', 0x05});
    append(b, "Hello");
    // After the type string "iI" come the number of the attribute set, 1, and the length of the
    // run, 5 units for "Hello". The set itself follows at its first use.
    b.insert(b.end(), {0x86, 0x84, 0x02, 'i', 'I', 0x01, 0x05, 0x92, 0x84, 0x84, 0x84, 0x0C});
    append(b, "NSDictionary");
    // Ends with 0x1D, which is 29, the length of partKey.
    b.insert(b.end(), {0x00, 0x94, 0x84, 0x01, 'i', 0x01, 0x92, 0x84, 0x96, 0x96, 0x1D});
    append(b, partKey);
    b.insert(b.end(), {0x86, 0x92, 0x84, 0x84, 0x84, 0x08});
    append(b, "NSNumber");
    b.insert(b.end(), {0x00, 0x84, 0x84, 0x07});
    append(b, "NSValue");
    // The three closing 0x86 bytes end the number, the dictionary and the attributed string, in
    // that order. The truncation test cuts exactly these three.
    b.insert(b.end(), {0x00, 0x94, 0x84, 0x01, '*', 0x84, 0x99, 0x99, 0x00, 0x86, 0x86, 0x86});
    return b;
}

// A comparable copy of one span the decoder reports: where it starts, how many UTF-16 units it
// covers and the attribute's value there.
struct Span {
    std::size_t location;
    std::size_t length;
    ArchivedObject value;
    // Lets EXPECT_EQ compare whole vectors of spans; the defaulted operator compares member by
    // member.
    friend bool operator==(const Span&, const Span&) = default;
};

// Stretches of text that lack the key give no span, so the result may have gaps or be empty. In
// the mention case below, 7 units of text yield the single span {3, 3}.
std::vector<Span> spansOf(const AttributedString& text, const std::string& key) {
    std::vector<Span> result;
    for (const auto& span : text.spans(key)) result.push_back({span.location, span.length, span.value});
    return result;
}

TEST(TypedstreamDecoder, ReadsTheArchiversOwnLayout) {
    const Bytes body = helloBody();
    // Checks the writer before the decoder: its output must match the handwritten archive byte for
    // byte. Without this, the writer and the decoder could share a mistake and still agree in the
    // tests that use both.
    EXPECT_EQ(testsupport::typedstreamBody("Hello", {{5, 0}}, {{Attribute::integer(partKey, 0)}}), body);

    const auto result = TypedstreamDecoder::decode(body);
    // A fatal assertion, because the lines below dereference the attributed string, which needs a
    // decoded result.
    ASSERT_TRUE(result.isDecoded()) << result.reason();
    EXPECT_EQ(result.attributedString()->text(), u"Hello");
    EXPECT_EQ(spansOf(*result.attributedString(), partKey), (std::vector<Span>{{0, 5, ArchivedObject::integer(0)}}));
}

// A body as the phone archives it: text, runs of (UTF-16 length, attribute set).
struct BodyCase {
    const char* name;
    // In UTF-8, unlike expectedText. Run lengths therefore can't be read off its size: the
    // grinning face is 4 bytes here but 2 units in a run.
    std::string text;
    // The second number is an index into sets, counted from 0. Several runs may name the same set.
    std::vector<std::pair<std::uint64_t, std::size_t>> runs;
    std::vector<TypedstreamWriter::Attributes> sets;
    std::u16string expectedText;
    std::string key;              // the attribute checked
    std::vector<Span> expected;   // its spans
};

class RealShapedBodies : public ::testing::TestWithParam<BodyCase> {};

// Decodes the typedstream first and checks it against the table, then builds the same body as a
// keyed archive and requires an equal result. The last comparison covers the complete attributed
// string, so attributes under keys other than c.key have to agree as well.
TEST_P(RealShapedBodies, DecodeWithTheirAttributesInBothArchiveFormats) {
    const BodyCase& c = GetParam();

    const auto fromTypedstream = TypedstreamDecoder::decode(testsupport::typedstreamBody(c.text, c.runs, c.sets));
    ASSERT_TRUE(fromTypedstream.isDecoded()) << fromTypedstream.reason();
    EXPECT_EQ(fromTypedstream.attributedString()->text(), c.expectedText);
    EXPECT_EQ(spansOf(*fromTypedstream.attributedString(), c.key), c.expected);

    // The same body as a keyed archive.
    KeyedArchiveWriter keyed;
    // Filled in the order of c.sets, so that a run's set index also finds its dictionary here.
    std::vector<KeyedArchiveWriter::UID> dictionaries;
    for (const auto& set : c.sets) {
        std::vector<std::pair<KeyedArchiveWriter::UID, KeyedArchiveWriter::UID>> entries;
        for (const Attribute& attribute : set) {
            const auto key = keyed.addString(attribute.key);
            // An attribute holds either a text or a number; without a text, the number is
            // archived.
            const auto value = attribute.text ? keyed.addString(*attribute.text)
                                              : keyed.addValue(PropertyListValue::integer(attribute.number));
            entries.emplace_back(key, value);
        }
        dictionaries.push_back(keyed.addDictionary(entries));
    }
    std::vector<std::pair<std::uint64_t, KeyedArchiveWriter::UID>> runs;
    // Runs that name the same set get the same UID, so the dictionary is shared in the archive
    // rather than written twice.
    for (const auto& [length, set] : c.runs) runs.emplace_back(length, dictionaries[set]);
    const auto fromKeyed = TypedstreamDecoder::decode(keyed.finish(keyed.addAttributedString(c.text, runs)));
    ASSERT_TRUE(fromKeyed.isDecoded()) << fromKeyed.reason();
    EXPECT_EQ(*fromKeyed.attributedString(), *fromTypedstream.attributedString());
}

// The runs of a row add up to the UTF-16 length of its text. For the link that is 6 + 19 + 4 = 29,
// and the link's span starts at 6 with length 19. A run may even end inside a surrogate pair: the
// split emoji gives spans {0, 1} and {1, 1}, which the decoder must keep apart. The row that
// reuses a set expects three spans, since the value goes from 0 to 1 and back to 0. Empty text has
// no runs, no sets and no spans.
INSTANTIATE_TEST_SUITE_P(
    TypedstreamDecoder, RealShapedBodies,
    ::testing::Values(
        BodyCase{"plain_text", "See you at eight", {{16, 0}}, {{Attribute::integer(partKey, 0)}}, u"See you at eight",
                 partKey, {{0, 16, ArchivedObject::integer(0)}}},
        BodyCase{"mention",
                 "Hi Ann!",
                 {{3, 0}, {3, 1}, {1, 0}},
                 {{Attribute::integer(partKey, 0)},
                  {Attribute::integer(partKey, 0), Attribute::string(mentionKey, "+15551234567")}},
                 u"Hi Ann!",
                 mentionKey,
                 {{3, 3, ArchivedObject::string("+15551234567")}}},
        BodyCase{"part_numbers_with_attachment_guids",
                 placeholder + placeholder + "Look",
                 {{1, 0}, {1, 1}, {4, 2}},
                 {{Attribute::integer(partKey, 0), Attribute::string(transferKey, "at_0_AAAA")},
                  {Attribute::integer(partKey, 1), Attribute::string(transferKey, "at_1_BBBB")},
                  {Attribute::integer(partKey, 2)}},
                 u"\uFFFC\uFFFCLook",
                 transferKey,
                 {{0, 1, ArchivedObject::string("at_0_AAAA")}, {1, 1, ArchivedObject::string("at_1_BBBB")}}},
        BodyCase{"emoji_outside_the_basic_plane_counts_two_units",
                 grinning + "ok",
                 {{2, 0}, {2, 1}},
                 {{Attribute::integer(partKey, 0)}, {Attribute::integer(partKey, 1)}},
                 u"\U0001F600ok",
                 partKey,
                 {{0, 2, ArchivedObject::integer(0)}, {2, 2, ArchivedObject::integer(1)}}},
        BodyCase{"surrogate_pair_split_across_runs",
                 grinning,
                 {{1, 0}, {1, 1}},
                 {{Attribute::integer(partKey, 0)}, {Attribute::integer(partKey, 1)}},
                 u"\U0001F600",
                 partKey,
                 {{0, 1, ArchivedObject::integer(0)}, {1, 1, ArchivedObject::integer(1)}}},
        BodyCase{"link",
                 "go to https://example.com now",
                 {{6, 0}, {19, 1}, {4, 0}},
                 {{Attribute::integer(partKey, 0)},
                  {Attribute::integer(partKey, 0), Attribute::string("__kIMLinkAttributeName", "https://example.com")}},
                 u"go to https://example.com now",
                 "__kIMLinkAttributeName",
                 {{6, 19, ArchivedObject::string("https://example.com")}}},
        BodyCase{"runs_reusing_an_earlier_set",
                 "abc",
                 {{1, 0}, {1, 1}, {1, 0}},
                 {{Attribute::integer(partKey, 0)}, {Attribute::integer(partKey, 1)}},
                 u"abc",
                 partKey,
                 {{0, 1, ArchivedObject::integer(0)}, {1, 1, ArchivedObject::integer(1)}, {2, 1, ArchivedObject::integer(0)}}},
        BodyCase{"sixty_four_bit_numbers_in_attributes",
                 "big numbers",
                 {{3, 0}, {8, 1}},
                 {{Attribute::integer(partKey, 0), Attribute::integer("timestamp", 10'000'000'000)},
                  {Attribute::integer(partKey, 0), Attribute::integer("timestamp", -5'000'000'000)}},
                 u"big numbers",
                 "timestamp",
                 {{0, 3, ArchivedObject::integer(10'000'000'000)}, {3, 8, ArchivedObject::integer(-5'000'000'000)}}},
        BodyCase{"empty_text", "", {}, {}, u"", partKey, {}}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// "ab" whose one attribute is a number of type `code`, its value given as the bytes the archive holds.
Bytes bodyWithNumber(char code, const Bytes& encoded) {
    // Writes the object piece by piece instead of through attributedString, because the number's
    // bytes must reach the archive exactly as the caller gives them.
    TypedstreamWriter w;
    w.sharedString("@");
    w.beginObject({{"NSAttributedString", 0}, {"NSObject", 0}});
    w.string("ab");
    w.sharedString("iI");
    // Attribute set 1, applied to the 2 units of "ab". The number of a new set comes before the
    // dictionary that defines it.
    w.integer(1);
    w.integer(2);
    w.sharedString("@");
    w.beginObject({{"NSDictionary", 0}, {"NSObject", 0}});
    w.sharedString("i");
    // The dictionary has one entry, the key "n" and the number that follows.
    w.integer(1);
    w.string("n");
    w.sharedString("@");
    w.beginObject({{"NSNumber", 0}, {"NSValue", 0}, {"NSObject", 0}});
    w.sharedString("*");
    // The type code is written twice: as the number object's own record of its type, then as the
    // type string for the value that comes next.
    w.cString(std::string(1, code));
    w.sharedString(std::string(1, code));
    // Goes out byte by byte, past the writer's own choice of form, so that tests can use long, odd
    // or broken encodings.
    for (const std::uint8_t b : encoded) w.byte(b);
    w.endObject();
    w.endObject();
    w.endObject();
    return w.bytes();
}

// Decodes one number per case from its raw bytes. The type code decides about the sign and whether
// the value is a real, while the first byte may announce a longer form.
TEST(TypedstreamDecoder, ReadsEveryNumberForm) {
    struct Case {
        char code;
        Bytes encoded;
        ArchivedObject expected;
    };
    // After the label, bytes come lowest first: 0x81, 0x10, 0x27 is 0x2710, or 10000. Label 0x81
    // brings two bytes, 0x82 four and 0x87 eight; 0x83 brings a real of four bytes for "f" and
    // eight for "d". One byte 0xC8 is 200 as "C" but 200 - 256 = -56 as "c". An unsigned value of
    // 2 to the 63rd is one more than INT64_MAX, so it is expected as a real, while INT64_MAX
    // itself stays an integer.
    const Case cases[] = {
        {'q', bytesOf({0x05}), ArchivedObject::integer(5)},
        {'q', bytesOf({0x81, 0x00, 0x80}), ArchivedObject::integer(-32768)},
        {'q', bytesOf({0x82, 0x00, 0x00, 0x00, 0x80}), ArchivedObject::integer(-2147483648LL)},
        // 10 000 000 000 = 0x2540BE400
        {'q', bytesOf({0x87, 0x00, 0xE4, 0x0B, 0x54, 0x02, 0x00, 0x00, 0x00}), ArchivedObject::integer(10'000'000'000)},
        // -9 000 000 000 as the phone archives it
        {'q', bytesOf({0x87, 0x00, 0xE6, 0x8E, 0xE7, 0xFD, 0xFF, 0xFF, 0xFF}), ArchivedObject::integer(-9'000'000'000)},
        {'q', bytesOf({0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ArchivedObject::integer(-1)},
        {'l', bytesOf({0x87, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}), ArchivedObject::integer(INT64_MIN)},
        {'Q', bytesOf({0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), ArchivedObject::integer(INT64_MAX)},
        {'Q', bytesOf({0x87, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}), ArchivedObject::real(9223372036854775808.0)},
        // Unsigned types read their bits without sign extension.
        {'C', bytesOf({0xC8}), ArchivedObject::integer(200)},
        {'c', bytesOf({0xC8}), ArchivedObject::integer(-56)},
        {'S', bytesOf({0x81, 0xFF, 0xFF}), ArchivedObject::integer(65535)},
        {'s', bytesOf({0x81, 0xFF, 0xFF}), ArchivedObject::integer(-1)},
        {'I', bytesOf({0x82, 0xFF, 0xFF, 0xFF, 0xFF}), ArchivedObject::integer(4294967295LL)},
        {'i', bytesOf({0x82, 0xFF, 0xFF, 0xFF, 0xFF}), ArchivedObject::integer(-1)},
        // Reals: a whole value may take an integer's form.
        {'d', bytesOf({0x81, 0x10, 0x27}), ArchivedObject::real(10000.0)},
        {'f', bytesOf({0x83, 0x00, 0x00, 0xC0, 0x3F}), ArchivedObject::real(1.5)},
        {'d', bytesOf({0x83, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}), ArchivedObject::real(1.5)},
        {'d', bytesOf({0x87, 0x00, 0xE4, 0x0B, 0x54, 0x02, 0x00, 0x00, 0x00}), ArchivedObject::real(10'000'000'000.0)},
    };
    for (const Case& c : cases) {
        const auto result = TypedstreamDecoder::decode(bodyWithNumber(c.code, c.encoded));
        ASSERT_TRUE(result.isDecoded()) << c.code << ": " << result.reason();
        EXPECT_EQ(result.attributedString()->text(), u"ab");
        EXPECT_EQ(spansOf(*result.attributedString(), "n"), (std::vector<Span>{{0, 2, c.expected}})) << c.code;
    }

    // Label 0x87 asks for eight bytes, but just six are left: the three given here and the three
    // end markers. The reader must stop at the end of the data.
    EXPECT_EQ(TypedstreamDecoder::decode(bodyWithNumber('q', bytesOf({0x87, 0x01, 0x02, 0x03}))).reason(),
              "typedstream raised: the archive ends early");
    // The real label is no integer form, and the labels past the 8-byte one are unused.
    for (const int label : {0x83, 0x88, 0x91})
        EXPECT_EQ(TypedstreamDecoder::decode(bodyWithNumber('q', bytesOf({label, 0, 0, 0, 0, 0, 0, 0, 0}))).reason(),
                  "typedstream raised: unexpected label in a number")
            << label;
}

// A number of type "q" holding -9 000 000 000, byte for byte as the phone's archiver wrote it.
TEST(TypedstreamDecoder, ReadsAnArchivedSixtyFourBitNumberToTheEnd) {
    Bytes b = bytesOf({0x04, 0x0B});
    append(b, "streamtyped");
    b.insert(b.end(), {0x81, 0xE8, 0x03, 0x84, 0x01, '@', 0x84, 0x84, 0x84, 0x08});
    append(b, "NSNumber");
    b.insert(b.end(), {0x00, 0x84, 0x84, 0x07});
    append(b, "NSValue");
    b.insert(b.end(), {0x00, 0x84, 0x84, 0x08});
    append(b, "NSObject");
    // The eight bytes after 0x87 are 0xFFFFFFFDE78EE600 with the lowest byte first, which is -9
    // 000 000 000 in two's complement.
    b.insert(b.end(), {0x00, 0x85, 0x84, 0x01, '*', 0x84, 0x84, 0x01, 'q', 0x97,
                       0x87, 0x00, 0xE6, 0x8E, 0xE7, 0xFD, 0xFF, 0xFF, 0xFF, 0x86});
    // The refusal names the object's class and lacks the "raised" prefix, so the number was parsed
    // without an error and turned down just for not being text.
    EXPECT_EQ(TypedstreamDecoder::decode(b).reason(), "typedstream holds NSNumber, not text");

    TypedstreamWriter written;
    // The writer must produce the same bytes, which ties its eight-byte form to the archived
    // sample and not merely to the decoder.
    written.number(-9'000'000'000, 'q');
    EXPECT_EQ(written.bytes(), b);
}

TEST(TypedstreamDecoder, ReadsMutableClassesAndLongTexts) {
    const std::string longText(300, 'x');  // lengths past 127 take the two-byte form
    TypedstreamWriter writer;
    // The final argument asks for the mutable classes, so this one body covers both them and the
    // longer form of a length.
    writer.attributedString(longText, {{300, 0}}, {{Attribute::integer(partKey, 0)}}, true);
    const auto result = TypedstreamDecoder::decode(writer.bytes());
    ASSERT_TRUE(result.isDecoded()) << result.reason();
    EXPECT_EQ(result.attributedString()->length(), 300u);
    EXPECT_EQ(spansOf(*result.attributedString(), partKey), (std::vector<Span>{{0, 300, ArchivedObject::integer(0)}}));
}

// The root may be a string instead of an attributed string. It is then expected as an attributed
// string without runs, here from the mutable class.
TEST(TypedstreamDecoder, ReadsAPlainStringAsTextWithoutAttributes) {
    TypedstreamWriter writer;
    writer.string("just text", true);
    const auto result = TypedstreamDecoder::decode(writer.bytes());
    ASSERT_TRUE(result.isDecoded()) << result.reason();
    EXPECT_EQ(*result.attributedString(), AttributedString(u"just text"));
}

// Separates input that was read but holds no text from input that could not be read. The former
// gets a plain sentence, the latter the "typedstream raised" prefix.
TEST(TypedstreamDecoder, ExplainsBodiesThatHoldNoText) {
    struct Case {
        const char* name;
        Bytes body;
        const char* reason;
    };
    TypedstreamWriter number;
    number.number(42);
    TypedstreamWriter nil;
    nil.sharedString("@");
    // In the place of an object, 0x85 stands for nil.
    nil.byte(0x85);
    // Nothing is written to it, so its bytes are the header alone.
    TypedstreamWriter headerOnly;
    TypedstreamWriter integerFirst;
    integerFirst.sharedString("i");
    integerFirst.integer(3);
    // The other byte order shows twice: the name reads "typedstream" instead of "streamtyped", and
    // the two bytes after 0x81 are swapped compared with helloBody.
    Bytes bigEndian = bytesOf({0x04, 0x0B});
    append(bigEndian, "typedstream");
    bigEndian.insert(bigEndian.end(), {0x81, 0x03, 0xE8});

    const Case cases[] = {
        {"zero bytes", {}, "the body is zero bytes"},
        {"a number", number.bytes(), "typedstream holds NSNumber, not text"},
        {"nil", nil.bytes(), "typedstream decoded to nothing"},
        {"nothing after the header", headerOnly.bytes(), "typedstream decoded to nothing"},
        {"not an archive", bytesOf({'h', 'e', 'l', 'l', 'o'}), "typedstream raised: not a typedstream archive"},
        {"big-endian archive", bigEndian, "typedstream raised: big-endian typedstream archives are not supported"},
        {"a number before any object", integerFirst.bytes(), "typedstream raised: the archive does not begin with an object"},
    };
    for (const Case& c : cases) {
        const auto result = TypedstreamDecoder::decode(c.body);
        EXPECT_FALSE(result.isDecoded()) << c.name;
        EXPECT_EQ(result.reason(), c.reason) << c.name;
    }
}

// Cuts the sample after each possible length and expects a reason every time, never a partly
// decoded text. Length 0 is left out because an empty body has a reason of its own, tested above.
TEST(TypedstreamDecoder, EveryTruncationIsAnOrdinaryFailure) {
    const Bytes body = helloBody();
    const std::size_t headerLength = 16;
    for (std::size_t length = 1; length < body.size(); ++length) {
        const auto result = TypedstreamDecoder::decode(std::span(body.data(), length));
        EXPECT_FALSE(result.isDecoded()) << length;
        // Cut right after the header, the archive is well formed but has no content, so this one
        // length reports nothing decoded instead of a read error.
        if (length == headerLength)
            EXPECT_EQ(result.reason(), "typedstream decoded to nothing");
        else
            EXPECT_EQ(result.reason().rfind("typedstream raised: ", 0), 0u) << length << ": " << result.reason();
    }
    // Without the last three bytes, text and attributes are all there and just the end markers are
    // missing. Even so, the body must be refused.
    EXPECT_EQ(TypedstreamDecoder::decode(std::span(body.data(), body.size() - 3)).reason(),
              "typedstream raised: the archive ends early");
}

// Each case writes one fault into a fresh archive and expects the reason for that fault. The cases
// stop writing soon after the fault, so a reader that missed it would run into some other error,
// or decode the body, and fail the comparison.
TEST(TypedstreamDecoder, RefusesDamagedStructure) {
    struct Case {
        const char* name;
        // Gets a writer that has already written the header, so it adds content alone.
        std::function<void(TypedstreamWriter&)> write;
        const char* reason;
    };
    const Case cases[] = {
        {"object reference past the table",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             w.reference(40);
         },
         "typedstream raised: object reference 40 out of range"},
        {"string reference past the table",
         [](TypedstreamWriter& w) { w.reference(3); },
         "typedstream raised: string reference 3 out of range"},
        {"class reference to an object",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             w.byte(0x84);
             // 0x84 begins a new object, which takes place 0 in the table. The reference to 0 in
             // the place of its class therefore names the object itself, not a class.
             w.reference(0);
         },
         "typedstream raised: reference 0 does not name a class"},
        {"string length past the end",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             w.beginObject({{"NSString", 1}, {"NSObject", 0}});
             w.sharedString("+");
             // Promises 5000 bytes of text and writes none, so the length has to be checked
             // against what is left of the archive.
             w.integer(5000);
         },
         "typedstream raised: the archive ends early"},
        {"negative length",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             w.beginObject({{"NSString", 1}, {"NSObject", 0}});
             w.sharedString("+");
             w.integer(-4);
         },
         "typedstream raised: a length is negative"},
        {"unknown type code",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             w.beginObject({{"NSString", 1}, {"NSObject", 0}});
             w.sharedString("z");
         },
         "typedstream raised: unknown type code z"},
        {"array longer than the archive",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             w.beginObject({{"NSData", 0}, {"NSObject", 0}});
             // The element count is part of the type string itself. It must be compared with the
             // archive's size, since so short an archive can't hold 99999999 elements.
             w.sharedString("[99999999c]");
         },
         "typedstream raised: an array is longer than the archive"},
        {"attribute run past the text",
         [](TypedstreamWriter& w) {
             // The run covers 3 units, the text has 2.
             w.attributedString("ab", {{3, 0}}, {{Attribute::integer(partKey, 0)}});
         },
         "typedstream raised: attribute runs pass the end of the text"},
        {"attribute run naming a set never written",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             w.beginObject({{"NSAttributedString", 0}, {"NSObject", 0}});
             w.string("ab");
             w.sharedString("iI");
             // Names set 4 although no set has been archived, and no dictionary follows to define
             // one.
             w.integer(4);
             w.integer(2);
             w.endObject();
         },
         "typedstream raised: an attribute run names an attribute set that was never archived"},
        {"object of a class without a name",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             w.beginObject({{"", 0}});
             w.endObject();
         },
         "typedstream raised: a class has no name"},
        {"string whose superclass has no name",
         [](TypedstreamWriter& w) {
             w.sharedString("@");
             // The string itself is complete, "ab" with its end marker. Only the empty name
             // further up its class chain is wrong, and that must be enough to refuse it.
             w.beginObject({{"NSString", 1}, {"", 0}});
             w.sharedString("+");
             w.integer(2);
             w.byte('a');
             w.byte('b');
             w.endObject();
         },
         "typedstream raised: a class has no name"},
    };
    for (const Case& c : cases) {
        TypedstreamWriter writer;
        c.write(writer);
        EXPECT_EQ(TypedstreamDecoder::decode(writer.bytes()).reason(), c.reason) << c.name;
    }
}

// Both archives would lead a recursive reader ever deeper: the first without end, the second for
// 200 levels. A limit on nesting has to stop them with a reason before the stack runs out.
TEST(TypedstreamDecoder, EndsCyclesAndDeepNestingWithAReason) {
    // An attribute set that holds itself as a value.
    TypedstreamWriter cycle;
    cycle.sharedString("@");
    cycle.beginObject({{"NSAttributedString", 0}, {"NSObject", 0}});
    cycle.string("a");
    cycle.sharedString("iI");
    cycle.integer(1);
    cycle.integer(1);
    cycle.sharedString("@");
    // Must be read before beginObject, while the next free place in the table is still the one the
    // dictionary is about to take.
    const std::size_t dictionary = cycle.nextIndex();
    cycle.beginObject({{"NSDictionary", 0}, {"NSObject", 0}});
    cycle.sharedString("i");
    cycle.integer(1);
    cycle.string(partKey);
    cycle.sharedString("@");
    // The dictionary's value points back to the dictionary, which is still open at this point.
    cycle.reference(dictionary);
    cycle.endObject();
    cycle.endObject();
    EXPECT_EQ(TypedstreamDecoder::decode(cycle.bytes()).reason(), "typedstream raised: nesting too deep");

    // Arrays inside arrays, deeper than the parser will follow.
    TypedstreamWriter deep;
    // Each level is an array of one element, the next array. None is closed, so the expected
    // reason also shows that the depth limit is reached before the missing ends matter.
    for (int level = 0; level < 200; ++level) {
        deep.sharedString("@");
        deep.beginObject({{"NSArray", 0}, {"NSObject", 0}});
        deep.sharedString("i");
        deep.integer(1);
    }
    EXPECT_EQ(TypedstreamDecoder::decode(deep.bytes()).reason(), "typedstream raised: nesting too deep");
}

// Covers both string classes. The two UTF-8 bytes of the accented letter must come out as one
// UTF-16 unit.
TEST(TypedstreamDecoder, KeyedArchiveOfAPlainStringIsTextWithoutAttributes) {
    for (const bool isMutable : {false, true}) {
        KeyedArchiveWriter writer;
        const auto root = isMutable ? writer.addMutableString("Caf\xC3\xA9") : writer.addString("Caf\xC3\xA9");
        const auto result = TypedstreamDecoder::decode(writer.finish(root));
        ASSERT_TRUE(result.isDecoded()) << result.reason();
        EXPECT_EQ(*result.attributedString(), AttributedString(u"Caf\u00E9"));
    }
}

// These property lists are intact but give no usable text, so decoding goes on to the typedstream
// reader. As they aren't typedstreams either, its refusal is the reason expected for all of them.
TEST(TypedstreamDecoder, KeyedArchiveWithoutTextFallsThroughToTheTypedstreamReader) {
    const std::string refused = "typedstream raised: not a typedstream archive";
    KeyedArchiveWriter dictionary;
    const auto key = dictionary.addString("k");
    const auto root = dictionary.addDictionary({{key, key}});

    KeyedArchiveWriter disallowed;
    const auto text = disallowed.addString("hi");
    // The class that is not on the allow-list. The rest of the body is in order, with a run of 2
    // units for "hi", so this attribute value alone makes the difference.
    const auto color = disallowed.addObject({"NSColor", "NSObject"}, {});
    const auto attributes = disallowed.addDictionary({{disallowed.addString("NSColor"), color}});
    const auto body = disallowed.addAttributedString("hi", {{2, attributes}});
    (void)text;

    // A valid property list with a string at its root, but without the structure of a keyed
    // archive.
    testsupport::PropertyListWriter notKeyed;
    const Bytes plainList = notKeyed.finish(notKeyed.addString("just a list"));

    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"root is a dictionary", dictionary.finish(root)},
        {"a class outside the allow-list", disallowed.finish(body)},
        {"a property list that is not a keyed archive", plainList},
        {"no root object", KeyedArchiveWriter().finishWithTop({})},
    };
    for (const Case& c : cases) EXPECT_EQ(TypedstreamDecoder::decode(c.data).reason(), refused) << c.name;
}

// Here the keyed archive itself is broken, and its own reason must come back. Passing the bytes on
// would replace it with the typedstream reader's refusal and hide the real cause.
TEST(TypedstreamDecoder, DamagedKeyedArchivesAreReportedNotPassedOn) {
    KeyedArchiveWriter good;
    const auto part = good.addDictionary({{good.addString(partKey), good.addValue(PropertyListValue::integer(0))}});
    const Bytes file = good.finish(good.addAttributedString("hi", {{1, part}, {1, part}}));
    // One byte is missing at the end, where a binary property list keeps its trailer, so the
    // failure shows there.
    Bytes truncated(file.begin(), file.end() - 1);

    KeyedArchiveWriter dangling;
    const Bytes danglingRoot = dangling.finishWithTop({{"root", PropertyListValue::uid(50)}});

    KeyedArchiveWriter overlong;
    const auto set = overlong.addDictionary({{overlong.addString(partKey), overlong.addValue(PropertyListValue::integer(0))}});
    const auto other = overlong.addDictionary({});
    // Runs of 2 and 5 units make 7, but "hi" has 2. The first run fits exactly, so the check has
    // to cover the later runs too.
    const Bytes overlongRuns = overlong.finish(overlong.addAttributedString("hi", {{2, set}, {5, other}}));

    KeyedArchiveWriter looping;
    const auto loopKey = looping.addString(partKey);
    // Added empty to obtain a UID, then replaced below by a dictionary that names this UID as its
    // own value. The order matters, as the UID must exist before it can be referred to.
    const auto loop = looping.addDictionary({});
    // loop + 1 is used as the UID of the dictionary's class, so this depends on the writer placing
    // the class object right after the dictionary.
    looping.replace(loop, PropertyListValue::dictionary(
                              {{"$class", PropertyListValue::uid(loop + 1)},
                               {"NS.keys", PropertyListValue::array({PropertyListValue::uid(loopKey)})},
                               {"NS.objects", PropertyListValue::array({PropertyListValue::uid(loop)})}}));
    const Bytes loopingBody = looping.finish(looping.addAttributedString("hi", {{2, loop}}));

    struct Case {
        const char* name;
        Bytes data;
        const char* reason;
    };
    const Case cases[] = {
        {"truncated", truncated, "keyed archive raised: property list malformed: trailer is inconsistent"},
        {"root UID out of range", danglingRoot, "keyed archive raised: property list malformed: UID 50 out of range"},
        {"runs past the text", overlongRuns, "keyed archive raised: attribute runs pass the end of the text"},
        {"a dictionary that holds itself", loopingBody, "keyed archive raised: property list malformed: nesting too deep"},
    };
    for (const Case& c : cases) EXPECT_EQ(TypedstreamDecoder::decode(c.data).reason(), c.reason) << c.name;
    // The uncut file has to decode. That shows the truncated case fails because of the missing
    // byte and not because of its content.
    EXPECT_TRUE(TypedstreamDecoder::decode(file).isDecoded());
}

}  // namespace
}  // namespace cobaltmere::messagesource
