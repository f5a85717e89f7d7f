#pragma once

#include "App/LaunchServices.h"
#include "Archive/Reader/HiddenConversations.h"
#include "MCP/MCPActivityLog.h"
#include "MCP/MCPConnectionStore.h"
#include "MCP/MCPTokenStore.h"

#include <QObject>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cobaltmere::cleanup {
class BackupFreshnessProbe;
}
namespace cobaltmere::mcp {
class MCPServer;
class MCPRateLimiter;
}

namespace cobaltmere::app {

class LatestReadGate;
class ReadExecutor;
class SettingsStore;

// The listener as the model drives it: start() blocks until it listens (or throws the
// listener's error) and runs off the GUI thread; stop() stops accepting at once and may come from
// the GUI thread at any time, also while start() is still running. Destroying it waits for its
// running tool calls, so the model never lets the last reference go on the GUI thread.
class AgentListener {
public:
    virtual ~AgentListener() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual std::uint16_t port() const = 0;
};

// The application's one owner of the assistant server: it starts the server while access is on
// and an archive is open, moves it to a free port when its own is taken, shares the open reader
// and the pause flag with the request threads, and mirrors the connection store and activity
// log for the Agents pane. GUI thread only, apart from what the request threads read through
// the shared state.
//
// Nothing here waits on the keyring or the disk on the GUI thread: the connection store (every
// token), the legacy token's move and the activity log are read on a worker after
// construction, and adding, revoking, changing scopes and clearing the activity run there too,
// one at a time and in the order asked; each result is applied on the GUI thread. Until the
// first read has ended `isLoaded()` is false, the lists are empty and a server that should run
// waits in `starting`. A listener that stops stops accepting at once, on the GUI thread; letting
// it go, which waits for its running tool calls, happens on a worker.
class AgentAccessModel final : public QObject, public AgentAccess {
    Q_OBJECT
public:
    struct Status {
        enum class Kind { off, waitingForArchive, starting, running, failed };
        Kind kind = Kind::off;
        std::uint16_t port = 0;   // running
        std::string message;      // failed
        static Status off() { return {}; }
        static Status waitingForArchive() { return {Kind::waitingForArchive, 0, {}}; }
        static Status starting() { return {Kind::starting, 0, {}}; }
        static Status running(std::uint16_t port) { return {Kind::running, port, {}}; }
        static Status failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
        friend bool operator==(const Status&, const Status&) = default;
    };

    struct Dependencies {
        std::shared_ptr<SettingsStore> defaults;
        std::shared_ptr<mcp::MCPTokenStore> tokens;
        std::optional<std::filesystem::path> connectionsFile;
        std::optional<std::filesystem::path> activityFile;
        std::shared_ptr<cleanup::BackupFreshnessProbe> freshness;
        // The free-port test of the fallback; MCPListener::portIsFree by default.
        std::function<bool(std::uint16_t)> portIsFree;
        // Makes the listener for a server; the real listener by default.
        std::function<std::shared_ptr<AgentListener>(std::uint16_t, std::shared_ptr<const mcp::MCPServer>)> makeListener;
        // Where the hidden set is read; the thread pool by default.
        ReadExecutor* readExecutor = nullptr;
        // Runs a listener's blocking start; the pool of waiting work by default.
        std::function<void(std::function<void()>)> runStart;
        // Where the keyring and the two files are read and written, one piece at a time in the
        // order given; a serial queue on the pool of waiting work by default.
        ReadExecutor* keyringExecutor = nullptr;
        // Lets a stopped listener go, which waits for its running tool calls; on the pool of
        // waiting work by default, which the program waits for before it ends.
        std::function<void(std::shared_ptr<AgentListener>)> release;
    };

    explicit AgentAccessModel(Dependencies dependencies, QObject* parent = nullptr);
    ~AgentAccessModel() override;

    // The production builder: tokens in memory and no files in a test run; tokens in memory and
    // only the activity file in a probe launch; the desktop keyring and both files beside the
    // default archive folder otherwise.
    static std::unique_ptr<AgentAccessModel> live(std::shared_ptr<SettingsStore> defaults);

    // AgentAccess
    void archiveOpened(const std::shared_ptr<archive::ArchiveReader>& reader) override;
    void archiveClosed() override;
    void refreshHidden() override;
    void setPendingHides(std::set<std::int64_t> chatIDs) override;

    void setEnabled(bool enabled);
    void setPaused(bool paused);
    void setPort(std::uint16_t port);
    void sync();

    const Status& status() const { return status_; }
    const std::optional<PortMove>& portMove() const { return portMove_; }
    bool isEnabled() const { return enabled_; }
    bool isPaused() const { return paused_; }
    std::uint16_t port() const { return port_; }
    const std::vector<mcp::MCPConnection>& connections() const { return connections_; }
    const std::vector<mcp::MCPActivityEntry>& recent() const { return recent_; }
    const archive::HiddenConversations& hidden() const { return hidden_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    bool hasReader() const;
    std::shared_ptr<archive::ArchiveReader> reader() const { return reader_; }

    // Whether the connections, their tokens and the activity have been read; until then the
    // lists are empty and the pane says it is still reading them.
    bool isLoaded() const { return loaded_; }
    // The connection's token as read at start-up or made since; none before the read or when it
    // could not be read. Never asks the keyring.
    std::optional<std::string> token(const mcp::UUID& id) const;
    // Connections whose token could not be read at start-up; empty before the read.
    std::set<mcp::UUID> unreadable() const;
    // The activity log once read, else null. Its changes write its file: not on the GUI thread.
    std::shared_ptr<mcp::MCPActivityLog> activityLog() const { return activity_; }

    // Connections. Each runs on the keyring's worker after the operations asked before it, then
    // sets `connections` and `lastError` on the GUI thread and calls `done` there (never when
    // the model has gone by then).
    // Adds a connection with a new token; `done` gets it, or none when the addition failed
    // (`lastError` then says why).
    void addConnection(const std::string& name, mcp::MCPScopeSet scopes,
                       std::function<void(std::optional<mcp::MCPConnection>)> done = {});
    void revoke(const mcp::UUID& id, std::function<void()> done = {});
    void setScope(mcp::MCPScope scope, bool granted, const mcp::UUID& id);
    // Empties the activity log; `recent` follows.
    void clearActivity();

    static std::string noFreePortMessage(std::uint16_t requested);
    static std::string failureMessage(const std::exception_ptr& error);

    // The setup texts handed to assistants.
    static std::string claudeCodeCommand(const std::string& name, std::uint16_t port, const std::string& token);
    static std::string httpJSON(std::uint16_t port, const std::string& token);
    static std::string claudeDesktopJSON(std::uint16_t port, const std::string& token, const std::string& executable);
    // The text for other apps: the URL and header lines, then httpJSON.
    static std::string otherAppsText(std::uint16_t port, const std::string& token);
    // The running program as assistants should start it: $APPIMAGE, else this executable.
    static std::string executablePath();

    static constexpr std::uint16_t defaultPort = 8784;
    // "agents.mcpPort" as read: 1024…65535, else the default.
    static std::uint16_t storedPort(const SettingsStore& defaults);

signals:
    void changed();

private:
    struct Shared;
    struct Mailbox;
    struct Keyring;
    struct Loaded;
    void load();
    void applyLoaded(Loaded loaded);
    // Sets `connections`, and `lastError` to `error` when `setsError`.
    void applyConnections(std::vector<mcp::MCPConnection> all, bool setsError, std::optional<std::string> error);
    void setStatus(Status status);
    void stopListener();
    void releaseListener(std::shared_ptr<AgentListener> listener);
    void startOn(std::uint16_t requested, std::optional<std::uint16_t> lastTried, std::uint64_t number);
    void finishStart(std::shared_ptr<AgentListener> listener, std::exception_ptr error, std::uint16_t requested,
                     std::uint64_t number);
    std::shared_ptr<const mcp::MCPServer> makeServer(std::uint16_t port);

    Dependencies deps_;
    std::shared_ptr<mcp::MCPActivityLog> activity_;
    std::shared_ptr<mcp::MCPConnectionStore> store_;
    std::shared_ptr<mcp::MCPRateLimiter> rateLimiter_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Mailbox> mailbox_;
    std::unique_ptr<LatestReadGate> hiddenGate_;
    std::unique_ptr<ReadExecutor> ownKeyringExecutor_;
    ReadExecutor* keyringExecutor_ = nullptr;
    // What the keyring's worker holds; only ever touched there.
    std::shared_ptr<Keyring> keyring_;
    bool loaded_ = false;
    // A sync that would start a server came before the connections were read.
    bool startWhenLoaded_ = false;

    Status status_;
    std::optional<PortMove> portMove_;
    bool enabled_ = false;
    bool paused_ = false;
    std::uint16_t port_ = defaultPort;
    std::vector<mcp::MCPConnection> connections_;
    std::vector<mcp::MCPActivityEntry> recent_;
    archive::HiddenConversations hidden_;
    std::optional<std::string> lastError_;
    std::shared_ptr<archive::ArchiveReader> reader_;
    std::shared_ptr<AgentListener> listener_;
    // Each sync takes the next number; a start whose sync is no longer the newest changes
    // nothing it finds, and stops its listener unless a later sync already kept it.
    std::uint64_t syncNumber_ = 0;
};

}  // namespace cobaltmere::app
