/*
 * Turns each read into one GET that is repeated until it gives a JSON object or a GraphError. Both
 * public reads settle the address first and then enter the same loop, which waits for its turn,
 * asks the provider for a token, takes one request from the budget, sends, and decides from the
 * status whether to return, go round again or throw. The request count and the time of the last
 * send are shared between threads and touched only under the mutex, which is let go before a
 * sleep, a token call or a send. The static helpers work out the back-off wait, a path fit for the
 * log and the error code of an answer.
 */
#include "Enrichment/Graph/GraphClient.h"

#include "Enrichment/Graph/GraphTokenStore.h"
#include "Enrichment/Network/WebAddress.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>

namespace cobaltmere::enrichment {

namespace {

std::string transportKindName(HTTPTransportError::Kind kind) {
    switch (kind) {
    case HTTPTransportError::Kind::notHTTP: return "notHTTP";
    case HTTPTransportError::Kind::cancelled: return "cancelled";
    case HTTPTransportError::Kind::timedOut: return "timedOut";
    case HTTPTransportError::Kind::couldNotConnect: return "couldNotConnect";
    case HTTPTransportError::Kind::closedWithoutAnswer: return "closedWithoutAnswer";
    case HTTPTransportError::Kind::tooLarge: return "tooLarge";
    case HTTPTransportError::Kind::tls: return "tls";
    case HTTPTransportError::Kind::failed: return "failed";
    }
    // Reached for a kind the switch does not list, so the function gives a name for any value.
    return "failed";
}

// Seconds with at least one digit after the point: "1.0", "0.25".
std::string secondsText(std::chrono::milliseconds wait) {
    const auto count = wait.count();
    std::string text = std::to_string(count / 1000) + ".";
    std::string fraction = std::to_string(count % 1000);
    // The remainder is padded to three digits because it counts thousandths: 1050 ms leaves 50,
    // which becomes "050" and then "05", giving "1.05" where the bare digits would read as 1.50.
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    return text + fraction;
}

int percentDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string lowerHeaderName(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The predicate is never true, so a spurious wake-up goes back to waiting; the wait ends when the
// time has passed or the stop token fires. The mutex is local and guards nothing, as the condition
// variable merely needs one to wait on.
bool defaultSleep(std::chrono::milliseconds wait, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock guard(mutex);
    return !woken.wait_for(guard, stop, wait, [] { return false; });
}

}  // namespace

// The default sleep captures the parameter, not stop_, because members are built in the order the
// class declares them and sleep_ comes before stop_. For the same order, tokens_ is already filled
// when mailboxPath_ is read from it; it must not be null.
GraphClient::GraphClient(std::shared_ptr<GraphTokenProvider> tokens, std::shared_ptr<HTTPTransport> transport, Policy policy,
                         std::shared_ptr<EnrichmentLog> log, GraphEndpoints endpoints, Sleep sleep, MonotonicClock now,
                         std::stop_token stop)
    : tokens_(std::move(tokens)),
      transport_(std::move(transport)),
      policy_(policy),
      log_(std::move(log)),
      endpoints_(std::move(endpoints)),
      sleep_(sleep ? std::move(sleep) : Sleep([stop](std::chrono::milliseconds wait) { return defaultSleep(wait, stop); })),
      now_(now ? std::move(now) : MonotonicClock([] { return std::chrono::steady_clock::now(); })),
      stop_(stop),
      mailboxPath_(tokens_->mailboxPath()) {}

std::int64_t GraphClient::requestCount() {
    std::lock_guard guard(lock_);
    return requestCount_;
}

GraphJSON GraphClient::get(const std::string& path, const QueryEncoding::Pairs& query,
                           const std::map<std::string, std::string>& headers) {
    std::string url = endpoints_.graphBase() + path;
    if (!query.empty()) url += "?" + QueryEncoding::query(query);
    // An address that does not parse is refused here, before a token is asked for or a request
    // counted.
    if (!WebAddress::parse(url)) throw GraphError::transport("could not build the request URL");
    return requestLoop(url, headers);
}

GraphJSON GraphClient::getNextLink(const std::string& nextLink) {
    // Scheme, host and port exactly as the Graph origin writes them, then the path: a link to
    // anywhere else would carry the owner's token there.
    const auto parts = WebAddress::parse(nextLink);
    // The added slash closes the origin: one that ends in "host" matches neither "host.other/" nor
    // "host:8443/". The error names the expected host and leaves the refused link out.
    if (!parts || !nextLink.starts_with(endpoints_.graph + "/") || parts->host != endpoints_.graphHost()) {
        throw GraphError::invalidNextLink(endpoints_.graphHost());
    }
    return requestLoop(nextLink, {});
}

// Three locals steer the repeats. The attempts count throttled answers since the start or since
// the 401, retokened lets a single 401 be answered with another token, and replacing holds the
// refused token for the next pass.
GraphJSON GraphClient::requestLoop(const std::string& url, const std::map<std::string, std::string>& headers) {
    const std::string logged = loggablePath(url);
    int attempts = 0;
    bool retokened = false;
    std::optional<Secret> replacing;
    for (;;) {
        std::optional<std::chrono::milliseconds> spacing;
        {
            // Looking at the budget first lets a spent client fail without sleeping or touching
            // the token provider.
            std::lock_guard guard(lock_);
            if (requestCount_ >= policy_.maxRequests) throw GraphError::requestBudgetExhausted();
            if (lastRequest_ && policy_.minimumInterval.count() > 0) {
                const auto elapsed = now_() - *lastRequest_;
                if (elapsed < policy_.minimumInterval) {
                    // Rounded up so the wait is never short: with a 100 ms interval and 40.3 ms
                    // elapsed, 59.7 ms becomes 60, where truncation would give 59.
                    spacing = std::chrono::ceil<std::chrono::milliseconds>(policy_.minimumInterval - elapsed);
                }
            }
        }
        if (spacing) sleep_(*spacing);

        std::optional<Secret> token;
        // Every failure of the provider leaves as a GraphError. Apart from the auth case, which
        // carries the error on, the message gives only a type or kind and no text from the error
        // itself.
        try {
            token = replacing ? tokens_->accessToken(*replacing) : tokens_->accessToken(false);
        } catch (const GraphAuthError& error) {
            throw GraphError::auth(error);
        } catch (const KeychainError&) {
            throw GraphError::transport("token: KeychainError");
        } catch (const TokenDocumentError&) {
            throw GraphError::transport("token: TokenDocumentError");
        } catch (const HTTPTransportError& error) {
            throw GraphError::transport("token: " + transportKindName(error.kind()));
        } catch (const std::exception&) {
            throw GraphError::transport("token: error");
        }
        // The result of the spacing wait is not looked at, so this is where a stop during that
        // wait or the token call ends the read, before any budget is spent.
        if (stop_.stop_requested()) throw GraphError::transport("cancelled");

        HTTPRequest request{.method = "GET", .url = url, .headers = headers};
        // The client's own two headers replace a caller's under any spelling of their names.
        std::erase_if(request.headers, [](const auto& header) {
            const std::string name = lowerHeaderName(header.first);
            return name == "authorization" || name == "accept";
        });
        request.headers["Authorization"] = "Bearer " + std::string(token->exposed());
        request.headers["Accept"] = "application/json";
        {
            // The budget is taken under the lock as the request goes, so calls running side
            // by side never send more than it allows between them.
            std::lock_guard guard(lock_);
            // Asked again because other calls may have sent while this one waited: with one
            // request left, two calls can pass the first check but only one passes here.
            if (requestCount_ >= policy_.maxRequests) throw GraphError::requestBudgetExhausted();
            ++requestCount_;
            lastRequest_ = now_();
        }
        HTTPResponse response;
        try {
            response = transport_->send(request, stop_);
        } catch (const HTTPTransportError& error) {
            // A send that fails is not repeated, and it stays counted because the count went up
            // beforehand.
            log_->record("graph GET " + logged + " failed before a response");
            throw GraphError::transport(transportKindName(error.kind()));
        }

        const int attempt = attempts + 1;
        log_->record("graph GET " + logged + " " + std::to_string(response.status) + " (attempt " + std::to_string(attempt) + ")");
        const int status = response.status;
        if (status == 429 || status == 503 || status == 504) {
            // With maxRetries at 2, the first and second throttled answers are waited out and the
            // third throws with an attempt count of 3.
            if (attempt > policy_.maxRetries) throw GraphError::throttled(attempt);
            const auto found = response.headers.find("retry-after");
            const auto wait = backoff(attempt, found != response.headers.end() ? std::optional(found->second) : std::nullopt,
                                      policy_.maxBackoff);
            log_->record("graph throttled (" + std::to_string(status) + "), waiting " + secondsText(wait) +
                         " seconds before retry " + std::to_string(attempt));
            if (!sleep_(wait) || stop_.stop_requested()) throw GraphError::transport("cancelled");
            attempts = attempt;
            // The next pass asks for a token in the ordinary way, while retokened stays set, so a
            // later 401 still ends the read.
            replacing.reset();
            continue;
        }
        if (status == 200) {
            // The last argument turns parse exceptions off, so bad JSON comes back as a discarded
            // value. An array or a bare value is refused along with it.
            nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) throw GraphError::http(200, std::string(GraphError::unreadableJSON));
            return GraphJSON{std::move(body)};
        }
        if (status == 401) {
            if (retokened) throw GraphError::unauthorized();
            {
                // With no budget left a new token could not be used, so the provider is not asked
                // for one.
                std::lock_guard guard(lock_);
                if (requestCount_ >= policy_.maxRequests) throw GraphError::requestBudgetExhausted();
            }
            retokened = true;
            // The retry with a new token starts with a full set of throttling retries, and the
            // attempt number in the log begins at 1 again.
            attempts = 0;
            replacing = token;
            continue;
        }
        if (status == 403) throw GraphError::forbidden(errorCode(response));
        // Any other status ends the read at once, a 500 as much as a 204.
        throw GraphError::http(status, errorCode(response));
    }
}

std::chrono::milliseconds GraphClient::backoff(int attempt, const std::optional<std::string>& retryAfter,
                                               std::chrono::milliseconds maxBackoff) {
    std::optional<std::chrono::milliseconds> wait;
    if (retryAfter) {
        std::string_view text = *retryAfter;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        // std::from_chars does not accept a leading plus sign, so it is taken off first.
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        double seconds = 0;
        const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The whole text has to be the number: "1.5" gives 1500 ms, while "120 s", a date or a
        // negative value falls through to the doubling wait.
        if (!text.empty() && error == std::errc() && stop == text.data() + text.size() && seconds >= 0) {
            const double milliseconds = std::trunc(seconds * 1000);
            // A count the clock cannot hold, or an infinite one, waits the longest allowed.
            if (!std::isfinite(milliseconds) || milliseconds >= 9.2e18) return maxBackoff;
            wait = std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
        }
    }
    if (!wait) {
        // Attempts 1, 2 and 4 wait 1, 2 and 8 seconds. From attempt 11 on the wait stays at 1024
        // seconds, which keeps the shift in range, and an attempt below 1 waits nothing.
        const int exponent = attempt - 1;
        if (exponent < 0) wait = std::chrono::milliseconds(0);
        else if (exponent > 10) wait = std::chrono::seconds(1024);
        else wait = std::chrono::seconds(std::int64_t{1} << exponent);
    }
    return *wait > maxBackoff ? maxBackoff : *wait;
}

std::string GraphClient::loggablePath(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        // A query or fragment can follow the host directly, so those marks end it too; an address
        // with nothing after the host gives an empty path.
        const auto pathStart = rest.find_first_of("/?#");
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    }
    // Cut before decoding, so an encoded question mark inside the path is not taken for the start
    // of a query.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (std::size_t index = 0; index < rest.size(); ++index) {
        // "%41" becomes 4 * 16 + 1 = 65, the letter A. A percent sign without two hex digits after
        // it is copied as it stands.
        if (rest[index] == '%' && index + 2 < rest.size() + 0 && percentDigitValue(rest[index + 1]) >= 0 &&
            percentDigitValue(rest[index + 2]) >= 0) {
            path += static_cast<char>(percentDigitValue(rest[index + 1]) * 16 + percentDigitValue(rest[index + 2]));
            index += 2;
        } else {
            path += rest[index];
        }
    }
    // Searched after decoding, so percent-encoded letters in the segment name do not hide it. The
    // name runs to the next slash or the end of the path; an empty one is left alone.
    if (const auto users = path.find("/users/"); users != std::string::npos) {
        const auto start = users + 7;
        const auto end = path.find('/', start);
        if (end != start && start < path.size()) {
            path.replace(users, (end == std::string::npos ? path.size() : end) - users, "/users/<mailbox>");
        }
    }
    return path;
}

std::string GraphClient::errorCode(const HTTPResponse& response) {
    const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::string(GraphError::noErrorCode);
    const auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return std::string(GraphError::noErrorCode);
    const auto code = error->find("code");
    if (code == error->end() || !code->is_string()) return std::string(GraphError::noErrorCode);
    // 80 characters, never cutting one in two.
    const std::string text = code->get<std::string>();
    std::size_t characters = 0;
    std::size_t index = 0;
    while (index < text.size() && characters < 80) {
        const auto byte = static_cast<unsigned char>(text[index]);
        // The first byte of a UTF-8 character tells its length, so the index moves by whole
        // characters: 80 two-byte letters keep 160 bytes.
        index += byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        ++characters;
    }
    return text.substr(0, std::min(index, text.size()));
}

}  // namespace cobaltmere::enrichment
