#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

// A desktop session manager of the tests' own, speaking the X Session Management Protocol through
// libSM's manager side, so a test can end a real program's session as a logout does, and see
// what the program answered. It listens on a local ICE socket only (address() is what the
// program's SESSION_MANAGER takes), needs no authentication from its clients, and takes their
// registration; as the protocol asks of a manager, a new client is then asked once to save its
// state (no shutdown). On the test's word, endSession() asks each registered client to save
// before a shutdown that allows no interaction, and sends Die once the client says it saved, or
// once the given limit has passed without that. The manager runs on a thread of its own; seen()
// tells the test what it saw. Its client may vanish at any time without harming the test
// process. ICE's error handlers belong to the process: one stand-in at a time, and nothing else
// in the process may use ICE meanwhile.
namespace cobaltmere::app::testing {

class SessionManagerStandIn {
public:
    // Starts listening. isListening() tells whether it does; error() says why not.
    SessionManagerStandIn();
    // Closes every client's connection and stops listening.
    ~SessionManagerStandIn();
    SessionManagerStandIn(const SessionManagerStandIn&) = delete;
    SessionManagerStandIn& operator=(const SessionManagerStandIn&) = delete;

    bool isListening() const;
    QString error() const;
    // The network ids of the local socket, for SESSION_MANAGER.
    QString address() const;

    // What the manager saw, in the order it came. Safe to call from any thread.
    struct Seen {
        // A client registered and answered the first request to save.
        bool registered = false;
        // The shutdown's save request was sent.
        bool shutdownAsked = false;
        // The client's answer to it (SaveYourselfDone's success); none while it has not come.
        std::optional<bool> shutdownSaveSucceeded;
        // How long the answer took.
        std::chrono::milliseconds shutdownSaveTook{0};
        // Die was sent: after the answer, or after the limit without it.
        bool dieSent = false;
        // The client asked to interact with the owner, which the shutdown did not allow.
        bool interactionAsked = false;
        // The client's connection ended, by its CloseConnection or by its socket closing.
        bool closed = false;
        // Each message and event, one a line, for a failure's message.
        QStringList log;
    };
    Seen seen() const;

    // Ends the session: SaveYourself(saveType, shutdown, no interaction, not fast) to every
    // registered client, then Die to each once it said it saved or `saveLimit` has passed.
    // `saveType` is SmSaveLocal, SmSaveGlobal or SmSaveBoth. Returns at once.
    void endSession(int saveType, std::chrono::milliseconds saveLimit);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace cobaltmere::app::testing
