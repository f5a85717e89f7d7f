#pragma once

#include "Enrichment/Graph/GraphEndpoints.h"
#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Network/GraphReading.h"
#include "Enrichment/Network/HTTPTransport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace cobaltmere::enrichment {

// The one way name finding reads Microsoft Graph: GETs only, each answer a JSON object. Around
// every request it keeps a minimum spacing, a budget of requests for the client's life, a bearer
// token from the provider with one re-token after a 401, and bounded back-off after 429, 503
// and 504 that honours Retry-After. Paging links are followed only on the Graph origin; log
// lines carry neither a query nor a mailbox address. Safe to call from several threads: the
// count and the time of the last request are shared, and no lock is held while a call waits.
class GraphClient final : public GraphReading {
public:
    struct Policy {
        std::chrono::milliseconds minimumInterval;
        int maxRetries;
        std::chrono::milliseconds maxBackoff;
        std::int64_t maxRequests;
    };
    // Waits the duration; false when the wait was cut short by a stop.
    using Sleep = std::function<bool(std::chrono::milliseconds)>;
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // Reads the provider's mailbox path once. Without `sleep`, waits on the monotonic clock,
    // woken early by `stop`; `stop` also cancels a request under way.
    GraphClient(std::shared_ptr<GraphTokenProvider> tokens, std::shared_ptr<HTTPTransport> transport, Policy policy,
                std::shared_ptr<EnrichmentLog> log, GraphEndpoints endpoints = GraphEndpoints::publicCloud(),
                Sleep sleep = {}, MonotonicClock now = {}, std::stop_token stop = {});

    std::string mailboxPath() const override { return mailboxPath_; }
    std::int64_t requestCount() override;
    // Throws GraphError only.
    GraphJSON get(const std::string& path, const QueryEncoding::Pairs& query,
                  const std::map<std::string, std::string>& headers) override;
    GraphJSON getNextLink(const std::string& nextLink) override;

    // The wait before retry `attempt`: Retry-After in seconds when it reads as a number of 0 or
    // more (whole milliseconds), else 2^(attempt-1) seconds; never above `maxBackoff`.
    static std::chrono::milliseconds backoff(int attempt, const std::optional<std::string>& retryAfter,
                                             std::chrono::milliseconds maxBackoff);
    // The address's decoded path without query, "/users/<mailbox>" in place of a mailbox.
    static std::string loggablePath(std::string_view url);
    // The Graph error code of an answer ("error"."code", at most 80 characters), else
    // "no error code".
    static std::string errorCode(const HTTPResponse& response);

private:
    GraphJSON requestLoop(const std::string& url, const std::map<std::string, std::string>& headers);

    const std::shared_ptr<GraphTokenProvider> tokens_;
    const std::shared_ptr<HTTPTransport> transport_;
    const Policy policy_;
    const std::shared_ptr<EnrichmentLog> log_;
    const GraphEndpoints endpoints_;
    const Sleep sleep_;
    const MonotonicClock now_;
    const std::stop_token stop_;
    const std::string mailboxPath_;

    std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> lastRequest_;
    std::int64_t requestCount_ = 0;
};

}  // namespace cobaltmere::enrichment
