#pragma once

#include "MCP/JSONValue.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// What the server's JSON stores (connections, activity) share about their files. Internal to
// the module.
namespace cobaltmere::mcp::storefile {

using Date = std::chrono::system_clock::time_point;

// A date as seconds since 1970: an integer when whole, else with microseconds.
JSONValue encodeDate(Date date);
// A JSON number of seconds since 1970, rounded to microseconds; nothing for anything else or
// for a date outside the years 1 to 9999.
std::optional<Date> decodeDate(const JSONValue& value);

// Writes a store's file whole after each change, so that the file ends up holding the latest
// change even when changes made on several threads write at nearly the same time: each change
// is numbered under its store's lock, and a write of a change older than one already written
// is skipped. The parent folder is created with mode 0700 when missing; the file is replaced
// atomically with mode 0600. Safe to call from any thread.
class SerialFileWriter {
public:
    explicit SerialFileWriter(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

    const std::optional<std::filesystem::path>& file() const { return file_; }

    // Writes what `encode` gives as the content of change `version` (versions grow with each
    // change). Returns nothing on success, on a skip, and when there is no file; otherwise
    // the failure's description.
    std::optional<std::string> write(std::uint64_t version, const std::function<std::string()>& encode);

private:
    const std::optional<std::filesystem::path> file_;
    std::mutex mutex_;
    std::uint64_t lastAttempted_ = 0;
    bool attempted_ = false;
};

// Creates `folder` and any missing parents with mode 0700. Throws std::system_error.
void createFolders(const std::filesystem::path& folder);

}  // namespace cobaltmere::mcp::storefile
