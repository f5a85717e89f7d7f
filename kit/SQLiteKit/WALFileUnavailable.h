#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <string>

namespace cobaltmere::sqlitekit {

// Opening a write-ahead-log database read-only needs its "-wal" file; this is thrown when
// that file is missing and cannot be created beside the database. Nothing was opened.
//
// what(): "<path> is a WAL database with no -wal file, and one cannot be created beside it: "
// followed by the system's text for the error number.
class WALFileUnavailable : public std::exception {
public:
    WALFileUnavailable(std::string databasePath, std::int32_t errorNumber);

    const std::string& databasePath() const { return databasePath_; }
    // The operating system's error number from creating the "-wal" file.
    std::int32_t errorNumber() const { return errorNumber_; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const WALFileUnavailable& lhs, const WALFileUnavailable& rhs) {
        return lhs.databasePath_ == rhs.databasePath_ && lhs.errorNumber_ == rhs.errorNumber_;
    }

private:
    std::string databasePath_;
    std::int32_t errorNumber_;
    std::string description_;
};

std::ostream& operator<<(std::ostream& out, const WALFileUnavailable& error);

}  // namespace cobaltmere::sqlitekit
