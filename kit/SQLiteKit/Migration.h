#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::sqlitekit {

// One numbered schema migration: a file "NNNN_description.sql" holding an SQL script.
struct Migration {
    // A comment line that declares a rebuilt table: "-- cobaltmere:rebuilds message". The
    // migrator then lets this migration drop and re-create that append-only table, provided
    // every row survives (same count, same highest row id) and no foreign key dangles.
    static constexpr std::string_view rebuildDirective = "-- cobaltmere:rebuilds ";

    // The number in the file name.
    int version;
    // The whole file name, ".sql" included; used in error texts.
    std::string name;
    // The file's text.
    std::string sql;

    // The tables the migration declares it rebuilds, lower case, in the order of their
    // directive lines (duplicates kept). One table per line; the directive is case-sensitive.
    std::vector<std::string> rebuilds() const;

    friend bool operator==(const Migration&, const Migration&) = default;
};

}  // namespace cobaltmere::sqlitekit
