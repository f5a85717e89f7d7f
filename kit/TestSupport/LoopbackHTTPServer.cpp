/*
 * Plays scripted HTTP/1.1 answers to clients on the loopback address. acceptLoop() gives each
 * connection a thread that runs serve(): a Connection appends bytes to a buffer, parseRequest()
 * cuts requests off its front, the request is logged, and answerFor() picks what to send. Scripts,
 * log and connection count share one mutex; threads and sockets have another. Waits on sockets and
 * delays watch the wake eventfd and gates poll the stopping flag, so that stop() can end them
 * before it joins the threads. makeLoopbackCertificate() writes the files the constructor loads
 * for TLS.
 */
#include "LoopbackHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

namespace cobaltmere::testsupport {

namespace {

// Changes only the letters A to Z, whatever the locale, and leaves other bytes as they are.
std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result points into the caller's text, so it must not outlive that text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A percent sign without two hex digits after it is copied as it stands: "%41" becomes "A", while
// "%4" and "%zz" stay unchanged.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Keeps the status line complete for a scripted status outside the list.
    default: return "Status";
    }
}

// Call it straight after the failed system call, since the message is built from the current
// errno.
[[noreturn]] void failWithErrno(const char* what) {
    throw std::runtime_error(std::string("loopback server: ") + what + ": " + std::strerror(errno));
}

struct SSLContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

}  // namespace

// Splits at "&" and the first "=" before decoding, so an encoded separator stays part of its
// value: "a=1%262&b" gives ("a", "1&2") and ("b", ""). An empty piece between two "&" gives a pair
// of empty strings, but a final "&" adds nothing.
std::vector<std::pair<std::string, std::string>> LoopbackRequest::queryPairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view rest = query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const std::size_t equals = piece.find('=');
        pairs.emplace_back(percentDecoded(piece.substr(0, equals)),
                           equals == std::string_view::npos ? std::string() : percentDecoded(piece.substr(equals + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return pairs;
}

// Nothing sets open_ back to false, so one gate shared by several answers lets all of them through
// from then on.
void LoopbackGate::open() {
    {
        std::lock_guard guard(lock_);
        open_ = true;
    }
    changed_.notify_all();
}

// Wakes at least every 20 ms to ask `cancelled`, because a stop of the server does not notify
// changed_. An open gate wins over a cancel. `cancelled` runs with lock_ held, so it must not call
// open() on the same gate.
bool LoopbackGate::wait(const std::function<bool()>& cancelled) {
    std::unique_lock guard(lock_);
    while (!open_) {
        if (cancelled()) return false;
        changed_.wait_for(guard, std::chrono::milliseconds(20));
    }
    return true;
}

LoopbackAnswer LoopbackAnswer::json(int status, std::string body) {
    LoopbackAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = std::move(body);
    return answer;
}

struct LoopbackHTTPServer::State {
    struct Script {
        std::deque<LoopbackAnswer> once;
        std::optional<LoopbackAnswer> standing;
        Handler handler;
    };

    // Guards scripts, requests and connections. acceptLoop() takes it while holding threadsLock,
    // so never take the two in the opposite order.
    mutable std::mutex lock;
    // Signalled after each logged request, for waitForRequests().
    mutable std::condition_variable arrived;
    std::map<std::pair<std::string, std::string>, Script> scripts;
    std::vector<LoopbackRequest> requests;
    int connections = 0;

    int listener = -1;
    int wake = -1;  // an eventfd that becomes readable when the server stops
    std::atomic<bool> stopping{false};
    std::unique_ptr<SSL_CTX, SSLContextFree> tls;
    std::thread acceptor;
    // Guards connectionThreads and openSockets.
    std::mutex threadsLock;
    std::vector<std::thread> connectionThreads;
    // Accepted sockets stay listed, and their descriptors open, until stop() has joined the
    // threads; a number therefore cannot be reused by the system while a thread still works with
    // it.
    std::vector<int> openSockets;

    // Queued answers come first, then the standing one, then the handler, so a standing answer
    // hides a handler for the same method and path. The path must match exactly as sent, without
    // its query.
    LoopbackAnswer answerFor(const LoopbackRequest& request) {
        Handler handler;
        {
            std::lock_guard guard(lock);
            const auto found = scripts.find({request.method, request.path});
            if (found == scripts.end()) return LoopbackAnswer{.status = 404};
            Script& script = found->second;
            if (!script.once.empty()) {
                LoopbackAnswer answer = std::move(script.once.front());
                script.once.pop_front();
                return answer;
            }
            if (script.standing) return *script.standing;
            if (!script.handler) return LoopbackAnswer{.status = 404};
            // Copied so that it runs after the lock is released: a handler may then call the
            // server's own methods, such as requests() or answer(), without a deadlock. Handlers
            // can run on several connection threads at once.
            handler = script.handler;
        }
        return handler(request);
    }

    // Waits until the socket can be read or written; false when the server stops first.
    bool waitFor(int socket, short events) const {
        pollfd fds[2] = {{socket, events, 0}, {wake, POLLIN, 0}};
        while (true) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // The stop is looked at before the socket, so a client that keeps sending cannot hold
            // up the end.
            if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
            // Errors and hang-ups count as ready too; the read or write that follows then reports
            // them.
            if (fds[0].revents != 0) return true;
        }
    }

    // Sleeps for `delay`, cut short when the server stops; false when it stopped.
    bool sleep(std::chrono::milliseconds delay) const {
        pollfd fd{wake, POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + delay;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            // Waits in slices of at most a second, which also keeps the value within an int: 2500
            // ms becomes about 1000, 1000 and 500. An interrupted poll just goes round again with
            // the time that is left.
            const int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
            if (ready > 0) return false;
        }
    }

    void serve(int socket, int number);
    void acceptLoop();
};

namespace {

// Reads and writes one connection, plain or through TLS.
class Connection {
public:
    // Takes ownership of `ssl`, which is null for a plain connection, but not of the socket.
    Connection(int socket, SSL* ssl, const LoopbackHTTPServer::State& state) : socket_(socket), ssl_(ssl), state_(state) {}
    // SSL_set_fd() attaches the socket without handing over its ownership, so freeing the session
    // leaves the descriptor open for stop() to close.
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
    }

    bool handshake() {
        if (!ssl_) return true;
        SSL_set_fd(ssl_, socket_);
        while (true) {
            const int done = SSL_accept(ssl_);
            if (done == 1) return true;
            const int error = SSL_get_error(ssl_, done);
            if (error == SSL_ERROR_WANT_READ && state_.waitFor(socket_, POLLIN)) continue;
            if (error == SSL_ERROR_WANT_WRITE && state_.waitFor(socket_, POLLOUT)) continue;
            return false;
        }
    }

    // Appends what arrives to `buffer`; false at the end of the connection or a stop.
    bool readMore(std::string& buffer) {
        char chunk[16384];
        while (true) {
            if (ssl_) {
                // Bytes that OpenSSL has already decrypted no longer show on the socket, so
                // polling for them could wait forever; they are read first.
                if (SSL_pending(ssl_) == 0 && !state_.waitFor(socket_, POLLIN)) return false;
                const int got = SSL_read(ssl_, chunk, sizeof chunk);
                if (got > 0) {
                    buffer.append(chunk, static_cast<std::size_t>(got));
                    return true;
                }
                const int error = SSL_get_error(ssl_, got);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
                return false;
            }
            if (!state_.waitFor(socket_, POLLIN)) return false;
            const ssize_t got = ::recv(socket_, chunk, sizeof chunk, 0);
            if (got > 0) {
                buffer.append(chunk, static_cast<std::size_t>(got));
                return true;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;
        }
    }

    // A call may take only part of the bytes; the view shrinks by what was taken until nothing is
    // left.
    bool writeAll(std::string_view bytes) {
        while (!bytes.empty()) {
            if (!state_.waitFor(socket_, POLLOUT)) return false;
            if (ssl_) {
                // The cap of 1 MiB keeps the length within the int that SSL_write() takes.
                const int put = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
                if (put <= 0) {
                    const int error = SSL_get_error(ssl_, put);
                    // `bytes` is unchanged here, so the retry passes the same data again, as
                    // OpenSSL requires.
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
                    return false;
                }
                bytes.remove_prefix(static_cast<std::size_t>(put));
            } else {
                // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE and
                // by default end the whole test process.
                const ssize_t put = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (put < 0) {
                    if (errno == EINTR || errno == EAGAIN) continue;
                    return false;
                }
                bytes.remove_prefix(static_cast<std::size_t>(put));
            }
        }
        return true;
    }

private:
    int socket_;
    SSL* ssl_;
    const LoopbackHTTPServer::State& state_;
};

// Cuts one request off the front of `buffer` when it is all there.
enum class Parsed { incomplete, complete, malformed };

Parsed parseHead(std::string& buffer, LoopbackRequest& request);

// std::stoul throws both for text that is no number and for one out of range; either way the
// caller sees a malformed request and no exception leaves the connection's thread.
Parsed parseRequest(std::string& buffer, LoopbackRequest& request) {
    try {
        return parseHead(buffer, request);
    } catch (const std::exception&) {  // a length that is not a number
        return Parsed::malformed;
    }
}

// Starts again from the front of the buffer on each call. The buffer and `request` change only
// when the result is complete, so the caller can add bytes and simply try again.
Parsed parseHead(std::string& buffer, LoopbackRequest& request) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    // A head that has not ended within 1 MiB is refused, which bounds how far the buffer grows
    // while waiting for one.
    if (headEnd == std::string::npos) return buffer.size() > (1 << 20) ? Parsed::malformed : Parsed::incomplete;
    const std::string_view head(buffer.data(), headEnd);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    // For "GET /a?x=1 HTTP/1.1" the two spaces yield the method "GET" and the target "/a?x=1",
    // later split into path "/a" and query "x=1". The version itself is not checked.
    if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return Parsed::malformed;
    LoopbackRequest parsed;
    parsed.method = std::string(requestLine.substr(0, firstSpace));
    const std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::size_t question = target.find('?');
    parsed.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) parsed.query = std::string(target.substr(question + 1));
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return Parsed::malformed;
        const std::string name(line.substr(0, colon));
        const std::string value(trimmed(line.substr(colon + 1)));
        parsed.rawHeaders.emplace_back(name, value);
        parsed.headers[lowerASCII(name)] = value;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    std::size_t consumed = headEnd + 4;
    if (const auto length = parsed.headers.find("content-length"); length != parsed.headers.end()) {
        const std::size_t size = std::stoul(length->second);
        if (buffer.size() < consumed + size) return Parsed::incomplete;
        // "Content-Length: 0" gives a body that is present but empty, unlike a request without the
        // header.
        parsed.body = buffer.substr(consumed, size);
        consumed += size;
    } else if (const auto coding = parsed.headers.find("transfer-encoding");
               coding != parsed.headers.end() && lowerASCII(coding->second) == "chunked") {
        std::string body;
        std::size_t at = consumed;
        // Each round needs the size line, the data and the line end after it. In
        // "5\r\nhello\r\n0\r\n\r\n" the first chunk's size line ends at offset 1, so it needs 1 +
        // 2 + 5 + 2 = 10 bytes; the zero chunk then ends at 15, and the body is "hello".
        while (true) {
            const std::size_t sizeEnd = buffer.find("\r\n", at);
            if (sizeEnd == std::string::npos) return Parsed::incomplete;
            const std::size_t size = std::stoul(buffer.substr(at, sizeEnd - at), nullptr, 16);
            if (buffer.size() < sizeEnd + 2 + size + 2) return Parsed::incomplete;
            body.append(buffer, sizeEnd + 2, size);
            at = sizeEnd + 2 + size + 2;
            if (size == 0) break;
        }
        parsed.body = std::move(body);
        consumed = at;
    }
    // Bytes after this request stay in the buffer, so a following request that arrived with it is
    // parsed next without another read.
    buffer.erase(0, consumed);
    request = std::move(parsed);
    return Parsed::complete;
}

}  // namespace

// Runs on the connection's own thread. Returning ends the connection: the thread then shuts the
// socket down.
void LoopbackHTTPServer::State::serve(int socket, int number) {
    SSL* ssl = nullptr;
    if (tls) ssl = SSL_new(tls.get());
    Connection connection(socket, ssl, *this);
    if (!connection.handshake()) return;
    std::string buffer;
    while (!stopping) {
        LoopbackRequest request;
        Parsed parsed = parseRequest(buffer, request);
        while (parsed == Parsed::incomplete) {
            if (!connection.readMore(buffer)) return;
            parsed = parseRequest(buffer, request);
        }
        if (parsed == Parsed::malformed) {
            connection.writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        request.connection = number;
        {
            std::lock_guard guard(lock);
            // Logged before any delay, gate or close, so a test can wait for a request to arrive
            // while its answer is still held back.
            requests.push_back(request);
        }
        arrived.notify_all();

        const LoopbackAnswer answer = answerFor(request);
        if (answer.delay.count() > 0 && !sleep(answer.delay)) return;
        // The gate comes after the delay, so an answer with both waits for one and then the other.
        if (answer.gate && !answer.gate->wait([this] { return stopping.load(); })) return;
        if (answer.closeWithoutAnswer) return;

        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
        bool lengthGiven = false;
        for (const auto& [name, value] : answer.headers) {
            const std::string lower = lowerASCII(name);
            lengthGiven = lengthGiven || lower == "content-length" || lower == "transfer-encoding";
            out += name + ": " + value + "\r\n";
        }
        if (!lengthGiven) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        out += "\r\n";
        // A HEAD answer still announces the length of the body but must not carry it, or the
        // client would take those bytes for the next answer.
        if (request.method != "HEAD") out += answer.body;
        if (!connection.writeAll(out)) return;
        const auto close = request.headers.find("connection");
        if (close != request.headers.end() && lowerASCII(close->second) == "close") return;
    }
}

void LoopbackHTTPServer::State::acceptLoop() {
    while (!stopping) {
        if (!waitFor(listener, POLLIN)) return;
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, for instance when the client has already gone, only leads back to
        // waiting.
        if (socket < 0) continue;
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard guard(threadsLock);
        // The stop may have come between the wait and this point; no thread is started then.
        if (stopping) {
            ::close(socket);
            return;
        }
        int number = 0;
        {
            std::lock_guard countGuard(lock);
            number = ++connections;
        }
        openSockets.push_back(socket);
        // The thread uses this State directly, which must outlive it; stop() joins it first. The
        // shutdown after serve() lets the client see the end at once, although the descriptor
        // stays open until stop().
        connectionThreads.emplace_back([this, socket, number] {
            serve(socket, number);
            ::shutdown(socket, SHUT_RDWR);
        });
    }
}

LoopbackHTTPServer::LoopbackHTTPServer(std::optional<LoopbackCertificate> tls) : state_(std::make_shared<State>()) {
    State& state = *state_;
    if (tls) {
        state.tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!state.tls || SSL_CTX_use_certificate_chain_file(state.tls.get(), tls->certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(state.tls.get(), tls->privateKey.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("loopback server: the certificate could not be loaded");
        }
        tls_ = true;
    }
    // Created before the acceptor starts, since waitFor() polls it from the first call on.
    state.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state.wake < 0) failWithErrno("eventfd");
    state.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state.listener < 0) failWithErrno("socket");
    const int one = 1;
    ::setsockopt(state.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname() reads back below.
    address.sin_port = 0;
    if (::bind(state.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) failWithErrno("bind");
    // From here the system queues incoming connections, so a client can connect even before the
    // acceptor thread runs.
    if (::listen(state.listener, 64) != 0) failWithErrno("listen");
    socklen_t length = sizeof address;
    ::getsockname(state.listener, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    state.acceptor = std::thread([&state] { state.acceptLoop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    stop();
    // Closed only after stop(), because the threads poll it until they are joined.
    if (state_->wake >= 0) ::close(state_->wake);
}

std::string LoopbackHTTPServer::baseURL() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackHTTPServer::answer(const std::string& method, const std::string& path, LoopbackAnswer answer) {
    std::lock_guard guard(state_->lock);
    state_->scripts[{method, path}].standing = std::move(answer);
}

void LoopbackHTTPServer::answerOnce(const std::string& method, const std::string& path, LoopbackAnswer answer) {
    std::lock_guard guard(state_->lock);
    state_->scripts[{method, path}].once.push_back(std::move(answer));
}

// Used only while neither a queued nor a standing answer exists for the same method and path.
void LoopbackHTTPServer::answerWith(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard guard(state_->lock);
    state_->scripts[{method, path}].handler = std::move(handler);
}

std::vector<LoopbackRequest> LoopbackHTTPServer::requests() const {
    std::lock_guard guard(state_->lock);
    return state_->requests;
}

// The log is never emptied, so `count` is the total since the start, and requests that arrived
// before the call count as well.
bool LoopbackHTTPServer::waitForRequests(std::size_t count, std::chrono::milliseconds patience) const {
    std::unique_lock guard(state_->lock);
    return state_->arrived.wait_for(guard, patience, [&] { return state_->requests.size() >= count; });
}

int LoopbackHTTPServer::connectionsAccepted() const {
    std::lock_guard guard(state_->lock);
    return state_->connections;
}

// Must not be called from a handler, which runs on one of the connection threads joined here.
void LoopbackHTTPServer::stop() {
    State& state = *state_;
    // Only the first call does the work; a later one returns at once.
    if (state.stopping.exchange(true)) return;
    const std::uint64_t signal = 1;
    // One write is enough for all threads: nobody reads the eventfd, so it stays readable.
    [[maybe_unused]] const auto written = ::write(state.wake, &signal, sizeof signal);
    // Joined first, so that no connection is added after the lists are taken and the listener is
    // closed only when nothing polls it.
    if (state.acceptor.joinable()) state.acceptor.join();
    ::close(state.listener);
    state.listener = -1;
    std::vector<std::thread> threads;
    std::vector<int> sockets;
    {
        std::lock_guard guard(state.threadsLock);
        threads.swap(state.connectionThreads);
        sockets.swap(state.openSockets);
    }
    for (std::thread& thread : threads) thread.join();
    for (const int socket : sockets) ::close(socket);
}

// `folder` must exist already; files of the same names in it are overwritten.
LoopbackCertificate makeLoopbackCertificate(const std::filesystem::path& folder) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    if (!key || !certificate) throw std::runtime_error("loopback certificate: OpenSSL could not make a key");
    // The value 2 stands for X.509 version 3, which extensions need.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does no harm.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // CA:TRUE lets a client name the certificate as its own authority, and the alternative names
    // are what clients compare with the host they connect to.
    for (const auto& [nid, value] : std::vector<std::pair<int, const char*>>{
             {NID_basic_constraints, "critical,CA:TRUE"},
             {NID_key_usage, "critical,digitalSignature,keyCertSign"},
             {NID_ext_key_usage, "serverAuth"},
             {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        // X509_add_ext() adds a copy, so the extension is freed here.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signed last, because the signature covers all the fields and extensions set above.
    X509_sign(certificate, key, EVP_sha256());

    LoopbackCertificate files{folder / "loopback-certificate.pem", folder / "loopback-key.pem"};
    FILE* out = std::fopen(files.certificate.c_str(), "w");
    const bool certificateWritten = out && PEM_write_X509(out, certificate) == 1;
    if (out) std::fclose(out);
    out = std::fopen(files.privateKey.c_str(), "w");
    // Written without a cipher, so loading the key asks for no password.
    const bool keyWritten = out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out) std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!certificateWritten || !keyWritten) throw std::runtime_error("loopback certificate: the files could not be written");
    return files;
}

}  // namespace cobaltmere::testsupport
