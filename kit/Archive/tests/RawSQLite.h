#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace cobaltmere::archive::testing {

// Another SQLite client: a plain connection with no authorizer and SQLite's own defaults
// (recursive triggers off), to show what the database itself refuses.
class RawSQLite {
public:
    explicit RawSQLite(const std::filesystem::path& file, bool create = false) {
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "cannot open";
            sqlite3_close(db_);
            throw std::runtime_error(message);
        }
    }
    ~RawSQLite() { sqlite3_close(db_); }
    RawSQLite(const RawSQLite&) = delete;
    RawSQLite& operator=(const RawSQLite&) = delete;

    // Runs a script; the empty text on success, else SQLite's message.
    std::string execute(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
        std::string text = message ? message : "error";
        sqlite3_free(message);
        return text;
    }

    // The first column of the first row as an integer (0 when there is none).
    long long integer(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        long long value = 0;
        if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace cobaltmere::archive::testing
