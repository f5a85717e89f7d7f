/*
 * Checks that parsePropertyList turns XML and binary property lists into equal PropertyListValue
 * trees and gives nothing for bytes it cannot read. XML bodies pass through xmlDocument, which
 * adds the prolog and the plist element, and then parseText; binary input comes from
 * PropertyListWriter. The later tests fix how far XML reading is lenient, with NUL bytes and
 * malformed UTF-8 inside strings, and where the nesting limit lies.
 */
#include "BackupKit/PropertyListFile.h"

#include "TestSupport/PropertyListWriter.h"

#include <gtest/gtest.h>

#include <string>

namespace cobaltmere::backupkit {
namespace {

using messagesource::PropertyListValue;

// Passes the length along with the pointer, so a NUL inside the text reaches the parser instead of
// cutting the input short.
std::optional<PropertyListValue> parseText(const std::string& text) {
    return parsePropertyList(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string xmlDocument(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

TEST(PropertyListFile, ReadsEveryKindOfXMLValueAsTheBinaryReaderWould) {
    const auto parsed = parseText(xmlDocument(
        "<dict>"
        "<key>negative</key><integer>-1</integer>"
        "<key>large</key><integer>9223372036854775807</integer>"
        "<key>real</key><real>9.5</real>"
        "<key>date</key><date>2024-06-01T10:00:00Z</date>"
        "<key>data</key><data>AQID/w==</data>"
        "<key>yes</key><true/><key>no</key><false/>"
        "<key>text</key><string>Caf\xC3\xA9 &amp; co</string>"
        "<key>list</key><array><integer>1</integer><dict/></array>"
        "</dict>"));
    // Stops the test here on failure, since dereferencing an empty optional below would be
    // undefined.
    ASSERT_TRUE(parsed);
    // Dates count from the start of 2001: 10:00 UTC on 1 June 2024 is 1717236000 seconds from
    // 1970, and taking away 978307200 leaves 738928800. The base64 text AQID/w== decodes to the
    // bytes 1, 2, 3 and 255. The integers cover a negative value and the largest signed 64-bit
    // one.
    const PropertyListValue expected = PropertyListValue::dictionary({
        {"negative", PropertyListValue::integer(-1)},
        {"large", PropertyListValue::integer(9223372036854775807)},
        {"real", PropertyListValue::real(9.5)},
        {"date", PropertyListValue::date(1717236000.0 - 978307200.0)},
        {"data", PropertyListValue::data({1, 2, 3, 255})},
        {"yes", PropertyListValue::boolean(true)},
        {"no", PropertyListValue::boolean(false)},
        {"text", PropertyListValue::string("Caf\xC3\xA9 & co")},
        {"list", PropertyListValue::array({PropertyListValue::integer(1), PropertyListValue::dictionary({})})},
    });
    EXPECT_EQ(*parsed, expected);
}

TEST(PropertyListFile, ReadsBinaryPropertyListsWithOurOwnReader) {
    testsupport::PropertyListWriter writer;
    const PropertyListValue value = PropertyListValue::dictionary(
        {{"Version", PropertyListValue::string("10.0")}, {"IsEncrypted", PropertyListValue::boolean(true)}});
    const auto parsed = parsePropertyList(writer.finish(writer.add(value)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, value);
}

TEST(PropertyListFile, GivesNothingForBytesThatAreNeitherForm) {
    testsupport::PropertyListWriter writer;
    testsupport::Bytes truncatedBinary = writer.finish(writer.addString("a"));
    // A binary property list is read starting from the fixed-size trailer at its end, so losing
    // even one last byte shifts every field found there.
    truncatedBinary.resize(truncatedBinary.size() - 1);
    const std::vector<std::pair<std::string, testsupport::Bytes>> cases = {
        {"empty", {}},
        {"plain text", testsupport::Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"truncated binary", truncatedBinary},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_FALSE(parsePropertyList(bytes)) << name;
    }
    // Starts like a proper XML list, but the plist element closes while the string and the dict
    // are still open.
    EXPECT_FALSE(parseText(xmlDocument("<dict><key>a</key><string>unterminated")));
}

TEST(PropertyListFile, EndsAnXMLStringAtANulInsideItInsteadOfFailing) {
    // The length 62 counts the NUL and all the markup, and must be adjusted with the text. Without
    // it the body would end right after "Test".
    const std::string body = std::string("<dict><key>Device Name</key><string>Test\0Phone</string></dict>", 62);
    const auto parsed = parseText(xmlDocument(body));
    ASSERT_TRUE(parsed);
    // What follows the NUL, "Phone", is dropped, yet the closing tags after it still count and the
    // dictionary is complete.
    EXPECT_EQ(*parsed, PropertyListValue::dictionary(
                           {{"Device Name", PropertyListValue::string("Test")}}));
}

TEST(PropertyListFile, GivesXMLTextThatIsNotUTF8WithReplacementCharacters) {
    const auto parsed = parseText(xmlDocument("<dict><key>Na\xFFme</key><string>Ann\xC3 \xE2\x82</string></dict>"));
    ASSERT_TRUE(parsed);
    // Each broken sequence becomes one U+FFFD, the bytes EF BF BD. The lone FF gives one, C3
    // followed by a space gives one and keeps the space, and E2 82, cut off before its third byte,
    // gives one and not two.
    EXPECT_EQ(*parsed, PropertyListValue::dictionary(
                           {{"Na\xEF\xBF\xBDme", PropertyListValue::string("Ann\xEF\xBF\xBD \xEF\xBF\xBD")}}));
}

TEST(PropertyListFile, AcceptsXMLNestedAsDeepAsTheBinaryReaderAllowsAndNoDeeper) {
    // The innermost array is empty, so nested(33) has 32 arrays that hold something and nested(34)
    // has 33. The limit falls between the two.
    const auto nested = [](int levels) {
        std::string body;
        for (int level = 0; level < levels; ++level) body += "<array>";
        for (int level = 0; level < levels; ++level) body += "</array>";
        return xmlDocument(body);
    };
    EXPECT_TRUE(parseText(nested(33)));
    EXPECT_FALSE(parseText(nested(34)));
    EXPECT_FALSE(parseText(nested(100000)));
    // Deep enough that building and freeing the whole tree would overflow the stack.
    EXPECT_FALSE(parseText(nested(300000)));

    // Empty containers, comments, character data and attributes do not count as levels.
    std::string body;
    // Each pass opens two levels, a dict and an array inside it. 32 passes make 64, and the outer
    // array added below makes 65.
    for (int level = 0; level < 32; ++level) body += "<dict ><key>k</key><array>";
    body += "<!-- <array><array><array> --><![CDATA[<dict><dict>]]><array/><dict/><string>x</string>";
    for (int level = 0; level < 32; ++level) body += "</array></dict>";
    const auto parsed = parseText(xmlDocument("<array>" + body + "</array>"));
    EXPECT_FALSE(parsed) << "65 levels";
    std::string shallow;
    // 16 passes make 32 levels, the most allowed. Counting the three arrays inside the comment as
    // well would give 35, so acceptance shows that markup in comments is skipped.
    for (int level = 0; level < 16; ++level) shallow += "<dict ><key>k</key><array>";
    shallow += "<!-- <array><array><array> --><array/><dict/><string>x</string>";
    for (int level = 0; level < 16; ++level) shallow += "</array></dict>";
    EXPECT_TRUE(parseText(xmlDocument(shallow)));
    // The comment swallows everything after it, closing tags included, so the outer array never
    // ends.
    EXPECT_FALSE(parseText(xmlDocument("<array><!-- never closed <array>")));
}

}  // namespace
}  // namespace cobaltmere::backupkit
