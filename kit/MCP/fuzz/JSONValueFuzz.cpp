// Any bytes either fail to parse or give a value whose compact and pretty texts read back to
// the same value; the stores' file readers accept only what they write back the same way.
#include "MCP/JSONValue.h"
#include "MCP/MCPActivityLog.h"
#include "MCP/MCPConnection.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace cobaltmere::mcp;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const auto value = JSONValue::parse(bytes)) {
        for (const bool pretty : {false, true}) {
            const std::string text = value->encoded(pretty);
            const auto again = JSONValue::parse(text);
            if (!again) fail("a written value does not read back", text);
            if (!(*again == *value)) fail("a value changed on its round trip", text);
        }
        (void)value->intValue();
    }

    if (const auto connections = decodeConnectionsFile(bytes)) {
        const std::string written = encodeConnectionsFile(*connections);
        const auto again = decodeConnectionsFile(written);
        if (!again || !(*again == *connections)) fail("connections changed on their round trip", written);
    }
    if (const auto entries = decodeActivityFile(bytes)) {
        const std::string written = encodeActivityFile(*entries);
        const auto again = decodeActivityFile(written);
        if (!again || !(*again == *entries)) fail("activity changed on its round trip", written);
    }
    return 0;
}
