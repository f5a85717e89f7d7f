/*
 * Serves HTTP requests on the IPv4 loopback address with one epoll event thread and a pool of
 * handler threads. The event thread owns the sockets and the connection map: it accepts, reads
 * until the parser holds a whole request, queues that request under the connection's id, and later
 * writes the answer and drains the client. Pool threads run the handler, put the answer in a
 * shared list and wake the event thread through an eventfd. start() can succeed once per object;
 * stop() closes just the listening socket, so connections already accepted are still answered, and
 * destruction ends the threads.
 */
#include "MCP/MCPListener.h"

#include "Logging/Log.h"
#include "MCP/MCPServer.h"
#include "MessageSource/FileDescriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace cobaltmere::mcp {

namespace {

using Clock = std::chrono::steady_clock;
using messagesource::FileDescriptor;
using logging::publicArgument;

const logging::Logger& listenerLog() {
    static const logging::Logger logger("mcp");
    return logger;
}

// "EACCES: Permission denied": the errno's name first, since the owner may quote it to us and
// numbers differ between systems.
std::string errnoText(int error) {
    // Both lookups return null for a number the C library does not know, which must not reach the
    // std::string concatenation.
    const char* name = strerrorname_np(error);
    const char* text = strerrordesc_np(error);
    return std::string(name != nullptr ? name : "unknown error") + ": " + (text != nullptr ? text : "");
}

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool isLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& inet = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(inet.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& inet6 = reinterpret_cast<const sockaddr_in6&>(address);
        return IN6_IS_ADDR_LOOPBACK(&inet6.sin6_addr) != 0 ||
               (IN6_IS_ADDR_V4MAPPED(&inet6.sin6_addr) != 0 && inet6.sin6_addr.s6_addr[12] == 127);
    }
    return true;  // not an IP peer; the socket is bound to the loopback address anyway
}

}  // namespace

MCPListenerError MCPListenerError::portInUse(std::uint16_t port) {
    return {Kind::portInUse, port, {},
            "Port " + std::to_string(port) + " is already in use by another app. Choose another port in Settings \u203A Agents."};
}

MCPListenerError MCPListenerError::invalidPort(std::uint16_t port) {
    return {Kind::invalidPort, port, {}, "Port " + std::to_string(port) + " cannot be used. Choose a port from 1024 to 65535."};
}

MCPListenerError MCPListenerError::failed(std::string reason) {
    // Built before the return list, whose initialisers run left to right: there `reason` is moved
    // from before the sentence would be read.
    const std::string sentence = "The server could not start (" + reason + ").";
    return {Kind::failed, 0, std::move(reason), sentence};
}

// The event thread and the handler pool of one started listener.
class MCPListener::Loop {
public:
    // The threads start in the body, not in the initialiser list, because they use mutexes, queues
    // and flags declared after the descriptors; by then every member has been constructed.
    Loop(int listenFD, const Handler& handler, const Options& options)
        : handler_(handler),
          options_(options),
          listen_(listenFD),
          epoll_(epoll_create1(EPOLL_CLOEXEC)),
          wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (epoll_.get() < 0 || wake_.get() < 0) throw MCPListenerError::failed(errnoText(errno));
        add(listen_.get(), listenID, EPOLLIN);
        add(wake_.get(), wakeID, EPOLLIN);
        // There are as many workers as places for unanswered connections, so a request need not
        // queue behind another client's slow handler. At least one worker runs even when the
        // option is zero or negative.
        const int threads = std::max(1, options_.maxConnections);
        for (int index = 0; index < threads; ++index) pool_.emplace_back([this] { work(); });
        events_ = std::thread([this] { run(); });
    }

    // The event thread is joined first, so nothing can add jobs while the pool shuts down. Jobs
    // not yet begun are dropped, but a handler already running is waited for, so destruction takes
    // as long as that handler does. Its last wake() still has an open eventfd to write to, as the
    // members outlive the joins.
    ~Loop() {
        {
            std::lock_guard lock(commandMutex_);
            quit_ = true;
        }
        wake();
        events_.join();
        {
            std::lock_guard lock(poolMutex_);
            poolStopping_ = true;
            jobs_.clear();
        }
        poolCondition_.notify_all();
        for (auto& thread : pool_) thread.join();
    }

    // Closes the listening socket on the event thread and returns once it is closed, so the
    // port is free for another listener when stop() returns.
    void stopAccepting() {
        std::future<void> done;
        {
            std::lock_guard lock(commandMutex_);
            // Once the event thread has ended nobody would fulfil a new promise, and the wait
            // below would never return.
            if (ended_) return;
            stopAccepting_.emplace();
            // The future is taken under the lock because the event thread may fulfil and discard
            // the promise as soon as the lock is free. The wait itself is outside the lock, which
            // runCommands() needs.
            done = stopAccepting_->get_future();
        }
        wake();
        done.wait();
    }

private:
    // The ids 0 and 1 share the epoll user data with connection ids, which is why nextID_ starts
    // at 2.
    static constexpr std::uint64_t listenID = 0;
    static constexpr std::uint64_t wakeID = 1;
    static constexpr std::size_t readChunk = 65'536;
    static constexpr std::chrono::milliseconds acceptPause{250};

    // The usual path is reading, handling, writing, draining. A malformed, oversized or late
    // request goes from reading straight to writing, without a handler.
    enum class State { reading, handling, writing, draining };

    struct Connection {
        int fd;
        HTTPRequestParser parser;
        State state = State::reading;
        // Its meaning follows the state: the end of the time to send the request, to take the
        // answer, or to hang up after it. It is ignored while handling.
        Clock::time_point deadline;
        // Whether fd is in the epoll set now; watch() chooses between adding and modifying by it.
        bool registered = false;
        std::string output;
        std::size_t sent = 0;
    };

    void add(int fd, std::uint64_t id, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = id;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) throw MCPListenerError::failed(errnoText(errno));
    }

    void wake() {
        const std::uint64_t one = 1;
        // The eventfd adds up its writes, so several wakes before one read merge into one. The
        // result can be ignored: a write that fails because the counter is full finds the
        // descriptor readable already.
        [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        std::array<epoll_event, 64> events{};
        while (true) {
            const int count = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), waitMilliseconds());
            // An interrupted wait is not an error. The count is then -1, the event loop below runs
            // zero times, and the commands and deadlines are still looked at.
            if (count < 0 && errno != EINTR) {
                listenerLog().error("mcp listener failed: {}", {publicArgument(errnoText(errno))});
                break;
            }
            for (int index = 0; index < std::max(count, 0); ++index) {
                const std::uint64_t id = events[index].data.u64;
                if (id == listenID) {
                    acceptAll();
                } else if (id == wakeID) {
                    std::uint64_t value = 0;
                    // Resets the counter before the commands and finished answers are collected
                    // further down. Whatever is added after that collection makes the eventfd
                    // readable again, so the next wait returns at once and no wake is lost.
                    [[maybe_unused]] const auto read = ::read(wake_.get(), &value, sizeof value);
                } else {
                    connectionEvent(id, events[index].events);
                }
            }
            if (runCommands()) break;
            finishHandled();
            expire();
            resumeAcceptingWhenDue();
        }
        for (auto& [id, connection] : connections_) ::close(connection.fd);
        connections_.clear();
        // Setting ended_ and fulfilling a pending promise under one lock leaves no gap: a
        // concurrent stopAccepting() either sees ended_ or has its promise fulfilled here.
        std::lock_guard lock(commandMutex_);
        if (listen_.get() >= 0) listen_.close();
        ended_ = true;
        if (stopAccepting_) stopAccepting_->set_value();
        stopAccepting_.reset();
    }

    // True when the loop must end.
    bool runCommands() {
        std::lock_guard lock(commandMutex_);
        if (stopAccepting_) {
            if (listen_.get() >= 0) {
                // While accepting is paused the socket is already out of the epoll set; this call
                // then fails, which does no harm.
                epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
                listen_.close();
            }
            // Comes after the close, since the waiting caller takes it to mean that the port has
            // been given up.
            stopAccepting_->set_value();
            stopAccepting_.reset();
        }
        return quit_;
    }

    // The time until the nearest deadline or the end of an accept pause, or -1 to sleep until an
    // event when there is neither. Connections being handled have no say, as a worker's wake()
    // reports their end.
    int waitMilliseconds() const {
        std::optional<Clock::time_point> nearest = acceptResumesAt_;
        for (const auto& [id, connection] : connections_) {
            if (connection.state == State::handling) continue;
            if (!nearest || connection.deadline < *nearest) nearest = connection.deadline;
        }
        if (!nearest) return -1;
        // Rounded up, because with 0.4 ms left a rounded-down 0 would make the loop spin until the
        // deadline. A deadline 5 ms in the past gives -5 and is clamped to 0; a wait cut to 60,000
        // ms is simply worked out again on the next turn.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest - Clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }

    // Connections that hold one of the maxConnections places: those not answered yet. One
    // whose answer is written or on its way only waits for its client to go.
    int unanswered() const {
        int count = 0;
        for (const auto& [id, connection] : connections_) {
            if (connection.state == State::reading || connection.state == State::handling) ++count;
        }
        return count;
    }

    // Takes connections until the backlog is empty. pauseAccepting() sets acceptResumesAt_, which
    // also ends this loop.
    void acceptAll() {
        while (listen_.get() >= 0 && !acceptResumesAt_) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = accept4(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                // Neither error concerns the listening socket: a signal arrived, or one client
                // gave up before it was accepted.
                if (error == EINTR || error == ECONNABORTED) continue;
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) pauseAccepting(error);
                return;
            }
            inShortage_ = false;
            // A client over the limit is closed without an answer. With a limit of 16, a client
            // arriving while 16 others are unanswered is turned away, whereas connections that are
            // writing or draining do not count.
            if (!isLoopback(peer) || unanswered() >= options_.maxConnections) {
                ::close(fd);
                continue;
            }
            // Ids are counted up and not reused, unlike descriptor numbers, so a late answer or
            // event cannot land on a newer connection that got the same descriptor.
            const std::uint64_t id = nextID_++;
            auto [entry, inserted] = connections_.try_emplace(
                id, Connection{fd, HTTPRequestParser{}, State::reading, Clock::now() + options_.readTimeout, false, {}, 0});
            watch(id, entry->second, EPOLLIN | EPOLLRDHUP);
        }
    }

    // Out of descriptors the waiting connection stays ready, and a level-triggered wait would
    // report it again at once, for ever: the listening socket is left unwatched until one of
    // ours closes or a short while has passed, when another part of the process may have
    // freed one. Waiting clients stay in the backlog meanwhile.
    void pauseAccepting(int error) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
        acceptResumesAt_ = Clock::now() + acceptPause;
        // Cleared here so that only a connection closed after this point cuts the pause short.
        descriptorFreed_ = false;
        // Once per shortage, not at every retry.
        if (!inShortage_) listenerLog().error("mcp listener cannot accept a connection for now: {}", {publicArgument(errnoText(error))});
        inShortage_ = true;
    }

    void resumeAcceptingWhenDue() {
        if (!acceptResumesAt_ || (!descriptorFreed_ && Clock::now() < *acceptResumesAt_)) return;
        acceptResumesAt_.reset();
        if (listen_.get() < 0) return;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = listenID;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &event) != 0) {
            // If the socket cannot be watched again, another pause is set; without it nothing
            // would ever trigger a new attempt.
            acceptResumesAt_ = Clock::now() + acceptPause;
            return;
        }
        acceptAll();
    }

    void watch(std::uint64_t id, Connection& connection, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = id;
        epoll_ctl(epoll_.get(), connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd, &event);
        connection.registered = true;
    }

    void unwatch(Connection& connection) {
        if (connection.registered) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd, nullptr);
        connection.registered = false;
    }

    // Erases the entry, so every Connection reference to this id is dangling afterwards. Callers
    // return at once or go on to another id; respond() and flush() may also end here, and the same
    // care applies after them.
    void close(std::uint64_t id) {
        const auto found = connections_.find(id);
        if (found == connections_.end()) return;
        unwatch(found->second);
        ::close(found->second.fd);
        connections_.erase(found);
        descriptorFreed_ = true;
    }

    void connectionEvent(std::uint64_t id, std::uint32_t events) {
        const auto found = connections_.find(id);
        if (found == connections_.end()) return;
        Connection& connection = found->second;
        switch (connection.state) {
        case State::reading: return read(id, connection);
        case State::writing:
            if ((events & (EPOLLERR | EPOLLHUP)) != 0) return close(id);
            return flush(id, connection);
        case State::draining: return drain(id, connection);
        case State::handling: return;
        }
    }

    void read(std::uint64_t id, Connection& connection) {
        std::array<char, readChunk> buffer;
        // One read for each event is enough: the wait is level-triggered and reports remaining
        // bytes again, and a client that sends a lot cannot keep the others from their turn.
        const ssize_t count = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            return close(id);
        }
        if (count == 0) return close(id);  // the peer finished before its request was complete
        const auto& result = connection.parser.append(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        if (std::holds_alternative<HTTPRequestMessage::TooLarge>(result)) {
            return respond(id, connection, HTTPResponseMessage::refusal(413, "The request is too large."));
        }
        if (std::holds_alternative<HTTPRequestMessage::Malformed>(result)) {
            return respond(id, connection, HTTPResponseMessage::refusal(400, "Malformed request."));
        }
        if (const auto* request = std::get_if<HTTPRequestMessage>(&result)) {
            connection.state = State::handling;
            // epoll reports errors and hang-ups whatever events were asked for, so a client that
            // left during handling would wake the loop over and over. The descriptor stays open,
            // and flush() watches it again if needed.
            unwatch(connection);
            {
                std::lock_guard lock(poolMutex_);
                // The job holds its own copy of the request, so the worker never touches the
                // connection or its parser.
                jobs_.emplace_back(id, *request);
            }
            poolCondition_.notify_one();
        }
    }

    void respond(std::uint64_t id, Connection& connection, const HTTPResponseMessage& response) {
        connection.output = response.serialized();
        connection.sent = 0;
        connection.state = State::writing;
        // A client that never reads its answer does not hold a connection for ever.
        connection.deadline = Clock::now() + options_.readTimeout;
        // Sends straight away, without waiting for a writable event; most of the cost of another
        // turn is spared when the socket buffer has room.
        flush(id, connection);
    }

    // Resumes where the last call stopped. Of a 200,000-byte answer, if 150,000 bytes are taken,
    // `sent` becomes 150,000 and the next send offers the other 50,000; when the buffer is full,
    // EPOLLOUT brings the event thread back here. MSG_NOSIGNAL turns a vanished client into an
    // error code instead of a SIGPIPE that could end the process.
    void flush(std::uint64_t id, Connection& connection) {
        while (connection.sent < connection.output.size()) {
            const ssize_t count = ::send(connection.fd, connection.output.data() + connection.sent,
                                         connection.output.size() - connection.sent, MSG_NOSIGNAL);
            if (count < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return watch(id, connection, EPOLLOUT);
                return close(id);
            }
            connection.sent += static_cast<std::size_t>(count);
        }
        // Closing with unread bytes in the socket would send a reset that can overtake the
        // answer, so the listener says it is done and reads until the client has gone.
        ::shutdown(connection.fd, SHUT_WR);
        connection.output.clear();
        connection.state = State::draining;
        connection.deadline = Clock::now() + options_.lingerTimeout;
        watch(id, connection, EPOLLIN | EPOLLRDHUP);
    }

    // Throws away what the client still sends and closes on its end of stream or an error. The
    // deadline is not moved, so a client that keeps sending is still cut off by expire().
    void drain(std::uint64_t id, Connection& connection) {
        std::array<char, readChunk> buffer;
        const ssize_t count = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (count <= 0) close(id);
    }

    void finishHandled() {
        std::vector<std::pair<std::uint64_t, std::optional<HTTPResponseMessage>>> handled;
        {
            std::lock_guard lock(doneMutex_);
            // Swapping keeps the lock short: workers can deliver new answers while these are being
            // written.
            handled.swap(handled_);
        }
        for (auto& [id, response] : handled) {
            const auto found = connections_.find(id);
            if (found == connections_.end()) continue;
            // No response means that the handler threw; the client sees the connection close
            // without an answer.
            if (!response) {
                close(id);
                continue;
            }
            respond(id, found->second, *response);
        }
    }

    void expire() {
        const auto now = Clock::now();
        // The ids are collected first because respond() and close() can erase from the map being
        // walked. Each late id removes at most itself, so the lookup with at() below still finds
        // the others.
        std::vector<std::uint64_t> late;
        for (const auto& [id, connection] : connections_) {
            if (connection.state != State::handling && connection.deadline <= now) late.push_back(id);
        }
        for (const auto id : late) {
            auto& connection = connections_.at(id);
            if (connection.state == State::reading) {
                // Gives the connection a new deadline and the writing state, so a client that does
                // not take this answer either is closed at the next expiry.
                respond(id, connection, HTTPResponseMessage::refusal(408, "Request timeout."));
            } else {
                close(id);
            }
        }
    }

    void work() {
        while (true) {
            std::pair<std::uint64_t, HTTPRequestMessage> job;
            {
                std::unique_lock lock(poolMutex_);
                poolCondition_.wait(lock, [this] { return poolStopping_ || !jobs_.empty(); });
                // Stopping takes precedence over jobs that are still queued.
                if (poolStopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Stays empty when the handler throws. The exceptions are caught here because one that
            // left a thread's function would terminate the process.
            std::optional<HTTPResponseMessage> response;
            try {
                response = handler_(job.second);
            } catch (const std::exception& error) {
                listenerLog().fault("mcp handler failed: {}", {publicArgument(error.what())});
            } catch (...) {
                listenerLog().fault("mcp handler failed");
            }
            {
                std::lock_guard lock(doneMutex_);
                handled_.emplace_back(job.first, std::move(response));
            }
            // The answer is in the list before the wake, so the event thread finds it when it
            // looks.
            wake();
        }
    }

    // Both references point into the MCPListener that owns this loop, which must therefore outlive
    // the threads.
    const Handler& handler_;
    const Options& options_;
    FileDescriptor listen_;
    FileDescriptor epoll_;
    FileDescriptor wake_;

    // Event thread only.
    std::map<std::uint64_t, Connection> connections_;
    std::uint64_t nextID_ = 2;
    // Set while accepting waits for a free descriptor (see pauseAccepting).
    std::optional<Clock::time_point> acceptResumesAt_;
    bool descriptorFreed_ = false;
    bool inShortage_ = false;

    std::mutex commandMutex_;
    bool quit_ = false;
    bool ended_ = false;  // the event thread has returned; nothing is listening any more
    std::optional<std::promise<void>> stopAccepting_;

    std::mutex poolMutex_;
    std::condition_variable poolCondition_;
    bool poolStopping_ = false;
    std::deque<std::pair<std::uint64_t, HTTPRequestMessage>> jobs_;

    std::mutex doneMutex_;
    std::vector<std::pair<std::uint64_t, std::optional<HTTPResponseMessage>>> handled_;

    std::vector<std::thread> pool_;
    std::thread events_;
};

MCPListener::MCPListener(std::uint16_t port, Handler handler, Options options)
    : port_(port), handler_(std::move(handler)), options_(options) {}

// The lambda holds its own shared pointer, so the server lives at least as long as the handler
// that calls it.
MCPListener::MCPListener(std::uint16_t port, std::shared_ptr<const MCPServer> server, Options options)
    : MCPListener(port, [server](const HTTPRequestMessage& request) { return server->handle(request); }, options) {}

// The loop goes first, joining its threads while handler_ and options_, which they use by
// reference, still exist.
MCPListener::~MCPListener() { loop_.reset(); }

// Throws an MCPListenerError when it cannot listen, and loop_ then stays empty, so another try is
// possible. After a success loop_ remains set even through stop(), and a further start() is
// refused.
void MCPListener::start() {
    std::lock_guard lock(mutex_);
    if (loop_) throw MCPListenerError::failed("the listener was already started");
    if (port_ < 1024) throw MCPListenerError::invalidPort(port_);
    // Another process can still take the port between this probe and bind(); the EADDRINUSE that
    // follows is turned into the same portInUse error by `fail`.
    if (!portIsFree(port_)) throw MCPListenerError::portInUse(port_);

    // Takes the errno as a value, read at the throw, so the logging inside cannot change which
    // error is reported.
    auto fail = [this](int error) -> MCPListenerError {
        listenerLog().error("mcp listener failed: {}", {publicArgument(errnoText(error))});
        if (error == EADDRINUSE) return MCPListenerError::portInUse(port_);
        return MCPListenerError::failed(errnoText(error));
    };
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) throw fail(errno);
    // A restart must be able to bind while the last run's connections sit in TIME_WAIT.
    const int yes = 1;
    if (setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) throw fail(errno);
    const sockaddr_in address = loopbackAddress(port_);
    if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw fail(errno);
    if (listen(socket.get(), SOMAXCONN) != 0) throw fail(errno);

    loop_ = std::make_unique<Loop>(socket.release(), handler_, options_);
    running_ = true;
    listenerLog().info("mcp listening on 127.0.0.1:{}", {publicArgument(std::to_string(port_))});
}

// Keeps loop_ alive so that requests already accepted can finish. It returns once the listening
// socket is closed, and calling it again, or before start(), does nothing.
void MCPListener::stop() {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    loop_->stopAccepting();
}

bool MCPListener::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Tests by connecting: an accepted connection means somebody listens there. Only an explicit
// refusal counts as free; any other outcome, even failing to create the probe socket, is reported
// as not free.
bool MCPListener::portIsFree(std::uint16_t port) {
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    const sockaddr_in address = loopbackAddress(port);
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return false;
    return errno == ECONNREFUSED;
}

}  // namespace cobaltmere::mcp
