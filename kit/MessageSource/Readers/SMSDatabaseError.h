#pragma once

#include <exception>
#include <iosfwd>
#include <string>

namespace cobaltmere::messagesource {

// Why a staged Messages database (or address book) cannot be read. what() is the sentence:
//   notFound        "no Messages database at <path>"
//   missingTable    "the Messages database has no <name> table"
//                   (a missing required message column is named "message.<column>")
//   walNotReplayed  "the write-ahead log beside <path> could not be folded in"
// Both paths are the staged database file's, never the log's.
class SMSDatabaseError : public std::exception {
public:
    enum class Kind { notFound, missingTable, walNotReplayed };

    static SMSDatabaseError notFound(std::string path) { return {Kind::notFound, std::move(path)}; }
    static SMSDatabaseError missingTable(std::string name) { return {Kind::missingTable, std::move(name)}; }
    static SMSDatabaseError walNotReplayed(std::string path) { return {Kind::walNotReplayed, std::move(path)}; }

    Kind kind() const { return kind_; }
    // The path, or the table's name.
    const std::string& subject() const { return subject_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const SMSDatabaseError& lhs, const SMSDatabaseError& rhs) {
        return lhs.kind_ == rhs.kind_ && lhs.subject_ == rhs.subject_;
    }

private:
    SMSDatabaseError(Kind kind, std::string subject);

    Kind kind_;
    std::string subject_;
    std::string description_;
};

std::ostream& operator<<(std::ostream& out, const SMSDatabaseError& error);

}  // namespace cobaltmere::messagesource
