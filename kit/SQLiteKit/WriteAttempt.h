#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::sqlitekit {

// One UPDATE (of one column) or DELETE that the authorizer judged, as an observer sees it.
struct WriteAttempt {
    // `remove` is a DELETE (the word itself is taken by C++).
    enum class Operation { update, remove };

    Operation operation;
    // Lower case.
    std::string table;
    // The column of an UPDATE, lower case; absent for a DELETE.
    std::optional<std::string> column;
    bool allowed;

    // For instance "UPDATE message.text denied" or "DELETE conversation_stats allowed".
    std::string description() const;

    friend bool operator==(const WriteAttempt&, const WriteAttempt&) = default;
};

// "UPDATE" or "DELETE".
std::string_view toText(WriteAttempt::Operation operation);
std::optional<WriteAttempt::Operation> writeAttemptOperationFromText(std::string_view text);

std::ostream& operator<<(std::ostream& out, const WriteAttempt& attempt);

}  // namespace cobaltmere::sqlitekit
