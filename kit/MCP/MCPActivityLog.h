#pragma once

#include "MCP/MCPConnection.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::mcp {

namespace storefile {
class SerialFileWriter;
}

// One tool call or refused request, as the owner sees it in the recent activity.
struct MCPActivityEntry {
    // How a request ended.
    enum class Outcome {
        ok,           // answered normally
        toolError,    // no such tool, invalid arguments, the tool's own failure, cancelled, unreadable archive
        refused,      // the request guard refused it
        unavailable,  // assistant access paused, or no archive open
        denied,       // the connection lacks the scope the tool needs
        limited,      // the rate limit, or a result over the size limit
    };

    UUID id;  // new and random for each entry
    Date date;
    std::string action;  // what was asked or refused, in the server's words
    std::optional<std::string> client;
    std::optional<UUID> connectionID;
    std::optional<std::string> connection;  // the connection's name at the time
    std::optional<std::int64_t> resultCount;
    Outcome outcome = Outcome::ok;
    std::int64_t milliseconds = 0;

    // The short client name of a User-Agent header: its first space-separated word, keeping
    // only ASCII letters, digits, ".", "_", "/" and "-", at most 40 of them; nothing when no
    // character is left or there is no header.
    static std::optional<std::string> clientFromUserAgent(std::optional<std::string_view> userAgent);

    friend bool operator==(const MCPActivityEntry&, const MCPActivityEntry&) = default;
};

// "ok", "toolError", "refused", "unavailable", "denied", "limited".
std::string_view rawValue(MCPActivityEntry::Outcome outcome);
std::optional<MCPActivityEntry::Outcome> outcomeFromRawValue(std::string_view word);

// The activity file ("Agent activity.json"): a compact JSON array of entries in the given
// order, each with "action", "client", "connection", "connectionID", "date" (seconds since
// 1970), "id", "milliseconds", "outcome" and "resultCount", the optional ones left out when
// they have no value.
std::string encodeActivityFile(const std::vector<MCPActivityEntry>& entries);
// The entries of such a file; nothing when it is not valid JSON or any entry lacks a member,
// has one of the wrong type or names an outcome that does not exist. Never throws.
std::optional<std::vector<MCPActivityEntry>> decodeActivityFile(std::string_view bytes);

// The owner's record of what assistants did: the newest 1,000 entries, newest first, in memory
// and in the activity file, and one line per entry in the program's log (category "mcp").
// One per process. Every operation is safe from any thread; the lock guards the list and the
// observers only, and the log line, the file and the observers are reached outside it, on the
// thread that made the change. When records on several threads write at nearly the same time,
// the file ends up holding the latest list. Nothing fails toward the caller: a file that cannot
// be written is logged, and memory keeps the change.
class MCPActivityLog {
public:
    static constexpr std::size_t capacity = 1000;

    using Observer = std::function<void()>;

    // Loads the file (none: nothing is read or written), keeping its first 1,000 entries; a
    // missing or undecodable file gives an empty log and is replaced at the next change.
    explicit MCPActivityLog(std::optional<std::filesystem::path> file);
    ~MCPActivityLog();
    MCPActivityLog(const MCPActivityLog&) = delete;
    MCPActivityLog& operator=(const MCPActivityLog&) = delete;

    // Newest first.
    std::vector<MCPActivityEntry> entries() const;
    // The entries of one connection, newest first; entries without a connection never match.
    std::vector<MCPActivityEntry> entries(const UUID& connectionID) const;

    // Puts the entry first (the order is that of recording, whatever its date), drops the
    // oldest beyond 1,000, logs it, writes the file and calls the observers.
    void record(MCPActivityEntry entry);
    // Empties the log and the file and calls the observers.
    void clear();

    UUID observe(Observer observer);
    void stopObserving(const UUID& registration);

private:
    struct Change {
        std::vector<MCPActivityEntry> entries;
        std::vector<Observer> observers;
        std::uint64_t version = 0;
    };
    Change changeLocked();
    void persist(const Change& change);

    std::unique_ptr<storefile::SerialFileWriter> writer_;

    mutable std::mutex mutex_;
    std::vector<MCPActivityEntry> items_;
    std::map<UUID, Observer> observers_;
    std::uint64_t version_ = 0;
};

}  // namespace cobaltmere::mcp
