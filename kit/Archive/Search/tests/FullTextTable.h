#pragma once

#include "Archive/ArchiveResources.h"
#include "Archive/Search/SearchFolding.h"
#include "SQLiteKit/Migrator.h"

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::search::testing {

// The archive's own script for message_fts, taken from the migration that creates it, so what
// is searched here is the table the archive has.
inline std::string fullTextTableSQL() {
    const auto directory = archive::ArchiveResources::migrationsDirectory();
    if (!directory) throw std::runtime_error("the archive's migrations cannot be found");
    for (const sqlitekit::Migration& migration : sqlitekit::Migrator::load(*directory)) {
        if (migration.sql.find("CREATE VIRTUAL TABLE message_fts ") != std::string::npos) return migration.sql;
    }
    throw std::runtime_error("no migration creates message_fts");
}

// An in-memory copy of the archive's message_fts, written through the same folding as the
// archive writes it.
class FullTextTable {
public:
    FullTextTable() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) {
            throw std::runtime_error("cannot open an in-memory database");
        }
        exec(fullTextTableSQL().c_str());
    }
    ~FullTextTable() { sqlite3_close(db_); }
    FullTextTable(const FullTextTable&) = delete;
    FullTextTable& operator=(const FullTextTable&) = delete;

    void insert(std::int64_t rowid, std::string_view text) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO message_fts(rowid, text, sender, chat_name, attachment_names) VALUES (?, ?, '', '', '')", -1,
                           &statement, nullptr);
        const std::string folded = foldForIndex(text);
        sqlite3_bind_int64(statement, 1, rowid);
        sqlite3_bind_text(statement, 2, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(statement);
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }

    // The rowids that match, ascending; throws with SQLite's message when it refuses the
    // expression.
    std::vector<std::int64_t> match(std::string_view expression) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, "SELECT rowid FROM message_fts WHERE message_fts MATCH ? ORDER BY rowid", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
        std::vector<std::int64_t> rows;
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            rows.push_back(sqlite3_column_int64(statement, 0));
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        return rows;
    }

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }

    sqlite3* db_ = nullptr;
};

}  // namespace cobaltmere::search::testing
