/*
 * Brings a database up to the newest schema by running numbered SQL scripts in version order,
 * using SQLite's user_version as the record of how far it has got. Scripts are read from a folder,
 * checked to run 1, 2, 3 and so on without a gap, then compared with the stored version to find
 * those still missing. Each missing script runs in its own immediate transaction together with the
 * version change. A script that declares rebuilt tables takes a longer path, which switches two
 * connection flags outside the transaction and compares row counts, highest row ids and foreign
 * keys before committing.
 */
#include "SQLiteKit/Migrator.h"

#include "SQLiteKit/Connection.h"
#include "SQLiteKit/UTF8.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <system_error>

namespace cobaltmere::sqlitekit {

// MARK: - Errors

MigratorError::MigratorError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

// The numbered fields depend on the kind: here first_ is the database's version and second_ the
// newest known one, while foreignKeyViolations puts its row count in first_.
MigratorError MigratorError::databaseNewerThanApp(std::int64_t databaseVersion, std::int64_t latestKnown) {
    MigratorError error(Kind::databaseNewerThanApp, "the archive is at schema version " + std::to_string(databaseVersion) +
                                                        " but this build only knows up to " + std::to_string(latestKnown));
    error.first_ = databaseVersion;
    error.second_ = latestKnown;
    return error;
}

MigratorError MigratorError::badNumbering(std::string detail) {
    MigratorError error(Kind::badNumbering, "migration files are misnumbered: " + detail);
    // The move comes after the description was built from the same string; the other way round the
    // message would lose its detail.
    error.detail_ = std::move(detail);
    return error;
}

MigratorError MigratorError::unreadable(std::string detail) {
    MigratorError error(Kind::unreadable, "cannot read migrations: " + detail);
    error.detail_ = std::move(detail);
    return error;
}

MigratorError MigratorError::foreignKeyViolations(std::string migration, std::int64_t count) {
    MigratorError error(Kind::foreignKeyViolations, migration + " left " + std::to_string(count) +
                                                        " rows with a broken foreign key; it was rolled back");
    error.detail_ = std::move(migration);
    error.first_ = count;
    return error;
}

// The before and after texts come from shapeOf, so a message reads "from 120/4501 to 119/4501
// (rows, highest id)". The words "it was rolled back" hold because the throw happens inside the
// transaction body, so throw this only from there.
MigratorError MigratorError::rebuildLostRows(std::string migration, std::string table, std::string before,
                                             std::string after) {
    MigratorError error(Kind::rebuildLostRows, migration + " rebuilt " + table + " from " + before + " to " + after +
                                                   " (rows, highest id); it was rolled back");
    error.detail_ = std::move(migration);
    error.table_ = std::move(table);
    error.before_ = std::move(before);
    error.after_ = std::move(after);
    return error;
}

std::ostream& operator<<(std::ostream& out, const MigratorError& error) { return out << error.description(); }

// MARK: - Migrations

std::vector<std::string> Migration::rebuilds() const {
    const auto trimmed = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    };
    std::vector<std::string> tables;
    std::string_view remaining = sql;
    while (!remaining.empty()) {
        // Without a final newline, end is npos: substr then takes all that is left, and the next
        // line empties the view, which ends the loop.
        const std::size_t end = remaining.find('\n');
        const std::string_view line = trimmed(remaining.substr(0, end));
        remaining.remove_prefix(end == std::string_view::npos ? remaining.size() : end + 1);
        // The directive ends in a space, and the line has already lost its trailing blanks, so a
        // directive with no table after it does not match and declares nothing.
        if (!line.starts_with(rebuildDirective)) continue;
        std::string table(trimmed(line.substr(rebuildDirective.size())));
        if (table.empty()) continue;
        // The unsigned char parameter matters: std::tolower is undefined for negative values,
        // which the bytes of a non-ASCII name can be where char is signed.
        std::transform(table.begin(), table.end(), table.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        tables.push_back(std::move(table));
    }
    return tables;
}

// MARK: - Loading

namespace {

constexpr std::size_t kVersionDigits = 4;

// Needs exactly four digits and then an underscore: "0012_add_index.sql" gives 12, while
// "012_x.sql" and "00012_x.sql" give nothing. Four digits at most also keep std::stoi within int.
// "0000_x.sql" passes here as 0 and is refused later by the constructor's numbering check.
std::optional<int> versionOf(const std::string& name) {
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits != kVersionDigits || digits >= name.size() || name[digits] != '_') return std::nullopt;
    return std::stoi(name.substr(0, digits));
}

}  // namespace

std::vector<Migration> Migrator::load(const std::filesystem::path& directory) {
    std::error_code failure;
    std::filesystem::directory_iterator entries(directory, failure);
    std::vector<std::string> names;
    for (; !failure && entries != std::filesystem::directory_iterator(); entries.increment(failure)) {
        names.push_back(entries->path().filename().string());
    }
    // One check covers both a folder that cannot be opened and a walk that breaks off, since
    // either one sets failure and stops the loop. A partial list of names is never used.
    if (failure) throw MigratorError::unreadable(directory.string() + ": " + failure.message());
    // Directory order is unspecified. With four-digit prefixes, sorting by name is also sorting by
    // version, and it makes the first file to be reported the same on each run.
    std::sort(names.begin(), names.end());

    std::vector<Migration> migrations;
    for (const std::string& name : names) {
        // Other files may share the folder and are skipped, but an ".sql" file with a bad name is
        // an error, so a mistyped migration cannot go unnoticed.
        if (!name.ends_with(".sql")) continue;
        const std::optional<int> version = versionOf(name);
        if (!version) throw MigratorError::badNumbering(name + " is not named NNNN_description.sql");
        const std::filesystem::path path = directory / name;
        // Read whole or refused: a folder under the name, or a read that stops early, must not
        // pass as an empty or shortened script that would then be recorded as applied.
        std::error_code sizeFailure;
        const bool regular = std::filesystem::is_regular_file(path, sizeFailure);
        const std::uintmax_t size = regular ? std::filesystem::file_size(path, sizeFailure) : 0;
        std::ifstream file(path, std::ios::binary);
        std::string text(regular && !sizeFailure ? static_cast<std::size_t>(size) : 0, '\0');
        // The read fails if the file is now shorter than its measured size, and the peek catches
        // one that is longer. An empty regular file gets through both, as a read of zero bytes
        // succeeds and the peek finds the end.
        if (!regular || sizeFailure || !file || !file.read(text.data(), static_cast<std::streamsize>(text.size())) ||
            file.peek() != std::ifstream::traits_type::eof() || !isValidUTF8(text)) {
            throw MigratorError::unreadable(path.string());
        }
        migrations.push_back(Migration{*version, name, std::move(text)});
    }
    return migrations;
}

Migrator::Migrator(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {
    std::stable_sort(migrations_.begin(), migrations_.end(),
                     [](const Migration& lhs, const Migration& rhs) { return lhs.version < rhs.version; });
    // After sorting, the entry at index i must have version i + 1, so a gap, a duplicate, a zero
    // or a late start all fail here. Versions 1, 2, 4 stop with "expected version 3, found 4"; 1,
    // 2, 2 stop with "expected version 3, found 2".
    for (std::size_t position = 0; position < migrations_.size(); ++position) {
        const Migration& migration = migrations_[position];
        if (migration.version != static_cast<int>(position + 1)) {
            throw MigratorError::badNumbering("expected version " + std::to_string(position + 1) + ", found " +
                                              std::to_string(migration.version) + " (" + migration.name + ")");
        }
    }
}

Migrator::Migrator(const std::filesystem::path& directory) : Migrator(load(directory)) {}

// MARK: - Applying

std::vector<Migration> Migrator::pending(Connection& connection) const {
    // A database that was never migrated has user_version 0, so every migration is pending; at
    // version 3 of 5, migrations 4 and 5 are. This read takes no write lock, so migrate checks
    // each result again.
    const std::int64_t current = connection.scalarInt("PRAGMA user_version").value_or(0);
    if (current > latestVersion()) throw MigratorError::databaseNewerThanApp(current, latestVersion());
    std::vector<Migration> missing;
    for (const Migration& migration : migrations_) {
        if (migration.version > current) missing.push_back(migration);
    }
    return missing;
}

std::vector<int> Migrator::migrate(Connection& connection) const {
    std::vector<int> applied;
    // Each migration commits on its own. If the third fails, the first two stay applied, and the
    // next call resumes from the version they left.
    for (const Migration& migration : pending(connection)) {
        const std::vector<std::string> rebuilds = migration.rebuilds();
        bool ran = false;
        if (rebuilds.empty()) {
            connection.withSchemaChangesAllowed({}, [&] {
                connection.transaction(Connection::TransactionKind::immediate, [&] {
                    // Returning early commits a transaction that changed nothing and leaves ran
                    // false, so a migration applied by another connection is not listed as applied
                    // by this call.
                    if (!stillPending(connection, migration)) return;
                    connection.execute(migration.sql);
                    // The version is part of the database file and so of this transaction: script
                    // and number are committed together or not at all. If COMMIT fails, the
                    // exception leaves migrate before ran is read.
                    connection.setUserVersion(migration.version);
                    ran = true;
                });
            });
        } else {
            connection.withSchemaChangesAllowed(std::set<std::string>(rebuilds.begin(), rebuilds.end()),
                                                [&] { ran = applyRebuild(connection, migration); });
        }
        if (ran) applied.push_back(migration.version);
    }
    return applied;
}

// Another connection (another process opening the same new database) may have applied the
// migration between the look at the version and the write lock; the version is read again
// under the lock, where it can no longer change.
bool Migrator::stillPending(Connection& connection, const Migration& migration) const {
    const std::int64_t current = connection.userVersion();
    // The version may also have moved past this program's newest since pending looked. Throwing
    // here, inside the transaction, rolls it back before the script touches anything.
    if (current > latestVersion()) throw MigratorError::databaseNewerThanApp(current, latestVersion());
    return current < migration.version;
}

namespace {

// A table's row count and highest row id, as "120/4501" or "0/none".
std::string shapeOf(Connection& connection, const std::string& table) {
    // Comparing the highest id as well as the count catches rows that were copied but renumbered:
    // 120/4501 becoming 120/120 counts as a loss. If the script drops the table without putting it
    // back, this query fails and the migration with it.
    const std::vector<Row> rows =
        connection.query("SELECT count(*) AS n, max(rowid) AS top FROM \"" + table + "\"");
    const std::optional<Row> row = rows.empty() ? std::nullopt : std::optional<Row>(rows.front());
    const std::optional<std::int64_t> count = row ? row->int64("n") : std::nullopt;
    const std::optional<std::int64_t> top = row ? row->int64("top") : std::nullopt;
    return std::to_string(count.value_or(-1)) + "/" + (top ? std::to_string(*top) : "none");
}

// Turns a connection flag pragma on for the duration of a rebuild and back off afterwards.
class PragmaFlag {
public:
    PragmaFlag(Connection& connection, std::string name) : connection_(connection), name_(std::move(name)) {
        // Read once, at construction; set() leaves it alone, so wasOn() still tells the state to
        // go back to. There is no restoring destructor: the user of the class must call set()
        // itself.
        wasOn_ = connection_.scalarInt("PRAGMA " + name_) == 1;
    }
    bool wasOn() const { return wasOn_; }
    void set(bool on) { connection_.execute("PRAGMA " + name_ + (on ? " = ON" : " = OFF")); }

private:
    Connection& connection_;
    const std::string name_;
    bool wasOn_ = false;
};

}  // namespace

bool Migrator::applyRebuild(Connection& connection, const Migration& migration) const {
    const std::vector<std::string> declared = migration.rebuilds();
    PragmaFlag foreignKeys(connection, "foreign_keys");
    // Since SQLite 3.26 renaming the new table back into place re-parses every view and
    // trigger, and one that names the dropped table fails the rename. The legacy rename
    // leaves them alone; they name the table by the name it gets back.
    PragmaFlag legacyAlter(connection, "legacy_alter_table");
    // This must come before BEGIN, because SQLite ignores a change of foreign_keys inside a
    // transaction. With enforcement on, dropping a table first deletes its rows, which could
    // cascade into the tables that refer to it.
    if (foreignKeys.wasOn()) foreignKeys.set(false);
    if (!legacyAlter.wasOn()) legacyAlter.set(true);

    bool ran = false;
    try {
        connection.transaction(Connection::TransactionKind::immediate, [&] {
            if (!stillPending(connection, migration)) return;
            std::vector<std::pair<std::string, std::string>> shapes;
            std::set<std::string> seen;
            for (const std::string& table : declared) {
                // Shapes are taken before the script runs and under the write lock, so no other
                // connection can change the counts in between. A table declared twice is measured
                // once.
                if (seen.insert(table).second) shapes.emplace_back(table, shapeOf(connection, table));
            }
            connection.execute(migration.sql);
            for (const auto& [table, before] : shapes) {
                const std::string after = shapeOf(connection, table);
                if (after != before) throw MigratorError::rebuildLostRows(migration.name, table, before, after);
            }
            const std::size_t broken = connection.query("PRAGMA foreign_key_check").size();
            if (broken > 0) {
                throw MigratorError::foreignKeyViolations(migration.name, static_cast<std::int64_t>(broken));
            }
            connection.setUserVersion(migration.version);
            ran = true;
        });
    } catch (...) {
        // The migration's own failure is the one to report; restoring is best effort.
        try {
            if (!legacyAlter.wasOn()) legacyAlter.set(false);
        } catch (...) {
        }
        try {
            if (foreignKeys.wasOn()) foreignKeys.set(true);
        } catch (...) {
        }
        throw;
    }
    // Also reached when the migration turned out to be applied already, since the flags were
    // switched before that was known.
    if (!legacyAlter.wasOn()) legacyAlter.set(false);
    if (foreignKeys.wasOn()) foreignKeys.set(true);
    return ran;
}

}  // namespace cobaltmere::sqlitekit
