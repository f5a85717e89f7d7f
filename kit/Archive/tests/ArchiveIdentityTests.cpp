/*
 * Pins down the forms by which an archive is recognised and guarded: its paths, its UUID, the JSON
 * identity file with its dates, the wording of permission warnings, and the rules for protected
 * tables. Most tests compare exact text, so a change in layout or wording fails here. Two need
 * more than values: one writes a real identity file to check its mode and contents, and one opens
 * a migrated archive to compare its tables with the policies.
 */
#include "Archive/ArchiveInfo.h"
#include "Archive/ArchiveLayout.h"
#include "Archive/PermissionDeviation.h"
#include "Archive/ProtectedTables.h"
#include "Archive/UUID.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <sys/stat.h>

namespace cobaltmere::archive {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDirectory;

// Joins a UTC calendar date and time without checking them, so callers must pass a real date.
// Tests add fractions of a second to the result.
Date utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    return std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// Both spellings of this id appear in the tests below, upper case as written and lower case as
// input, and must compare equal to it.
const UUID kArchiveID = *UUID::fromText("3F2504E0-4F89-41D3-9A0C-0305E82C3301");

TEST(ArchiveLayout, PlacesEveryPathBelowTheRoot) {
    const ArchiveLayout layout("/archives/main");
    EXPECT_EQ(layout.database(), "/archives/main/archive.sqlite");
    EXPECT_EQ(layout.info(), "/archives/main/ARCHIVE_INFO.json");
    EXPECT_EQ(layout.blobStore(), "/archives/main/attachments/sha256");
    EXPECT_EQ(layout.inFlight(), "/archives/main/attachments/.tmp");
    EXPECT_EQ(layout.staging(), "/archives/main/staging");
    EXPECT_EQ(layout.imports(), "/archives/main/imports");
    EXPECT_EQ(layout.thumbnails(), "/archives/main/thumbnails");
    EXPECT_EQ(layout.importLock(), "/archives/main/.import.lock");
    EXPECT_EQ(layout.preMigrationCopy(5), "/archives/main/archive.sqlite.pre-v5.bak");
}

TEST(ArchiveLayout, ShardsAStoredContentByItsFirstFourHexCharacters) {
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const ArchiveLayout layout("/a");
    // The characters e3 and b0 become two folder levels, and the file keeps the full 64-character
    // name, so the digest can be read from the name alone.
    EXPECT_EQ(layout.blob(*messagesource::SHA256Digest::fromHex(empty)), "/a/attachments/sha256/e3/b0/" + empty);
}

TEST(UUID, ReadsTheStandardFormInEitherCaseAndWritesUpperCase) {
    const auto lower = UUID::fromText("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ(lower->text(), "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_EQ(*lower, kArchiveID);
}

TEST(UUID, RefusesEveryOtherForm) {
    // Two of these have the right length of 36 characters: the one ending in G, which is not a hex
    // digit, and the one whose last hyphen sits one place too far right. A check of length alone
    // would let both through.
    for (const char* text : {"", "3F2504E04F8941D39A0C0305E82C3301", "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}",
                             " 3F2504E0-4F89-41D3-9A0C-0305E82C3301", "3F2504E0-4F89-41D3-9A0C-0305E82C330G",
                             "3F2504E0-4F89-41D3-9A0C0-305E82C3301", "not a uuid"}) {
        EXPECT_FALSE(UUID::fromText(text).has_value()) << text;
    }
}

TEST(UUID, RandomIdentifiersAreVersionFourAndDistinct) {
    const UUID first = UUID::random();
    const UUID second = UUID::random();
    EXPECT_NE(first, second);
    // In the 8-4-4-4-12 form, position 14 opens the third group and holds the version. Position 19
    // opens the fourth, where the standard variant leaves only 8, 9, A or B.
    EXPECT_EQ(first.text()[14], '4');
    EXPECT_NE(std::string("89AB").find(first.text()[19]), std::string::npos);
    EXPECT_EQ(UUID::fromText(first.text()), first);
}

TEST(ArchiveInfo, EncodesSortedKeysAnUpperCaseIDAndAnISODateInUTC) {
    // The extra 250 ms must vanish from the text, because the file keeps whole seconds.
    const ArchiveInfo info{1, kArchiveID, utc(2025, 3, 1, 9, 30, 0) + 250ms, "1.4.2"};
    EXPECT_EQ(info.encodeJSON(),
              "{\n"
              "  \"appVersion\": \"1.4.2\",\n"
              "  \"archiveID\": \"3F2504E0-4F89-41D3-9A0C-0305E82C3301\",\n"
              "  \"createdAt\": \"2025-03-01T09:30:00Z\",\n"
              "  \"formatVersion\": 1\n"
              "}\n");
}

TEST(ArchiveInfo, DecodesAnyLayoutOfTheFourKeys) {
    // The keys are out of order, the id is in lower case and an unknown key is present. The offset
    // is applied too: 10:30 at +01:00 is 09:30 UTC.
    const ArchiveInfo info = ArchiveInfo::decodeJSON(
        R"({"formatVersion":7,"createdAt":"2025-03-01T10:30:00+01:00","appVersion":"0.9",)"
        R"("archiveID":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","extra":true})");
    EXPECT_EQ(info, (ArchiveInfo{7, kArchiveID, utc(2025, 3, 1, 9, 30, 0), "0.9"}));

    // A reader takes any version a 64-bit integer holds, and refuses what it cannot hold
    // rather than wrapping it round.
    const auto withVersion = [](const std::string& version) {
        return R"({"formatVersion":)" + version +
               R"(,"createdAt":"2025-03-01T09:30:00Z","appVersion":"1","archiveID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301"})";
    };
    // This is 2^32, which a 32-bit integer would turn into 0. The refused value below is 2^64 - 1,
    // which would wrap to -1 in a signed 64-bit integer.
    EXPECT_EQ(ArchiveInfo::decodeJSON(withVersion("4294967296")).formatVersion, 4294967296);
    EXPECT_EQ(ArchiveInfo::decodeJSON(withVersion("-2")).formatVersion, -2);
    EXPECT_THROW(ArchiveInfo::decodeJSON(withVersion("18446744073709551615")), ArchiveInfoDecodingError);
    // 31556952 is the average length of a Gregorian year in seconds, so this date falls around the
    // year 67561. Cut down to 16 bits, that year would read as 2025 (67561 - 65536), a believable
    // but wrong date, so formatting has to throw.
    EXPECT_THROW(formatISO8601(Date(std::chrono::seconds((67561LL - 1970) * 31556952))), std::out_of_range);
}

TEST(ArchiveInfo, RefusesAFileThatIsNotAnIdentity) {
    struct Case {
        const char* json;
        const char* reason;
    };
    // Each of the later cases spoils a single key, so the expected reason can name it. A number
    // for the date and a string for the version are refused, not converted.
    const Case cases[] = {
        {"{", "it is not valid JSON"},
        {"[1]", "it is not a JSON object"},
        {R"({"formatVersion":1,"archiveID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","createdAt":"2025-03-01T09:30:00Z"})",
         "the key \"appVersion\" is missing"},
        {R"({"formatVersion":1,"archiveID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","createdAt":"1 March 2025","appVersion":"1"})",
         "\"createdAt\" is not an ISO-8601 date"},
        {R"({"formatVersion":1,"archiveID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","createdAt":1740821400,"appVersion":"1"})",
         "\"createdAt\" is not an ISO-8601 date"},
        {R"({"formatVersion":1,"archiveID":"archive-1","createdAt":"2025-03-01T09:30:00Z","appVersion":"1"})",
         "\"archiveID\" is not a UUID"},
        {R"({"formatVersion":"1","archiveID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","createdAt":"2025-03-01T09:30:00Z","appVersion":"1"})",
         "\"formatVersion\" is not an integer"},
    };
    for (const Case& testCase : cases) {
        try {
            ArchiveInfo::decodeJSON(testCase.json);
            ADD_FAILURE() << "decoded " << testCase.json;
        } catch (const ArchiveInfoDecodingError& error) {
            EXPECT_STREQ(error.what(), testCase.reason) << testCase.json;
        }
    }
}

TEST(ArchiveInfo, ReadsISODatesWithOffsetsAndFractionsButNothingElse) {
    EXPECT_EQ(parseISO8601("2025-03-01T09:30:00Z"), utc(2025, 3, 1, 9, 30, 0));
    // An offset behind UTC is added back: 04:00 plus 5:30 gives 09:30.
    EXPECT_EQ(parseISO8601("2025-03-01T04:00:00-05:30"), utc(2025, 3, 1, 9, 30, 0));
    EXPECT_EQ(parseISO8601("2025-03-01T09:30:00.5Z"), utc(2025, 3, 1, 9, 30, 0) + 500ms);
    // Far from 1970, where nanoseconds would overflow, and at both ends of the four-digit years.
    EXPECT_EQ(parseISO8601("1012-03-01T09:30:00.25Z"), utc(1012, 3, 1, 9, 30, 0) + 250ms);
    EXPECT_EQ(parseISO8601("0000-01-01T00:00:00Z"), utc(0, 1, 1, 0, 0, 0));
    // Digits beyond microseconds are cut off, not rounded. Rounding up would carry this value into
    // the year 10000.
    EXPECT_EQ(parseISO8601("9999-12-31T23:59:59.999999999Z"), utc(9999, 12, 31, 23, 59, 59) + 999999us);
    EXPECT_EQ(formatISO8601(utc(26, 3, 1, 9, 30, 0) + 750ms), "0026-03-01T09:30:00Z");
    // This lies half a second before 1970, at -0.5 s. Seconds must be rounded down, because
    // dropping the fraction towards zero would print 1970-01-01T00:00:00Z.
    EXPECT_EQ(formatISO8601(utc(1969, 12, 31, 23, 59, 59) + 500ms), "1969-12-31T23:59:59Z");
    // The written years fit in four digits, but the offset moves the UTC time out of range: here
    // to 23:30 on the last day of the year before 0000, and below to 00:30 in the year 10000.
    EXPECT_FALSE(parseISO8601("0000-01-01T00:30:00+01:00").has_value());
    EXPECT_FALSE(parseISO8601("9999-12-31T23:30:00-01:00").has_value());
    for (const char* text : {"2025-03-01T09:30:00", "2025-03-01 09:30:00Z", "2025-02-30T09:30:00Z",
                             "2025-03-01T24:30:00Z", "2025-03-01T09:30:00Zjunk", "2025-03-01T09:30:00.Z",
                             "2025-3-1T09:30:00Z"}) {
        EXPECT_FALSE(parseISO8601(text).has_value()) << text;
    }
}

TEST(ArchiveInfo, WritesTheIdentityFilePrivatelyAndReadsItBack) {
    const TempDirectory folder;
    const ArchiveInfo info{1, kArchiveID, utc(2025, 3, 1, 9, 30, 0), "1.4.2"};
    // An older file with a wider mode is already in place, so the write has to replace both its
    // contents and its permissions.
    testsupport::writeFile(folder / "ARCHIVE_INFO.json", "an older identity");
    ::chmod((folder / "ARCHIVE_INFO.json").c_str(), 0644);

    info.write(folder / "ARCHIVE_INFO.json");

    struct stat attributes {};
    ASSERT_EQ(::stat((folder / "ARCHIVE_INFO.json").c_str(), &attributes), 0);
    // The mask drops the file type from st_mode but keeps the setuid, setgid and sticky bits along
    // with the permissions.
    EXPECT_EQ(attributes.st_mode & 07777, 0600u);
    EXPECT_EQ(ArchiveInfo::read(folder / "ARCHIVE_INFO.json"), info);
    // Nothing of the temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
              1);
}

TEST(PermissionDeviation, NamesThePathAndBothModesInOctal) {
    // The expected mode comes before the one found, and an empty path stands for the archive
    // folder itself. In the last case the leading 4 of 4700 must stay visible, since the remaining
    // bits match the expected mode.
    EXPECT_EQ((PermissionDeviation{"", 0700, 0755}).description(), "archive folder has mode 755, expected 700");
    EXPECT_EQ((PermissionDeviation{"imports/x.json", 0600, 0644}).description(),
              "imports/x.json has mode 644, expected 600");
    EXPECT_EQ((PermissionDeviation{"staging", 0700, 04700}).description(), "staging has mode 4700, expected 700");
}

TEST(ProtectedTables, NamesTheThreeTriggersOfATable) {
    EXPECT_EQ(ProtectedTables::triggerNames("message"),
              (std::array<std::string, 3>{"message_no_delete", "message_no_update", "message_no_replace"}));
}

TEST(ProtectedTables, TellsTheSearchIndexShadowTablesApart) {
    // Only the tables FTS5 keeps behind the index count as shadow tables. The index message_fts
    // itself does not, and the check is case-sensitive.
    EXPECT_TRUE(ProtectedTables::isSearchShadowTable("message_fts_data"));
    EXPECT_TRUE(ProtectedTables::isSearchShadowTable("message_fts_config"));
    EXPECT_FALSE(ProtectedTables::isSearchShadowTable("message_fts"));
    EXPECT_FALSE(ProtectedTables::isSearchShadowTable("Message_fts_data"));
}

TEST(ProtectedTables, ReaderDeniesEveryWriteAndWriterOnlyFinishesImportRuns) {
    const auto reader = ProtectedTables::readerPolicy();
    const auto writer = ProtectedTables::writerPolicy();
    // Every table the migrations create is protected, apart from the exempt ones and the
    // search index's own tables; nothing else is.
    testsupport::FixtureArchive fixture;
    std::set<std::string> created;
    for (const std::string& table : fixture.connection().tableNames()) {
        const bool exempt = std::find(ProtectedTables::exempt.begin(), ProtectedTables::exempt.end(), table) !=
                            ProtectedTables::exempt.end();
        if (!exempt && !ProtectedTables::isSearchShadowTable(table)) created.insert(table);
    }
    // Equality works in both directions: a table added by a migration fails here until it is
    // protected or exempt, and so does a protected name that no migration creates.
    EXPECT_EQ(reader.protectedTables, created);
    EXPECT_EQ(reader.protectedTables, writer.protectedTables);
    EXPECT_TRUE(reader.denyAllWrites);
    EXPECT_TRUE(reader.updatableColumns.empty());
    EXPECT_FALSE(writer.denyAllWrites);
    // The whole map is compared, so allowing one more column or table to be updated fails here
    // until the test is changed on purpose.
    EXPECT_EQ(writer.updatableColumns,
              (std::map<std::string, std::set<std::string>>{
                  {"import_run",
                   {"finished_at", "report_json", "source_attachment_count", "source_message_count", "status"}}}));
    for (const std::string_view table : ProtectedTables::exempt) {
        EXPECT_FALSE(writer.protectedTables.contains(std::string(table))) << table;
    }
}

}  // namespace
}  // namespace cobaltmere::archive
