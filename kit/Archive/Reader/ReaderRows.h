#pragma once

#include "SQLiteKit/Row.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>

// Small pieces the archive reader's statements share. Pure; any thread.
namespace cobaltmere::archive::ReaderRows {

// A copy of the row whose columns named by keys of `names` carry the mapped names instead; the
// values and their order stay. When two columns end up with one name, a read by that name
// finds the first of them.
sqlitekit::Row renamed(const sqlitekit::Row& row, const std::map<std::string, std::string>& names);

// The ids as decimal numbers joined by "," without spaces ("5,9"), how id lists are written
// into statements: numbers only, so nothing a caller wrote can reach the SQL text.
std::string decimalList(std::span<const std::int64_t> ids);

// "?,?,?": one positional parameter per value.
std::string parameterList(std::size_t count);

}  // namespace cobaltmere::archive::ReaderRows
