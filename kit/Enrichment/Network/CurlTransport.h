#pragma once

#include "Enrichment/Network/HTTPTransport.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

namespace cobaltmere::enrichment {

// The transport over libcurl. Only http and https; no redirect is followed (a 3xx comes back as
// the response, so an "Authorization" header never travels to another host); no cookies, netrc
// or cache; no proxy for this computer's own addresses; answers longer than kBodyLimit bytes
// fail. Open connections are kept between requests in handles no request is using, so a run's
// requests to one host reuse one connection; nothing is written to disk.
class CurlTransport final : public HTTPTransport {
public:
    // An answer's body may hold at most this many bytes; a hostile endpoint cannot fill memory.
    static constexpr std::size_t kBodyLimit = 16u * 1024 * 1024;

    struct Options {
        // The longest one request may take, from connecting to the last byte of the answer.
        std::chrono::milliseconds timeout{std::chrono::seconds(30)};
        // A file of certificates to trust instead of the system's (tests trust their own).
        std::optional<std::filesystem::path> certificateAuthorities{};
    };

    // `timeout` in seconds, as the application passes it (30 for a run, 10 for a connection
    // test); requests never take longer than 60 seconds.
    explicit CurlTransport(double timeoutSeconds);
    explicit CurlTransport(Options options);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    // As HTTPTransport::send. A requested stop wakes the waiting request at once; it then fails
    // with the kind cancelled. Errors name what went wrong from libcurl's result, never the
    // address.
    HTTPResponse send(const HTTPRequest& request, std::stop_token stop = {}) override;

private:
    struct Pool;
    const Options options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace cobaltmere::enrichment
