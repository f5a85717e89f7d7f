/*
 * Builds SQLite databases for tests: a layout describes tables, columns and indexes, and a builder
 * creates the file from it and inserts rows. The layout keeps two table lists, those present and
 * those known. Taking a table or column away changes only the present list, so the same rows can
 * be inserted into a reduced schema: insert() skips cells whose column is known but absent and
 * throws for unknown ones. The builder needs a path where no file exists yet, and its writes throw
 * once the connection is closed.
 */
#include "TestSupport/SourceDatabaseBuilder.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace cobaltmere::testsupport {

namespace {

// Doubles inner quotes, as SQL identifiers require: a"b becomes "a""b".
std::string quotedName(std::string_view name) {
    std::string result = "\"";
    for (char c : name) {
        if (c == '"') result += '"';
        result += c;
    }
    return result + "\"";
}

}  // namespace

FixtureLayout::FixtureLayout(std::vector<FixtureTable> tables) : present_(tables), known_(std::move(tables)) {}

const FixtureTable* FixtureLayout::findTable(const std::vector<FixtureTable>& tables, std::string_view name) const {
    auto found = std::find_if(tables.begin(), tables.end(), [&](const FixtureTable& t) { return t.name == name; });
    return found == tables.end() ? nullptr : &*found;
}

FixtureTable& FixtureLayout::presentTable(std::string_view name) {
    auto found = std::find_if(present_.begin(), present_.end(), [&](const FixtureTable& t) { return t.name == name; });
    if (found == present_.end()) throw std::invalid_argument("the fixture has no table " + std::string(name));
    return *found;
}

// The table stays in known_, so rows written for it are still checked for misspelled columns and
// then skipped by insert().
FixtureLayout& FixtureLayout::withoutTable(std::string_view table) {
    if (!findTable(known_, table)) throw std::invalid_argument("the fixture knows no table " + std::string(table));
    std::erase_if(present_, [&](const FixtureTable& t) { return t.name == table; });
    return *this;
}

FixtureLayout& FixtureLayout::withoutColumn(std::string_view table, std::string_view column) {
    if (!knowsColumn(table, column)) {
        throw std::invalid_argument("the fixture knows no column " + std::string(table) + "." + std::string(column));
    }
    // The column may belong to a table that was already taken away. Then there is nothing to
    // remove, and presentTable() would throw.
    if (hasTable(table)) {
        std::erase_if(presentTable(table).columns, [&](const FixtureColumn& c) { return c.name == column; });
    }
    return *this;
}

FixtureLayout& FixtureLayout::withColumn(std::string_view table, std::string column, std::string declaration) {
    FixtureColumn added{std::move(column), std::move(declaration)};
    // Throws when the table isn't present, before known_ is touched, so a failed call leaves both
    // lists as they were.
    presentTable(table).columns.push_back(added);
    for (auto& known : known_) {
        if (known.name == table) known.columns.push_back(added);
    }
    return *this;
}

FixtureLayout& FixtureLayout::withTable(FixtureTable table) {
    // A table of the same name is replaced in both lists, so its old columns are no longer known
    // either.
    std::erase_if(present_, [&](const FixtureTable& t) { return t.name == table.name; });
    std::erase_if(known_, [&](const FixtureTable& t) { return t.name == table.name; });
    present_.push_back(table);
    known_.push_back(std::move(table));
    return *this;
}

FixtureLayout& FixtureLayout::withIndex(FixtureIndex index) {
    // Index names are unique within a database, so an earlier index of the same name gives way to
    // the new one.
    withoutIndex(index.name);
    indexes_.push_back(std::move(index));
    return *this;
}

FixtureLayout& FixtureLayout::withoutIndex(std::string_view name) {
    std::erase_if(indexes_, [&](const FixtureIndex& i) { return i.name == name; });
    return *this;
}

bool FixtureLayout::hasTable(std::string_view table) const { return findTable(present_, table) != nullptr; }

bool FixtureLayout::hasColumn(std::string_view table, std::string_view column) const {
    const FixtureTable* found = findTable(present_, table);
    return found && std::any_of(found->columns.begin(), found->columns.end(),
                                [&](const FixtureColumn& c) { return c.name == column; });
}

bool FixtureLayout::knowsColumn(std::string_view table, std::string_view column) const {
    const FixtureTable* found = findTable(known_, table);
    return found && std::any_of(found->columns.begin(), found->columns.end(),
                                [&](const FixtureColumn& c) { return c.name == column; });
}

// Tables come before indexes because CREATE INDEX needs its table to exist. A table t with columns
// id (declared INTEGER) and note (no declaration) gives CREATE TABLE "t" ("id" INTEGER, "note");
std::string FixtureLayout::createScript() const {
    std::string script;
    for (const auto& table : present_) {
        script += "CREATE TABLE " + quotedName(table.name) + " (";
        bool first = true;
        for (const auto& column : table.columns) {
            if (!first) script += ", ";
            first = false;
            script += quotedName(column.name);
            if (!column.declaration.empty()) script += " " + column.declaration;
        }
        // Constraints share the column list, so they need a comma only when a column was written
        // before them.
        if (!table.constraints.empty()) script += (first ? "" : ", ") + table.constraints;
        script += ");\n";
    }
    for (const auto& index : indexes_) {
        // An index is left out when its table or one of its columns was taken away, so removing a
        // column doesn't oblige the caller to remove the indexes over it.
        const bool present =
            hasTable(index.table) && std::all_of(index.columns.begin(), index.columns.end(),
                                                 [&](const std::string& column) { return hasColumn(index.table, column); });
        if (!present) continue;
        script += "CREATE INDEX " + quotedName(index.name) + " ON " + quotedName(index.table) + " (";
        for (std::size_t k = 0; k < index.columns.size(); ++k) script += (k ? ", " : "") + quotedName(index.columns[k]);
        script += ");\n";
    }
    return script;
}

SourceDatabaseBuilder::SourceDatabaseBuilder(std::filesystem::path path, FixtureLayout layout, FixtureJournal journal)
    : path_(std::move(path)), layout_(std::move(layout)) {
    if (std::filesystem::exists(path_)) throw std::runtime_error(path_.string() + " already exists");
    int result = sqlite3_open_v2(path_.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails. It carries the error text, so
        // the message is copied before the handle is closed.
        std::string message = database_ ? sqlite3_errmsg(database_) : "cannot open";
        sqlite3_close_v2(database_);
        database_ = nullptr;
        throw std::runtime_error(message + ": " + path_.string());
    }
    if (journal == FixtureJournal::writeAheadLog) {
        // Set before the schema is created, so the tables go through the log too. With automatic
        // checkpoints off, changes stay in the "-wal" file until checkpoint() or a close that
        // folds them in.
        execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    }
    execute(layout_.createScript());
}

SourceDatabaseBuilder::~SourceDatabaseBuilder() {
    // Closing the last connection to a WAL database normally merges and deletes the log, so a test
    // that wants the log left behind must call closeLeavingLog() first.
    if (database_) sqlite3_close_v2(database_);
}

// Reads the connection's latest error text, so it has to follow the failed call before another
// call on the connection replaces that text.
void SourceDatabaseBuilder::check(int result, std::string_view what) const {
    if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return;
    std::string message = database_ ? sqlite3_errmsg(database_) : sqlite3_errstr(result);
    throw std::runtime_error(std::string(what) + ": " + message);
}

void SourceDatabaseBuilder::execute(const std::string& sql) {
    if (!database_) throw std::runtime_error("the fixture database is closed");
    char* error = nullptr;
    int result = sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, &error);
    if (result != SQLITE_OK) {
        // The text belongs to SQLite and is copied before being freed, since the throw below still
        // needs it.
        std::string message = error ? error : sqlite3_errstr(result);
        sqlite3_free(error);
        throw std::runtime_error(message + " [" + sql + "]");
    }
}

// Works in three steps: sort the cells into written and skipped, build an INSERT with one "?" per
// written cell, then bind the values in that same order. Returns the new row's id, or 0 without
// touching the database when the table isn't present.
std::int64_t SourceDatabaseBuilder::insert(std::string_view table, const FixtureRow& row) {
    if (!database_) throw std::runtime_error("the fixture database is closed");
    std::vector<const std::pair<std::string, FixtureValue>*> written;
    for (const auto& cell : row) {
        if (!layout_.knowsColumn(table, cell.first)) {
            throw std::invalid_argument("the fixture knows no column " + std::string(table) + "." + cell.first);
        }
        if (layout_.hasColumn(table, cell.first)) written.push_back(&cell);
    }
    if (!layout_.hasTable(table)) return 0;

    std::string sql = "INSERT INTO " + quotedName(table);
    if (written.empty()) {
        // With no cells left, "() VALUES ()" would be a syntax error in SQLite; this form still
        // adds a row.
        sql += " DEFAULT VALUES";
    } else {
        std::string names, marks;
        for (const auto* cell : written) {
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += quotedName(cell->first);
            marks += "?";
        }
        sql += " (" + names + ") VALUES (" + marks + ")";
    }

    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr), sql);
    // SQLite numbers parameters from 1, not 0.
    int position = 1;
    int result = SQLITE_OK;
    for (const auto* cell : written) {
        const auto& value = cell->second.storage();
        if (std::holds_alternative<std::int64_t>(value)) {
            result = sqlite3_bind_int64(statement, position, std::get<std::int64_t>(value));
        } else if (std::holds_alternative<double>(value)) {
            result = sqlite3_bind_double(statement, position, std::get<double>(value));
        } else if (std::holds_alternative<std::string>(value)) {
            const auto& text = std::get<std::string>(value);
            // SQLITE_TRANSIENT makes SQLite take its own copy, and the explicit length keeps any
            // zero bytes inside the text.
            result = sqlite3_bind_text64(statement, position, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (std::holds_alternative<FixtureValue::Blob>(value)) {
            const auto& bytes = std::get<FixtureValue::Blob>(value).bytes;
            // Binding a blob through a null pointer stores NULL, and an empty vector's data() may
            // be null. A zero-length zeroblob keeps an empty blob distinct from NULL.
            result = bytes.empty() ? sqlite3_bind_zeroblob(statement, position, 0)
                                   : sqlite3_bind_blob64(statement, position, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        } else {
            result = sqlite3_bind_null(statement, position);
        }
        if (result != SQLITE_OK) break;
        ++position;
    }
    if (result == SQLITE_OK) result = sqlite3_step(statement);
    // Finalized before check(), which may throw; otherwise a failed insert would leave the
    // statement open and make a later close() fail.
    sqlite3_finalize(statement);
    check(result, sql);
    return sqlite3_last_insert_rowid(database_);
}

void SourceDatabaseBuilder::checkpoint() {
    if (!database_) throw std::runtime_error("the fixture database is closed");
    // TRUNCATE copies the whole log into the database file and then cuts the "-wal" file to zero
    // bytes.
    check(sqlite3_wal_checkpoint_v2(database_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), "checkpoint");
}

void SourceDatabaseBuilder::copyFilesTo(const std::filesystem::path& destination) const {
    // The log and its shared-memory file are found by SQLite through these suffixes on the
    // database's name, so the copies keep them. Files that don't exist are skipped.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path from = path_.string() + suffix;
        if (!std::filesystem::exists(from)) continue;
        std::filesystem::copy_file(from, destination.string() + suffix,
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

void SourceDatabaseBuilder::close() {
    if (!database_) return;
    int result = sqlite3_close(database_);
    // sqlite3_close() refuses while statements are still open. The throw then leaves database_
    // set, so the connection stays usable and can be closed again later.
    if (result != SQLITE_OK) check(result, "close");
    database_ = nullptr;
}

void SourceDatabaseBuilder::closeLeavingLog() {
    if (!database_) return;
    // Must come before the close, which would otherwise merge the log into the database and delete
    // it.
    check(sqlite3_db_config(database_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), "no checkpoint on close");
    close();
}

// Defaults {a: 1, b: 2} with overrides {b: 5, c: 7} give {a: 1, b: 5, c: 7}. Added cells are
// searched as well, so when an override names a column twice, the later value wins.
FixtureRow mergedRow(FixtureRow defaults, const FixtureRow& overrides) {
    for (const auto& cell : overrides) {
        auto found = std::find_if(defaults.begin(), defaults.end(), [&](const auto& d) { return d.first == cell.first; });
        if (found != defaults.end()) {
            found->second = cell.second;
        } else {
            defaults.push_back(cell);
        }
    }
    return defaults;
}

}  // namespace cobaltmere::testsupport
