/*
 * Translates connections and their scopes between the program's types and the words and JSON kept
 * on disk, and builds the sentences of the connection errors. Encoding writes scopes as their raw
 * words, and decoding looks those words up again through the same function, so both directions
 * follow one table. Decoding checks a connection's required members first, then its scopes and
 * last use, and gives up on the whole file at the first mismatch.
 */
#include "MCP/MCPConnection.h"

#include "MCP/JSONValue.h"
#include "MCP/StoreFile.h"

#include <algorithm>

namespace cobaltmere::mcp {

std::string_view rawValue(MCPScope scope) {
    switch (scope) {
        case MCPScope::messageText: return "message_text";
        case MCPScope::attachmentFiles: return "attachment_files";
    }
    return "";
}

// Compares against rawValue instead of keeping a second table. The match is exact and
// case-sensitive, so "Message_Text" gives nothing.
std::optional<MCPScope> scopeFromRawValue(std::string_view word) {
    for (const MCPScope scope : allScopes) {
        if (rawValue(scope) == word) return scope;
    }
    return std::nullopt;
}

std::string_view settingName(MCPScope scope) {
    switch (scope) {
        case MCPScope::messageText: return "Full message text";
        case MCPScope::attachmentFiles: return "Attachment files";
    }
    return "";
}

// The prefix has 11 characters and the UUID text 36, hence 47. Only A to F need changing, as the
// rest are digits and hyphens: "3F2A" becomes "3f2a". Tokens are looked up by this text, so a
// different format would no longer find those already saved.
std::string MCPConnection::account() const {
    std::string text = id.text();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char character) { return character >= 'A' && character <= 'F' ? static_cast<char>(character - 'A' + 'a') : character; });
    return "connection." + text;
}

MCPConnectionError MCPConnectionError::tokenUnavailable(std::string detail) {
    // Built before detail is moved into the error, since the sentence needs its text.
    const std::string sentence = "The token could not be kept in the Keychain (" + detail + ").";
    return MCPConnectionError(Kind::tokenUnavailable, std::move(detail), sentence);
}

MCPConnectionError MCPConnectionError::emptyName() {
    return MCPConnectionError(Kind::emptyName, "", "Give the connection a name.");
}

MCPConnectionError MCPConnectionError::notFound() {
    return MCPConnectionError(Kind::notFound, "", "That connection no longer exists.");
}

MCPConnectionError MCPConnectionError::randomUnavailable() {
    return MCPConnectionError(Kind::randomUnavailable, "",
                              "A token could not be made: this computer gave no secure random bytes.");
}

std::string encodeConnectionsFile(const std::vector<MCPConnection>& connections) {
    JSONValue::Array list;
    list.reserve(connections.size());
    for (const MCPConnection& connection : connections) {
        JSONValue::Array scopes;
        // The set iterates in word order, so equal scope sets produce the same array whatever
        // order they were granted in.
        for (const MCPScope scope : connection.scopes) scopes.emplace_back(rawValue(scope));
        JSONValue::Object members{
            {"createdAt", storefile::encodeDate(connection.createdAt)},
            {"id", JSONValue(connection.id.text())},
            {"name", JSONValue(connection.name)},
            {"scopes", JSONValue(std::move(scopes))},
        };
        if (connection.lastUsedAt) members.emplace("lastUsedAt", storefile::encodeDate(*connection.lastUsedAt));
        list.emplace_back(std::move(members));
    }
    return encodeForFile(JSONValue(std::move(list)), JSONFileLayout::pretty);
}

std::optional<std::vector<MCPConnection>> decodeConnectionsFile(std::string_view bytes) {
    const std::optional<JSONValue> document = JSONValue::parse(bytes);
    if (!document || !document->arrayValue()) return std::nullopt;
    std::vector<MCPConnection> connections;
    for (const JSONValue& element : *document->arrayValue()) {
        const JSONValue* createdAt = element.member("createdAt");
        const JSONValue* id = element.member("id");
        const JSONValue* name = element.member("name");
        const JSONValue* scopes = element.member("scopes");
        if (!createdAt || !id || !name || !scopes) return std::nullopt;
        const auto created = storefile::decodeDate(*createdAt);
        // An id that is not text becomes an empty identity, so the check below handles it together
        // with text that is not a UUID.
        const auto identity = id->stringValue() ? UUID::fromText(*id->stringValue()) : std::nullopt;
        if (!created || !identity || !name->stringValue() || !scopes->arrayValue()) return std::nullopt;

        MCPConnection connection{*identity, *name->stringValue(), *created, std::nullopt, {}};
        for (const JSONValue& word : *scopes->arrayValue()) {
            const auto scope = word.stringValue() ? scopeFromRawValue(*word.stringValue()) : std::nullopt;
            if (!scope) return std::nullopt;
            // Repeated words collapse in the set: "message_text" listed twice grants one scope. An
            // empty array is valid and grants none, while an unknown word rejects the file instead
            // of dropping a scope unnoticed.
            connection.scopes.insert(*scope);
        }
        // A null counts as never used, as an absent member does.
        if (const JSONValue* lastUsed = element.member("lastUsedAt"); lastUsed && !lastUsed->isNull()) {
            // A value that is present but does not decode as a date fails the file; it is not
            // treated as never used.
            connection.lastUsedAt = storefile::decodeDate(*lastUsed);
            if (!connection.lastUsedAt) return std::nullopt;
        }
        connections.push_back(std::move(connection));
    }
    return connections;
}

}  // namespace cobaltmere::mcp
