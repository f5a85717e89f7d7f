#pragma once

#include "MCP/MCPConnection.h"
#include "MCP/MCPRequestGuard.h"
#include "MCP/MCPTokenStore.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cobaltmere::mcp {

namespace storefile {
class SerialFileWriter;
}

// The assistant connections of the process: the ordered list, kept in the connections file
// (see encodeConnectionsFile), and each connection's token, kept in a token store and cached in
// memory. One per process, built at start-up.
//
// Every operation is safe from any thread. The store's lock guards its state only: the token
// store, the file, token comparisons and observers are never reached while it is held.
// Observers run on the thread that made the change, after the file was written (or failed to
// be). Dates come from the caller; the store never reads the clock. When changes on several
// threads write at nearly the same time, the file ends up holding the latest.
class MCPConnectionStore {
public:
    // The token-store account in which an earlier version kept its one shared token.
    static constexpr std::string_view legacyAccount = "bearer-token";
    // Names are trimmed and kept to this many user-perceived characters.
    static constexpr int maxNameCharacters = 60;

    using Observer = std::function<void()>;

    // Reads the file (none: nothing is read or written, ever) and loads every connection's
    // token; a connection whose token is missing, not well formed or cannot be loaded stays
    // listed and is unreadable. A missing file gives an empty list. A file that does not decode
    // is moved aside to a new name beside it ("<name>.unreadable", or "<name>.unreadable-2"…)
    // and logged, so that the next change does not overwrite what may still be rescued; if it
    // cannot be moved, or a file that exists cannot be read, the store keeps its changes in
    // memory only and logs each time it would have written. Nothing is written here.
    // `random` makes the tokens of new connections. Throws std::invalid_argument when `tokens`
    // is null.
    MCPConnectionStore(std::optional<std::filesystem::path> file, std::shared_ptr<MCPTokenStore> tokens,
                       MCPToken::RandomSource random = MCPToken::systemRandom);
    ~MCPConnectionStore();
    MCPConnectionStore(const MCPConnectionStore&) = delete;
    MCPConnectionStore& operator=(const MCPConnectionStore&) = delete;

    // A copy of the list, oldest first.
    std::vector<MCPConnection> all() const;
    // The first listed connection with the id.
    std::optional<MCPConnection> connection(const UUID& id) const;
    // The connection's token as known in this process; never asks the token store.
    std::optional<std::string> token(const UUID& id) const;
    // Listed connections whose token failed to load at start-up; they never authenticate.
    std::set<UUID> unreadable() const;

    // Adds a connection with a new token and returns both. The name is trimmed of white space
    // and line breaks and cut to 60 characters. Throws MCPConnectionError: emptyName,
    // randomUnavailable, or tokenUnavailable when the token store cannot keep the token; nothing
    // changes then.
    std::pair<MCPConnection, std::string> add(std::string_view name, MCPScopeSet scopes, Date now);
    // Removes the connection, writes the file, then clears its token (a failure to clear is
    // ignored). Throws MCPConnectionError::notFound, changing nothing, when it is not listed.
    void revoke(const UUID& id);
    // Each changes the first listed connection with the id and writes the file; an id that is
    // not listed changes nothing. rename() ignores a name that is empty once trimmed.
    void setScopes(MCPScopeSet scopes, const UUID& id);
    void rename(const UUID& id, std::string_view name);

    // The caller whose token equals `token` (compared in constant time with every known token,
    // without stopping at a match), with the connection's current name and scopes; nothing
    // for an unknown token. Changes nothing.
    std::optional<MCPCaller> authenticate(std::string_view token) const;
    // Notes a use: sets lastUsedAt and writes the file when it was never used or `date` is 60
    // seconds or more after the last noted use, so traffic writes at most once a minute.
    void touch(const UUID& id, Date date);

    // Moves the earlier version's single token into a connection of its own, with `name` as
    // given, so an assistant set up with it keeps working. Nothing when there is no legacy
    // token (or it cannot be read). A legacy token that is not well formed is removed. The
    // legacy token is removed only once the new connection's token is saved and the file
    // written: when the token cannot be saved, nothing changes and nothing is returned; when
    // the file cannot be written, the connection is returned and the legacy token stays, so
    // that the next launch moves it again. Throws MCPConnectionError::randomUnavailable when
    // no identity can be made.
    std::optional<MCPConnection> migrateLegacyToken(std::string_view name, MCPScopeSet scopes, Date now);

    // Registers a callback run after every change; returns its registration.
    UUID observe(Observer observer);

private:
    struct Change {
        std::vector<MCPConnection> connections;
        std::vector<Observer> observers;
        std::uint64_t version = 0;
    };
    // Copies what a change must write and call; the caller holds the lock.
    Change changeLocked();
    // Writes the change and calls its observers, outside the lock. True when the file was
    // written or there is none.
    bool persist(const Change& change);

    const std::shared_ptr<MCPTokenStore> tokens_;
    const MCPToken::RandomSource random_;
    std::unique_ptr<storefile::SerialFileWriter> writer_;

    mutable std::mutex mutex_;
    std::vector<MCPConnection> connections_;
    std::map<UUID, std::string> secrets_;
    std::map<UUID, Observer> observers_;
    std::set<UUID> unreadable_;
    std::uint64_t version_ = 0;
    // Set when the file on disk could not be read or moved aside: it must not be overwritten.
    std::optional<std::string> writeBlocked_;
};

}  // namespace cobaltmere::mcp
