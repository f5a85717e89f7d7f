#include "TestSupport/QueryPlan.h"

#include <algorithm>

namespace cobaltmere::testsupport {

std::vector<std::string> queryPlan(sqlitekit::Connection& connection, std::string_view sql) {
    std::vector<std::string> lines;
    // Prepared and stepped without binding, so statements with parameters explain as well.
    for (const auto& row : connection.prepare("EXPLAIN QUERY PLAN " + std::string(sql)).all()) {
        lines.push_back(row.string("detail").value_or(""));
    }
    return lines;
}

std::vector<std::string> fullScans(const std::vector<std::string>& plan, const std::vector<std::string>& allowed) {
    std::vector<std::string> scans;
    for (const std::string& line : plan) {
        if (!line.starts_with("SCAN ")) continue;
        const std::string rest = line.substr(5);
        const std::string name = rest.substr(0, rest.find(' '));
        // Subquery results and constant rows are SQLite's own work tables, not archive data.
        if (name == "CONSTANT" || rest.starts_with("(subquery") || name.starts_with("(subquery")) continue;
        if (std::find(allowed.begin(), allowed.end(), line) != allowed.end()) continue;
        scans.push_back(line);
    }
    return scans;
}

}  // namespace cobaltmere::testsupport
