#pragma once

#include "SQLiteKit/AuthorizerPolicy.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace cobaltmere::sqlitekit {

// How a connection opens its database. A plain value; equal when all five fields are equal.
struct OpenOptions {
    enum class Mode {
        // Read-write; the file is created when missing.
        readWriteCreate,
        // Read-write; the file must exist.
        readWrite,
        // Read-only. A write-ahead-log database whose "-wal" file is missing gets an empty one
        // first (with the database's permission bits), since SQLite cannot read it otherwise.
        readOnly,
        // Read-only through "file:<percent-encoded path>?immutable=1": SQLite takes no locks and
        // assumes nobody changes the file. For staged copies only.
        immutable,
    };

    Mode mode;
    // Switch the database to write-ahead logging while opening; only in the read-write modes.
    bool walJournal;
    // Turn foreign-key enforcement on while opening.
    bool foreignKeys;
    std::int32_t busyTimeoutMilliseconds;
    // The write policy the connection's authorizer enforces; absent installs none.
    std::optional<AuthorizerPolicy> authorizer;

    OpenOptions(Mode mode, bool walJournal, bool foreignKeys, std::int32_t busyTimeoutMilliseconds,
                std::optional<AuthorizerPolicy> authorizer = std::nullopt)
        : mode(mode),
          walJournal(walJournal),
          foreignKeys(foreignKeys),
          busyTimeoutMilliseconds(busyTimeoutMilliseconds),
          authorizer(std::move(authorizer)) {}

    // Staged copies of other programs' databases: immutable, no WAL switch, no foreign keys,
    // 5000 ms busy timeout, read-only authorizer.
    static OpenOptions immutableReader() {
        return OpenOptions(Mode::immutable, false, false, 5000, AuthorizerPolicy::readOnly());
    }

    friend bool operator==(const OpenOptions&, const OpenOptions&) = default;
};

// The SQLite open flags of a mode (full mutex always; URI filenames for immutable).
int sqliteOpenFlags(OpenOptions::Mode mode);

}  // namespace cobaltmere::sqlitekit
