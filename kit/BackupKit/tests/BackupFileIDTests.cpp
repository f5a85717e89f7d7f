/*
 * Pins how a backup file's identifier is made and used: SHA-1 over domain, hyphen and path,
 * written as 40 lowercase hex digits. The same value must come out whether it is computed, parsed
 * from text or taken from a built-in constant, because hash lookups and content paths both rest on
 * it.
 */
#include "BackupKit/BackupFileID.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace cobaltmere::backupkit {
namespace {

TEST(BackupFileID, HashesDomainHyphenAndPathWithSHA1) {
    // SHA-1 of "HomeDomain-Library/SMS/sms.db".
    EXPECT_EQ(BackupFileID("HomeDomain", "Library/SMS/sms.db").hex(), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    EXPECT_EQ(BackupFileID::smsDatabase().hex(), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    EXPECT_EQ(BackupFileID::addressBook().hex(), "31bb7ba8914766d4ba40d6dfb6113c8b614be442");
    // No normalisation: a leading slash is another file.
    EXPECT_NE(BackupFileID("HomeDomain", "/Library/SMS/sms.db"), BackupFileID::smsDatabase());
}

TEST(BackupFileID, AcceptsOnlyFortyHexadecimalDigits) {
    const std::string valid = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    // The entries ending in g and in a space keep the full length of 40, so only a check of each
    // digit can refuse them.
    const std::string refused[] = {
        valid.substr(0, 39), valid + "0", "3d0d7e5fb2ce288813306e4d4636395e047a3d2g",
        "3d0d7e5fb2ce288813306e4d4636395e047a3d2 ", "", "3d0d7e5fb2ce288813306e4d4636395e047a3\xC3\xA9",
    };
    for (const std::string& text : refused) EXPECT_FALSE(BackupFileID::fromHex(text).has_value()) << text;

    // Parsing accepts capitals but hex() gives lowercase back, so both spellings compare equal.
    const auto upper = BackupFileID::fromHex("3D0D7E5FB2CE288813306E4D4636395E047A3D28");
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(upper->hex(), valid);
    EXPECT_EQ(*upper, BackupFileID::smsDatabase());
}

TEST(BackupFileID, EqualIdentifiersHashAlike) {
    std::unordered_set<BackupFileID> ids{BackupFileID("HomeDomain", "Library/SMS/sms.db")};
    EXPECT_EQ(ids.count(*BackupFileID::fromHex(BackupFileID::smsDatabase().hex())), 1u);
    EXPECT_EQ(ids.count(BackupFileID::addressBook()), 0u);
}

TEST(BackupFileID, LocatesContentUnderItsFirstTwoCharacters) {
    const std::string location = BackupFileID::smsDatabase().relativeLocation().string();
    EXPECT_EQ(location, "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    // Two characters of folder, one slash and 40 digits make 43.
    EXPECT_EQ(location.size(), 43u);
}

}  // namespace
}  // namespace cobaltmere::backupkit
