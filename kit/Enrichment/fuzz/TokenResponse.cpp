// The token endpoint's answer is a stranger's bytes once it leaves Microsoft. Any body with any
// status must end in tokens or a GraphAuthError, never a crash; a refusal's texts never hold the
// secret named for redaction, and a lifetime is always one the clock can take.
#include "Enrichment/Graph/Authority.h"

#include <cmath>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the status: 200 half the time, else another answer from 300 to 554.
    const int status = data[0] % 2 == 0 ? 200 : 300 + (data[0] / 2) * 2;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const Secret secret("redact-me-please");
    try {
        const TokenResponse tokens = Authority::parseTokenResponse(HTTPResponse(status, {}, body), secret);
        if (tokens.accessToken.isEmpty()) fail("a usable answer has an access token");
        if (!std::isfinite(tokens.expiresIn) || tokens.expiresIn < 0 || tokens.expiresIn > 366.0 * 24 * 3600) {
            fail("a lifetime is finite and within a year");
        }
        (void)Authority::expiryDate(std::chrono::system_clock::now(), tokens.expiresIn);
    } catch (const GraphAuthError& error) {
        const std::string sentence = error.what();
        if (sentence.find("redact-me-please") != std::string::npos) fail("the secret never shows");
        // The sentence before the server's own detail.
        const std::string opening =
            error.detail().empty() ? sentence : sentence.substr(0, sentence.size() - error.detail().size() - 2);
        if (!error.serverCode() && opening.find("(HTTP " + std::to_string(status) + ", ") != std::string::npos) {
            fail("an answer that named no code is not shown one");
        }
    }
    return 0;
}
