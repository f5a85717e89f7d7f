/*
 * Reads the entries and the paging link out of one decoded Graph answer, and builds the errors a
 * Graph request can end in. Each error factory first composes the readable sentence. Those given a
 * code, a number or a sign-in error then store it beside that sentence, so callers can decide by
 * the fields instead of parsing text.
 */
#include "Enrichment/Network/GraphReading.h"

namespace cobaltmere::enrichment {

std::vector<nlohmann::json> GraphJSON::values() const {
    std::vector<nlohmann::json> list;
    const auto value = object.find("value");
    if (value == object.end() || !value->is_array()) return list;
    for (const nlohmann::json& entry : *value) {
        // Entries are copied, so the list outlives the answer; [{}, 3, {}] gives two objects, the
        // number being skipped.
        if (entry.is_object()) list.push_back(entry);
    }
    return list;
}

std::optional<std::string> GraphJSON::nextLink() const {
    const auto link = object.find("@odata.nextLink");
    if (link == object.end() || !link->is_string()) return std::nullopt;
    return link->get<std::string>();
}

GraphError GraphError::forbidden(std::string code) {
    // The sentence has to be built before the next line moves code away, or it could lose the
    // code.
    GraphError error(Kind::forbidden, "Microsoft 365 refused access (HTTP 403, " + code + ")");
    error.code_ = std::move(code);
    return error;
}

GraphError GraphError::throttled(int attempts) {
    GraphError error(Kind::throttled, "Microsoft 365 kept throttling (HTTP 429) after " + std::to_string(attempts) + " attempts");
    error.number_ = attempts;
    return error;
}

GraphError GraphError::http(int status, std::string code) {
    GraphError error(Kind::http, "Microsoft 365 returned HTTP " + std::to_string(status) + " (" + code + ")");
    error.number_ = status;
    error.code_ = std::move(code);
    return error;
}

GraphError GraphError::transport(std::string description) {
    GraphError error(Kind::transport, "the request did not complete: " + description);
    error.code_ = std::move(description);
    return error;
}

GraphError GraphError::auth(GraphAuthError cause) {
    // The constructor gets its own copy of the sentence, which leaves the cause free to be moved
    // whole into auth_.
    GraphError error(Kind::auth, cause.description());
    error.auth_ = std::move(cause);
    return error;
}

GraphError GraphError::unauthorized() {
    return GraphError(Kind::unauthorized, "Microsoft 365 did not accept the token (HTTP 401)");
}

GraphError GraphError::requestBudgetExhausted() {
    return GraphError(Kind::requestBudgetExhausted, "the request budget for this run is spent");
}

GraphError GraphError::invalidNextLink() { return invalidNextLink(std::string(kGraphHost)); }

GraphError GraphError::invalidNextLink(const std::string& graphHost) {
    return GraphError(Kind::invalidNextLink, "Microsoft 365 returned a paging link outside " + graphHost);
}

}  // namespace cobaltmere::enrichment
