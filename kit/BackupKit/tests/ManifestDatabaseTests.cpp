/*
 * Exercises Manifest against small SQLite databases written to a temporary directory. makeDatabase
 * creates Manifest.db from a schema and rows and lets its own connection go before the caller
 * opens a Manifest on the returned path. The tests cover opening, turning rows into entries,
 * lookup, the stricter database call, and listing and counting by path prefix. Each test declares
 * its TempDirectory before the Manifest, so the directory is destroyed after the object that reads
 * from it.
 */
#include "BackupKit/ManifestDatabase.h"

#include "BackupKit/BackupKitError.h"
#include "SQLiteKit/Connection.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

namespace cobaltmere::backupkit {
namespace {

using sqlitekit::Connection;
using sqlitekit::OpenOptions;
using testsupport::TempDirectory;
using testsupport::thrownText;

// One test below removes the PRIMARY KEY clause by searching this text for it, so the clause's
// spelling matters.
constexpr const char* kFilesTable =
    "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB)";

struct Row {
    std::optional<std::string> fileID;  // absent: computed from domain and path
    std::optional<std::string> domain;
    std::optional<std::string> relativePath;
    std::optional<std::int64_t> flags = 1;
    std::optional<std::vector<std::uint8_t>> file;
};

std::string idOf(const std::string& domain, const std::string& path) { return BackupFileID(domain, path).hex(); }

std::filesystem::path makeDatabase(const TempDirectory& temp, const std::vector<Row>& rows,
                                   const std::string& schema = kFilesTable) {
    const std::filesystem::path path = temp / "Manifest.db";
    Connection database(path.string(), OpenOptions(OpenOptions::Mode::readWriteCreate, false, false, 5000));
    // The in-memory journal keeps SQLite's rollback journal off the disk, and synchronous OFF
    // skips waiting for the disk, which a throwaway database can afford.
    database.execute("PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;");
    database.execute(schema);
    for (const Row& row : rows) {
        // An absent domain or path counts as an empty string when the ID is computed. Under the
        // default schema, two rows that end up with the same ID would violate the primary key.
        const std::string fileID =
            row.fileID ? *row.fileID : idOf(row.domain.value_or(""), row.relativePath.value_or(""));
        database.run("INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?, ?, ?, ?, ?)", fileID,
                     row.domain, row.relativePath, row.flags, row.file);
    }
    return path;
}

Row file(const std::string& path, std::int64_t flags = 1, const std::string& domain = "HomeDomain") {
    return Row{std::nullopt, domain, path, flags, std::nullopt};
}

TEST(Manifest, RefusesDatabasesWithoutTheFilesColumns) {
    // Missing columns are listed in one fixed order, and a missing table is reported as lacking
    // all five. Case matters, unlike in SQLite's own name matching, so FileID does not count as
    // fileID. The surplus column in the last schema draws no complaint.
    struct Case {
        const char* name;
        std::string schema;
        std::string sentence;
    } cases[] = {
        {"no flags and file", "CREATE TABLE Files (fileID TEXT, domain TEXT, relativePath TEXT)",
         "Manifest.db: the Files table lacks [\"flags\", \"file\"]"},
        {"no Files table", "CREATE TABLE Other (x)",
         "Manifest.db: the Files table lacks [\"fileID\", \"domain\", \"relativePath\", \"flags\", \"file\"]"},
        {"differently cased column",
         "CREATE TABLE Files (FileID TEXT, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB, extra)",
         "Manifest.db: the Files table lacks [\"fileID\"]"},
    };
    for (const Case& test : cases) {
        // The database name is fixed, so each case needs its own directory; in a shared one the
        // third case would find the Files table of the first.
        TempDirectory temp;
        const auto path = makeDatabase(temp, {}, test.schema);
        EXPECT_EQ(thrownText<BackupKitError>([&] { Manifest manifest(path); }), test.sentence) << test.name;
    }
}

TEST(Manifest, RefusesAFileThatIsNoDatabase) {
    TempDirectory temp;
    testsupport::writeFile(temp / "Manifest.db", std::string(4096, 'x'));
    const std::string sentence = thrownText<BackupKitError>([&] { Manifest manifest(temp / "Manifest.db"); });
    // Code 26 is SQLite's result for a file that is not a database. Searching backwards from
    // position 0 tests the start alone, so the wording after the code is left open, apart from the
    // closing parenthesis.
    EXPECT_EQ(sentence.rfind("Manifest.db: cannot be read (SQLite error 26", 0), 0u) << sentence;
    EXPECT_EQ(sentence.back(), ')');
}

TEST(Manifest, ConvertsRowsIntoEntries) {
    TempDirectory temp;
    // These bytes are no valid file record, yet the entry carries them unchanged, because lookup
    // does not parse the blob.
    const std::vector<std::uint8_t> record{1, 2, 3};
    const std::string upperID = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
    const Manifest manifest(makeDatabase(temp, {
        Row{std::nullopt, "HomeDomain", "Library/SMS/sms.db", 1, record},
        Row{upperID, "HomeDomain", "upper", std::nullopt, std::nullopt},
        Row{std::nullopt, "HomeDomain", "", 2, std::nullopt},
    }));

    EXPECT_EQ(manifest.fileCount(), 3);
    const auto sms = manifest.lookup("HomeDomain", "Library/SMS/sms.db");
    ASSERT_TRUE(sms);
    EXPECT_EQ(*sms, (ManifestEntry{BackupFileID::smsDatabase(), "HomeDomain", "Library/SMS/sms.db", 1, record}));
    EXPECT_EQ(sms->kind(), ManifestEntry::Kind::of(1));
    EXPECT_EQ(sms->kind().kindCase, ManifestEntry::Kind::Case::file);
    EXPECT_TRUE(sms->fileIDMatchesPath());

    const auto upper = manifest.lookup("HomeDomain", "upper");
    ASSERT_TRUE(upper);
    // IDs are accepted in upper-case hex and given back in lower case. NULL flags become 0, which
    // is neither file nor directory. The ID does not belong to this path, but lookup still returns
    // the row.
    EXPECT_EQ(upper->fileID.hex(), "abcdef0123456789abcdef0123456789abcdef01");
    EXPECT_EQ(upper->flags, 0);
    EXPECT_EQ(upper->kind(), (ManifestEntry::Kind{ManifestEntry::Kind::Case::other, 0}));
    EXPECT_FALSE(upper->recordData);
    EXPECT_FALSE(upper->fileIDMatchesPath());

    const auto root = manifest.lookup("HomeDomain", "");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->kind().kindCase, ManifestEntry::Kind::Case::directory);
    EXPECT_FALSE(manifest.lookup("HomeDomain", "absent"));
    EXPECT_FALSE(manifest.lookup("MediaDomain", "Library/SMS/sms.db"));
}

TEST(Manifest, FailsAWholeQueryOnOneUnreadableRowAndStaysUsable) {
    TempDirectory temp;
    const Manifest manifest(makeDatabase(temp, {
        file("Library/SMS/a"),
        Row{std::string(39, 'a'), "HomeDomain", "Library/SMS/b", 1, std::nullopt},
        Row{std::string(40, 'b'), "HomeDomain", std::nullopt, 1, std::nullopt},
        Row{std::string(40, 'c'), std::nullopt, "Library/SMS/c", 1, std::nullopt},
    }));
    // The ID of b has 39 characters instead of 40. That one row makes the whole listing throw,
    // although the row for a is readable.
    EXPECT_EQ(thrownText<BackupKitError>([&] { manifest.entries("HomeDomain", "Library/SMS/"); }),
              "Manifest.db: a Files row has a malformed fileID");
    EXPECT_EQ(thrownText<BackupKitError>([&] { manifest.lookup("HomeDomain", "Library/SMS/b"); }),
              "Manifest.db: a Files row has a malformed fileID");
    // Empty text means nothing was thrown. An empty domain does not match the row whose domain is
    // NULL, since NULL equals nothing in SQL. Looking up a still works after the failures, and
    // fileCount includes the rows that cannot be converted.
    EXPECT_EQ(thrownText<BackupKitError>([&] { manifest.entries("", ""); }), "");
    EXPECT_EQ(thrownText<BackupKitError>([&] { manifest.lookup("HomeDomain", "Library/SMS/a"); }), "");
    EXPECT_EQ(manifest.fileCount(), 4);
}

TEST(Manifest, LooksUpTheRowWhoseFileIDMatchesItsPath) {
    TempDirectory temp;
    const std::string path = "Library/SMS/sms.db";
    // This ID is used by two rows, which the primary key would forbid, so the schema below has the
    // 12 characters of that clause cut out.
    const std::string wrongA(40, 'a');
    const std::string wrongB(40, 'b');
    // The matching row comes back second from SQLite, which returns rows in key order here.
    const Manifest manifest(makeDatabase(temp, {
        Row{wrongA, "HomeDomain", path, 1, std::nullopt},
        file(path),
        Row{wrongA, "HomeDomain", "only-wrong", 1, std::nullopt},
        Row{wrongB, "HomeDomain", "two-wrong", 1, std::nullopt},
        Row{std::string(40, 'c'), "HomeDomain", "two-wrong", 1, std::nullopt},
    }, std::string(kFilesTable).replace(std::string(kFilesTable).find(" PRIMARY KEY"), 12, "")));
    // Lookup prefers the row whose ID matches its domain and path, even when another comes first.
    // With no match it falls back to the first row returned: the single wrong one, or b ahead of c
    // for two-wrong.
    EXPECT_EQ(manifest.lookup("HomeDomain", path)->fileID.hex(), idOf("HomeDomain", path));
    EXPECT_EQ(manifest.lookup("HomeDomain", "only-wrong")->fileID.hex(), wrongA);
    EXPECT_EQ(manifest.lookup("HomeDomain", "two-wrong")->fileID.hex(), wrongB);
}

TEST(Manifest, GivesRequiredDatabasesOnlyWhenPresentRegularAndMatching) {
    TempDirectory temp;
    const std::string mismatched(40, 'd');
    const Manifest manifest(makeDatabase(temp, {
        file("Library/SMS/sms.db"),
        file("Library/SMS/folder", 2),
        file("Library/SMS/link", 4),
        Row{std::nullopt, "HomeDomain", "Library/SMS/null-flags", std::nullopt, std::nullopt},
        Row{mismatched, "HomeDomain", "Library/SMS/renamed", 1, std::nullopt},
    }));
    EXPECT_EQ(manifest.database("HomeDomain", "Library/SMS/sms.db").fileID, BackupFileID::smsDatabase());

    // Flags 2, 4 and NULL, read as 0, are all refused as not regular. The mismatch error takes the
    // expected ID first and the stored one second, while its sentence prints them the other way
    // round.
    struct Case {
        const char* path;
        BackupKitError error;
        std::string sentence;
    } cases[] = {
        {"Library/SMS/absent", BackupKitError::fileNotInManifest("HomeDomain"),
         "no manifest entry for the requested path in HomeDomain"},
        {"Library/SMS/folder", BackupKitError::notARegularFile(2), "manifest entry is not a regular file (flags 2)"},
        {"Library/SMS/link", BackupKitError::notARegularFile(4), "manifest entry is not a regular file (flags 4)"},
        {"Library/SMS/null-flags", BackupKitError::notARegularFile(0),
         "manifest entry is not a regular file (flags 0)"},
        {"Library/SMS/renamed",
         BackupKitError::fileIDMismatch(idOf("HomeDomain", "Library/SMS/renamed"), mismatched),
         "manifest fileID " + mismatched + " does not match its domain and path (expected " +
             idOf("HomeDomain", "Library/SMS/renamed") + ")"},
    };
    for (const Case& test : cases) {
        try {
            manifest.database("HomeDomain", test.path);
            // ADD_FAILURE lets the loop go on to the remaining paths, whereas FAIL would leave the
            // test.
            ADD_FAILURE() << test.path << " was accepted";
        } catch (const BackupKitError& error) {
            EXPECT_EQ(error, test.error) << test.path;
            EXPECT_EQ(error.what(), test.sentence) << test.path;
        }
    }
    // The same row that database refuses is still returned by lookup, so callers of lookup have to
    // check the ID themselves.
    EXPECT_EQ(manifest.lookup("HomeDomain", "Library/SMS/renamed")->fileID.hex(), mismatched);
}

TEST(Manifest, ListsAndCountsADomainByPathPrefixInCodePoints) {
    TempDirectory temp;
    const Manifest manifest(makeDatabase(temp, {
        file("Library/SMS/Attachments/b/photo.jpg"),
        file("Library/SMS/Attachments/a", 2),
        file("Library/SMS/Attachments/a/voice.caf"),
        file("Library/SMS/sms.db"),
        file("Library/SMS/Attachments/c.jpg", 1, "MediaDomain"),
        file("Library/SMS/Caf\xC3\xA9/x"),
        file("Library/SMS/Cafe/y"),
    }));
    // Rows went in as b, a, a/voice.caf and must come out sorted by path. The MediaDomain row
    // shares the prefix but is left out.
    std::vector<std::string> paths;
    for (const ManifestEntry& entry : manifest.entries("HomeDomain", "Library/SMS/Attachments/")) {
        paths.push_back(entry.relativePath);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"Library/SMS/Attachments/a", "Library/SMS/Attachments/a/voice.caf",
                                               "Library/SMS/Attachments/b/photo.jpg"}));
    EXPECT_EQ(manifest.count("HomeDomain", "Library/SMS/Attachments/"), 3);
    // The third argument narrows the count to one flags value: of the three rows, two have flags 1
    // and one has 2, so asking for 4 gives 0.
    EXPECT_EQ(manifest.count("HomeDomain", "Library/SMS/Attachments/", 1), 2);
    EXPECT_EQ(manifest.count("HomeDomain", "Library/SMS/Attachments/", 4), 0);

    // The accented letter is one code point but two bytes, so this prefix is 17 characters and 18
    // bytes long. A length counted in bytes but applied to characters would take in the x as well
    // and match nothing.
    const auto accented = manifest.entries("HomeDomain", "Library/SMS/Caf\xC3\xA9/");
    ASSERT_EQ(accented.size(), 1u);
    EXPECT_EQ(accented[0].relativePath, "Library/SMS/Caf\xC3\xA9/x");
    EXPECT_EQ(manifest.count("HomeDomain", "Library/SMS/Caf\xC3\xA9"), 1);

    // An empty prefix matches the whole domain: seven rows less the one in MediaDomain.
    EXPECT_EQ(manifest.entries("HomeDomain", "").size(), 6u);
    EXPECT_EQ(manifest.count("HomeDomain", ""), 6);
    EXPECT_TRUE(manifest.entries("NoDomain", "").empty());
}

TEST(Manifest, NeverWritesToTheStagedCopy) {
    TempDirectory temp;
    const auto path = makeDatabase(temp, {file("Library/SMS/sms.db")});
    const auto before = std::filesystem::last_write_time(path);
    const std::string bytes = testsupport::readFile(path);
    {
        // The inner scope destroys the Manifest before the comparisons, so anything done on
        // closing is covered too. The modification time would also reveal a rewrite with identical
        // bytes.
        const Manifest manifest(path);
        EXPECT_EQ(manifest.url(), path);
        EXPECT_EQ(manifest.fileCount(), 1);
    }
    EXPECT_EQ(testsupport::readFile(path), bytes);
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    EXPECT_FALSE(std::filesystem::exists(temp / "Manifest.db-wal"));
}

}  // namespace
}  // namespace cobaltmere::backupkit
