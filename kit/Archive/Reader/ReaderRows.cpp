/*
 * Builds renamed row copies and the comma-separated pieces of SQL lists; an empty input gives an
 * empty string.
 */
#include "Archive/Reader/ReaderRows.h"

namespace cobaltmere::archive::ReaderRows {

sqlitekit::Row renamed(const sqlitekit::Row& row, const std::map<std::string, std::string>& names) {
    std::vector<std::string> columns = row.columns();
    for (std::string& column : columns) {
        const auto found = names.find(column);
        if (found != names.end()) column = found->second;
    }
    return sqlitekit::Row(std::move(columns), row.values());
}

std::string decimalList(std::span<const std::int64_t> ids) {
    std::string text;
    text.reserve(ids.size() * 8);
    for (const std::int64_t id : ids) {
        // The text is empty only before the first id, because to_string always yields at least one
        // digit.
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

std::string parameterList(std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    // A count of 3 gives ?,?,? which is five characters, within the six reserved.
    for (std::size_t index = 0; index < count; ++index) text += index == 0 ? "?" : ",?";
    return text;
}

}  // namespace cobaltmere::archive::ReaderRows
