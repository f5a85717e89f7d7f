/*
 * Carries one request through libcurl and turns the outcome into an HTTPResponse or a thrown
 * HTTPTransportError. send checks the headers, borrows a channel from the pool, configures its
 * handle afresh and drives the multi handle until the transfer ends or a stop arrives. Meanwhile
 * libcurl calls onHeader, onBody and onProgress, which share one Exchange on send's stack. The
 * channel goes back to the pool before fail translates a bad result, so a failed transfer doesn't
 * cost the pool a handle. Concurrent sends share the pool's idle list under its mutex.
 */
#include "Enrichment/Network/CurlTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace cobaltmere::enrichment {

namespace {

using Kind = HTTPTransportError::Kind;

// Applied in send, so it also caps a timeout given through Options: 90 seconds there becomes 60.
constexpr std::chrono::milliseconds kLongestRequest = std::chrono::seconds(60);
// Limits idle channels, not concurrent requests: if ten sends overlap and all finish, eight
// channels are kept and two are destroyed with their connections.
constexpr std::size_t kIdleChannelsKept = 8;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl holds this object's address during the transfer, so it must outlive the perform loop in
// send.
struct Exchange {
    std::stop_token stop{};
    std::map<std::string, std::string> headers{};
    std::string body{};
    // Tells onBody's own refusal from other write errors, since both reach fail as
    // CURLE_WRITE_ERROR.
    bool tooLarge = false;
};

// Changes only ASCII letters, whatever the locale, so that header names can be matched without
// regard to case.
std::string lowerFieldName(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Returns a view into the caller's text, which must stay alive. " text/html\r\n" gives
// "text/html"; a blank text gives an empty view.
std::string_view trimmedField(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const std::size_t bytes = size * count;
    // Tested before the append, so the body never grows past the limit, while exactly kBodyLimit
    // bytes still pass. This also catches answers that announce no length.
    if (exchange.body.size() + bytes > CurlTransport::kBodyLimit) {
        exchange.tooLarge = true;
        // Taking fewer bytes than were offered makes libcurl abort with CURLE_WRITE_ERROR.
        return 0;
    }
    exchange.body.append(data, bytes);
    return bytes;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const std::string_view line(data, size * count);
    // Each status line begins a new answer (an interim 100, or the real one after it).
    if (line.starts_with("HTTP/")) {
        exchange.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // A repeated field keeps its last value, because the assignment replaces the earlier one.
        // The blank line that ends the headers has no colon and is skipped.
        exchange.headers[lowerFieldName(trimmedField(line.substr(0, colon)))] =
            std::string(trimmedField(line.substr(colon + 1)));
    }
    return size * count;
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which fail
// reports as cancelled.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(context)->stop.stop_requested() ? 1 : 0;
}

[[noreturn]] void fail(CURLcode code, const Exchange& exchange) {
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
        throw HTTPTransportError(Kind::cancelled, "the request was cancelled");
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
        // CURLE_FILESIZE_EXCEEDED can come from the announced length before onBody has seen a
        // byte, so it counts without the flag. A write error without the flag gets the general
        // text at the end.
        if (exchange.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            throw HTTPTransportError(Kind::tooLarge, "the answer was larger than 16 MiB");
        }
        break;
    case CURLE_OPERATION_TIMEDOUT:
        throw HTTPTransportError(Kind::timedOut, "the request timed out");
    case CURLE_COULDNT_CONNECT:
        throw HTTPTransportError(Kind::couldNotConnect, "nothing answered at the address");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        throw HTTPTransportError(Kind::couldNotConnect, "the host name could not be found");
    case CURLE_GOT_NOTHING:
        throw HTTPTransportError(Kind::closedWithoutAnswer, "the server closed the connection without an answer");
    case CURLE_WEIRD_SERVER_REPLY:
        throw HTTPTransportError(Kind::notHTTP, "not an HTTP response");
    case CURLE_UNSUPPORTED_PROTOCOL:
        throw HTTPTransportError(Kind::failed, "only http and https addresses are allowed");
    case CURLE_URL_MALFORMAT:
        throw HTTPTransportError(Kind::failed, "the address is not a valid URL");
    case CURLE_PEER_FAILED_VERIFICATION:
        throw HTTPTransportError(Kind::tls, "the server's certificate was not trusted");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
        throw HTTPTransportError(Kind::tls, "the secure connection could not be made");
    default:
        break;
    }
    // libcurl's texts for its results are fixed sentences; they never hold the address.
    throw HTTPTransportError(Kind::failed, std::string("the request failed (") + curl_easy_strerror(code) + ")");
}

// Owns the list for the length of send. libcurl keeps only the pointer given to
// CURLOPT_HTTPHEADER, so the list must live until the transfer is over.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // A failed append returns null and leaves the old list as it was, so list is replaced only
        // on success and its entries are still freed.
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    }
};

bool holdsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// The channel is the pool's own type, not one of the anonymous namespace: g++ refuses a class of
// the header holding such a type once this file shares a unity batch (-Wsubobject-linkage).
struct CurlTransport::Pool {
    // One easy handle inside a multi handle of its own. The multi handle keeps the connections,
    // and a channel is used by one request at a time: libcurl does not support one connection cache
    // shared by concurrent threads.
    struct Channel {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;

        Channel() : multi(curl_multi_init()), easy(curl_easy_init()) {}
        ~Channel() {
            // The easy handle goes first, because libcurl wants a multi handle cleaned up last.
            // Either may be null if its creation failed.
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
        }
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;
    };

    std::mutex lock;
    // Holds only channels no request is using. A borrowed one belongs to its send and is destroyed
    // if that send throws before giving it back.
    std::vector<std::unique_ptr<Channel>> idle;

    std::unique_ptr<Channel> take() {
        {
            // The lock covers only the list; a new channel is built after it is released. Taking
            // from the back reuses the channel returned most recently.
            std::lock_guard guard(lock);
            if (!idle.empty()) {
                auto channel = std::move(idle.back());
                idle.pop_back();
                return channel;
            }
        }
        auto channel = std::make_unique<Channel>();
        if (!channel->multi || !channel->easy) throw HTTPTransportError(Kind::failed, "the request could not be prepared");
        return channel;
    }

    void giveBack(std::unique_ptr<Channel> channel) {
        std::lock_guard guard(lock);
        // With the list full, the channel stays in the parameter and is destroyed after the guard
        // has released the lock.
        if (idle.size() < kIdleChannelsKept) idle.push_back(std::move(channel));
    }
};

// Clamps before converting to whole milliseconds: 0.25 gives 250, 0 gives 1 and 90 gives 60000.
// The lower bound matters because libcurl reads a timeout of zero as no limit.
CurlTransport::CurlTransport(double timeoutSeconds)
    : CurlTransport(Options{.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
                                std::clamp(timeoutSeconds, 0.001, 60.0) * 1000))}) {}

CurlTransport::CurlTransport(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    // Runs in time because building the Pool creates no handles; the first ones are made in take.
    initialiseCurlOnce();
}

// Defined here because destroying pool_ needs the complete Pool type.
CurlTransport::~CurlTransport() = default;

HTTPResponse CurlTransport::send(const HTTPRequest& request, std::stop_token stop) {
    if (stop.stop_requested()) throw HTTPTransportError(Kind::cancelled, "the request was cancelled");
    for (const auto& [name, value] : request.headers) {
        // A line break would start another header line, and a colon in the name would move the
        // border between name and value. An empty value is allowed.
        if (name.empty() || holdsLineBreak(name) || holdsLineBreak(value) || name.find(':') != std::string::npos) {
            throw HTTPTransportError(Kind::failed, "a request header is not a single line");
        }
    }

    std::unique_ptr<Pool::Channel> channel = pool_->take();
    CURL* easy = channel->easy;
    // A reused handle still points at the previous send's Exchange, header list and body. The
    // reset drops these options but keeps open connections.
    curl_easy_reset(easy);
    Exchange exchange{.stop = stop};

    const auto timeout = std::min(options_.timeout, kLongestRequest);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));
    if (options_.certificateAuthorities) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options_.certificateAuthorities->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    // Progress calls are off by default; without this onProgress would never run.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);

    // Only the caller's headers go out, besides "Host" and the body's length: libcurl's own
    // "Accept", "Expect" and form "Content-Type" are taken away unless the caller set them.
    HeaderList headers;
    bool givenAccept = false;
    bool givenContentType = false;
    for (const auto& [name, value] : request.headers) {
        const std::string lower = lowerFieldName(name);
        givenAccept = givenAccept || lower == "accept";
        givenContentType = givenContentType || lower == "content-type";
        // libcurl takes "Name:" with nothing after it as an order to leave that header out, so an
        // empty value is written "Name;", which sends the header empty.
        headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!givenAccept) headers.add("Accept:");
    // Otherwise libcurl may announce a larger body with "Expect: 100-continue" and hold it back
    // while waiting for the interim answer.
    headers.add("Expect:");
    if (request.body) {
        if (!givenContentType) headers.add("Content-Type:");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes. libcurl doesn't copy the data, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        // Replaces only the method word: a PUT still sends its body the way a POST does.
        if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        // Merely renaming a GET to HEAD would leave libcurl waiting for a body that never comes.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

    CURLM* multi = channel->multi;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        throw HTTPTransportError(Kind::failed, "the request could not be prepared");
    }
    // The stop callback lives only in the block below. Its destructor waits for a call running on
    // another thread, so no wakeup can reach multi once the channel has left this send.
    CURLcode result = CURLE_OK;
    {
        // A stop wakes the wait below at once instead of at the next progress tick.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        int running = 1;
        while (true) {
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int queued = 0;
                // Assumes failure until the transfer's own message is found, so a missing message
                // can't pass for success.
                result = CURLE_FAILED_INIT;
                while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
                }
                break;
            }
            // Tested after the running check, so a transfer that has just finished keeps its own
            // result.
            if (stop.stop_requested()) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            // Sleeps for at most a second. A wakeup sent just before this call isn't lost: it
            // makes the poll return at once.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    // The handle must leave the multi handle before it can be added again. The status is read
    // before giveBack, after which another thread may reset the handle.
    curl_multi_remove_handle(multi, easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A finished exchange leaves its connection open for the next request; a failed one is
    // closed by libcurl, and the channel stays usable either way.
    pool_->giveBack(std::move(channel));

    if (result != CURLE_OK) fail(result, exchange);
    if (status <= 0) throw HTTPTransportError(Kind::notHTTP, "not an HTTP response");
    return HTTPResponse(static_cast<int>(status), exchange.headers, std::move(exchange.body));
}

}  // namespace cobaltmere::enrichment
