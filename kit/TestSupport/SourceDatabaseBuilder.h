#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

// The common ground of the builders that write source databases for tests (a Messages
// database, an address book). They talk to SQLite through its C interface on purpose: a
// fixture must not depend on the access layer it is used to test.
namespace cobaltmere::testsupport {

// One cell a fixture writes. Integers, reals and texts convert implicitly; bytes are made
// with `blob`, and NULL with `nullptr`.
class FixtureValue {
public:
    struct Blob {
        std::string bytes;
    };

    FixtureValue(std::nullptr_t) {}
    FixtureValue(int value) : value_(std::int64_t{value}) {}
    FixtureValue(long value) : value_(std::int64_t{value}) {}
    FixtureValue(long long value) : value_(std::int64_t{value}) {}
    FixtureValue(double value) : value_(value) {}
    FixtureValue(const char* text) : value_(std::string(text)) {}
    FixtureValue(std::string text) : value_(std::move(text)) {}
    static FixtureValue blob(std::string bytes) { return FixtureValue(Blob{std::move(bytes)}); }

    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
    const Storage& storage() const { return value_; }

private:
    explicit FixtureValue(Blob blob) : value_(std::move(blob)) {}
    Storage value_;
};

// Column name and value pairs of one row, in the order they are written.
using FixtureRow = std::vector<std::pair<std::string, FixtureValue>>;

struct FixtureColumn {
    std::string name;
    std::string declaration;  // type and constraints, as written after the name in CREATE TABLE
};

struct FixtureTable {
    std::string name;
    std::vector<FixtureColumn> columns;
    std::string constraints;  // table constraints after the columns, or empty
};

// An index as the real system creates it; written only while its table and every column it
// names are in the layout.
struct FixtureIndex {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
};

// The tables and columns of a fixture database. Builders offer the full layout a recent
// system writes; a test takes away what an older system lacks, or adds what a newer one has.
// Columns and tables taken away stay known, so rows written for the full layout can be written
// into any reduced one: their values for what is missing are dropped.
class FixtureLayout {
public:
    explicit FixtureLayout(std::vector<FixtureTable> tables);

    // Each returns the layout itself; throws std::invalid_argument for a table or column the
    // layout never knew (a misspelt name in a test).
    FixtureLayout& withoutTable(std::string_view table);
    FixtureLayout& withoutColumn(std::string_view table, std::string_view column);
    FixtureLayout& withColumn(std::string_view table, std::string column, std::string declaration);
    FixtureLayout& withTable(FixtureTable table);
    FixtureLayout& withIndex(FixtureIndex index);
    FixtureLayout& withoutIndex(std::string_view name);

    bool hasTable(std::string_view table) const;
    bool hasColumn(std::string_view table, std::string_view column) const;
    bool knowsColumn(std::string_view table, std::string_view column) const;
    // The CREATE TABLE statements of the tables present, then their CREATE INDEX statements.
    std::string createScript() const;

private:
    const FixtureTable* findTable(const std::vector<FixtureTable>& tables, std::string_view name) const;
    FixtureTable& presentTable(std::string_view name);

    std::vector<FixtureTable> present_;
    std::vector<FixtureTable> known_;
    std::vector<FixtureIndex> indexes_;
};

enum class FixtureJournal { rollback, writeAheadLog };

// Writes one SQLite database through one connection held open until close(). In
// write-ahead-log mode automatic checkpoints are off, so every row stays in "-wal" until
// checkpoint() or close(); closeLeavingLog() ends the connection without folding the log in,
// leaving a database whose newest rows exist only in its "-wal" file.
// Every failure throws std::runtime_error with SQLite's message.
class SourceDatabaseBuilder {
public:
    // Creates the file (it must not exist yet) with the tables of the layout.
    SourceDatabaseBuilder(std::filesystem::path path, FixtureLayout layout, FixtureJournal journal);
    virtual ~SourceDatabaseBuilder();
    SourceDatabaseBuilder(const SourceDatabaseBuilder&) = delete;
    SourceDatabaseBuilder& operator=(const SourceDatabaseBuilder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const FixtureLayout& layout() const { return layout_; }

    // Inserts one row and returns its rowid. Values for columns the layout took away are
    // dropped, and a row for a table it took away is not written (the result is then 0);
    // a column or table the layout never knew throws std::invalid_argument.
    std::int64_t insert(std::string_view table, const FixtureRow& row);
    void execute(const std::string& sql);

    // Folds the write-ahead log into the database file and empties it.
    void checkpoint();
    // Copies the database and, where they exist, its "-wal" and "-shm" files as they are on
    // disk now, to `destination` and the same name with each suffix. The connection stays open.
    void copyFilesTo(const std::filesystem::path& destination) const;
    // Closes the connection; in write-ahead-log mode the log is folded in and removed.
    void close();
    // Closes the connection without a checkpoint: "-wal" keeps what it holds.
    void closeLeavingLog();

private:
    void check(int result, std::string_view what) const;

    const std::filesystem::path path_;
    const FixtureLayout layout_;
    sqlite3* database_ = nullptr;
};

// Merges `overrides` into `defaults`: a column named in both takes the override's value.
FixtureRow mergedRow(FixtureRow defaults, const FixtureRow& overrides);

}  // namespace cobaltmere::testsupport
