#pragma once

#include "SQLiteKit/Connection.h"

#include <string>

// The content of an archive database as one text that names rows by their GUIDs, addresses and
// content instead of row ids, each section's lines sorted, so that two archives holding the same
// history give the same text whatever order their rows were inserted in. A tool for comparing
// archives; the program itself never needs it.
namespace cobaltmere::archive {

struct CanonicalDump {
    CanonicalDump() = delete;

    // Fifteen sections, each a line "## " and its name followed by its rows, one line per row:
    // the row's values joined with " | ", integers in decimal, reals with six decimals, texts
    // quoted with backslash escapes, blobs as "blob:" byte count ":" FNV-1a 64 hash in hex,
    // nulls as "∅". Lines are joined with line feeds and the text ends with one.
    //
    // Only reads. Throws the connection's SQLiteError of the first failing query; no text is
    // returned then.
    static std::string make(sqlitekit::Connection& connection);

    // How one value of a row is written (exposed for tests and for tools that explain a
    // difference).
    static std::string render(const sqlitekit::SQLiteValue& value);
};

}  // namespace cobaltmere::archive
