// Any bytes a client sends parse to one outcome, the same whether they arrive at once or in
// pieces, and a complete request holds only what the parser promises.
#include "MCP/MCPHTTP.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace cobaltmere::mcp;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks a body limit and a piece size, so small limits are reached too.
    const std::size_t maxBody = data[0] % 2 == 0 ? MCPLimits::maxRequestBytes : data[0];
    const std::size_t piece = 1 + data[0] % 7;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const HTTPRequestMessage::ParseResult whole = HTTPRequestMessage::parse(bytes, maxBody);
    HTTPRequestParser parser(maxBody);
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) parser.append(bytes.substr(offset, piece));
    if (!(parser.result() == whole)) fail("pieces and the whole buffer parse differently");

    if (const auto* request = std::get_if<HTTPRequestMessage>(&whole)) {
        for (const char character : request->method) {
            if (character < 'A' || character > 'Z') fail("a method holds something other than upper-case letters");
        }
        if (request->path.find('?') != std::string::npos) fail("a path kept its query");
        for (const auto& [name, value] : request->headers) {
            for (const char character : name) {
                if (character >= 'A' && character <= 'Z') fail("a header name kept an upper-case letter");
            }
        }
        if (request->body.size() > maxBody) fail("a body is over the limit");
        (void)request->bearerToken();
    }
    return 0;
}
