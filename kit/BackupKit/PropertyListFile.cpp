#include "BackupKit/PropertyListFile.h"

#include "MessageSource/PropertyList/BinaryPropertyList.h"
#include "MessageSource/PropertyList/PropertyListError.h"
#include "MessageSource/UnicodeText.h"

#include <plist/plist.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace cobaltmere::backupkit {

namespace {

using messagesource::PropertyListValue;

constexpr std::string_view kBinaryMagic = "bplist00";
// The same depth the binary reader allows, so neither form can exhaust the stack.
constexpr int kMaximumDepth = messagesource::BinaryPropertyList::maximumDepth;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistDeleter>;

struct TooDeep {};

// The XML library passes a string's bytes on as they stand; our values promise UTF-8, so a
// damaged sequence becomes U+FFFD as everywhere else.
std::string wellFormed(std::string_view text) { return messagesource::toUTF8(messagesource::toUTF16(text)); }

PropertyListValue convert(plist_t node, int depth) {
    if (depth > kMaximumDepth) throw TooDeep{};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PropertyListValue::boolean(value != 0);
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // libplist keeps every XML integer as 64 unsigned bits; a negative number comes back in
        // two's complement, and the format's integers are signed.
        return PropertyListValue::integer(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PropertyListValue::real(value);
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return PropertyListValue::date(static_cast<double>(seconds) + static_cast<double>(microseconds) / 1e6);
    }
    case PLIST_STRING: {
        // libplist's copying getter asserts on a string with a NUL inside it, which a damaged
        // file can hold, and would end the whole program. XML allows no NUL, and libplist keeps
        // nothing meaningful after one, so the text ends there.
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (!text) return PropertyListValue::string(std::string());
        return PropertyListValue::string(
            wellFormed(std::string_view(text, ::strnlen(text, static_cast<std::size_t>(length)))));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        PropertyListValue::Bytes value;
        if (bytes && length > 0) value.assign(bytes, bytes + length);
        return PropertyListValue::data(std::move(value));
    }
    case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return PropertyListValue::uid(value);
    }
    case PLIST_ARRAY: {
        PropertyListValue::Array members;
        const std::uint32_t count = plist_array_get_size(node);
        members.reserve(count);
        for (std::uint32_t index = 0; index < count; ++index) {
            members.push_back(convert(plist_array_get_item(node, index), depth + 1));
        }
        return PropertyListValue::array(std::move(members));
    }
    case PLIST_DICT: {
        PropertyListValue::Dictionary entries;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        const std::unique_ptr<void, decltype(&std::free)> iteratorOwner(iterator, &std::free);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            const std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
            // A later entry with the same key replaces the earlier one, as in the binary reader.
            entries.insert_or_assign(key ? wellFormed(key) : std::string(), convert(value, depth + 1));
        }
        return PropertyListValue::dictionary(std::move(entries));
    }
    default:
        return PropertyListValue();
    }
}

// Whether the arrays and dictionaries of an XML property list nest no deeper than `limit`,
// looked at before the XML library builds its tree: it builds any depth, but frees a tree by
// recursion, so a file of a few megabytes of nested "<array>" would overflow the stack. Comments,
// processing instructions, declarations and character data are passed over; one left open
// counts as too deep, since no property list has one.
bool nestsWithin(std::string_view xml, int limit) {
    int depth = 0;
    std::size_t at = 0;
    const auto skipPast = [&](std::string_view end) {
        const std::size_t found = xml.find(end, at);
        if (found == std::string_view::npos) return false;
        at = found + end.size();
        return true;
    };
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        if (rest.starts_with("<!--")) {
            if (!skipPast("-->")) return false;
        } else if (rest.starts_with("<![CDATA[")) {
            if (!skipPast("]]>")) return false;
        } else if (rest.starts_with("<?")) {
            if (!skipPast("?>")) return false;
        } else if (rest.starts_with("<!")) {
            if (!skipPast(">")) return false;
        } else {
            const bool closing = rest.starts_with("</");
            std::size_t nameEnd = closing ? 2 : 1;
            while (nameEnd < rest.size() && std::isalnum(static_cast<unsigned char>(rest[nameEnd]))) ++nameEnd;
            const std::string_view name = rest.substr(closing ? 2 : 1, nameEnd - (closing ? 2 : 1));
            if (!skipPast(">")) return false;
            if (name != "array" && name != "dict") continue;
            if (closing) {
                --depth;
            } else if (xml[at - 2] != '/' && ++depth > limit) {
                return false;
            }
        }
    }
    return true;
}

std::optional<PropertyListValue> parseXML(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // One level more than the conversion takes, so that only what it would refuse anyway is
    // refused here.
    if (!nestsWithin(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kMaximumDepth + 1)) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    const PlistNode owner(root);
    try {
        return convert(root, 0);
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<PropertyListValue> parsePropertyList(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= kBinaryMagic.size() &&
        std::memcmp(bytes.data(), kBinaryMagic.data(), kBinaryMagic.size()) == 0) {
        try {
            return messagesource::BinaryPropertyList(bytes).root();
        } catch (const messagesource::PropertyListError&) {
            return std::nullopt;
        }
    }
    return parseXML(bytes);
}

}  // namespace cobaltmere::backupkit
