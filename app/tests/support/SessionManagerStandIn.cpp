/*
 * Plays the session manager's side of the X session protocol (XSMP over ICE) inside the test
 * process, so a client can be registered, asked to save and told to die. The constructor sets up
 * the libraries and listening sockets and starts a thread, which alone talks to clients from then
 * on. That thread polls the sockets, lets libICE call the callbacks below, and moves each client
 * through its stages. Tests reach it only through a mutex-guarded request and a byte on a pipe
 * that wakes the poll. What happened is collected in a log and flags that seen() copies out. The
 * libraries' error handlers are global to the process, so only one instance can run at a time.
 */
#include "SessionManagerStandIn.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cobaltmere::app::testing {

using Clock = std::chrono::steady_clock;

// Everything the thread and the callbacks need, kept on the heap so that its address stays fixed:
// the libraries hand that address back as callback data. The members fall into three groups by who
// may touch them, and only the last group needs the mutex.
struct SessionManagerStandIn::State {
    // One connection. `ice` is set when the socket is accepted, `sms` only later, when the client
    // has opened the session protocol on it. A null `ice` marks an entry to be erased.
    struct Client {
        IceConn ice = nullptr;
        SmsConn sms = nullptr;
        // Registration moves a client to firstSave, its answer to idle, a request to end the
        // session to shutdownSave, and Die to dying. The stage decides what a SaveYourselfDone
        // means.
        enum class Stage { connecting, registered, firstSave, idle, shutdownSave, dying } stage = Stage::connecting;
        // Set inside a callback and acted on by run() once IceProcessMessages has returned.
        bool closeAsked = false;
        bool answered = false;
        // When the shutdown save was requested. Both the time limit and the reported duration
        // count from here.
        Clock::time_point asked;
    };

    // Written before the thread starts, read-only after.
    int listenCount = 0;
    // The whole array from ICE, freed in one go by the destructor. `local` holds only borrowed
    // entries of it.
    IceListenObj* listens = nullptr;
    std::vector<IceListenObj> local;
    QString address;
    QString error;
    // Read end, then write end. -1 means the pipe was not made, and the destructor then has
    // nothing to close.
    int wake[2] = {-1, -1};
    IceIOErrorHandler previousIOError = nullptr;
    IceErrorHandler previousError = nullptr;
    SmsErrorHandler previousSmsError = nullptr;

    // The manager thread's own.
    std::vector<Client> clients;

    // Shared with the test.
    mutable std::mutex mutex;
    Seen seen;
    // Taken and cleared by the thread, so one call of endSession leads to one round of saving. A
    // second call before the thread wakes replaces the first.
    std::optional<int> endRequested;
    std::chrono::milliseconds saveLimit{0};
    bool stopping = false;

    // Started only when the whole setup has succeeded, which is why isListening() can judge by it.
    std::thread thread;

    // Takes the mutex itself, so it must not be called with the mutex held: std::mutex cannot be
    // locked twice by one thread. Code that already holds it appends to `seen.log` directly.
    void note(const QString& line) {
        const std::lock_guard lock(mutex);
        seen.log << line;
    }
    // The pointer leads into the vector and lasts only until clients are added or erased. Null
    // when no entry has this connection.
    Client* clientOf(SmsConn sms) {
        for (Client& client : clients) {
            if (client.sms == sms) return &client;
        }
        return nullptr;
    }
    void run();
    void closeClient(Client& client);
};

namespace {

// The one stand-in of the process, for ICE's error handlers, which take no data of their own.
std::atomic<SessionManagerStandIn::State*> current{nullptr};

// Does nothing when no instance is current, as may happen while one is being taken down.
void noteError(const char* library, int offendingMinorOpcode, int errorClass, int severity) {
    if (SessionManagerStandIn::State* state = current.load()) {
        state->note(QStringLiteral("%1 error: class %2, severity %3, on message %4")
                        .arg(QString::fromUtf8(library))
                        .arg(errorClass)
                        .arg(severity)
                        .arg(offendingMinorOpcode));
    }
}

// ICE's own handlers end the process; a client that goes away must not end the test.
void onIOError(IceConn) {}
void onIceError(IceConn, Bool, int offendingMinorOpcode, unsigned long, int errorClass, int severity, IcePointer) {
    noteError("ICE", offendingMinorOpcode, errorClass, severity);
}
void onSmsError(SmsConn, Bool, int offendingMinorOpcode, unsigned long, int errorClass, int severity, SmPointer) {
    noteError("XSMP", offendingMinorOpcode, errorClass, severity);
}

// Only clients on this machine's local socket are let in; the manager listens on nothing else.
Bool acceptLocalClients(char* hostName) {
    // Compares the first six characters only, so "local/" followed by any host name passes. A
    // missing name is refused.
    return hostName != nullptr && std::strncmp(hostName, "local/", 6) == 0 ? True : False;
}

// `data` is the State given to SmsInitialize, which onNewClient passes on to the callbacks it
// registers.
SessionManagerStandIn::State& stateOf(SmPointer data) { return *static_cast<SessionManagerStandIn::State*>(data); }

// Gives the client a new id even if it brought one from an earlier session. Returning 0 tells the
// library that the registration was not accepted.
Status onRegisterClient(SmsConn sms, SmPointer data, char* previousId) {
    auto& state = stateOf(data);
    auto* client = state.clientOf(sms);
    state.note(QStringLiteral("RegisterClient (previous id %1)")
                   .arg(previousId != nullptr ? QString::fromUtf8(previousId) : QStringLiteral("none")));
    // The library leaves this string to the callback to free, so it goes only after it has been
    // logged.
    std::free(previousId);
    if (client == nullptr) return 0;
    char* generated = SmsGenerateClientID(sms);
    // Generating an id can fail, and then a fixed one is used. The copy also provides the writable
    // characters the reply function asks for.
    std::string id = generated != nullptr ? generated : "2cobaltmere-tests-session-client";
    std::free(generated);
    // The reply has to go out before the save request, since the client counts as registered only
    // once it has its id.
    SmsRegisterClientReply(sms, id.data());
    // A new client saves its state once, as the protocol has a manager ask.
    SmsSaveYourself(sms, SmSaveLocal, False, SmInteractStyleNone, False);
    // Setting the stage after sending is no race: the answer is read by this same thread, after
    // this callback has returned.
    client->stage = SessionManagerStandIn::State::Client::Stage::firstSave;
    state.note(QStringLiteral("RegisterClientReply, SaveYourself(Local, no shutdown)"));
    return 1;
}

// The request is only recorded, and no permission to interact is sent. Both save requests here ask
// for no interaction, so a test can check that this flag stays unset.
void onInteractRequest(SmsConn, SmPointer data, int dialogType) {
    auto& state = stateOf(data);
    state.note(QStringLiteral("InteractRequest (dialog type %1)").arg(dialogType));
    const std::lock_guard lock(state.mutex);
    state.seen.interactionAsked = true;
}

void onInteractDone(SmsConn, SmPointer data, Bool cancelShutdown) {
    stateOf(data).note(QStringLiteral("InteractDone (cancel shutdown %1)").arg(cancelShutdown != 0));
}

void onSaveYourselfRequest(SmsConn, SmPointer data, int saveType, Bool shutdown, int, Bool, Bool global) {
    stateOf(data).note(QStringLiteral("SaveYourselfRequest (type %1, shutdown %2, global %3), not acted on")
                           .arg(saveType)
                           .arg(shutdown != 0)
                           .arg(global != 0));
}

void onSaveYourselfPhase2Request(SmsConn sms, SmPointer data) {
    // Every other client (there are none) has saved: the second phase may begin at once.
    stateOf(data).note(QStringLiteral("SaveYourselfPhase2Request, SaveYourselfPhase2"));
    SmsSaveYourselfPhase2(sms);
}

// After the first save the client becomes idle and counts as registered. After a shutdown save the
// result and duration are recorded. In other stages the message is only logged.
void onSaveYourselfDone(SmsConn sms, SmPointer data, Bool success) {
    using Stage = SessionManagerStandIn::State::Client::Stage;
    auto& state = stateOf(data);
    state.note(QStringLiteral("SaveYourselfDone (success %1)").arg(success != 0));
    auto* client = state.clientOf(sms);
    if (client == nullptr) return;
    if (client->stage == Stage::firstSave) {
        client->stage = Stage::idle;
        const std::lock_guard lock(state.mutex);
        state.seen.registered = true;
    } else if (client->stage == Stage::shutdownSave) {
        // Set even when the client reports failure: any answer ends the waiting, and run() sends
        // Die at the top of its next pass.
        client->answered = true;
        const std::lock_guard lock(state.mutex);
        state.seen.shutdownSaveSucceeded = success != 0;
        state.seen.shutdownSaveTook =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - client->asked);
    }
}

// The reasons are copied into Qt strings before the library's array is freed.
void onCloseConnection(SmsConn sms, SmPointer data, int count, char** reasons) {
    auto& state = stateOf(data);
    QStringList said;
    for (int index = 0; index < count; ++index) said << QString::fromUtf8(reasons[index]);
    SmFreeReasons(count, reasons);
    state.note(QStringLiteral("CloseConnection (%1)").arg(said.join(QStringLiteral("; "))));
    // Closed once the library is out of its reading.
    if (auto* client = state.clientOf(sms)) client->closeAsked = true;
}

// The callback owns the properties and the array that holds them. The name is copied before its
// property is freed; the values are not kept.
void onSetProperties(SmsConn, SmPointer data, int count, SmProp** properties) {
    QStringList names;
    for (int index = 0; index < count; ++index) {
        names << QString::fromUtf8(properties[index]->name);
        SmFreeProperty(properties[index]);
    }
    std::free(properties);
    stateOf(data).note(QStringLiteral("SetProperties (%1)").arg(names.join(QStringLiteral(", "))));
}

void onDeleteProperties(SmsConn, SmPointer data, int count, char** names) {
    for (int index = 0; index < count; ++index) std::free(names[index]);
    std::free(names);
    stateOf(data).note(QStringLiteral("DeleteProperties"));
}

void onGetProperties(SmsConn sms, SmPointer data) {
    stateOf(data).note(QStringLiteral("GetProperties"));
    // Answers with an empty list, as onSetProperties stores nothing that could be returned.
    SmsReturnProperties(sms, 0, nullptr);
}

// Called when a client starts the session protocol on an ICE connection that run() has already
// accepted. The two are matched by that connection, so clientOf() can find the entry in later
// callbacks.
Status onNewClient(SmsConn sms, SmPointer data, unsigned long* mask, SmsCallbacks* callbacks, char**) {
    auto& state = stateOf(data);
    const IceConn ice = SmsGetIceConnection(sms);
    for (auto& client : state.clients) {
        if (client.ice == ice) client.sms = sms;
    }
    state.note(QStringLiteral("a client connected"));
    // Cleared first so that no field is left undefined. The mask below names the callbacks filled
    // in here, and the two have to be changed together.
    std::memset(callbacks, 0, sizeof *callbacks);
    callbacks->register_client = {onRegisterClient, data};
    callbacks->interact_request = {onInteractRequest, data};
    callbacks->interact_done = {onInteractDone, data};
    callbacks->save_yourself_request = {onSaveYourselfRequest, data};
    callbacks->save_yourself_phase2_request = {onSaveYourselfPhase2Request, data};
    callbacks->save_yourself_done = {onSaveYourselfDone, data};
    callbacks->close_connection = {onCloseConnection, data};
    callbacks->set_properties = {onSetProperties, data};
    callbacks->delete_properties = {onDeleteProperties, data};
    callbacks->get_properties = {onGetProperties, data};
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
            SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
            SmsGetPropertiesProcMask;
    return 1;
}

}  // namespace

// Releases the session layer before the ICE connection it rests on. Takes the mutex at the end, so
// callers must not hold it.
void SessionManagerStandIn::State::closeClient(Client& client) {
    if (client.sms != nullptr) SmsCleanUp(client.sms);
    // With negotiation off the connection closes at once, without waiting for the client to agree.
    IceSetShutdownNegotiation(client.ice, False);
    IceCloseConnection(client.ice);
    client.ice = nullptr;
    client.sms = nullptr;
    const std::lock_guard lock(mutex);
    seen.closed = true;
}

// The thread's loop. One pass takes over requests, asks for saves, sends Die where it is due, then
// sleeps in poll until a socket, the pipe or the nearest limit needs attention.
void SessionManagerStandIn::State::run() {
    using Stage = Client::Stage;
    // A write to a client that has gone fails here rather than ending the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to this thread alone, so the test's other threads keep their own handling
    // of the signal.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        // The requests are copied out under the lock, which is then released, because the steps
        // below call the libraries and note().
        std::optional<int> end;
        std::chrono::milliseconds limitForSaving{0};
        {
            const std::lock_guard lock(mutex);
            if (stopping) break;
            end = endRequested;
            endRequested.reset();
            limitForSaving = saveLimit;
        }
        if (end) {
            for (Client& client : clients) {
                // Only clients that have finished their first save are asked, and the request is
                // not kept for later ones. A test should wait for `registered` before it calls
                // endSession.
                if (client.stage != Stage::idle) continue;
                SmsSaveYourself(client.sms, *end, True, SmInteractStyleNone, False);
                client.stage = Stage::shutdownSave;
                client.asked = Clock::now();
                const std::lock_guard lock(mutex);
                seen.shutdownAsked = true;
                seen.log << QStringLiteral("SaveYourself(type %1, shutdown, no interaction)").arg(*end);
            }
        }
        // Die follows the client's answer, or the limit without one.
        std::optional<Clock::time_point> nextLimit;
        for (Client& client : clients) {
            if (client.stage != Stage::shutdownSave) continue;
            // With a limit of 500 ms and no answer, Die goes out on the first pass at least 500 ms
            // after the request. An answer after 120 ms brings it forward to the next pass.
            const Clock::time_point limit = client.asked + limitForSaving;
            if (client.answered || Clock::now() >= limit) {
                if (!client.answered) note(QStringLiteral("no SaveYourselfDone within the limit"));
                SmsDie(client.sms);
                client.stage = Stage::dying;
                const std::lock_guard lock(mutex);
                seen.dieSent = true;
                seen.log << QStringLiteral("Die");
            } else if (!nextLimit || limit < *nextLimit) {
                // Keeps the earliest limit among the waiting clients, so that poll wakes in time
                // for it.
                nextLimit = limit;
            }
        }

        // The order matters below: the pipe first, then the listening sockets, then the clients in
        // vector order. With two sockets and one client they sit at 0, at 1 and 2, and at 3.
        std::vector<pollfd> watched{{wake[0], POLLIN, 0}};
        for (IceListenObj listen : local) watched.push_back({IceGetListenConnectionNumber(listen), POLLIN, 0});
        for (const Client& client : clients) watched.push_back({IceConnectionNumber(client.ice), POLLIN, 0});
        int timeout = -1;
        if (nextLimit) {
            // At least 1 ms: a remainder of 0.4 ms would be cut to 0 and make the loop spin, and a
            // negative value would make poll wait without end.
            timeout = static_cast<int>(
                std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*nextLimit - Clock::now()).count()));
        }
        // A failed poll, such as one interrupted by a signal, leaves no results to read, so the
        // pass starts over.
        if (::poll(watched.data(), watched.size(), timeout) < 0) continue;
        if ((watched[0].revents & POLLIN) != 0) {
            char drained[64];
            // Empties the pipe, or poll would return again at once. The read end does not block,
            // so the loop ends when nothing is left.
            while (::read(wake[0], drained, sizeof drained) > 0) {
            }
        }
        for (std::size_t index = 0; index < local.size(); ++index) {
            if ((watched[1 + index].revents & POLLIN) == 0) continue;
            IceAcceptStatus status = IceAcceptSuccess;
            const IceConn accepted = IceAcceptConnection(local[index], &status);
            if (accepted == nullptr || status != IceAcceptSuccess) {
                note(QStringLiteral("a connection could not be accepted (status %1)").arg(static_cast<int>(status)));
                continue;
            }
            Client added;
            added.ice = accepted;
            clients.push_back(added);
        }
        const std::size_t first = 1 + local.size();
        // Counts the clients that were polled, not those in the vector now. If two were polled and
        // one has just been accepted, the third has no result yet and waits for the next pass.
        const std::size_t count = watched.size() - first;
        for (std::size_t index = 0; index < count; ++index) {
            Client& client = clients[index];
            if ((watched[first + index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            // Runs the callbacks above on this thread. They change entries of `clients` but never
            // its size, so the reference stays valid.
            const IceProcessMessagesStatus status = IceProcessMessages(client.ice, nullptr, nullptr);
            if (status == IceProcessMessagesConnectionClosed) {
                // The library has freed the connection itself.
                client.ice = nullptr;
                client.sms = nullptr;
                const std::lock_guard lock(mutex);
                seen.closed = true;
                seen.log << QStringLiteral("the connection was closed");
            } else if (status == IceProcessMessagesIOError) {
                note(QStringLiteral("the client's socket closed"));
                closeClient(client);
            } else if (client.closeAsked || IceConnectionStatus(client.ice) == IceConnectRejected) {
                // Also reached when ICE has turned the connection down, for instance because the
                // host check failed.
                closeClient(client);
            }
        }
        // Erased only after the loop, as removing an entry earlier would shift the others away
        // from their poll results.
        std::erase_if(clients, [](const Client& client) { return client.ice == nullptr; });
    }
    // The loop was left by `stopping`, so the remaining connections are closed here, on the thread
    // that used them.
    for (Client& client : clients) closeClient(client);
    clients.clear();
}

// Does not report failure by throwing: a failed step leaves its text in error() and returns before
// the thread starts, so isListening() stays false.
SessionManagerStandIn::SessionManagerStandIn() : state_(std::make_unique<State>()) {
    State& state = *state_;
    State* none = nullptr;
    // Claims the single place for this process. The claim comes before any handler is replaced, so
    // a second instance leaves the first one's handlers alone.
    if (!current.compare_exchange_strong(none, &state)) {
        state.error = QStringLiteral("another session manager stand-in is running in this process");
        return;
    }
    state.previousIOError = IceSetIOErrorHandler(onIOError);
    state.previousError = IceSetErrorHandler(onIceError);
    state.previousSmsError = SmsSetErrorHandler(onSmsError);
    char error[256] = {};
    if (SmsInitialize("Cobaltmere tests", "1.0", onNewClient, &state, acceptLocalClients, sizeof error, error) == 0) {
        state.error = QStringLiteral("SmsInitialize: ") + QString::fromUtf8(error);
        return;
    }
    if (IceListenForConnections(&state.listenCount, &state.listens, sizeof error, error) == 0) {
        state.error = QStringLiteral("IceListenForConnections: ") + QString::fromUtf8(error);
        return;
    }
    QStringList addresses;
    for (int index = 0; index < state.listenCount; ++index) {
        char* address = IceGetListenConnectionString(state.listens[index]);
        const QString said = QString::fromUtf8(address != nullptr ? address : "");
        std::free(address);
        IceSetHostBasedAuthProc(state.listens[index], acceptLocalClients);
        // Other transports that ICE opened are left out: they are neither polled nor given in the
        // address.
        if (!said.startsWith(QStringLiteral("local/"))) continue;
        state.local.push_back(state.listens[index]);
        addresses << said;
    }
    if (state.local.empty()) {
        state.error = QStringLiteral("ICE made no local socket");
        return;
    }
    // Not blocking, so that the thread can empty the pipe without getting stuck; closed on exec,
    // so that child processes do not inherit it.
    if (::pipe2(state.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        state.error = QStringLiteral("no pipe: ") + QString::fromUtf8(std::strerror(errno));
        return;
    }
    state.address = addresses.join(QLatin1Char(','));
    // Comes last because the thread reads the fields set above without a lock. The State outlives
    // it, as the destructor joins the thread first.
    state.thread = std::thread([&state] { state.run(); });
}

// Stops the thread before anything it uses is released: the pipe and the listening sockets go only
// after the join.
SessionManagerStandIn::~SessionManagerStandIn() {
    State& state = *state_;
    if (state.thread.joinable()) {
        {
            const std::lock_guard lock(state.mutex);
            state.stopping = true;
        }
        // The flag is set before the byte is written, so the woken thread is sure to find it.
        // Without the byte it could sleep in poll with no limit.
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(state.wake[1], &byte, 1);
        state.thread.join();
    }
    for (const int end : state.wake) {
        if (end >= 0) ::close(end);
    }
    if (state.listens != nullptr) IceFreeListenObjs(state.listenCount, state.listens);
    State* self = &state;
    // Only the instance that claimed the place puts the old handlers back. One that failed to
    // claim it has no saved handlers to restore.
    if (current.compare_exchange_strong(self, nullptr)) {
        IceSetIOErrorHandler(state.previousIOError);
        IceSetErrorHandler(state.previousError);
        SmsSetErrorHandler(state.previousSmsError);
    }
}

bool SessionManagerStandIn::isListening() const { return state_->thread.joinable(); }

QString SessionManagerStandIn::error() const { return state_->error; }

QString SessionManagerStandIn::address() const { return state_->address; }

// Returns a copy made under the lock, so a test can look at it while the thread goes on. Tests
// poll this to see whether a step has happened.
SessionManagerStandIn::Seen SessionManagerStandIn::seen() const {
    const std::lock_guard lock(state_->mutex);
    return state_->seen;
}

// Returns at once; the saving and the Die message happen on the thread and show up in seen(). The
// type and the limit are stored under one lock, so the thread cannot pair a new type with an old
// limit.
void SessionManagerStandIn::endSession(int saveType, std::chrono::milliseconds saveLimit) {
    {
        const std::lock_guard lock(state_->mutex);
        state_->endRequested = saveType;
        state_->saveLimit = saveLimit;
    }
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(state_->wake[1], &byte, 1);
}

}  // namespace cobaltmere::app::testing
