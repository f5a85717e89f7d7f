/*
 * Builds, reads and writes the server's JSON values. For reading, parse() hands the bytes to
 * nlohmann's SAX parser, and a Builder turns its events into values on a stack of open containers.
 * For writing, encoded() and encodeForFile() share one recursive writer and differ only in the
 * WriteStyle they pass. The writer goes one call deeper per level of nesting, so the depth limit
 * of the reading side also bounds the recursion for any parsed document.
 */
#include "MCP/JSONValue.h"

#include "SQLiteKit/UTF8.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <memory>

namespace cobaltmere::mcp {

JSONValue JSONValue::object(std::initializer_list<std::pair<std::string_view, JSONValue>> members) {
    Object object;
    // The elements of an initializer list are const, so each value is copied here, even one the
    // caller moved into the list.
    for (const auto& [key, value] : members) object.insert_or_assign(std::string(key), value);
    return JSONValue(std::move(object));
}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }

JSONValue JSONValue::optionalString(const std::optional<std::string>& text) {
    return text ? JSONValue(*text) : JSONValue();
}

JSONValue JSONValue::optionalInt(std::optional<std::int64_t> value) { return value ? JSONValue(*value) : JSONValue(); }

JSONValue JSONValue::date(std::optional<std::chrono::system_clock::time_point> date) {
    return date ? JSONValue(MCPDates::format(*date)) : JSONValue();
}

std::optional<bool> JSONValue::boolValue() const {
    if (const bool* value = std::get_if<bool>(&value_)) return *value;
    return std::nullopt;
}

// Strict, unlike intValue(): the integer 1 gives nothing, so a caller that accepts any number has
// to ask for both.
std::optional<double> JSONValue::doubleValue() const {
    if (const double* value = std::get_if<double>(&value_)) return *value;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
    if (const std::int64_t* value = std::get_if<std::int64_t>(&value_)) return *value;
    if (const double* value = std::get_if<double>(&value_)) {
        // Below 9e15 every whole double is exact, so nothing rounds on the way to an integer.
        if (std::isfinite(*value) && std::round(*value) == *value && std::fabs(*value) < 9e15) {
            // The checks above keep the cast defined, since NaN, infinities and anything outside
            // the 64-bit range never get here. -3.0 gives -3, while 9e15 itself is already
            // refused.
            return static_cast<std::int64_t>(*value);
        }
    }
    return std::nullopt;
}

const JSONValue* JSONValue::member(std::string_view key) const {
    const Object* members = objectValue();
    if (members == nullptr) return nullptr;
    // The map's transparent comparator lets the view be looked up without building a string.
    const auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

// Reading: nlohmann's SAX parser checks the grammar and UTF-8 without recursion, and this
// builder keeps its own stack, so a deeply nested document costs a refusal, not the stack.
namespace {

// The method names and signatures are those nlohmann's SAX interface asks for, and returning false
// from any of them stops the parse. For {"a":[1]}, start_object opens a frame, key stores "a",
// start_array opens a second frame that receives 1, end_array puts the array under "a", and
// end_object makes the object the root.
class Builder {
public:
    bool null() { return put(JSONValue()); }
    bool boolean(bool value) { return put(JSONValue(value)); }
    bool number_integer(std::int64_t value) { return put(JSONValue(value)); }
    // The parser reports integers without a minus sign here. 9223372036854775807 still fits and
    // stays an integer; 9223372036854775808 becomes a floating-point number, possibly with
    // rounding.
    bool number_unsigned(std::uint64_t value) {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return put(JSONValue(static_cast<double>(value)));
        }
        return put(JSONValue(static_cast<std::int64_t>(value)));
    }
    bool number_float(double value, const std::string&) { return put(JSONValue(value)); }
    bool string(std::string& value) { return put(JSONValue(std::move(value))); }
    // Belongs to nlohmann's binary formats; JSON text has no such value.
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(false); }
    bool key(std::string& key) {
        frames_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

    // Moves the root out, so it is good for one call, after the parse has succeeded.
    std::optional<JSONValue> result() { return std::move(root_); }

private:
    // A container whose end has not been read yet. `isArray` says which of the two containers is
    // in use, and `key` holds a member's name from key() until its value is complete.
    struct Frame {
        bool isArray = false;
        JSONValue::Array array;
        JSONValue::Object object;
        std::string key;
    };

    bool put(JSONValue value) {
        // With no container open, the value is the whole document, which is how a bare 5 becomes
        // the root.
        if (frames_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& frame = frames_.back();
        if (frame.isArray) {
            frame.array.push_back(std::move(value));
        } else {
            frame.object.insert_or_assign(std::move(frame.key), std::move(value));
            // When the key is already in the object, insert_or_assign replaces the value and
            // leaves the key unmoved, so it is cleared here in either case.
            frame.key.clear();
        }
        return true;
    }

    bool open(bool isArray) {
        // With 512 containers open the next one is refused, though plain values inside the
        // innermost are still accepted.
        if (frames_.size() >= static_cast<std::size_t>(JSONValue::maxDepth)) return false;
        frames_.push_back(Frame{isArray, {}, {}, {}});
        return true;
    }

    bool close() {
        // The frame is taken off the stack before put() runs, because put() adds to the last
        // frame, which must by then be the parent.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        return put(frame.isArray ? JSONValue(std::move(frame.array)) : JSONValue(std::move(frame.object)));
    }

    std::vector<Frame> frames_;
    std::optional<JSONValue> root_;
};

}  // namespace

std::optional<JSONValue> JSONValue::parse(std::string_view bytes) {
    Builder builder;
    try {
        // By default sax_parse also requires the input to end after the value, so "1 2" is
        // refused.
        if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return builder.result();
}

// Writing.
namespace {

// `spacedColon` has an effect only together with `pretty`; the compact form writes a bare colon.
struct WriteStyle {
    bool pretty = false;
    bool spacedColon = false;
    bool escapeSolidus = false;
};

// Copies UTF-8 text with JSON escapes; each ill-formed sequence (its maximal valid prefix)
// becomes one U+FFFD, as Unicode recommends.
void appendString(std::string& out, std::string_view text, const WriteStyle& style) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Declared outside the condition because `text` may come to point into it and is read until
    // the end of the function. Well-formed text is not copied.
    std::string repaired;
    if (!sqlitekit::isValidUTF8(text)) {
        repaired = sqlitekit::repairUTF8(text);
        text = repaired;
    }
    out.push_back('"');
    for (const char character : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
        // character in the test below.
        const auto byte = static_cast<unsigned char>(character);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '/':
                if (style.escapeSolidus) {
                    out += "\\/";
                } else {
                    out.push_back('/');
                }
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0F]);
                } else {
                    out.push_back(character);
                }
        }
    }
    out.push_back('"');
}

void appendDouble(std::string& out, double value) {
    // JSON has no notation for NaN or infinity. The bare 0 written instead reads back as an
    // integer.
    if (!std::isfinite(value)) {
        out.push_back('0');
        return;
    }
    char buffer[64];
    // Gives the shortest digits that read back as the same double, which fit well within 64
    // characters, so the error needs no check.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
    out.append(digits);
    // 25.0 comes out as "25" and would read back as an integer, so it becomes "25.0"; 0.5 and
    // 1e+22 already show what they are.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write(std::string& out, const JSONValue& value, const WriteStyle& style, int depth) {
    // kind() is the index of the variant's alternative, so the accessor dereferenced in each case
    // has a value only while the order of Kind matches the order of the alternatives.
    switch (value.kind()) {
        case JSONValue::Kind::boolean: out += *value.boolValue() ? "true" : "false"; return;
        case JSONValue::Kind::integer: out += std::to_string(*value.intValue()); return;
        case JSONValue::Kind::floating: appendDouble(out, *value.doubleValue()); return;
        case JSONValue::Kind::string: appendString(out, *value.stringValue(), style); return;
        case JSONValue::Kind::null: out += "null"; return;
        case JSONValue::Kind::array: {
            const JSONValue::Array& elements = *value.arrayValue();
            out.push_back('[');
            bool first = true;
            for (const JSONValue& element : elements) {
                if (!first) out.push_back(',');
                first = false;
                if (style.pretty) newline(out, depth + 1);
                write(out, element, style, depth + 1);
            }
            // Puts the closing bracket on its own line at the parent's indentation. An empty array
            // stays "[]" in the pretty form too.
            if (style.pretty && !elements.empty()) newline(out, depth);
            out.push_back(']');
            return;
        }
        case JSONValue::Kind::object: {
            const JSONValue::Object& members = *value.objectValue();
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) out.push_back(',');
                first = false;
                if (style.pretty) newline(out, depth + 1);
                appendString(out, key, style);
                if (!style.pretty) {
                    out.push_back(':');
                } else {
                    out += style.spacedColon ? " : " : ": ";
                }
                write(out, member, style, depth + 1);
            }
            if (style.pretty && !members.empty()) newline(out, depth);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

std::string JSONValue::encoded(bool pretty) const {
    std::string out;
    write(out, *this, WriteStyle{pretty, false, false}, 0);
    return out;
}

std::string encodeForFile(const JSONValue& value, JSONFileLayout layout) {
    std::string out;
    // The escaped "/" applies to both layouts: "a/b" is written "a\/b" in a compact file as well.
    write(out, value, WriteStyle{layout == JSONFileLayout::pretty, true, true}, 0);
    return out;
}

}  // namespace cobaltmere::mcp
