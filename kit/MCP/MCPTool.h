#pragma once

#include "MCP/JSONValue.h"
#include "MCP/MCPConnection.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The vocabulary every assistant tool is written in: its definition and listing, the schema
// fragments of its arguments, the validated arguments with typed readers, the paging cursor,
// its output and the three ways it fails.
namespace cobaltmere::mcp {

// One tool as assistants see it. A plain value.
struct MCPToolDefinition {
    std::string name;
    std::string title;
    std::string description;
    // One schema fragment per accepted argument.
    std::map<std::string, JSONValue, std::less<>> properties;
    // The arguments that must be present, in declared order.
    std::vector<std::string> required;

    // {"type": "object", "properties": …, "additionalProperties": false}, plus "required" when
    // any argument is required.
    JSONValue inputSchema() const;
    // The tool's entry in the tools/list result: name, title, description, inputSchema and the
    // annotations (title, read-only, not destructive, idempotent, closed world).
    JSONValue listing() const;
};

// The call's arguments (or its tool name) cannot be used; answered as JSON-RPC error -32602.
class MCPInvalidParams : public std::runtime_error {
public:
    explicit MCPInvalidParams(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// The arguments are well formed but the tool cannot answer; answered as a tool result marked
// as an error.
class MCPToolError : public std::runtime_error {
public:
    explicit MCPToolError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// The calling connection lacks a scope the tool, or one of its arguments, needs. what() is the
// sentence sent to the assistant, naming the scope, the connection and where the owner grants it.
class MCPScopeRequired : public std::runtime_error {
public:
    static constexpr std::int64_t code = -32003;

    // `tool` is the tool's name, or a phrase naming the tool and the argument that needs it.
    MCPScopeRequired(MCPScope scope, std::string tool, std::string connection);

    MCPScope scope() const { return scope_; }
    const std::string& tool() const { return tool_; }
    const std::string& connection() const { return connection_; }
    // {"missing_scope": word, "connection": name, "grant_in": "Cobaltmere › Settings › Agents"}.
    JSONValue data() const;

    friend bool operator==(const MCPScopeRequired& lhs, const MCPScopeRequired& rhs) {
        return lhs.scope_ == rhs.scope_ && lhs.tool_ == rhs.tool_ && lhs.connection_ == rhs.connection_;
    }

private:
    MCPScope scope_;
    std::string tool_;
    std::string connection_;
};

// What a tool returns: its result (an object) and, when it has one, how many items it holds.
struct MCPToolOutput {
    JSONValue value;
    std::optional<std::int64_t> count;
};

// The validated arguments of one call: every name is a property of the tool, every required
// one is present, and no value is null, so for every reader absent and null are the same.
// Readers throw MCPInvalidParams with a sentence that names the argument in double quotes.
class MCPArguments {
public:
    // Throws MCPInvalidParams: "arguments must be an object" for a value that is neither an
    // object nor null; "<tool> has no argument "<name>"" (with " (it takes: a, b)" when the
    // tool has properties) for the first undeclared name in sorted order; "<tool> needs
    // "<name>"" for the first missing required name in declared order.
    MCPArguments(const std::optional<JSONValue>& value, const MCPToolDefinition& tool);

    const std::map<std::string, JSONValue, std::less<>>& values() const { return values_; }
    const MCPToolDefinition& tool() const { return tool_; }

    std::optional<std::string> string(std::string_view name) const;
    // An integer, or a whole number below 9e15 in magnitude; never a string of digits.
    std::optional<std::int64_t> integer(std::string_view name) const;
    std::optional<bool> boolean(std::string_view name) const;
    std::optional<std::string> choice(std::string_view name, const std::vector<std::string>& allowed) const;
    // A date MCPDates::parse accepts in the current time zone.
    std::optional<Date> date(std::string_view name) const;
    // The argument "limit": `defaultValue` when absent, lowered to `maximum`, refused below 1.
    std::int64_t limit(std::int64_t defaultValue, std::int64_t maximum) const;

private:
    std::map<std::string, JSONValue, std::less<>> values_;
    MCPToolDefinition tool_;
};

// Paging cursors: opaque to assistants, bound to the tool that made them.
namespace MCPCursor {

// URL-safe Base64 without padding of "<tool>|<payload>".
std::string make(std::string_view tool, std::string_view payload);
// The payload of a cursor `tool` made; throws MCPInvalidParams ""cursor" is not a cursor this
// tool returned" for anything else. Padding and the standard alphabet are read as well.
std::string read(std::string_view cursor, std::string_view tool);
// The offset in the argument "cursor": 0 when absent; a non-negative decimal payload otherwise.
std::int64_t offset(const MCPArguments& arguments, std::string_view tool);

// The positions [begin, end) of the page of a listing of `total` items that starts at
// `offset` (an offset past the end gives an empty page) and holds at most `limit` items.
struct Page {
    std::size_t begin = 0;
    std::size_t end = 0;
};
Page page(std::size_t total, std::int64_t offset, std::int64_t limit);
// The cursor of the page after `page` (its end as the payload), or nothing when none follows.
std::optional<std::string> next(std::string_view tool, const Page& page, std::size_t total);

}  // namespace MCPCursor

// Builders of the schema fragments of tool arguments.
namespace Schema {

JSONValue string(std::string_view description, const std::optional<std::vector<std::string>>& enumeration = std::nullopt);
JSONValue integer(std::string_view description, std::optional<std::int64_t> minimum = std::nullopt,
                  std::optional<std::int64_t> maximum = std::nullopt);
JSONValue boolean(std::string_view description);
// "How many to return (default d, at most m)." with minimum 1 and maximum m.
JSONValue limit(std::int64_t defaultValue, std::int64_t maximum);
const JSONValue& cursor();

}  // namespace Schema

}  // namespace cobaltmere::mcp
