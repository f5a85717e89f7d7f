#pragma once

#include <map>
#include <set>
#include <string>

namespace cobaltmere::sqlitekit {

// What a connection's authorizer lets statements do. Names are lower case; SQLite's names
// are lower-cased before they are compared.
//
// On every connection with a policy, whatever the fields say: DROP and ALTER TABLE only in a
// migration's schema-change mode, "PRAGMA writable_schema" never assigned, and
// "recursive_triggers" or "foreign_keys" never turned off (foreign keys only during a
// migration that declares a rebuild).
struct AuthorizerPolicy {
    // The append-only tables: no DELETE, and no UPDATE except of `updatableColumns`.
    std::set<std::string> protectedTables;
    // For a protected table, the columns an UPDATE may still set.
    std::map<std::string, std::set<std::string>> updatableColumns;
    // The connection writes nothing: no INSERT, UPDATE, DELETE or schema change.
    bool denyAllWrites = false;

    AuthorizerPolicy(std::set<std::string> protectedTables, std::map<std::string, std::set<std::string>> updatableColumns,
                     bool denyAllWrites)
        : protectedTables(std::move(protectedTables)),
          updatableColumns(std::move(updatableColumns)),
          denyAllWrites(denyAllWrites) {}

    // Only the schema and pragma guards: for folding a copied write-ahead log into its database.
    static AuthorizerPolicy schemaGuardOnly() { return AuthorizerPolicy({}, {}, false); }
    // No writes at all: for reading staged copies.
    static AuthorizerPolicy readOnly() { return AuthorizerPolicy({}, {}, true); }

    friend bool operator==(const AuthorizerPolicy&, const AuthorizerPolicy&) = default;
};

}  // namespace cobaltmere::sqlitekit
