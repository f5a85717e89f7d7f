#pragma once

#include "Archive/Archive.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::app::testing {

// The owner's names written into the archive at `root`, in the order written, read through a
// read-only opening of its own.
inline std::vector<std::string> overrideNamesIn(const std::filesystem::path& root) {
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    std::vector<std::string> names;
    for (const auto& row : archive->connection.query("SELECT display_name FROM contact_override ORDER BY id")) {
        names.push_back(row.string("display_name").value_or(""));
    }
    archive->close();
    return names;
}

// The names the owner gave in the archive at `root`, each with when it was given.
inline std::vector<std::pair<std::string, std::int64_t>> renamesIn(const std::filesystem::path& root) {
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    std::vector<std::pair<std::string, std::int64_t>> renames;
    for (const auto& row : archive->connection.query(
             "SELECT display_name, CAST(created_at AS INTEGER) AS made FROM contact_override ORDER BY id")) {
        renames.emplace_back(row.string("display_name").value_or(""), row.integer("made").value_or(0));
    }
    archive->close();
    return renames;
}

// The conversations hidden from assistants in the archive at `root`, by their identifiers.
inline std::vector<std::string> hiddenFromAssistantsIn(const std::filesystem::path& root) {
    auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    std::vector<std::string> hidden;
    for (const auto& row : archive->connection.query(
             "SELECT chat_identifier FROM assistant_visibility WHERE hidden = 1 ORDER BY id")) {
        hidden.push_back(row.string("chat_identifier").value_or(""));
    }
    archive->close();
    return hidden;
}

}  // namespace cobaltmere::app::testing
