#include "Importer/BackgroundCheckpoints.h"

#include "Archive/Archive.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace cobaltmere::importer {
namespace {

// A writer committing rows of two pages each while the checkpoints run beside it: without the
// waits the log would keep every commit (some 16 MB here), since it starts afresh only when a
// transaction begins with all of it copied.
TEST(BackgroundCheckpoints, KeepTheLogSmallWhileAWriterCommitsAndGiveTheWriterItsSettingBack) {
    testsupport::TempDirectory folder("cobaltmere-background-checkpoints");
    const auto archive = archive::Archive::open(folder.path(), archive::Archive::Mode::readWrite, "0.0.0-test");
    sqlitekit::Connection& db = archive->connection;
    const auto automatic = db.scalarInt("PRAGMA wal_autocheckpoint");
    constexpr int kCommits = 200;
    constexpr int kRowsEach = 10;
    const std::string longPath(6000, 'p');
    {
        BackgroundCheckpoints checkpoints(db, archive->layout.database(), 64);
        EXPECT_EQ(db.scalarInt("PRAGMA wal_autocheckpoint"), 0);
        for (int commit = 0; commit < kCommits; ++commit) {
            db.transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
                for (int row = 0; row < kRowsEach; ++row) {
                    db.run("INSERT INTO import_run (started_at, status, backup_path, backup_udid, backup_encrypted, "
                           "app_version) VALUES (1.7e9, 'completed', ?, 'u', 0, 'test')",
                           longPath + std::to_string(commit * kRowsEach + row));
                }
            });
            checkpoints.committed();
        }
    }
    EXPECT_EQ(db.scalarInt("PRAGMA wal_autocheckpoint"), automatic);
    EXPECT_LT(std::filesystem::file_size(archive->layout.database().string() + "-wal"), 4u << 20);
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM import_run"), kCommits * kRowsEach);
}

}  // namespace
}  // namespace cobaltmere::importer
