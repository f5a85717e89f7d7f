/*
 * Builds synthetic device backups and checks the files on disk, once plain and once encrypted. The
 * plain test follows a file from its domain and path to its hashed name, its content and its row
 * in the manifest database. The encrypted test repeats the same file with a password and checks
 * that neither content nor manifest is readable as plain bytes.
 */
#include "TestSupport/SyntheticBackup.h"

#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

namespace cobaltmere::testsupport {
namespace {

// Computed here with OpenSSL alone, so the builder's layout is checked against the format and
// not against the code that reads it.
std::string sha1Hex(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string result;
    for (const unsigned char byte : digest) {
        // The high four bits come first, so the byte 0x3d becomes "3" and then "d".
        result += hex[byte >> 4];
        result += hex[byte & 15];
    }
    return result;
}

TEST(SyntheticBackup, WritesAPlainBackupInTheFindersLayout) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.addFile("HomeDomain", "Library/SMS/sms.db", std::string_view("database bytes"));
    backup.addDirectory("MediaDomain", "Library/SMS/Attachments");
    const auto folder = backup.build(temp / "backup");

    for (const char* name : {"Info.plist", "Status.plist", "Manifest.plist", "Manifest.db"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(folder / name)) << name;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(readFile(folder / "Info.plist").rfind("<?xml", 0), 0u);
    EXPECT_EQ(readFile(folder / "Manifest.plist").rfind("bplist00", 0), 0u);

    // A file's id is the SHA-1 of its domain, a hyphen and its relative path; the literal below
    // also pins the helper's own result.
    const std::string smsID = sha1Hex("HomeDomain-Library/SMS/sms.db");
    EXPECT_EQ(smsID, "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    // Content lies in a subfolder named after the first two digits of its id.
    EXPECT_EQ(readFile(folder / "3d" / smsID), "database bytes");

    sqlitekit::Connection manifest((folder / "Manifest.db").string(), sqlitekit::OpenOptions::immutableReader());
    // Ordering by flags puts the file (1) before the directory (2), so the row indexes below are
    // fixed.
    const auto rows = manifest.query("SELECT fileID, domain, relativePath, flags FROM Files ORDER BY flags");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].string("fileID"), smsID);
    EXPECT_EQ(rows[0].int64("flags"), 1);
    EXPECT_EQ(rows[1].string("fileID"), sha1Hex("MediaDomain-Library/SMS/Attachments"));
    EXPECT_EQ(rows[1].int64("flags"), 2);
}

TEST(SyntheticBackup, EncryptsContentAndManifestDatabaseOfAnEncryptedBackup) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith("secret");
    backup.addFile("HomeDomain", "Library/SMS/sms.db", std::string_view("database bytes"));
    const auto folder = backup.build(temp / "backup");
    const std::string content = readFile(folder / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    // The 14 bytes of "database bytes" are padded to one full 16-byte cipher block.
    EXPECT_EQ(content.size(), 16u);
    EXPECT_EQ(content.find("database"), std::string::npos);
    EXPECT_NE(readFile(folder / "Manifest.db").rfind("SQLite format 3", 0), 0u);
    EXPECT_EQ(readFile(folder / "Manifest.db").size() % 16, 0u);
    // The working file used while building must not remain in the finished backup.
    EXPECT_FALSE(std::filesystem::exists(folder / ".Manifest.db.building"));
}

}  // namespace
}  // namespace cobaltmere::testsupport
