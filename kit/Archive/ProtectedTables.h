#pragma once

#include "SQLiteKit/AuthorizerPolicy.h"

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace cobaltmere::archive {

// The one place that names the archive's append-only tables, the tables that may be
// rewritten, the only updatable columns, and the triggers that guard each table inside the
// database. Every connection the archive opens takes one of the two policies below.
struct ProtectedTables {
    ProtectedTables() = delete;

    // The 27 append-only tables, in the order the opener reports missing ones.
    static const std::array<std::string_view, 27> all;

    // The tables that may be rewritten: a key-value table, a derived table rebuilt after each
    // import, and the full-text index (whose own shadow tables are exempt too).
    static const std::array<std::string_view, 3> exempt;

    // The only columns of a protected table an UPDATE may set, and only in import_run.
    static const std::set<std::string>& importRunUpdatableColumns();

    // True for the full-text index's own tables ("message_fts_" and a suffix, case-sensitive);
    // false for "message_fts" itself.
    static bool isSearchShadowTable(std::string_view table);

    // The table's name followed by "_no_delete", "_no_update" and "_no_replace".
    static std::array<std::string, 3> triggerNames(std::string_view table);

    // Read-only connections: the protected tables, no updatable columns, every write denied.
    static sqlitekit::AuthorizerPolicy readerPolicy();
    // The writing connection: inserts anywhere, no delete from or update of a protected table
    // except import_run's five columns.
    static sqlitekit::AuthorizerPolicy writerPolicy();
};

}  // namespace cobaltmere::archive
