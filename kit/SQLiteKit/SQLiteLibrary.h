#pragma once

#include <string>

namespace cobaltmere::sqlitekit {

// Facts about the SQLite library the program is linked with. Safe to call from any thread.
struct SQLiteLibrary {
    SQLiteLibrary() = delete;

    // For instance "3.40.1".
    static std::string version();
    // For instance 3040001.
    static int versionNumber();
    // Whether the FTS5 full-text module is compiled in; an archive cannot be written without it.
    static bool hasFTS5();
    // Whether the library was built thread-safe; connections rely on its serialized mode.
    static bool isThreadSafe();
};

}  // namespace cobaltmere::sqlitekit
