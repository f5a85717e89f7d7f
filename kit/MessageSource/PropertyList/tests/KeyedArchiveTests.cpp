/*
 * Checks how a keyed archive is opened and how its UIDs and class names are followed. Well-formed
 * archives come from KeyedArchiveWriter, while malformed roots are encoded directly as property
 * lists by plistOf. Some faults must appear when the archive is constructed and others only when a
 * value is looked up, so the tests wrap exactly the step that should fail.
 */
#include "MessageSource/PropertyList/KeyedArchive.h"

#include "TestSupport/PropertyListWriter.h"

#include <gtest/gtest.h>

#include <functional>

namespace cobaltmere::messagesource {
namespace {

using testsupport::Bytes;
using testsupport::KeyedArchiveWriter;
using testsupport::PropertyListWriter;

// Takes a callable so that the caller decides which step is under test. Exceptions other than
// PropertyListError are not caught and fail the test.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
        return "";
    } catch (const PropertyListError& error) {
        return error.reason();
    }
}

// Encodes an arbitrary tree with no archive structure added, which lets a test leave out or
// mistype "$top" and "$objects".
Bytes plistOf(const PropertyListValue& root) {
    PropertyListWriter writer;
    return writer.finish(writer.add(root));
}

TEST(KeyedArchive, ReadsAFileRecordShapedArchive) {
    KeyedArchiveWriter writer;
    const auto path = writer.addString("Library/SMS/sms.db");
    // The path is stored by UID and the size inline, so the two resolve calls below cover both
    // forms a field can take.
    const auto record = writer.addObject({"MBFile", "NSObject"}, {{"RelativePath", PropertyListValue::uid(path)},
                                                                  {"Size", PropertyListValue::integer(4096)}});
    const KeyedArchive archive(writer.finish(record));

    const PropertyListValue root = archive.rootObject();
    ASSERT_NE(root.dictionaryValue(), nullptr);
    // The class list runs from the object's own class to its ancestors, and the first name is the
    // one expected.
    EXPECT_EQ(archive.className(*root.dictionaryValue()), "MBFile");
    EXPECT_EQ(archive.resolve(root.dictionaryValue()->at("RelativePath")), PropertyListValue::string("Library/SMS/sms.db"));
    // Values that are not UIDs come back unchanged.
    EXPECT_EQ(archive.resolve(root.dictionaryValue()->at("Size")), PropertyListValue::integer(4096));
    EXPECT_EQ(archive.objects().front(), PropertyListValue::string("$null"));
}

TEST(KeyedArchive, RefusesWhatIsNotAKeyedArchive) {
    struct Case {
        const char* name;
        PropertyListValue root;
        const char* failure;
    };
    // Both parts are acceptable in their proper place, so a dictionary case fails because of the
    // one key that is missing or has the wrong kind.
    const PropertyListValue objects = PropertyListValue::array({PropertyListValue::string("$null")});
    const PropertyListValue top = PropertyListValue::dictionary({});
    const Case cases[] = {
        {"root is an array", PropertyListValue::array({}), "keyed archive root is not a dictionary"},
        {"no $top", PropertyListValue::dictionary({{"$objects", objects}}), "not a keyed archive"},
        {"no $objects", PropertyListValue::dictionary({{"$top", top}}), "not a keyed archive"},
        {"$objects not a list", PropertyListValue::dictionary({{"$objects", top}, {"$top", top}}), "not a keyed archive"},
        {"$top not a dictionary", PropertyListValue::dictionary({{"$objects", objects}, {"$top", objects}}),
         "not a keyed archive"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureOf([&] { KeyedArchive{plistOf(c.root)}; }), c.failure) << c.name;
    // Damage of the property list itself passes through unchanged.
    EXPECT_EQ(failureOf([] { KeyedArchive(Bytes{'b', 'p', 'l', 'i', 's', 't'}); }), "not a binary property list");
}

TEST(KeyedArchive, ResolvesOnlyUIDsInsideTheObjectList) {
    KeyedArchiveWriter writer;
    const auto text = writer.addString("x");
    // Object 0 is "$null" and the string is object 1, which makes 2 the first UID outside the
    // list.
    const KeyedArchive archive(writer.finish(text));
    EXPECT_EQ(archive.rootObject(), PropertyListValue::string("x"));
    EXPECT_EQ(archive.resolve(PropertyListValue::uid(1)), PropertyListValue::string("x"));
    EXPECT_EQ(failureOf([&] { archive.resolve(PropertyListValue::uid(2)); }), "UID 2 out of range");
}

TEST(KeyedArchive, ReportsAMissingRoot) {
    KeyedArchiveWriter writer;
    // An empty "$top" is still a dictionary, so construction succeeds and the fault shows when the
    // root is asked for.
    const KeyedArchive archive(writer.finishWithTop({}));
    EXPECT_EQ(failureOf([&] { archive.rootObject(); }), "no $top.root");
}

TEST(KeyedArchive, ClassNameIsAbsentUnlessEveryStepIsThere) {
    KeyedArchiveWriter writer;
    const auto notAClass = writer.addString("plain");
    // A class entry of the right kind whose "$classes" list is empty, so it offers no name.
    const auto nameless = writer.addValue(PropertyListValue::dictionary({{"$classes", PropertyListValue::array({})}}));
    const KeyedArchive archive(writer.finish(notAClass));

    EXPECT_EQ(archive.className({}), std::nullopt);
    // The UID resolves, but to a string instead of a class dictionary, which counts as absent and
    // not as an error.
    EXPECT_EQ(archive.className({{"$class", PropertyListValue::uid(notAClass)}}), std::nullopt);
    EXPECT_EQ(archive.className({{"$class", PropertyListValue::uid(nameless)}}), std::nullopt);
    // A UID outside the object list is damage and not a missing name, so it throws where the cases
    // above yield nothing.
    EXPECT_EQ(failureOf([&] { archive.className({{"$class", PropertyListValue::uid(99)}}); }), "UID 99 out of range");
}

}  // namespace
}  // namespace cobaltmere::messagesource
