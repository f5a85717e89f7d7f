/*
 * Checks how an MBFile archive becomes an MBFileRecord and how that record then yields its file
 * key. The recordBytes helpers build archives in memory, the record constructor parses them, and
 * the results are compared with hand-built records or, through failure, with exact error text. The
 * FileKey fixture skips parsing: it unlocks a sample keybag for each test and assembles records
 * whose key was wrapped under one class and labelled with another. Those records show which class
 * keys fileKey tries and which error wins.
 */
#include "BackupKit/FileRecord.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/ClassKeys.h"
#include "BackupKit/Keybag.h"
#include "TestSupport/BackupCrypto.h"
#include "TestSupport/PropertyListWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace cobaltmere::backupkit {
namespace {

using messagesource::PropertyListValue;
using testsupport::Bytes;
using testsupport::KeyedArchiveWriter;
using Fields = PropertyListValue::Dictionary;

// An MBFile archive whose root holds `fields`; `prepare` may add entries the fields name.
Bytes recordBytes(const std::function<Fields(KeyedArchiveWriter&)>& prepare) {
    // The callback has to run before the root object is added: the strings and objects it puts in
    // the archive return the references that the root's fields then carry as UIDs.
    KeyedArchiveWriter archive;
    Fields fields = prepare(archive);
    return archive.finish(archive.addObject({"MBFile", "NSObject"}, std::move(fields)));
}

Bytes recordBytes(Fields fields) {
    return recordBytes([&](KeyedArchiveWriter&) { return fields; });
}

// Returns an empty string when the bytes parse, which no expected sentence equals, so an accepted
// record shows up as a mismatch. Another exception type than BackupKitError escapes and fails the
// calling test.
std::string failure(const Bytes& bytes) {
    try {
        MBFileRecord record{std::span<const std::uint8_t>(bytes)};
        return "";
    } catch (const BackupKitError& error) {
        return error.what();
    }
}

PropertyListValue integer(std::int64_t value) { return PropertyListValue::integer(value); }

TEST(MBFileRecord, ReadsEveryFieldOfARecord) {
    const Bytes wrapped = testsupport::patternBytes(40, 3);
    // A stored key is a four-byte class followed by the 40 wrapped bytes, 44 in all. The class is
    // little-endian: only the first byte is set in a zeroed buffer, and the class reads as 3.
    Bytes stored(WrappedKey::encodedLength, 0);
    stored[0] = 3;
    std::copy(wrapped.begin(), wrapped.end(), stored.begin() + 4);
    // RelativePath and EncryptionKey are references here, the key through an object whose bytes
    // sit in NS.data. InodeNumber has no counterpart in the expected record, so an extra field
    // must not disturb parsing.
    const Bytes bytes = recordBytes([&](KeyedArchiveWriter& archive) {
        return Fields{{"Size", integer(1234)},
                      {"ProtectionClass", integer(3)},
                      {"Mode", integer(33188)},
                      {"LastModified", integer(60)},
                      {"Birth", integer(-60)},
                      {"Flags", integer(0)},
                      {"InodeNumber", integer(99)},
                      {"RelativePath", PropertyListValue::uid(archive.addString("Library/SMS/sms.db"))},
                      {"EncryptionKey", PropertyListValue::uid(archive.addObject(
                                            {"NSMutableData", "NSData", "NSObject"},
                                            {{"NS.data", PropertyListValue::data(stored)}}))}};
    });
    const MBFileRecord record{std::span<const std::uint8_t>(bytes)};
    const MBFileRecord expected(1234, 3u, 33188u, messagesource::Date(std::chrono::seconds(60)),
                                messagesource::Date(std::chrono::seconds(-60)), 0, "Library/SMS/sms.db",
                                WrappedKey(3, wrapped));
    EXPECT_EQ(record, expected);

    // The same key given as plain data in the root, without the object around it, must parse to an
    // equal record.
    const Bytes direct = recordBytes([&](KeyedArchiveWriter& archive) {
        return Fields{{"Size", integer(1234)},
                      {"ProtectionClass", integer(3)},
                      {"Mode", integer(33188)},
                      {"LastModified", integer(60)},
                      {"Birth", integer(-60)},
                      {"Flags", integer(0)},
                      {"RelativePath", PropertyListValue::uid(archive.addString("Library/SMS/sms.db"))},
                      {"EncryptionKey", PropertyListValue::data(stored)}};
    });
    EXPECT_EQ(MBFileRecord(std::span<const std::uint8_t>(direct)), expected);
}

TEST(MBFileRecord, NeedsOnlyASize) {
    const Bytes bytes = recordBytes(Fields{{"Size", integer(0)}});
    const MBFileRecord record{std::span<const std::uint8_t>(bytes)};
    EXPECT_EQ(record, MBFileRecord());
    const auto fixture = testsupport::sampleKeybagFixture("pw");
    const Keybag keybag{std::span<const std::uint8_t>(testsupport::buildKeybag(fixture))};
    const auto password = SecureBytes::utf8("pw");
    // With no EncryptionKey there is nothing to unwrap, and fileKey answers null instead of
    // throwing, so callers have to test the pointer.
    EXPECT_EQ(record.fileKey(*ClassKeys::unlock(keybag, *password)), nullptr);
}

TEST(MBFileRecord, RefusesMalformedRecordsWithTheExactSentence) {
    KeyedArchiveWriter stringRoot;
    const Bytes notADictionary = stringRoot.finish(stringRoot.addString("MBFile"));
    // Apart from the cases about Size or the container itself, each entry pairs a valid Size with
    // one bad field, so the sentence comes from that field. Mode must fit an unsigned 32-bit
    // number: -1 is below the range and 4294967296 is one past its end. The dangling UID 99 keeps
    // the property list's own sentence, without the file record prefix.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string sentence;
    } cases[] = {
        {"not a property list", Bytes{'h', 'e', 'l', 'l', 'o'},
         "file record malformed: property list malformed: not a binary property list"},
        {"not a keyed archive", [] {
             testsupport::PropertyListWriter writer;
             return writer.finish(writer.add(PropertyListValue::dictionary({})));
         }(),
         "file record malformed: property list malformed: not a keyed archive"},
        {"root not a dictionary", notADictionary, "file record malformed: root is not a dictionary"},
        {"no size", recordBytes(Fields{{"Mode", integer(1)}}), "file record malformed: no Size"},
        {"negative size", recordBytes(Fields{{"Size", integer(-1)}}), "file record malformed: negative Size"},
        {"real size", recordBytes(Fields{{"Size", PropertyListValue::real(12.0)}}),
         "file record malformed: Size is not an integer"},
        {"boolean mode", recordBytes(Fields{{"Size", integer(1)}, {"Mode", PropertyListValue::boolean(true)}}),
         "file record malformed: Mode is not an integer"},
        {"negative mode", recordBytes(Fields{{"Size", integer(1)}, {"Mode", integer(-1)}}),
         "file record malformed: Mode -1 is out of range"},
        {"mode beyond 32 bits", recordBytes(Fields{{"Size", integer(1)}, {"Mode", integer(4294967296)}}),
         "file record malformed: Mode 4294967296 is out of range"},
        {"textual class",
         recordBytes(Fields{{"Size", integer(1)}, {"ProtectionClass", PropertyListValue::string("3")}}),
         "file record malformed: ProtectionClass is not an integer"},
        {"date modified",
         recordBytes(Fields{{"Size", integer(1)}, {"LastModified", PropertyListValue::date(0)}}),
         "file record malformed: LastModified is not an integer"},
        {"path not text", recordBytes(Fields{{"Size", integer(1)}, {"RelativePath", integer(5)}}),
         "file record malformed: RelativePath is not a string"},
        {"key without NS.data",
         recordBytes(Fields{{"Size", integer(1)}, {"EncryptionKey", PropertyListValue::dictionary({})}}),
         "file record malformed: EncryptionKey is neither data nor NS.data"},
        {"key as text", recordBytes(Fields{{"Size", integer(1)}, {"EncryptionKey", PropertyListValue::string("k")}}),
         "file record malformed: EncryptionKey is neither data nor NS.data"},
        {"short key", recordBytes(Fields{{"Size", integer(1)}, {"EncryptionKey", PropertyListValue::data(Bytes(43))}}),
         "file record malformed: EncryptionKey: wrapped key malformed: 43 bytes, expected 44"},
        {"reference out of range", recordBytes(Fields{{"Size", PropertyListValue::uid(99)}}),
         "property list malformed: UID 99 out of range"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(failure(test.bytes), test.sentence) << test.name;
    }
}

class FileKey : public ::testing::Test {
protected:
    // The initialisers of fixture_ and fileKey_ run before this body, so the keybag can be built
    // from fixture_ here. The password must be the one the fixture was made with.
    FileKey() {
        const Keybag keybag{std::span<const std::uint8_t>(testsupport::buildKeybag(fixture_))};
        const auto password = SecureBytes::utf8("pw");
        classKeys_ = ClassKeys::unlock(keybag, *password);
    }

    // A record of class `recordClass` whose key is wrapped under `wrappedUnder` and stored as
    // belonging to `storedClass`.
    MBFileRecord record(std::uint32_t recordClass, std::uint32_t wrappedUnder, std::uint32_t storedClass) const {
        // The class key is the 32-byte pattern seeded with the class number. It has to equal the
        // one the sample keybag holds for that class, or even the plain case would fail to unwrap.
        Bytes stored = testsupport::wrappedKeyRecord(wrappedUnder, fileKey_, testsupport::patternBytes(32, wrappedUnder));
        // Relabelling after wrapping leaves the wrapped bytes fitting wrappedUnder while the label
        // says storedClass. Only the lowest byte is rewritten, which suits class numbers below
        // 256.
        stored[0] = static_cast<std::uint8_t>(storedClass);
        MBFileRecord result;
        result.size = 16;
        result.protectionClass = recordClass;
        result.encryptionKey = WrappedKey(std::span<const std::uint8_t>(stored));
        return result;
    }

    Bytes keyOf(const MBFileRecord& record) const {
        // The result is dereferenced unchecked, so the record must carry a key.
        const auto key = record.fileKey(*classKeys_);
        return key->withUnsafeBytes([](std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); });
    }

    std::string failureOf(const MBFileRecord& record) const {
        try {
            record.fileKey(*classKeys_);
            return "";
        } catch (const BackupKitError& error) {
            return error.what();
        }
    }

    const testsupport::KeybagFixture fixture_ = testsupport::sampleKeybagFixture("pw");
    const Bytes fileKey_ = testsupport::patternBytes(32, 77);
    std::shared_ptr<const ClassKeys> classKeys_;
};

TEST_F(FileKey, UnwrapsTheKeyUnderItsOwnClass) { EXPECT_EQ(keyOf(record(3, 3, 3)), fileKey_); }

TEST_F(FileKey, TriesTheRecordsClassOnceWhenTheKeysOwnClassFails) {
    // The class stored with the key is tried first, then the record's own class if it differs. For
    // (3, 3, 9) class 9 has no key, so class 3 is tried and fits. For (3, 3, 2) class 2 has a key,
    // but the integrity check rejects it and class 3 again succeeds.
    EXPECT_EQ(keyOf(record(3, 3, 9)), fileKey_) << "the stored class has no key";
    EXPECT_EQ(keyOf(record(3, 3, 2)), fileKey_) << "the stored class key does not fit";
    // When both attempts fail, the error names the record's class: (8, 3, 9) reports 8, not 9. In
    // (1, 3, 2) both classes have keys but neither wrapped this one, so the integrity failure
    // names class 1.
    EXPECT_EQ(failureOf(record(8, 3, 9)), "no key for protection class 8") << "the second failure is final";
    EXPECT_EQ(failureOf(record(9, 3, 9)), "no key for protection class 9") << "no retry under the same class";
    EXPECT_EQ(failureOf(record(1, 3, 2)), "a key for protection class 1 failed its integrity check");
}

}  // namespace
}  // namespace cobaltmere::backupkit
