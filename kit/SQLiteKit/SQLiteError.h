#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>

namespace cobaltmere::sqlitekit {

// The error of every failed database operation: a failed SQLite call, an authorizer
// refusal, or a fault the access layer itself detects.
//
// `message` is SQLite's own message, the authorizer's refusal text ("cobaltmere: …") or the
// layer's sentence; what() is the printed form:
//   "SQLite error <code> (<extended code>): <message>" and, when there is SQL,
//   " [<first 200 characters of the SQL>]".
class SQLiteError : public std::exception {
public:
    // Without an extended code, the extended code equals `code`.
    SQLiteError(std::int32_t code, std::optional<std::int32_t> extendedCode, std::string message,
                std::optional<std::string> sql = std::nullopt);

    // The primary result code (the low 8 bits of the extended code).
    std::int32_t code() const { return code_; }
    std::int32_t extendedCode() const { return extendedCode_; }
    const std::string& message() const { return message_; }
    // The SQL that failed, when there is one.
    const std::optional<std::string>& sql() const { return sql_; }

    // The statement was interrupted (code 9); a search treats this as cancelled.
    bool isInterrupted() const { return code_ == 9; }
    // A constraint failed (code 19): a unique index, a foreign key, a trigger's refusal.
    bool isConstraint() const { return code_ == 19; }
    // The authorizer refused the statement (code 23).
    bool isAuthorizationDenied() const { return code_ == 23; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const SQLiteError& lhs, const SQLiteError& rhs) {
        return lhs.code_ == rhs.code_ && lhs.extendedCode_ == rhs.extendedCode_ && lhs.message_ == rhs.message_ &&
               lhs.sql_ == rhs.sql_;
    }

private:
    std::int32_t code_;
    std::int32_t extendedCode_;
    std::string message_;
    std::optional<std::string> sql_;
    std::string description_;
};

std::ostream& operator<<(std::ostream& out, const SQLiteError& error);

}  // namespace cobaltmere::sqlitekit
