#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A real HTTP/1.1 server on 127.0.0.1 for tests of code that talks to web services, so that no
// test reaches the internet. Answers are scripted by method and path; every request is logged
// as it arrived. Connections are kept open between requests (keep-alive), one thread each.
namespace cobaltmere::testsupport {

// One request as the server read it.
struct LoopbackRequest {
    std::string method{};
    // The path without the query, as sent (still percent-encoded).
    std::string path{};
    // The text after "?", without it; empty when there was none.
    std::string query{};
    // Names lower-cased; the last of repeated names wins.
    std::map<std::string, std::string> headers{};
    // As sent: names in their own case, in their order.
    std::vector<std::pair<std::string, std::string>> rawHeaders{};
    // Absent when the request had neither "Content-Length" nor a chunked body.
    std::optional<std::string> body{};
    // Numbered from 1 in the order the server accepted the connections.
    int connection = 0;

    // The query's pairs in order, names and values percent-decoded ("+" stays "+").
    std::vector<std::pair<std::string, std::string>> queryPairs() const;
};

// Holds answers back until the test opens it (or the server stops): a delay on a clock that
// only the test moves.
class LoopbackGate {
public:
    void open();
    // True once opened; false when `cancelled` said to give up first.
    bool wait(const std::function<bool()>& cancelled);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    friend class LoopbackHTTPServer;
};

// One scripted answer.
struct LoopbackAnswer {
    int status = 200;
    // Sent in this order; "Content-Length" is added unless given or "Transfer-Encoding" is
    // (then the body must already be in that coding).
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Waited before answering; a stop of the server ends the wait.
    std::chrono::milliseconds delay{0};
    // When set, the answer waits for this gate to open.
    std::shared_ptr<LoopbackGate> gate{};
    // Reads the request, then closes the connection without a byte.
    bool closeWithoutAnswer = false;

    // A JSON body with "Content-Type: application/json".
    static LoopbackAnswer json(int status, std::string body);
};

// A self-signed certificate for "127.0.0.1" and "localhost", made with OpenSSL when called:
// PEM files in `folder`. Clients trust it by naming `certificate` as their authorities.
struct LoopbackCertificate {
    std::filesystem::path certificate{};
    std::filesystem::path privateKey{};
};
LoopbackCertificate makeLoopbackCertificate(const std::filesystem::path& folder);

class LoopbackHTTPServer {
public:
    using Handler = std::function<LoopbackAnswer(const LoopbackRequest&)>;

    // Listens on a free port of 127.0.0.1 at once; with a certificate it speaks TLS.
    // Throws std::runtime_error when it cannot.
    explicit LoopbackHTTPServer(std::optional<LoopbackCertificate> tls = std::nullopt);
    // Stops the server.
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a final "/".
    std::string baseURL() const;

    // The standing answer to requests for this method and path.
    void answer(const std::string& method, const std::string& path, LoopbackAnswer answer);
    // Queued answers go first, one per request, in order; then the standing one.
    void answerOnce(const std::string& method, const std::string& path, LoopbackAnswer answer);
    // The answer is made for each request.
    void answerWith(const std::string& method, const std::string& path, Handler handler);
    // A request with nothing scripted gets 404 with an empty body.

    // Every request so far, in arrival order.
    std::vector<LoopbackRequest> requests() const;
    // Waits until at least `count` requests arrived; false when they did not within `patience`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(60)) const;
    int connectionsAccepted() const;

    // Closes the listening socket and every connection and waits for their threads. Afterwards
    // nothing listens at the port. Safe to call twice.
    void stop();

    // The server's insides, shared with its threads.
    struct State;

private:
    std::shared_ptr<State> state_;
    int port_ = 0;
    bool tls_ = false;
};

}  // namespace cobaltmere::testsupport
