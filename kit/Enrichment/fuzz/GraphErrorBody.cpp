// Graph's error bodies and every other answer of a Graph request are read for a code and a
// page. Any bytes must give a code of at most 80 characters and a page or a GraphError.
#include "Enrichment/Graph/GraphClient.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace cobaltmere::enrichment;

[[noreturn]] void fail(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

std::size_t characters(const std::string& text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string code = GraphClient::errorCode(HTTPResponse(403, {}, body));
    if (code.empty() || characters(code) > 80) fail("an error code has 1 to 80 characters");
    GraphJSON page;
    page.object = nlohmann::json::parse(body, nullptr, false);
    if (page.object.is_object()) {
        for (const auto& value : page.values()) {
            if (!value.is_object()) fail("values are objects");
        }
        (void)page.nextLink();
    }
    (void)GraphClient::loggablePath(body);
    (void)GraphClient::backoff(size % 12, body, std::chrono::seconds(60));
    return 0;
}
