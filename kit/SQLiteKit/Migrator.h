#pragma once

#include "SQLiteKit/Migration.h"
#include "SQLiteKit/MigratorError.h"

#include <filesystem>
#include <vector>

namespace cobaltmere::sqlitekit {

class Connection;

// Numbered schema migrations, applied in order, each in its own IMMEDIATE transaction; a
// database's schema version is its "PRAGMA user_version". Keeps no state between calls.
class Migrator {
public:
    // Reads the "NNNN_description.sql" files of a folder in name order; other names not ending
    // in ".sql" are ignored. Throws MigratorError (unreadable, badNumbering).
    static std::vector<Migration> load(const std::filesystem::path& directory);

    // Sorts by version; versions must run 1, 2, 3 … without gap or duplicate (none is fine).
    // Throws MigratorError badNumbering.
    explicit Migrator(std::vector<Migration> migrations);
    // load() followed by the constructor above.
    explicit Migrator(const std::filesystem::path& directory);

    const std::vector<Migration>& migrations() const { return migrations_; }
    // The last migration's version; 0 without migrations.
    int latestVersion() const { return migrations_.empty() ? 0 : migrations_.back().version; }

    // The migrations the database lacks, in order. Throws MigratorError databaseNewerThanApp
    // when the database's version is past the latest one, or the SQLiteError of reading it.
    std::vector<Migration> pending(Connection& connection) const;

    // Applies the pending migrations and returns their versions in the order applied. The first
    // failure ends the run: earlier migrations stay committed, the failing one is rolled back
    // entirely. Statement failures and refusals throw their SQLiteError; a declared rebuild
    // that changed a table's row count or highest row id, or left broken foreign keys, throws
    // MigratorError. Foreign-key enforcement is back as it was after a rebuild, also on failure.
    // A migration another connection applied meanwhile is skipped and not listed.
    std::vector<int> migrate(Connection& connection) const;

private:
    bool stillPending(Connection& connection, const Migration& migration) const;
    bool applyRebuild(Connection& connection, const Migration& migration) const;

    std::vector<Migration> migrations_;
};

}  // namespace cobaltmere::sqlitekit
