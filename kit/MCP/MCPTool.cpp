/*
 * Turns tool definitions into the JSON that assistants see, and checks the arguments they send
 * back. A definition's property names and required list feed both the published schema and the
 * MCPArguments constructor, which must succeed before the typed readers can be used. Listings are
 * paged by a loop: offset reads the position out of the cursor, page turns it into a range, and
 * next encodes the end of that range as the following cursor. Faults in arguments and cursors
 * leave as MCPInvalidParams, a missing grant as MCPScopeRequired.
 */
#include "MCP/MCPTool.h"

#include "Archive/Joined.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace cobaltmere::mcp {

namespace {

// Used in both the sentence and the data of MCPScopeRequired, so the two name the same place.
constexpr std::string_view kGrantIn = "Cobaltmere \u203A Settings \u203A Agents";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string quotedName(std::string_view name) { return "\"" + std::string(name) + "\""; }

// One sentence for every cursor fault in read and offset, whether the encoding, the tool or the
// number is wrong.
MCPInvalidParams cursorError() { return MCPInvalidParams(quotedName("cursor") + " is not a cursor this tool returned"); }

// Bytes enter the buffer at the low end and leave as 6-bit groups from the high end. Old bits are
// never cleared; they shift out of the top, and the mask ignores them. "a|" becomes the groups 24,
// 23 and 48, giving "YXw=".
std::string base64(std::string_view bytes) {
    std::string text;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text += kBase64[(buffer >> bits) & 0x3F];
        }
    }
    // The last 2 or 4 bits are filled up with zeros on the right to make a whole group.
    if (bits > 0) text += kBase64[(buffer << (6 - bits)) & 0x3F];
    while (text.size() % 4 != 0) text += '=';
    return text;
}

std::optional<std::string> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // At most two "=" are taken off, so a third one, or one in the middle, stays in the body and
    // fails the alphabet lookup below.
    const std::string_view body = text.substr(0, text.size() - padding);
    std::string bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char character : body) {
        const auto position = kBase64.find(character);
        if (position == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(position);
        bits += 6;
        // Fewer than 8 bits are waiting before each character, so 6 more can complete one byte at
        // most and no loop is needed.
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    if (body.size() % 4 == 1) return std::nullopt;
    return bytes;
}

// The text must come back unchanged, so a sequence repaired on the way out also counts as not
// UTF-8.
bool isUTF8(std::string_view bytes) {
    // A JSON round trip is the module's UTF-8 check: parse refuses text that is not UTF-8.
    return JSONValue::parse(JSONValue(std::string(bytes)).encodedString()) == JSONValue(std::string(bytes));
}

}  // namespace

// Closing the schema to additional properties tells assistants what the MCPArguments constructor
// enforces: an undeclared name is refused.
JSONValue MCPToolDefinition::inputSchema() const {
    JSONValue::Object propertyObject(properties.begin(), properties.end());
    JSONValue::Object schema{{"type", "object"}, {"properties", JSONValue(std::move(propertyObject))},
                             {"additionalProperties", false}};
    if (!required.empty()) {
        JSONValue::Array names(required.begin(), required.end());
        schema.emplace("required", JSONValue(std::move(names)));
    }
    return JSONValue(std::move(schema));
}

// The hints are constants, true only of tools that read. A tool that changes anything would need
// them to become part of its definition.
JSONValue MCPToolDefinition::listing() const {
    return JSONValue::object({{"name", name},
                              {"title", title},
                              {"description", description},
                              {"inputSchema", inputSchema()},
                              {"annotations", JSONValue::object({{"title", title},
                                                                 {"readOnlyHint", true},
                                                                 {"destructiveHint", false},
                                                                 {"idempotentHint", true},
                                                                 {"openWorldHint", false}})}});
}

// The base class is initialised before the members, so the sentence is built while tool and
// connection still hold their texts; the moves come after.
MCPScopeRequired::MCPScopeRequired(MCPScope scope, std::string tool, std::string connection)
    : std::runtime_error(tool + " needs the " + std::string(rawValue(scope)) + " scope, which the connection " +
                         quotedName(connection) + " does not have. The owner can turn on " + std::string(settingName(scope)) +
                         " for this connection in " + std::string(kGrantIn) + "."),
      scope_(scope),
      tool_(std::move(tool)),
      connection_(std::move(connection)) {}

JSONValue MCPScopeRequired::data() const {
    return JSONValue::object({{"missing_scope", rawValue(scope_)}, {"connection", connection_}, {"grant_in", kGrantIn}});
}

// The checks run in a fixed order that decides which fault is reported: the shape, then undeclared
// names, then missing required ones. Only names are compared with the definition; the types,
// ranges and enumerations in its fragments are left to the readers.
MCPArguments::MCPArguments(const std::optional<JSONValue>& value, const MCPToolDefinition& tool) : tool_(tool) {
    if (value && !value->isNull()) {
        const auto* object = value->objectValue();
        if (object == nullptr) throw MCPInvalidParams("arguments must be an object");
        // The object's members are already in ascending order of name.
        for (const auto& [name, member] : *object) {
            if (tool.properties.contains(name)) continue;
            std::string message = tool.name + " has no argument " + quotedName(name);
            if (!tool.properties.empty()) {
                std::vector<std::string> names;
                for (const auto& [property, fragment] : tool.properties) names.push_back(property);
                message += " (it takes: " + archive::joined(names, ", ") + ")";
            }
            throw MCPInvalidParams(message);
        }
        for (const auto& [name, member] : *object) {
            // Dropping nulls makes {"limit": null} read as absent. For a required argument, a null
            // therefore fails the next check as missing.
            if (!member.isNull()) values_.emplace(name, member);
        }
    }
    for (const auto& name : tool.required) {
        if (!values_.contains(name)) throw MCPInvalidParams(tool.name + " needs " + quotedName(name));
    }
}

std::optional<std::string> MCPArguments::string(std::string_view name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    if (const auto* text = found->second.stringValue()) return *text;
    throw MCPInvalidParams(quotedName(name) + " must be a string");
}

std::optional<std::int64_t> MCPArguments::integer(std::string_view name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    if (const auto number = found->second.intValue()) return number;
    throw MCPInvalidParams(quotedName(name) + " must be an integer");
}

std::optional<bool> MCPArguments::boolean(std::string_view name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    // This tests whether a flag was read, not its value, so a given false is returned as false.
    if (const auto flag = found->second.boolValue()) return flag;
    throw MCPInvalidParams(quotedName(name) + " must be true or false");
}

// The comparison is exact, including case. An absent argument comes back as nothing, leaving the
// default to the tool.
std::optional<std::string> MCPArguments::choice(std::string_view name, const std::vector<std::string>& allowed) const {
    auto text = string(name);
    if (!text || std::find(allowed.begin(), allowed.end(), *text) != allowed.end()) return text;
    throw MCPInvalidParams(quotedName(name) + " must be one of: " + archive::joined(allowed, ", "));
}

std::optional<Date> MCPArguments::date(std::string_view name) const {
    const auto text = string(name);
    if (!text) return std::nullopt;
    if (const auto date = MCPDates::parse(*text)) return date;
    throw MCPInvalidParams(quotedName(name) + " must be a date like 2024-06-15 or 2024-06-15T18:04:05-04:00");
}

// With a maximum of 200, 5000 gives 200 and 0 is refused. The default is returned without being
// compared with the maximum, so the caller must pass one within range.
std::int64_t MCPArguments::limit(std::int64_t defaultValue, std::int64_t maximum) const {
    // A whole number past what an integer holds (9223372036854775808, 1e300) is still a limit
    // above the maximum, and is lowered to it like 5000.
    if (const auto found = values_.find("limit"); found != values_.end()) {
        // Only large positive numbers end here. A huge negative one goes on to the checks below
        // and is refused.
        const auto number = found->second.doubleValue();
        if (number && std::isfinite(*number) && std::round(*number) == *number && *number >= 9e15) return maximum;
    }
    const auto value = integer("limit");
    if (!value) return defaultValue;
    if (*value < 1) throw MCPInvalidParams(quotedName("limit") + " must be at least 1");
    return std::min(*value, maximum);
}

namespace MCPCursor {

// Tool "t" with payload "50" encodes "t|50" as "dHw1MA==", which becomes "dHw1MA". The padding can
// go because read restores it from the length.
std::string make(std::string_view tool, std::string_view payload) {
    std::string text = base64(std::string(tool) + "|" + std::string(payload));
    std::erase(text, '=');
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::string read(std::string_view cursor, std::string_view tool) {
    std::string text(cursor);
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    while (text.size() % 4 != 0) text += '=';
    const auto bytes = unbase64(text);
    if (!bytes || !isUTF8(*bytes)) throw cursorError();
    const auto bar = bytes->find('|');
    // The first bar ends the tool name, so a payload may contain bars but a tool name must not:
    // its own cursors would be refused.
    if (bar == std::string::npos || std::string_view(*bytes).substr(0, bar) != tool) throw cursorError();
    return bytes->substr(bar + 1);
}

std::int64_t offset(const MCPArguments& arguments, std::string_view tool) {
    const auto cursor = arguments.string("cursor");
    if (!cursor) return 0;
    std::string payload = read(*cursor, tool);
    std::string_view digits(payload);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The digit check has to come before from_chars, which accepts a minus sign itself and would
    // let "--3" through once the first sign is removed.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw cursorError();
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone can still be too large: 9223372036854775808 is out of range and is refused like
    // any other bad cursor.
    if (error != std::errc{} || end != digits.data() + digits.size()) throw cursorError();
    // "-0" is read as 0, while "-3" is refused.
    if (negative && value != 0) throw cursorError();
    return value;
}

// Negative values are raised to 0 before the conversion to an unsigned type, where they would
// become huge. For 120 items, offset 100 and limit 50 give [100, 120), and offset 500 gives [120,
// 120).
Page page(std::size_t total, std::int64_t offset, std::int64_t limit) {
    const std::size_t begin = std::min<std::size_t>(total, static_cast<std::size_t>(std::max<std::int64_t>(offset, 0)));
    const std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    // Since begin never exceeds total, the subtraction cannot wrap, and taking the smaller of the
    // two first keeps the sum within total.
    return {begin, begin + std::min(total - begin, room)};
}

// A page [0, 50) of 120 items yields the payload "50", which offset reads back as the next start.
// An empty page before the end would yield a cursor to itself, so the page limit has to be at
// least 1.
std::optional<std::string> next(std::string_view tool, const Page& page, std::size_t total) {
    if (page.end >= total) return std::nullopt;
    return make(tool, std::to_string(page.end));
}

}  // namespace MCPCursor

namespace Schema {

// The enumeration only informs the assistant. The tool must pass the same words to
// MCPArguments::choice to have them enforced.
JSONValue string(std::string_view description, const std::optional<std::vector<std::string>>& enumeration) {
    JSONValue::Object fragment{{"type", "string"}, {"description", JSONValue(description)}};
    if (enumeration) fragment.emplace("enum", JSONValue(JSONValue::Array(enumeration->begin(), enumeration->end())));
    return JSONValue(std::move(fragment));
}

JSONValue integer(std::string_view description, std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum) {
    JSONValue::Object fragment{{"type", "integer"}, {"description", JSONValue(description)}};
    if (minimum) fragment.emplace("minimum", *minimum);
    if (maximum) fragment.emplace("maximum", *maximum);
    return JSONValue(std::move(fragment));
}

JSONValue boolean(std::string_view description) {
    return JSONValue::object({{"type", "boolean"}, {"description", description}});
}

// Pass the same two numbers to MCPArguments::limit, or the description will promise something
// else. That reader lowers a value above the maximum instead of refusing it.
JSONValue limit(std::int64_t defaultValue, std::int64_t maximum) {
    return integer("How many to return (default " + std::to_string(defaultValue) + ", at most " + std::to_string(maximum) + ").",
                   1, maximum);
}

// Built on first use, which the language makes thread-safe, and kept until the program ends, so
// the reference stays valid for callers.
const JSONValue& cursor() {
    static const JSONValue fragment =
        JSONValue::object({{"type", "string"}, {"description", "The next_cursor from a previous call, to get the next page."}});
    return fragment;
}

}  // namespace Schema

}  // namespace cobaltmere::mcp
