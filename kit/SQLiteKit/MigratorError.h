#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>

namespace cobaltmere::sqlitekit {

// Why migrations could not be loaded or applied. (A failing statement of a migration throws
// its SQLiteError unchanged instead.)
class MigratorError : public std::exception {
public:
    enum class Kind { databaseNewerThanApp, badNumbering, unreadable, foreignKeyViolations, rebuildLostRows };

    // "the archive is at schema version <v> but this build only knows up to <latest>"
    static MigratorError databaseNewerThanApp(std::int64_t databaseVersion, std::int64_t latestKnown);
    // "migration files are misnumbered: <detail>"
    static MigratorError badNumbering(std::string detail);
    // "cannot read migrations: <detail>"
    static MigratorError unreadable(std::string detail);
    // "<migration> left <count> rows with a broken foreign key; it was rolled back"
    static MigratorError foreignKeyViolations(std::string migration, std::int64_t count);
    // "<migration> rebuilt <table> from <before> to <after> (rows, highest id); it was rolled back"
    static MigratorError rebuildLostRows(std::string migration, std::string table, std::string before,
                                         std::string after);

    Kind kind() const { return kind_; }
    // databaseNewerThanApp: the database's version and the latest known; foreignKeyViolations:
    // the count (in `first`). Zero otherwise.
    std::int64_t first() const { return first_; }
    std::int64_t second() const { return second_; }
    // badNumbering, unreadable: the detail; foreignKeyViolations, rebuildLostRows: the file name.
    const std::string& detail() const { return detail_; }
    // rebuildLostRows: the table, the shape before and after ("120/4501", "0/none").
    const std::string& table() const { return table_; }
    const std::string& before() const { return before_; }
    const std::string& after() const { return after_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const MigratorError& lhs, const MigratorError& rhs) {
        return lhs.kind_ == rhs.kind_ && lhs.first_ == rhs.first_ && lhs.second_ == rhs.second_ &&
               lhs.detail_ == rhs.detail_ && lhs.table_ == rhs.table_ && lhs.before_ == rhs.before_ &&
               lhs.after_ == rhs.after_;
    }

private:
    MigratorError(Kind kind, std::string description);

    Kind kind_;
    std::int64_t first_ = 0;
    std::int64_t second_ = 0;
    std::string detail_;
    std::string table_;
    std::string before_;
    std::string after_;
    std::string description_;
};

std::ostream& operator<<(std::ostream& out, const MigratorError& error);

}  // namespace cobaltmere::sqlitekit
