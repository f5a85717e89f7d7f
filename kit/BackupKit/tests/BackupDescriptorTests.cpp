/*
 * Builds small synthetic backup folders and checks what BackupDescriptor::read makes of them. A
 * test sets fields or plist overrides on a SyntheticBackup, calls build to write the folder, may
 * then damage the files, and reads the result. Optional details of the wrong kind are expected to
 * come back absent, while unusable folders must be refused with one exact sentence. Several
 * refusal rows hold two faults at once or sit close to an accepted case, so they also fix the
 * order and the limits of the checks. Each case gets its own TempDirectory, so no files pass from
 * one to the next.
 */
#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/tests/BackupTestValues.h"

#include "BackupKit/BackupKitError.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

namespace cobaltmere::backupkit {
namespace {

using messagesource::PropertyListValue;
using testsupport::SyntheticBackup;
using Format = SyntheticBackup::PlistFormat;

using testvalues::at;

// The refusal's sentence, or "" when the folder reads.
std::string refusal(const std::filesystem::path& folder) {
    // Only a BackupKitError becomes text; another kind of exception escapes and fails the calling
    // test. The empty result lets the tables below write "this folder reads" as an empty refusal.
    try {
        BackupDescriptor::read(folder);
        return "";
    } catch (const BackupKitError& error) {
        return error.what();
    }
}

// Holds no state; it only carries the plist format, so that the same expectations run once for XML
// and once for binary.
class BackupDescriptorFormats : public ::testing::TestWithParam<Format> {};

TEST_P(BackupDescriptorFormats, ReadsEveryFieldOfAFinishedBackup) {
    testsupport::TempDirectory temp;
    SyntheticBackup backup;
    // All three plists take the same format, so a run never mixes XML with binary.
    backup.infoFormat = backup.statusFormat = backup.manifestFormat = GetParam();
    const auto folder = backup.build(temp / "backup");

    const BackupDescriptor descriptor = BackupDescriptor::read(folder);
    // The comparison at the end covers the whole descriptor, so a field not set here, such as
    // keybag or manifestKey, must come back at its default value.
    BackupDescriptor expected;
    expected.folder = folder;
    expected.udid = "00008101-000A1B2C3D4E5F60";
    expected.deviceName = "Test iPhone";
    expected.productType = "iPhone13,2";
    expected.productVersion = "17.5";
    expected.buildVersion = "21F79";
    expected.lastBackupDate = at(1717236000);
    expected.snapshotState = SnapshotState::finished();
    expected.isFullBackup = false;
    // Ten less than lastBackupDate, so a reader that took one date for the other would fail the
    // comparison.
    expected.statusDate = at(1717235990);
    expected.statusVersion = "3.3";
    expected.isEncrypted = false;
    expected.manifestVersion = "10.0";
    expected.hasManifestDatabase = true;
    EXPECT_EQ(descriptor, expected);
    EXPECT_TRUE(descriptor.isReady());
}

// The lambda gives each run a readable suffix, XML or Binary, in place of the default index.
INSTANTIATE_TEST_SUITE_P(XMLAndBinary, BackupDescriptorFormats, ::testing::Values(Format::xml, Format::binary),
                         [](const auto& info) { return info.param == Format::xml ? "XML" : "Binary"; });

TEST(BackupDescriptor, KeepsTheKeybagAndManifestKeyOfAnEncryptedBackup) {
    testsupport::TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith("secret");
    backup.manifestKeyClass = 4;
    const BackupDescriptor descriptor = BackupDescriptor::read(backup.build(temp / "backup"));
    EXPECT_TRUE(descriptor.isEncrypted);
    // ASSERT rather than EXPECT, because the following line dereferences the keybag; the manifest
    // key below is guarded the same way.
    ASSERT_TRUE(descriptor.keybag);
    EXPECT_GT(descriptor.keybag->size(), 100u);
    ASSERT_TRUE(descriptor.manifestKey);
    EXPECT_EQ(descriptor.manifestKey->protectionClass, 4u);
    // A ManifestKey value is 44 bytes long, and 40 of them are the wrapped key; the class is held
    // apart in protectionClass.
    EXPECT_EQ(descriptor.manifestKey->wrapped.size(), 40u);
}

TEST(BackupDescriptor, DropsKeysThatAnUnencryptedManifestStillHolds) {
    testsupport::TempDirectory temp;
    SyntheticBackup backup;
    backup.manifestOverrides["BackupKeyBag"] = PropertyListValue::data({1, 2, 3});
    // The 44 bytes are deliberate: the length of a ManifestKey is checked even when the backup is
    // unencrypted, so a shorter value would be refused instead of dropped. The 43-byte row further
    // down shows that refusal.
    backup.manifestOverrides["ManifestKey"] = PropertyListValue::data(testsupport::Bytes(44, 7));
    const BackupDescriptor descriptor = BackupDescriptor::read(backup.build(temp / "backup"));
    EXPECT_FALSE(descriptor.isEncrypted);
    EXPECT_FALSE(descriptor.keybag);
    EXPECT_FALSE(descriptor.manifestKey);
}

TEST(BackupDescriptor, CountsOnlyATrueBooleanAsEncryptedAndTakesAnEmptyKeybag) {
    // Text "true" and integer 1 are not converted, so both count as unencrypted and the keybag is
    // dropped with them.
    struct Case {
        const char* name;
        PropertyListValue isEncrypted;
        bool expected;
    } cases[] = {
        {"text", PropertyListValue::string("true"), false},
        {"integer", PropertyListValue::integer(1), false},
        {"boolean", PropertyListValue::boolean(true), true},
    };
    for (const Case& test : cases) {
        testsupport::TempDirectory temp;
        SyntheticBackup backup;
        backup.manifestOverrides["IsEncrypted"] = test.isEncrypted;
        // Empty data is still data: with a true boolean the keybag is present with zero bytes, not
        // reported as missing. Reading the descriptor therefore does not parse the keybag, and an
        // unusable one does not show at this stage.
        backup.manifestOverrides["BackupKeyBag"] = PropertyListValue::data({});
        const BackupDescriptor descriptor = BackupDescriptor::read(backup.build(temp / "backup"));
        EXPECT_EQ(descriptor.isEncrypted, test.expected) << test.name;
        EXPECT_EQ(descriptor.keybag.has_value(), test.expected) << test.name;
        if (test.expected) {
            EXPECT_TRUE(descriptor.keybag->empty());
        }
    }
}

TEST(BackupDescriptor, ReadsTheSnapshotStateExactly) {
    // The match is exact and case-sensitive: "Finished" is kept as an in-progress state under its
    // own spelling. A state that is absent or not text is missing, which differs from inProgress
    // and is no refusal.
    struct Case {
        const char* name;
        bool writeStatus;
        std::optional<PropertyListValue> state;
        SnapshotState expected;
        std::string description;
    } cases[] = {
        {"no Status.plist", false, std::nullopt, SnapshotState::missing(), "missing"},
        {"no SnapshotState", true, std::nullopt, SnapshotState::missing(), "missing"},
        {"not text", true, PropertyListValue::integer(1), SnapshotState::missing(), "missing"},
        {"finished", true, PropertyListValue::string("finished"), SnapshotState::finished(), "finished"},
        {"capitalised", true, PropertyListValue::string("Finished"), SnapshotState::inProgress("Finished"), "Finished"},
        {"uploading", true, PropertyListValue::string("uploading"), SnapshotState::inProgress("uploading"),
         "uploading"},
    };
    for (const Case& test : cases) {
        testsupport::TempDirectory temp;
        SyntheticBackup backup;
        backup.writeStatusPlist = test.writeStatus;
        // An override of nullopt takes the key out of the plist, which gives the "no
        // SnapshotState" row. In the first row no Status.plist is written, so the override has no
        // effect there.
        backup.statusOverrides["SnapshotState"] = test.state;
        const BackupDescriptor descriptor = BackupDescriptor::read(backup.build(temp / "backup"));
        EXPECT_EQ(descriptor.snapshotState, test.expected) << test.name;
        EXPECT_EQ(descriptor.snapshotState.description(), test.description) << test.name;
        // The other conditions for readiness hold in each row, so the snapshot state alone
        // decides.
        EXPECT_EQ(descriptor.isReady(), test.expected == SnapshotState::finished()) << test.name;
    }
}

TEST(BackupDescriptor, AcceptsManifestVersionsFromTenOnAndTextThatIsNoNumber) {
    // stored is the manifestVersion expected when refusal is empty; rows that are refused leave it
    // unset and it is not compared. Numbers are turned into text, so integer 12 is stored as "12"
    // and real 10.5 as "10.5". Text is stored as written: "ten" and "+-9" are no numbers and pass,
    // but "+9" counts as 9 and is refused. Values outside a double's range go by their side of
    // ten: 1e-400 and -1e400 are below it, 1e400 is above. A date counts as no version, which is
    // accepted.
    struct Case {
        const char* name;
        std::optional<PropertyListValue> version;
        std::optional<std::string> stored;
        std::string refusal;
    } cases[] = {
        {"text 10.0", PropertyListValue::string("10.0"), "10.0", ""},
        {"text 9.1", PropertyListValue::string("9.1"), std::nullopt,
         "unsupported backup format: manifest version 9.1 (before iOS 10)"},
        {"not a number", PropertyListValue::string("ten"), "ten", ""},
        {"absent", std::nullopt, std::nullopt, ""},
        {"integer 9", PropertyListValue::integer(9), std::nullopt,
         "unsupported backup format: manifest version 9 (before iOS 10)"},
        {"real 9.5", PropertyListValue::real(9.5), std::nullopt,
         "unsupported backup format: manifest version 9.5 (before iOS 10)"},
        {"integer 12", PropertyListValue::integer(12), "12", ""},
        {"real 10.5", PropertyListValue::real(10.5), "10.5", ""},
        {"text +9", PropertyListValue::string("+9"), std::nullopt,
         "unsupported backup format: manifest version +9 (before iOS 10)"},
        {"text +-9", PropertyListValue::string("+-9"), "+-9", ""},
        {"text 1e-400, below a double's range", PropertyListValue::string("1e-400"), std::nullopt,
         "unsupported backup format: manifest version 1e-400 (before iOS 10)"},
        {"text -1e400, beyond a double's range", PropertyListValue::string("-1e400"), std::nullopt,
         "unsupported backup format: manifest version -1e400 (before iOS 10)"},
        {"text 1e400, beyond a double's range", PropertyListValue::string("1e400"), "1e400", ""},
        {"a date", PropertyListValue::date(0), std::nullopt, ""},
    };
    for (const Case& test : cases) {
        testsupport::TempDirectory temp;
        SyntheticBackup backup;
        backup.manifestVersion = test.version;
        const auto folder = backup.build(temp / "backup");
        EXPECT_EQ(refusal(folder), test.refusal) << test.name;
        // Reading again makes sense only for accepted rows; for the others read would throw out of
        // the loop and end the test.
        if (test.refusal.empty()) {
            EXPECT_EQ(BackupDescriptor::read(folder).manifestVersion, test.stored) << test.name;
        }
    }
}

TEST(BackupDescriptor, RefusesFoldersWithTheExactSentence) {
    // configure changes what the builder will write, and damage changes the folder once it is
    // written. Faults the builder has no setting for, such as a FIFO or a link to a device, need
    // the second.
    struct Case {
        const char* name;
        std::function<void(SyntheticBackup&)> configure;
        std::function<void(const std::filesystem::path&)> damage;
        std::string sentence;
    } cases[] = {
        {"no Info.plist", nullptr, [](const auto& folder) { std::filesystem::remove(folder / "Info.plist"); },
         "the backup has no Info.plist"},
        {"no Manifest.plist", nullptr,
         [](const auto& folder) { std::filesystem::remove(folder / "Manifest.plist"); },
         "the backup has no Manifest.plist"},
        {"Info.plist is an array", nullptr,
         [](const auto& folder) {
             // The bytes are a well-formed property list, but its top value is an array, so
             // parsing succeeds and the check for a dictionary has to refuse it.
             const auto bytes = SyntheticBackup::propertyListBytes(PropertyListValue::array({}), Format::xml);
             testsupport::writeFile(folder / "Info.plist", std::string(bytes.begin(), bytes.end()));
         },
         "Info.plist is not valid: not a property list dictionary"},
        {"Status.plist is not a property list", nullptr,
         [](const auto& folder) { testsupport::writeFile(folder / "Status.plist", "SnapshotState=finished"); },
         "Status.plist is not valid: not a property list dictionary"},
        {"Manifest.plist is a damaged binary list", nullptr,
         [](const auto& folder) { testsupport::writeFile(folder / "Manifest.plist", "bplist00 and nothing more..."); },
         "Manifest.plist is not valid: not a property list dictionary"},
        {"Info.plist cannot be read", nullptr,
         [](const auto& folder) {
             std::filesystem::remove(folder / "Info.plist");
             // A directory can be opened for reading, but reading from it fails with error 21
             // (EISDIR). That is an I/O error with its number in the sentence, unlike content that
             // was read and found invalid.
             std::filesystem::create_directory(folder / "Info.plist");
         },
         "I/O error: cannot read Info.plist (21)"},
        {"Status.plist is a FIFO", nullptr,
         [](const auto& folder) {
             std::filesystem::remove(folder / "Status.plist");
             // Opening a FIFO for reading normally waits until a writer appears, and none ever
             // does here, so a plain open would hang the test. ASSERT_EQ leaves only this lambda;
             // the loop goes on to the comparison.
             ASSERT_EQ(::mkfifo((folder / "Status.plist").c_str(), 0600), 0);
         },
         "Status.plist is not valid: not a property list dictionary"},
        {"Info.plist links to an endless device", nullptr,
         [](const auto& folder) {
             std::filesystem::remove(folder / "Info.plist");
             // /dev/zero never reports an end of file, so code that reads until the end would not
             // return. The sparse 300 MiB file in the next row covers the regular file that does
             // end but is far too large.
             std::filesystem::create_symlink("/dev/zero", folder / "Info.plist");
         },
         "Info.plist is not valid: not a property list dictionary"},
        {"Info.plist is a sparse file of 300 MiB", nullptr,
         [](const auto& folder) { std::filesystem::resize_file(folder / "Info.plist", 300u << 20); },
         "Info.plist is not valid: not a property list dictionary"},
        {"only Manifest.mbdb",
         [](SyntheticBackup& backup) {
             // Both flags are needed: Manifest.mbdb leads to a refusal only when there is no
             // Manifest.db beside it. A later test shows that a folder with both reads normally.
             backup.writeManifestDatabase = false;
             backup.writeManifestMbdb = true;
         },
         nullptr, "unsupported backup format: Manifest.mbdb (a backup from iOS 9 or earlier)"},
        {"Manifest.mbdb before a missing Info.plist",
         [](SyntheticBackup& backup) {
             // Info.plist is removed from this folder as well, so the sentence proves that the old
             // format is reported before a missing file.
             backup.writeManifestDatabase = false;
             backup.writeManifestMbdb = true;
         },
         [](const auto& folder) { std::filesystem::remove(folder / "Info.plist"); },
         "unsupported backup format: Manifest.mbdb (a backup from iOS 9 or earlier)"},
        {"short ManifestKey in an unencrypted backup",
         [](SyntheticBackup& backup) {
             // One byte short of the 44 expected. The backup is unencrypted, yet the key is
             // refused rather than ignored, and the sentence of the wrapped key error is nested
             // inside that of Manifest.plist.
             backup.manifestOverrides["ManifestKey"] = PropertyListValue::data(testsupport::Bytes(43, 1));
         },
         nullptr, "Manifest.plist is not valid: ManifestKey: wrapped key malformed: 43 bytes, expected 44"},
        {"encrypted without keybag",
         [](SyntheticBackup& backup) {
             backup.encryptWith("secret");
             // nullopt removes the keybag that encryptWith put in; the override must win over it
             // for this row to work.
             backup.manifestOverrides["BackupKeyBag"] = std::nullopt;
         },
         nullptr, "Manifest.plist is not valid: encrypted but has no BackupKeyBag"},
        {"keybag that is not data",
         [](SyntheticBackup& backup) {
             backup.encryptWith("secret");
             // A keybag of the wrong kind counts as absent, so the sentence is the same as for the
             // row above.
             backup.manifestOverrides["BackupKeyBag"] = PropertyListValue::string("keybag");
         },
         nullptr, "Manifest.plist is not valid: encrypted but has no BackupKeyBag"},
        {"old manifest version before a bad ManifestKey",
         [](SyntheticBackup& backup) {
             // Both values are unacceptable, 9.0 as a version and zero bytes as a key. The version
             // must be reported, since the key's layout is of no interest in a format that is not
             // supported.
             backup.manifestVersion = PropertyListValue::string("9.0");
             backup.manifestOverrides["ManifestKey"] = PropertyListValue::data({});
         },
         nullptr, "unsupported backup format: manifest version 9.0 (before iOS 10)"},
    };
    for (const Case& test : cases) {
        testsupport::TempDirectory temp;
        SyntheticBackup backup;
        // Rows give nullptr where a step is not needed, and calling an empty std::function would
        // throw, so both steps are tested before the call.
        if (test.configure) test.configure(backup);
        const auto folder = backup.build(temp / "backup");
        if (test.damage) test.damage(folder);
        EXPECT_EQ(refusal(folder), test.sentence) << test.name;
    }
}

TEST(BackupDescriptor, RefusalsCarryTheirCaseAndPayload) {
    testsupport::TempDirectory temp;
    SyntheticBackup backup;
    const auto folder = backup.build(temp / "backup");
    std::filesystem::remove(folder / "Info.plist");
    try {
        BackupDescriptor::read(folder);
        FAIL() << "read a backup without Info.plist";
    } catch (const BackupKitError& error) {
        // Compares the error value itself, where the table above compares only its text, so two
        // errors that share a sentence could not be mistaken for each other.
        EXPECT_EQ(error, BackupKitError::backupFileMissing("Info.plist"));
    }
}

TEST(BackupDescriptor, ReadsAFolderWithBothManifestFormatsAsAManifestDatabaseBackup) {
    testsupport::TempDirectory temp;
    SyntheticBackup backup;
    backup.writeManifestMbdb = true;
    // The default backup has a Manifest.db, so the older file next to it must neither cause a
    // refusal nor affect readiness.
    EXPECT_TRUE(BackupDescriptor::read(backup.build(temp / "backup")).isReady());
}

TEST(BackupDescriptor, DescribesAFolderWithoutManifestDatabaseAsNotReady) {
    testsupport::TempDirectory temp;
    SyntheticBackup backup;
    // Without either manifest format the folder is described, not refused. The snapshot is still
    // finished, so isReady() has to be false because of the database alone.
    backup.writeManifestDatabase = false;
    const BackupDescriptor descriptor = BackupDescriptor::read(backup.build(temp / "backup"));
    EXPECT_FALSE(descriptor.hasManifestDatabase);
    EXPECT_EQ(descriptor.snapshotState, SnapshotState::finished());
    EXPECT_FALSE(descriptor.isReady());
}

TEST(BackupDescriptor, TakesTheFolderNameWhenTheUniqueIdentifierIsEmptyOrNotText) {
    // Both an empty text and a value that is no text fall back to the last component of the folder
    // path, so udid is filled in either way.
    for (const PropertyListValue& identifier : {PropertyListValue::string(""), PropertyListValue::integer(7)}) {
        testsupport::TempDirectory temp;
        SyntheticBackup backup;
        backup.infoOverrides["Unique Identifier"] = identifier;
        EXPECT_EQ(BackupDescriptor::read(backup.build(temp / "a1b2c3")).udid, "a1b2c3");
    }
}

TEST(BackupDescriptor, CountsValuesOfTheWrongKindAsAbsent) {
    testsupport::TempDirectory temp;
    SyntheticBackup backup;
    backup.infoOverrides["Device Name"] = PropertyListValue::integer(5);
    backup.infoOverrides["Last Backup Date"] = PropertyListValue::string("2024-06-01");
    // Integer 1 does not stand in for true, just as with IsEncrypted.
    backup.statusOverrides["IsFullBackup"] = PropertyListValue::integer(1);
    backup.statusOverrides["Date"] = PropertyListValue::real(1.0);
    // A real is not turned into text here, although the manifest version 10.5 is; the two version
    // fields follow different rules.
    backup.statusOverrides["Version"] = PropertyListValue::real(3.3);
    const BackupDescriptor descriptor = BackupDescriptor::read(backup.build(temp / "backup"));
    EXPECT_FALSE(descriptor.deviceName);
    EXPECT_FALSE(descriptor.lastBackupDate);
    EXPECT_FALSE(descriptor.isFullBackup);
    EXPECT_FALSE(descriptor.statusDate);
    EXPECT_FALSE(descriptor.statusVersion);
}

TEST(BackupDescriptor, IsEqualForAnUnchangedFolderAndUnequalAfterANewDate) {
    testsupport::TempDirectory temp;
    SyntheticBackup backup;
    const auto folder = backup.build(temp / "backup");
    const BackupDescriptor first = BackupDescriptor::read(folder);
    EXPECT_EQ(BackupDescriptor::read(folder), first);

    backup.lastBackupDate = at(1717236001);
    // The folder is rebuilt at the same path, so the new date is what makes the descriptors
    // differ, not the folder field.
    EXPECT_NE(BackupDescriptor::read(backup.build(folder)), first);
    // Goes back to the first date, so that the last comparison can differ only through statusDate.
    backup.lastBackupDate = at(1717236000);
    backup.statusDate = at(1717235991);
    EXPECT_NE(BackupDescriptor::read(backup.build(folder)), first);
}

}  // namespace
}  // namespace cobaltmere::backupkit
