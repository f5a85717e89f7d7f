/*
 * Decides when the assistant server runs, on which port and with what data, and keeps the pane's
 * copies of connections, activity and hidden conversations current. Switching access, changing the
 * port and opening or closing the archive lead to sync(), which turns the present state into one
 * outcome: off, waiting, starting or running. A start goes from startOn() to a worker and comes
 * back through the mailbox to finishStart(), which accepts it, tries a further port or reports a
 * failure. Keyring work takes a similar path, as a job on a serial executor whose result is posted
 * back. Request threads see the model's state through Shared.
 */
#include "Agents/AgentAccessModel.h"

#include "Cleanup/BackupFreshness.h"
#include "Logging/Log.h"
#include "MCP/KeychainMCPTokenStore.h"
#include "MCP/MCPListener.h"
#include "MCP/MCPPortScan.h"
#include "MCP/MCPRateLimiter.h"
#include "MCP/MCPServer.h"
#include "Support/BackgroundRead.h"
#include "Support/CobaltmereEnvironment.h"
#include "Support/CobaltmereStorage.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"

#include "Archive/Reader/ArchiveReader.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <cstdlib>

namespace cobaltmere::app {

namespace {

// Built on first use; C++ makes that initialisation thread-safe, which matters because both the
// GUI thread and the keyring's worker log through it.
const logging::Logger& mcpLog() {
    static const logging::Logger log("mcp");
    return log;
}

constexpr const char* kEnabledKey = "agents.mcpEnabled";
constexpr const char* kPausedKey = "agents.mcpPaused";
constexpr const char* kPortKey = "agents.mcpPort";
// The two legacy keys are read in load() and removed in applyLoaded(); nothing here writes them.
constexpr const char* kLegacyTextKey = "agents.fullMessageText";
constexpr const char* kLegacyAttachmentsKey = "agents.shareAttachmentFiles";

// Fits the MCP listener to the interface the model drives. It owns the listener by value, so
// dropping the last reference to this object also destroys the listener, with whatever waiting
// that brings.
class RealListener final : public AgentListener {
public:
    RealListener(std::uint16_t port, std::shared_ptr<const mcp::MCPServer> server)
        : listener_(port, std::move(server)) {}
    void start() override { listener_.start(); }
    void stop() override { listener_.stop(); }
    bool isRunning() const override { return listener_.isRunning(); }
    std::uint16_t port() const override { return listener_.port(); }

private:
    mcp::MCPListener listener_;
};

// An exception_ptr can only be examined by throwing it again. The answer steers finishStart():
// true moves on to another port, false ends the attempt as failed.
bool isPortInUse(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const mcp::MCPListenerError& listenerError) {
        return listenerError.kind() == mcp::MCPListenerError::Kind::portInUse;
    } catch (...) {
        return false;
    }
}

// JSON's string escaping, leaving "/" and every character outside ASCII as they are.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the "below
        // 0x20" test; the unsigned copy keeps such bytes on the plain path.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                static const char* hex = "0123456789abcdef";
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string indent(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }

}  // namespace

// What the request threads read: the open reader and the pause flag, each under the lock for a
// single read or write.
struct AgentAccessModel::Shared {
    // A std::mutex is not recursive, so a caller must leave its locked block before calling a
    // method that locks again. The server's closures share ownership of this struct, so it can
    // outlive the model.
    std::mutex lock;
    // Request threads take a copy of the pointer under the lock, so a call already holding the
    // reader keeps it alive after archiveClosed() clears this one.
    std::shared_ptr<archive::ArchiveReader> reader;
    bool paused = false;
    // Hidings asked for and not yet in the archive (setPendingHides).
    std::set<std::int64_t> pendingHides;
};

// Where worker threads post back; the model detaches it when it goes.
struct AgentAccessModel::Mailbox {
    std::mutex mutex;
    AgentAccessModel* model = nullptr;
    // The mutex stays held while the work is queued, so the destructor cannot detach the model
    // between the null check and the call. The queued connection makes the work run later from the
    // GUI thread's event loop, not inside the poster's stack, and Qt drops it if the model is
    // destroyed first. Work posted after the model has detached is discarded without notice.
    void post(std::function<void(AgentAccessModel&)> work) {
        std::lock_guard guard(mutex);
        if (model == nullptr) return;
        AgentAccessModel* target = model;
        QMetaObject::invokeMethod(
            target, [target, work = std::move(work)] { work(*target); }, Qt::QueuedConnection);
    }
};

// What the keyring's worker holds: the store and the log, made there by the first piece of work
// and used by every later one, one piece at a time.
struct AgentAccessModel::Keyring {
    // Both pointers are null until the job queued by load() has run. Later jobs use them without a
    // check, relying on the executor to keep the order.
    std::shared_ptr<mcp::MCPConnectionStore> store;
    std::shared_ptr<mcp::MCPActivityLog> activity;
};

// What the first read hands to the GUI thread.
struct AgentAccessModel::Loaded {
    std::shared_ptr<mcp::MCPConnectionStore> store;
    std::shared_ptr<mcp::MCPActivityLog> activity;
    // The legacy token is gone (moved, malformed or never there): its scope settings may go.
    bool legacyTokenGone = false;
};

AgentAccessModel::AgentAccessModel(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      deps_(std::move(dependencies)),
      shared_(std::make_shared<Shared>()),
      mailbox_(std::make_shared<Mailbox>()),
      hiddenGate_(std::make_unique<LatestReadGate>(
          this, deps_.readExecutor != nullptr ? *deps_.readExecutor : ReadExecutor::pool())),
      keyring_(std::make_shared<Keyring>()) {
    // Must be set before load() queues its job, since post() throws work away while the pointer is
    // null.
    mailbox_->model = this;
    // From here to the executor choice, empty dependencies are filled in, so the rest of the class
    // calls them without checking. The settings store is the exception: it may stay null, and each
    // use tests for it.
    if (!deps_.tokens) deps_.tokens = std::make_shared<mcp::MemoryMCPTokenStore>();
    if (!deps_.portIsFree) deps_.portIsFree = [](std::uint16_t port) { return mcp::MCPListener::portIsFree(port); };
    if (!deps_.makeListener) {
        deps_.makeListener = [](std::uint16_t port, std::shared_ptr<const mcp::MCPServer> server) {
            return std::make_shared<RealListener>(port, std::move(server));
        };
    }
    // On the pools the program waits for at exit, so no start or release outlives what it uses.
    if (!deps_.runStart) {
        deps_.runStart = [](std::function<void()> work) { waitingPool().start(std::move(work)); };
    }
    if (!deps_.release) {
        deps_.release = [](std::shared_ptr<AgentListener> listener) {
            waitingPool().start([listener = std::move(listener)]() mutable { listener.reset(); });
        };
    }
    // A given executor is borrowed, so it has to outlive the model; otherwise the model owns a
    // serial one.
    if (deps_.keyringExecutor != nullptr) {
        keyringExecutor_ = deps_.keyringExecutor;
    } else {
        ownKeyringExecutor_ = std::make_unique<SerialExecutor>();
        keyringExecutor_ = ownKeyringExecutor_.get();
    }
    // One limiter serves all the servers this model makes, so a restart or a port change does not
    // hand callers a fresh allowance.
    rateLimiter_ = std::make_shared<mcp::MCPRateLimiter>(30, 120);

    // The fields are set directly, without changed(), as nothing can be connected yet. Reading
    // enabled_ as true starts no server here: reader_ is still null, and the sync() in
    // archiveOpened() does the starting.
    if (deps_.defaults) {
        enabled_ = deps_.defaults->boolean(kEnabledKey).value_or(false);
        paused_ = deps_.defaults->boolean(kPausedKey).value_or(false);
        port_ = storedPort(*deps_.defaults);
    }
    {
        std::lock_guard guard(shared_->lock);
        shared_->paused = paused_;
    }
    // Queued from the constructor so that it is the first keyring job; the public operations count
    // on the store and log it creates.
    load();
    // Quitting lets the listener go on a worker, which the program waits for before it ends.
    if (auto* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { stopListener(); });
    }
}

// Detaching comes first. A start still running on a worker then finds no model and stops its own
// listener, and no further work is queued for an object being torn down.
AgentAccessModel::~AgentAccessModel() {
    {
        std::lock_guard guard(mailbox_->mutex);
        mailbox_->model = nullptr;
    }
    stopListener();
}

// The earlier single shared token becomes the connection "Earlier setup". Its scope settings are
// removed only once that token is gone (moved, malformed or never there): while the token is
// still in the keyring, a later launch must read the same scopes, never the wider defaults.
void AgentAccessModel::load() {
    std::optional<mcp::MCPScopeSet> legacyScopes;
    if (deps_.defaults) {
        mcp::MCPScopeSet scopes;
        const auto text = deps_.defaults->value(kLegacyTextKey);
        // Message text is granted unless the old setting is an explicit false, while attachments
        // need an explicit true. With text stored as false and no attachment key, the set is
        // empty, and that empty set is still what the migrated connection gets.
        if (!(text && text->is_boolean() && !text->get<bool>())) scopes.insert(mcp::MCPScope::messageText);
        if (deps_.defaults->boolean(kLegacyAttachmentsKey).value_or(false)) {
            scopes.insert(mcp::MCPScope::attachmentFiles);
        }
        legacyScopes = std::move(scopes);
    }
    // The job captures shared pointers and copies instead of the model itself, so it never touches
    // a model that has gone. Without a settings store legacyScopes is empty and the migration is
    // skipped.
    keyringExecutor_->run([keyring = keyring_, mailbox = mailbox_, tokens = deps_.tokens,
                           connectionsFile = deps_.connectionsFile, activityFile = deps_.activityFile,
                           legacyScopes = std::move(legacyScopes)] {
        keyring->activity = std::make_shared<mcp::MCPActivityLog>(activityFile);
        keyring->store = std::make_shared<mcp::MCPConnectionStore>(connectionsFile, tokens);
        Loaded loaded{keyring->store, keyring->activity, false};
        if (legacyScopes) {
            try {
                auto made = keyring->store->migrateLegacyToken("Earlier setup", *legacyScopes,
                                                               std::chrono::system_clock::now());
                if (made) {
                    mcpLog().notice("mcp: the earlier shared token became the connection {}",
                                    {logging::publicArgument(made->id.text())});
                }
            } catch (const std::exception& error) {
                mcpLog().error("mcp: the earlier token could not be moved: {}", {logging::publicArgument(error.what())});
            }
            // Asks the token store again rather than trusting the outcome above: a migration that
            // threw may or may not have left the token behind. If even this read fails, the token
            // counts as present and the old settings stay.
            try {
                loaded.legacyTokenGone = !tokens->load(mcp::MCPConnectionStore::legacyAccount).has_value();
            } catch (...) {
                loaded.legacyTokenGone = false;
            }
        }
        // The observer is stored inside the log, so a strong pointer to the log would form a cycle
        // and keep it alive for good. The weak mailbox likewise lets a late notification end
        // quietly.
        std::weak_ptr<mcp::MCPActivityLog> weakLog = keyring->activity;
        std::weak_ptr<Mailbox> weakMailbox = mailbox;
        keyring->activity->observe([weakLog, weakMailbox] {
            if (auto held = weakMailbox.lock()) {
                // The entries are read when the posted work runs, not when the change happened.
                // After a burst of changes the first run may already pick up the final list, and
                // the later ones then compare equal and emit nothing.
                held->post([weakLog](AgentAccessModel& model) {
                    auto log = weakLog.lock();
                    auto entries = log ? log->entries() : std::vector<mcp::MCPActivityEntry>{};
                    if (entries == model.recent_) return;
                    model.recent_ = std::move(entries);
                    emit model.changed();
                });
            }
        });
        std::weak_ptr<mcp::MCPConnectionStore> weakStore = keyring->store;
        keyring->store->observe([weakStore, weakMailbox] {
            if (auto held = weakMailbox.lock()) {
                held->post([weakStore](AgentAccessModel& model) {
                    auto store = weakStore.lock();
                    auto all = store ? store->all() : std::vector<mcp::MCPConnection>{};
                    if (all == model.connections_) return;
                    model.connections_ = std::move(all);
                    emit model.changed();
                });
            }
        });
        // Posted after both observers are in place, so a change made from here on is either in the
        // lists applyLoaded() reads or announced by an observer.
        mailbox->post([loaded = std::move(loaded)](AgentAccessModel& model) mutable { model.applyLoaded(std::move(loaded)); });
    });
}

void AgentAccessModel::applyLoaded(Loaded loaded) {
    // The store and log must be in place before sync() below, because makeServer() hands both to
    // the server.
    store_ = std::move(loaded.store);
    activity_ = std::move(loaded.activity);
    loaded_ = true;
    connections_ = store_->all();
    recent_ = activity_->entries();
    if (loaded.legacyTokenGone && deps_.defaults) {
        deps_.defaults->remove(kLegacyTextKey);
        deps_.defaults->remove(kLegacyAttachmentsKey);
    }
    emit changed();
    // Goes through sync() rather than straight to startOn(), since access may have been switched
    // off or the archive closed while the read was running; sync() then settles on that state.
    if (startWhenLoaded_) {
        startWhenLoaded_ = false;
        sync();
    }
}

std::unique_ptr<AgentAccessModel> AgentAccessModel::live(std::shared_ptr<SettingsStore> defaults) {
    Dependencies deps;
    deps.defaults = std::move(defaults);
    deps.freshness = std::make_shared<cleanup::SourceFolderFreshnessProbe>();
    if (CobaltmereEnvironment::isTesting()) {
        deps.tokens = std::make_shared<mcp::MemoryMCPTokenStore>();
    } else {
        const auto& redirect = CobaltmereStorage::current();
        const std::filesystem::path folder = CobaltmereStorage::archiveRoot(redirect).parent_path();
        if (redirect.isProbeLaunch()) {
            deps.tokens = std::make_shared<mcp::MemoryMCPTokenStore>();
        } else {
            deps.tokens = std::make_shared<mcp::KeychainMCPTokenStore>();
            deps.connectionsFile = folder / "Agent connections.json";
        }
        deps.activityFile = folder / "Agent activity.json";
    }
    return std::make_unique<AgentAccessModel>(std::move(deps));
}

std::uint16_t AgentAccessModel::storedPort(const SettingsStore& defaults) {
    const auto value = defaults.integer(kPortKey);
    // The range is tested before the cast, which would otherwise wrap: 70000 would become 4464. As
    // it is, 80 and 70000 both give the default.
    if (value && *value >= 1024 && *value <= 65535) return static_cast<std::uint16_t>(*value);
    return defaultPort;
}

bool AgentAccessModel::hasReader() const { return reader_ != nullptr; }

// Emits only on a real change, so repeated sync() calls that reach the same outcome stay silent.
void AgentAccessModel::setStatus(Status status) {
    if (status == status_) return;
    status_ = std::move(status);
    emit changed();
}

// Stops accepting at once; the listener itself, which waits for its running tool calls as it
// goes, is let go on a worker.
void AgentAccessModel::stopListener() {
    // Leaves listener_ null, which finishStart() relies on to recognise a start that was stopped
    // while still under way.
    if (!listener_) return;
    listener_->stop();
    releaseListener(std::move(listener_));
    listener_.reset();
}

void AgentAccessModel::releaseListener(std::shared_ptr<AgentListener> listener) {
    if (listener) deps_.release(std::move(listener));
}

// The reader is kept twice: reader_ for the GUI thread and the shared copy for request threads.
// The shared one is set before sync(), so a server started there finds it. A listener already
// running on the right port is kept when the reader changes, because its server asks for the
// reader through a closure.
void AgentAccessModel::archiveOpened(const std::shared_ptr<archive::ArchiveReader>& reader) {
    reader_ = reader;
    {
        std::lock_guard guard(shared_->lock);
        shared_->reader = reader;
    }
    refreshHidden();
    sync();
}

void AgentAccessModel::archiveClosed() {
    reader_.reset();
    // Cancelled before the list is cleared, so that a read begun for the closed archive does not
    // fill it again.
    hiddenGate_->cancel();
    {
        std::lock_guard guard(shared_->lock);
        shared_->reader.reset();
    }
    if (!(hidden_ == archive::HiddenConversations{})) {
        hidden_ = {};
        emit changed();
    }
    sync();
}

void AgentAccessModel::refreshHidden() {
    if (!reader_) {
        hiddenGate_->cancel();
        if (!(hidden_ == archive::HiddenConversations{})) {
            hidden_ = {};
            emit changed();
        }
        return;
    }
    // Only the newest read lands, so a list read for an earlier reader never replaces a later one.
    auto reader = reader_;
    // Copied under the lock because the read runs on another thread, where the shared set could
    // change underneath it. The result feeds only the pane; the server gets the pending hides
    // through its own closure.
    std::set<std::int64_t> pending;
    {
        std::lock_guard guard(shared_->lock);
        pending = shared_->pendingHides;
    }
    hiddenGate_->start<archive::HiddenConversations>(
        [reader, pending = std::move(pending)] { return reader->hiddenFromAssistants(pending); },
        [this](ReadResult<archive::HiddenConversations> result) {
            archive::HiddenConversations next = result.value ? std::move(*result.value) : archive::HiddenConversations{};
            if (next == hidden_) return;
            hidden_ = std::move(next);
            emit changed();
        });
}

// The request threads see the new set as soon as the block ends. The block must close before
// refreshHidden(), which takes the same lock. An unchanged set returns early and saves a read.
void AgentAccessModel::setPendingHides(std::set<std::int64_t> chatIDs) {
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->pendingHides == chatIDs) return;
        shared_->pendingHides = std::move(chatIDs);
    }
    // The pane lists them as hidden too.
    refreshHidden();
}

// Storing and syncing happen even when the value is unchanged, so switching on again after a
// failed start makes a new attempt.
void AgentAccessModel::setEnabled(bool enabled) {
    if (enabled_ != enabled) {
        enabled_ = enabled;
        emit changed();
    }
    if (deps_.defaults) deps_.defaults->set(kEnabledKey, enabled);
    sync();
}

// Needs no sync(): the listener keeps running, and the server learns of the pause through its
// isPaused closure.
void AgentAccessModel::setPaused(bool paused) {
    if (paused_ != paused) {
        paused_ = paused;
        emit changed();
    }
    if (deps_.defaults) deps_.defaults->set(kPausedKey, paused);
    std::lock_guard guard(shared_->lock);
    shared_->paused = paused;
}

void AgentAccessModel::setPort(std::uint16_t port) {
    // Ports below 1024 are ignored without an error, in line with the range storedPort() accepts;
    // the type itself caps the upper end.
    if (port == port_ || port < 1024) return;
    port_ = port;
    if (deps_.defaults) deps_.defaults->set(kPortKey, static_cast<int>(port));
    emit changed();
    stopListener();
    sync();
}

void AgentAccessModel::sync() {
    // Taken before any branch, so even a sync that ends in "off" makes a start still in flight out
    // of date.
    const std::uint64_t number = ++syncNumber_;
    if (!enabled_) {
        stopListener();
        setStatus(Status::off());
        return;
    }
    if (!reader_) {
        stopListener();
        setStatus(Status::waitingForArchive());
        return;
    }
    // After a move port_ holds the port actually bound, so a server that asked for 8784 and landed
    // on 8786 is kept here rather than restarted.
    if (listener_ && listener_->isRunning() && listener_->port() == port_) {
        setStatus(Status::running(port_));
        return;
    }
    stopListener();
    setStatus(Status::starting());
    // The server needs the connections to know its callers; they are still being read.
    if (!loaded_) {
        // applyLoaded() picks this flag up and syncs again; until then the status stays
        // "starting".
        startWhenLoaded_ = true;
        return;
    }
    startOn(port_, std::nullopt, number);
}

// Requires the first read to have been applied, which sync() ensures. The closures run on request
// threads, so they hold the shared state or a weak store and never the model.
std::shared_ptr<const mcp::MCPServer> AgentAccessModel::makeServer(std::uint16_t port) {
    mcp::MCPServerEnvironment environment;
    environment.port = port;
    std::weak_ptr<mcp::MCPConnectionStore> store = store_;
    environment.authenticate = [store](std::string_view token) -> std::optional<mcp::MCPCaller> {
        // Once the store is gone no token matches a caller, so a server outliving the model turns
        // everyone away.
        if (auto held = store.lock()) return held->authenticate(token);
        return std::nullopt;
    };
    auto shared = shared_;
    environment.reader = [shared] {
        std::lock_guard guard(shared->lock);
        return shared->reader;
    };
    environment.isPaused = [shared] {
        std::lock_guard guard(shared->lock);
        return shared->paused;
    };
    environment.pendingHides = [shared] {
        std::lock_guard guard(shared->lock);
        return shared->pendingHides;
    };
    environment.touch = [store](const mcp::UUID& id) {
        if (auto held = store.lock()) held->touch(id, std::chrono::system_clock::now());
    };
    environment.rateLimiter = rateLimiter_;
    // 512 KiB, as 512 × 1024.
    environment.maxResultBytes = 524288;
    environment.freshnessProbe = deps_.freshness;
    environment.now = [] { return std::chrono::system_clock::now(); };
    return std::make_shared<mcp::MCPServer>(std::move(environment), activity_);
}

// Starts a server on the next port to try: the requested one first, then the free fallbacks above
// it. The listener is kept before it starts, so that a later sync can stop it.
void AgentAccessModel::startOn(std::uint16_t requested, std::optional<std::uint16_t> lastTried, std::uint64_t number) {
    std::uint16_t port = requested;
    if (lastTried) {
        const auto next = mcp::MCPPortScan::nextFree(requested, lastTried, mcp::MCPPortScan::span,
                                                     mcp::MCPPortScan::siblingPorts(), deps_.portIsFree);
        if (!next) {
            const std::string sentence = noFreePortMessage(requested);
            mcpLog().error("mcp did not start: {}", {logging::publicArgument(sentence)});
            setStatus(Status::failed(sentence));
            return;
        }
        port = *next;
    }
    std::shared_ptr<AgentListener> listener = deps_.makeListener(port, makeServer(port));
    listener_ = listener;
    auto mailbox = mailbox_;
    deps_.runStart([listener, mailbox, requested, number] {
        std::exception_ptr error;
        try {
            listener->start();
        } catch (...) {
            // Carried back as a value, because an exception must not escape into the pool's
            // thread.
            error = std::current_exception();
        }
        mailbox->post([listener, error, requested, number](AgentAccessModel& model) mutable {
            model.finishStart(std::move(listener), error, requested, number);
        });
        // This check has to follow the post. Were it made first, the model could go in between,
        // the posted work would be dropped and the listener would go on running. Under the mutex,
        // a model still present here has yet to run its destructor's stopListener().
        std::lock_guard guard(mailbox->mutex);
        // A model that went away while this started leaves nobody to stop the listener.
        if (mailbox->model == nullptr) listener->stop();
    });
}

void AgentAccessModel::finishStart(std::shared_ptr<AgentListener> listener, std::exception_ptr error,
                                   std::uint16_t requested, std::uint64_t number) {
    // Both tests are needed. Quitting stops the listener without a sync, so the number still
    // matches and only the pointer shows it; a later sync that kept this listener shows only in
    // the number.
    if (number != syncNumber_ || listener_ != listener) {
        // A later sync decided. It either kept this listener already running (it is still
        // `listener_`), or replaced or stopped it: then no server may outlive its decision.
        if (listener_ != listener) {
            listener->stop();
            releaseListener(std::move(listener));
        }
        return;
    }
    if (!error) {
        const std::uint16_t bound = listener->port();
        if (bound == requested) {
            portMove_.reset();
        } else {
            // The new port replaces the chosen one and is stored, so the next launch asks for it
            // first.
            if (port_ != bound) port_ = bound;
            if (deps_.defaults) deps_.defaults->set(kPortKey, static_cast<int>(bound));
            portMove_ = PortMove{requested, bound};
        }
        // Set directly instead of through setStatus(), so that changed() goes out once even if the
        // status is equal: the port or the recorded move may have changed as well.
        status_ = Status::running(bound);
        emit changed();
        if (bound != requested) {
            mcpLog().notice("mcp: port {} was in use; listening on {}",
                            {logging::publicArgument(static_cast<std::int64_t>(requested)),
                             logging::publicArgument(static_cast<std::int64_t>(bound))});
            // Called last, when the status, port and portMove_ already agree, so the callback can
            // read them from the model.
            if (onPortMoved) onPortMoved(*portMove_);
        }
        return;
    }
    listener_.reset();
    if (isPortInUse(error)) {
        // The same sync number goes along, so one newer sync overtakes the whole chain of
        // attempts. The status remains "starting" between them.
        const std::uint16_t tried = listener->port();
        // The scan counts from the requested port and goes on above the one just found taken.
        startOn(requested, tried, number);
        return;
    }
    const std::string sentence = failureMessage(error);
    mcpLog().error("mcp did not start: {}", {logging::publicArgument(sentence)});
    setStatus(Status::failed(sentence));
}

std::string AgentAccessModel::noFreePortMessage(std::uint16_t requested) {
    // An empty list means there is no fallback to name; that case must return before back(), which
    // is undefined on an empty container.
    const auto candidates = mcp::MCPPortScan::candidates(requested, mcp::MCPPortScan::span, mcp::MCPPortScan::siblingPorts());
    // Shown beside the port field itself, so it names no place to go.
    if (candidates.empty()) return "Port " + std::to_string(requested) + " is in use by another app: choose another port.";
    return "Port " + std::to_string(requested) + " and the other ports Cobaltmere tries, up to " +
           std::to_string(candidates.back()) + ", are all in use: choose another port.";
}

// The listener's own errors already read as sentences for the user and pass unwrapped, while
// another exception saying "x" becomes "The server could not start (x)." The pointer must not be
// null, as rethrowing a null one is undefined; finishStart() tests for that first.
std::string AgentAccessModel::failureMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const mcp::MCPListenerError& listenerError) {
        return listenerError.what();
    } catch (const std::exception& other) {
        return std::string("The server could not start (") + other.what() + ").";
    } catch (...) {
        return "The server could not start (unknown error).";
    }
}

// ---- Connections

std::optional<std::string> AgentAccessModel::token(const mcp::UUID& id) const {
    return store_ ? store_->token(id) : std::nullopt;
}

std::set<mcp::UUID> AgentAccessModel::unreadable() const { return store_ ? store_->unreadable() : std::set<mcp::UUID>{}; }

void AgentAccessModel::applyConnections(std::vector<mcp::MCPConnection> all, bool setsError,
                                        std::optional<std::string> error) {
    bool change = false;
    // With setsError true and no error, an earlier message is cleared, so a successful add or
    // revoke removes the last failure from view. List and error share a single changed().
    if (setsError && error != lastError_) {
        lastError_ = std::move(error);
        change = true;
    }
    if (all != connections_) {
        connections_ = std::move(all);
        change = true;
    }
    if (change) emit changed();
}

void AgentAccessModel::addConnection(const std::string& name, mcp::MCPScopeSet scopes,
                                     std::function<void(std::optional<mcp::MCPConnection>)> done) {
    // The time is taken when the connection is asked for, not when its turn on the worker comes.
    keyringExecutor_->run([keyring = keyring_, mailbox = mailbox_, name, scopes = std::move(scopes),
                           now = std::chrono::system_clock::now(), done = std::move(done)]() mutable {
        std::optional<mcp::MCPConnection> added;
        std::optional<std::string> error;
        try {
            added = keyring->store->add(name, std::move(scopes), now).first;
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        // A failed addition leaves the list as it was.
        auto all = added ? keyring->store->all() : std::optional<std::vector<mcp::MCPConnection>>();
        mailbox->post([added, error, all = std::move(all), done = std::move(done)](AgentAccessModel& model) mutable {
            // After a failure the model's own list is passed back to it; it compares equal, so
            // only the error can change.
            model.applyConnections(all ? std::move(*all) : model.connections_, true, error);
            // Runs after the lists are applied, so the callback already finds the new connection
            // in connections().
            if (done) done(added);
        });
    });
}

void AgentAccessModel::revoke(const mcp::UUID& id, std::function<void()> done) {
    keyringExecutor_->run([keyring = keyring_, mailbox = mailbox_, id, done = std::move(done)]() mutable {
        std::optional<std::string> error;
        try {
            keyring->store->revoke(id);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        // Unlike an addition, the list is read back after a failure too, so the pane shows what
        // the store holds at that point.
        mailbox->post([error, all = keyring->store->all(), done = std::move(done)](AgentAccessModel& model) mutable {
            model.applyConnections(std::move(all), true, error);
            if (done) done();
        });
    });
}

// The present scopes are read on the worker, after earlier jobs have written theirs, so quick
// toggles build on one another: from {messageText}, granting attachmentFiles and then withdrawing
// messageText ends in {attachmentFiles}. An unknown id, such as one revoked just before, changes
// nothing and posts nothing.
void AgentAccessModel::setScope(mcp::MCPScope scope, bool granted, const mcp::UUID& id) {
    keyringExecutor_->run([keyring = keyring_, mailbox = mailbox_, scope, granted, id] {
        const auto connection = keyring->store->connection(id);
        if (!connection) return;
        mcp::MCPScopeSet scopes = connection->scopes;
        if (granted) {
            scopes.insert(scope);
        } else {
            scopes.erase(scope);
        }
        keyring->store->setScopes(std::move(scopes), id);
        mailbox->post([all = keyring->store->all()](AgentAccessModel& model) mutable {
            // Leaves lastError_ alone, so a scope change does not wipe the message of a failed add
            // or revoke.
            model.applyConnections(std::move(all), false, std::nullopt);
        });
    });
}

void AgentAccessModel::clearActivity() {
    // Posts no result itself; the observer installed by load() brings recent_ up to date.
    keyringExecutor_->run([keyring = keyring_] { keyring->activity->clear(); });
}

// ---- Setup texts

std::string AgentAccessModel::claudeCodeCommand(const std::string& name, std::uint16_t port, const std::string& token) {
    return "claude mcp add --scope user --transport http " + name + " http://127.0.0.1:" + std::to_string(port) +
           "/mcp --header \"Authorization: Bearer " + token + "\"";
}

// Written out by hand, which fixes the key order and spacing of a text meant for pasting. Values
// that vary go through jsonString(), so a quote or backslash in them cannot break the JSON.
std::string AgentAccessModel::httpJSON(std::uint16_t port, const std::string& token) {
    std::string out;
    out += "{\n";
    out += indent(1) + "\"mcpServers\" : {\n";
    out += indent(2) + "\"cobaltmere\" : {\n";
    out += indent(3) + "\"headers\" : {\n";
    out += indent(4) + "\"Authorization\" : " + jsonString("Bearer " + token) + "\n";
    out += indent(3) + "},\n";
    out += indent(3) + "\"type\" : \"http\",\n";
    out += indent(3) + "\"url\" : " + jsonString("http://127.0.0.1:" + std::to_string(port) + "/mcp") + "\n";
    out += indent(2) + "}\n";
    out += indent(1) + "}\n";
    out += "}";
    return out;
}

// For an assistant that launches a program instead of calling a URL: the entry starts this
// executable with a switch and passes the port and token in its environment.
std::string AgentAccessModel::claudeDesktopJSON(std::uint16_t port, const std::string& token,
                                                const std::string& executable) {
    std::string out;
    out += "{\n";
    out += indent(1) + "\"mcpServers\" : {\n";
    out += indent(2) + "\"cobaltmere\" : {\n";
    out += indent(3) + "\"args\" : [\n";
    out += indent(4) + "\"--mcp-stdio\"\n";
    out += indent(3) + "],\n";
    out += indent(3) + "\"command\" : " + jsonString(executable) + ",\n";
    out += indent(3) + "\"env\" : {\n";
    // Environment values are strings, so the port is quoted here, as "8784".
    out += indent(4) + "\"COBALTMERE_MCP_PORT\" : " + jsonString(std::to_string(port)) + ",\n";
    out += indent(4) + "\"COBALTMERE_MCP_TOKEN\" : " + jsonString(token) + "\n";
    out += indent(3) + "}\n";
    out += indent(2) + "}\n";
    out += indent(1) + "}\n";
    out += "}";
    return out;
}

std::string AgentAccessModel::otherAppsText(std::uint16_t port, const std::string& token) {
    return "URL: http://127.0.0.1:" + std::to_string(port) + "/mcp\nHeader: Authorization: Bearer " + token + "\n\n" +
           httpJSON(port, token);
}

std::string AgentAccessModel::executablePath() {
    // Inside an AppImage the executable link points into a temporary mount that disappears when
    // the program ends, so a saved setup needs the path of the image file. An empty variable
    // counts as unset.
    if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') return image;
    std::error_code error;
    // The error_code overload reports failure without throwing, so a system where this link cannot
    // be read falls through to Qt's path.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.string();
    return QCoreApplication::applicationFilePath().toStdString();
}

}  // namespace cobaltmere::app
