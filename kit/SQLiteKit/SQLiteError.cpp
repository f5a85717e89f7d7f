/*
 * Builds the printed text of the two database errors once, in their constructors. Printing and
 * what() then only hand out the stored string, so what() can be noexcept.
 */
#include "SQLiteKit/SQLiteError.h"

#include "SQLiteKit/WALFileUnavailable.h"
#include "SQLiteKit/UTF8.h"

#include <ostream>
#include <system_error>

namespace cobaltmere::sqlitekit {

namespace {

// Long SQL is cut so that a printed error stays readable.
constexpr std::size_t kPrintedSQLLength = 200;

}  // namespace

SQLiteError::SQLiteError(std::int32_t code, std::optional<std::int32_t> extendedCode, std::string message,
                         std::optional<std::string> sql)
    : code_(code), extendedCode_(extendedCode.value_or(code)), message_(std::move(message)), sql_(std::move(sql)) {
    // Reads the members, not the parameters, because message and sql have already been moved from.
    description_ = "SQLite error " + std::to_string(code_) + " (" + std::to_string(extendedCode_) + "): " + message_;
    if (sql_) {
        description_ += " [";
        // Only the printed form is cut; sql() still returns the whole statement. SQL that is
        // present but empty prints as " []".
        description_ += prefixOfCodePoints(*sql_, kPrintedSQLLength);
        description_ += "]";
    }
}

std::ostream& operator<<(std::ostream& out, const SQLiteError& error) { return out << error.description(); }

WALFileUnavailable::WALFileUnavailable(std::string databasePath, std::int32_t errorNumber)
    : databasePath_(std::move(databasePath)), errorNumber_(errorNumber) {
    // errorNumber_ is an errno value, which generic_category turns into the system's wording.
    description_ = databasePath_ + " is a WAL database with no -wal file, and one cannot be created beside it: " +
                   std::generic_category().message(errorNumber_);
}

std::ostream& operator<<(std::ostream& out, const WALFileUnavailable& error) { return out << error.description(); }

}  // namespace cobaltmere::sqlitekit
