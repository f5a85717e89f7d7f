#pragma once

#include "SQLiteKit/Connection.h"

#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::testsupport {

// The detail lines of "EXPLAIN QUERY PLAN" for a statement, in the order SQLite gives them
// ("SEARCH m USING INDEX message_by_chat_date (chat_id=?)", "SCAN c", ...). Parameters stay
// unbound. Throws the connection's SQLiteError when the statement does not compile.
std::vector<std::string> queryPlan(sqlitekit::Connection& connection, std::string_view sql);

// The plan lines that read a whole table or index from start to end ("SCAN <name>" with or
// without an index), except SQLite's own work tables and the lines listed in `allowed`
// exactly as the plan writes them (such as "SCAN c" for the statement's outer loop).
std::vector<std::string> fullScans(const std::vector<std::string>& plan, const std::vector<std::string>& allowed = {});

}  // namespace cobaltmere::testsupport
