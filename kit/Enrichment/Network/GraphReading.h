#pragma once

#include "Enrichment/Network/GraphAuth.h"
#include "Enrichment/Network/HTTPTransport.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::enrichment {

// The host of Microsoft Graph, the only host a paging link may name.
inline constexpr std::string_view kGraphHost = "graph.microsoft.com";

// One decoded answer of Microsoft Graph: the top-level object of a 200.
struct GraphJSON {
    nlohmann::json object = nlohmann::json::object();

    // The member "value" when it is an array, its objects in order; else none.
    std::vector<nlohmann::json> values() const;
    // The member "@odata.nextLink" when it is text.
    std::optional<std::string> nextLink() const;
};

// Why one Graph request failed. what() is the sentence the places show as their outcome.
class GraphError : public std::exception {
public:
    enum class Kind { forbidden, throttled, http, transport, auth, unauthorized, requestBudgetExhausted, invalidNextLink };

    // "Microsoft 365 refused access (HTTP 403, <code>)"
    static GraphError forbidden(std::string code);
    // "Microsoft 365 kept throttling (HTTP 429) after <attempts> attempts"
    static GraphError throttled(int attempts);
    // The codes of http for an answer that named no Graph error code, and for a 200 whose body
    // is not a JSON object.
    static constexpr std::string_view noErrorCode = "no error code";
    static constexpr std::string_view unreadableJSON = "unreadable JSON";

    // "Microsoft 365 returned HTTP <status> (<code>)"
    static GraphError http(int status, std::string code);
    // "the request did not complete: <description>"
    static GraphError transport(std::string description);
    // The sign-in error's own sentence.
    static GraphError auth(GraphAuthError error);
    static GraphError unauthorized();
    static GraphError requestBudgetExhausted();
    static GraphError invalidNextLink();
    // The same, naming the Graph host the client was aimed at.
    static GraphError invalidNextLink(const std::string& graphHost);

    Kind kind() const { return kind_; }
    // The Graph error code of forbidden and http; the description of transport.
    const std::string& code() const { return code_; }
    // The status of http; the attempts of throttled.
    int number() const { return number_; }
    const std::optional<GraphAuthError>& authError() const { return auth_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const GraphError& left, const GraphError& right) {
        return left.kind_ == right.kind_ && left.code_ == right.code_ && left.number_ == right.number_ &&
               left.auth_ == right.auth_;
    }

private:
    GraphError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

    Kind kind_;
    std::string description_;
    std::string code_{};
    int number_ = 0;
    std::optional<GraphAuthError> auth_{};
};

// What the Microsoft 365 places need of the run's Graph client: the mailbox path, the count of
// requests sent, a read below the mailbox and the next page of one. The client behind it spaces
// its requests, keeps to the run's budget, re-tokens after a 401 and backs off on throttling;
// the places see only a page or the final GraphError. One client serves both places of a run,
// one operation at a time.
class GraphReading {
public:
    virtual ~GraphReading() = default;

    // "/me" for the signed-in owner; every path a place asks for begins with it.
    virtual std::string mailboxPath() const = 0;
    // Requests sent so far, retries included; it only grows.
    virtual std::int64_t requestCount() = 0;
    // The answer of a GET of `path` below Graph's v1.0 address with the query pairs (encoded
    // by QueryEncoding) and the extra headers. Throws GraphError.
    virtual GraphJSON get(const std::string& path, const QueryEncoding::Pairs& query,
                          const std::map<std::string, std::string>& headers) = 0;
    // The page at a paging link an answer gave. Throws GraphError (invalidNextLink for a link
    // that is not https on the Graph host).
    virtual GraphJSON getNextLink(const std::string& nextLink) = 0;
};

}  // namespace cobaltmere::enrichment
