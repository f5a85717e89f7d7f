#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace cobaltmere::archive {

// A failure of the file system or of SQLite in the owner's words: which folder, what went wrong
// there, and what they can do, as a lower-case phrase without a final full stop. The libraries'
// own texts ("filesystem error: cannot create directories: Operation not permitted [...]",
// "SQLite error 13 (13): database or disk is full") are for the log only.
namespace FailureWords {

// The folders an operation works in, named in the words: `writing` is the folder it writes
// (a copy's destination), `reading` the archive it reads. A failure at a path inside `reading`
// is said as the archive's; any other as `writing`'s, or, with neither given, as the place the
// failure names itself.
struct Places {
    std::filesystem::path writing;
    std::filesystem::path reading;
};

// The words for a std::filesystem::filesystem_error, a std::system_error or a SQLiteError;
// nullopt for any other exception, whose what() is taken to be a sentence of the program's own.
std::optional<std::string> of(const std::exception& failure, const Places& places = {});

}  // namespace FailureWords

}  // namespace cobaltmere::archive
