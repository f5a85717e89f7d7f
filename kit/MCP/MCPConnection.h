#pragma once

#include "Archive/UUID.h"

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What the server shares about assistant connections: the scopes a connection may hold, the
// stored connection, the caller attached to an authenticated request, the connection store's
// errors, and the connections file. Tokens never appear here; they live in a token store.
namespace cobaltmere::mcp {

using archive::UUID;
using Date = std::chrono::system_clock::time_point;

// The extra access a connection may be granted. Without any, an assistant still sees
// conversations, names, numbers, dates, counts and short excerpts around searched words.
enum class MCPScope { messageText, attachmentFiles };

// Both scopes in declaration order: messageText, then attachmentFiles.
inline constexpr std::array<MCPScope, 2> allScopes{MCPScope::messageText, MCPScope::attachmentFiles};

// "message_text", "attachment_files": the word written to files and sent to assistants.
std::string_view rawValue(MCPScope scope);
// The scope of a word; nothing for any other text.
std::optional<MCPScope> scopeFromRawValue(std::string_view word);
// "Full message text", "Attachment files": what the owner turns on.
std::string_view settingName(MCPScope scope);

// Scopes order by their words, so "attachment_files" comes before "message_text".
struct MCPScopeOrder {
    bool operator()(MCPScope lhs, MCPScope rhs) const { return rawValue(lhs) < rawValue(rhs); }
};
using MCPScopeSet = std::set<MCPScope, MCPScopeOrder>;

// One assistant connection: a named grant with its own token (kept elsewhere) and scopes.
struct MCPConnection {
    UUID id;  // also the key of its rate limit and activity
    std::string name;
    Date createdAt;
    std::optional<Date> lastUsedAt;  // the last authenticated request, at most once a minute
    MCPScopeSet scopes;

    // "connection." and the id in lower case (47 characters): the token store's account of
    // the connection's token. The connections file writes the id in upper case.
    std::string account() const;

    friend bool operator==(const MCPConnection&, const MCPConnection&) = default;
};

// The connection that sent a request, as the request guard identified it.
struct MCPCaller {
    UUID connectionID;
    std::string name;
    MCPScopeSet scopes;

    MCPCaller(UUID connectionID, std::string name, MCPScopeSet scopes)
        : connectionID(connectionID), name(std::move(name)), scopes(std::move(scopes)) {}
    explicit MCPCaller(const MCPConnection& connection)
        : connectionID(connection.id), name(connection.name), scopes(connection.scopes) {}

    bool has(MCPScope scope) const { return scopes.contains(scope); }

    friend bool operator==(const MCPCaller&, const MCPCaller&) = default;
};

// The failures of the connection store's operations; what() is the sentence shown to the owner.
class MCPConnectionError : public std::runtime_error {
public:
    enum class Kind {
        tokenUnavailable,   // "The token could not be kept in the Keychain (<detail>)."
        emptyName,          // "Give the connection a name."
        notFound,           // "That connection no longer exists."
        randomUnavailable,  // "A token could not be made: this computer gave no secure random bytes."
    };

    // `detail` is the token store's failure, such as "no keyring answered on this desktop".
    static MCPConnectionError tokenUnavailable(std::string detail);
    static MCPConnectionError emptyName();
    static MCPConnectionError notFound();
    static MCPConnectionError randomUnavailable();

    Kind kind() const { return kind_; }
    // The token store's failure of tokenUnavailable; empty for the others.
    const std::string& detail() const { return detail_; }

    friend bool operator==(const MCPConnectionError& lhs, const MCPConnectionError& rhs) {
        return lhs.kind_ == rhs.kind_ && lhs.detail_ == rhs.detail_;
    }

private:
    MCPConnectionError(Kind kind, std::string detail, const std::string& sentence)
        : std::runtime_error(sentence), kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// The connections file ("Agent connections.json"): a pretty-printed JSON array with one object
// per connection, in the given order, each with "createdAt" (seconds since 1970), "id"
// (upper-case UUID), "lastUsedAt" (left out when never used), "name" and "scopes" (an array of
// scope words). Dates keep microseconds.
std::string encodeConnectionsFile(const std::vector<MCPConnection>& connections);
// The connections of such a file, in any JSON layout (members beyond the five are ignored);
// nothing when the file is not valid JSON or any one connection lacks a member, has one of
// the wrong type, names a scope that does not exist or a date out of range. Never throws.
std::optional<std::vector<MCPConnection>> decodeConnectionsFile(std::string_view bytes);

}  // namespace cobaltmere::mcp
