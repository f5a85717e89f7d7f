/*
 * Drives the agent-access model through starts, stops, port changes and connection edits, and
 * checks the status it shows against the listeners that really run. Several tests build it from a
 * harness of pretend ports, listeners and tokens, which can hold starts back so that a test picks
 * the order in which they end. Others put a gate before the keyring or before a listener's
 * destruction, to show that the GUI thread goes on turning while a worker waits. Outcomes reach
 * the model through the event loop, so a test waits or processes events before it reads them. One
 * test binds real ports on the machine.
 */
#include "Agents/AgentAccessModel.h"

#include "Archive/Reader/ArchiveReader.h"
#include "MCP/MCPListener.h"
#include "MCP/MCPServer.h"
#include "Support/BackgroundRead.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "AppTestEnvironment.h"

#include "Support/WorkerPools.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

namespace cobaltmere::app {
namespace {

using Status = AgentAccessModel::Status;

using testing::waitFor;

// Ports on a pretend machine: which are taken, which the free-port test wrongly calls free, and
// every start that ran.
struct FakeMachine {
    // A start on one of these ports throws. A listener that starts does not add its own port, so
    // two fake listeners may run on the same port and a leftover one shows up.
    std::set<std::uint16_t> taken;
    std::set<std::uint16_t> reportedFree;  // taken, but the free-port test says free
    // In the order asked, with the refused ports included, so a test can check which ports were
    // not even considered.
    std::vector<std::uint16_t> asked;
    std::vector<std::uint16_t> started;
    // Filled only while `manual` is set, oldest first. Taking one out moves the later ones down by
    // one.
    std::deque<std::function<void()>> pendingStarts;
    bool manual = false;
};

// Opens no socket: it only keeps the flags a test reads. It refers to the machine without owning
// it, so the machine has to outlive any start.
class FakeListener final : public AgentListener {
public:
    FakeListener(FakeMachine& machine, std::uint16_t port) : machine_(machine), port_(port) {}
    void start() override {
        machine_.started.push_back(port_);
        // Thrown before `running_` is set, so a refused listener does not count as running.
        if (machine_.taken.contains(port_)) throw mcp::MCPListenerError::portInUse(port_);
        // The worst case: a stop that came before the start does not keep it from listening.
        running_ = true;
    }
    void stop() override {
        // Stays set even if a start follows, which tells a listener that was stopped from one that
        // has not run yet.
        stopped_ = true;
        running_ = false;
    }
    bool isRunning() const override { return running_; }
    std::uint16_t port() const override { return port_; }
    bool stopped() const { return stopped_; }

private:
    FakeMachine& machine_;
    std::uint16_t port_;
    bool running_ = false;
    bool stopped_ = false;
};

// Owns what the model is built from. Members are destroyed in reverse order, so the model goes
// first, while the machine, the listeners and the archive are still there for its callbacks.
struct Harness {
    FakeMachine machine;
    std::shared_ptr<SettingsStore> defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    std::shared_ptr<mcp::MemoryMCPTokenStore> tokens = std::make_shared<mcp::MemoryMCPTokenStore>();
    // Used instead of `tokens` when set.
    std::shared_ptr<mcp::MCPTokenStore> otherTokens;
    // A share of each listener made, so a test can still ask one about its state after the model
    // has let it go. It also means that the model's release does not destroy them.
    std::vector<std::shared_ptr<FakeListener>> listeners;
    testsupport::FixtureArchive fixture;
    std::unique_ptr<AgentAccessModel> model;

    // Makes the model and waits until it has read its connections, unless `untilLoaded` is false.
    void make(bool untilLoaded = true) {
        // The callbacks below capture this harness, so it must stay where it is while the model
        // lives. Settings the model should find at its launch have to be stored before this call.
        AgentAccessModel::Dependencies deps;
        deps.defaults = defaults;
        deps.tokens = otherTokens ? otherTokens : tokens;
        deps.portIsFree = [this](std::uint16_t port) {
            machine.asked.push_back(port);
            // A port in both sets is called free here and then refused by the start, as when
            // another program takes it between the check and the bind.
            return !machine.taken.contains(port) || machine.reportedFree.contains(port);
        };
        deps.makeListener = [this](std::uint16_t port, std::shared_ptr<const mcp::MCPServer>) {
            auto listener = std::make_shared<FakeListener>(machine, port);
            listeners.push_back(listener);
            return listener;
        };
        deps.runStart = [this](std::function<void()> work) {
            // Set `manual` before whatever causes a start. Otherwise the start runs within the
            // model's own call, and `settled()` then waits for its outcome to show in the status.
            if (machine.manual) {
                machine.pendingStarts.push_back(std::move(work));
            } else {
                work();
            }
        };
        model = std::make_unique<AgentAccessModel>(std::move(deps));
        // A test whose keyring waits at a gate passes false, since the loading cannot end before
        // the gate opens.
        if (untilLoaded) {
            waitFor([&] { return model->isLoaded(); });
        }
    }
    // A new reader over the same archive at each call, which lets a test act out a reader replaced
    // after an import or an archive opened again.
    std::shared_ptr<archive::ArchiveReader> reader() { return std::make_shared<archive::ArchiveReader>(fixture.root()); }
    // Ends at any status but starting, a failure included, so the caller still has to check which
    // one it got.
    void settled() {
        waitFor([&] { return model->status().kind != Status::Kind::starting; });
    }
    void runStart(std::size_t index) {
        // Moved out and erased before it runs, because a start that finds its port taken leads the
        // model to queue another. After entry 0 is taken, the former entry 1 is entry 0.
        auto work = std::move(machine.pendingStarts.at(index));
        machine.pendingStarts.erase(machine.pendingStarts.begin() + static_cast<long>(index));
        work();
        // Gives the model its turns of the event loop to take in the start's outcome before the
        // caller reads the status.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // The listeners still running; the shown status must agree with them.
    std::vector<std::uint16_t> running() const {
        // One entry for each running listener, repeated ports included, so comparing the whole
        // list also catches a second listener that should have been stopped.
        std::vector<std::uint16_t> ports;
        for (const auto& listener : listeners) {
            if (listener->isRunning()) ports.push_back(listener->port());
        }
        return ports;
    }
};

// Each row stores a port with the server switched on, makes some ports taken and opens an archive,
// then checks where the model ends up.
TEST(AgentAccessModel, PortFallbackTable) {
    struct Case {
        const char* name;
        std::uint16_t requested;
        std::set<std::uint16_t> taken;
        std::set<std::uint16_t> reportedFree;
        // No value means that no port could be bound, and the status must carry `failure`.
        std::optional<std::uint16_t> bound;
        std::string failure;
    };
    std::set<std::uint16_t> everything;
    // From the requested 8784 up to 8816, both included, so no port the model may try is left.
    for (int port = 8784; port <= 8816; ++port) everything.insert(static_cast<std::uint16_t>(port));
    // In the second row 8786 is taken and 8787 to 8802 are passed over, so the next candidate is
    // 8803. In the third, 8784 is taken and 8785 passes the check but its start throws, so the
    // model must go on to 8786 and not give up.
    const std::vector<Case> cases = {
        {"the next port up", 8784, {8784}, {}, 8785, ""},
        {"past the sibling programs' ports", 8786, {8786}, {}, 8803, ""},
        {"a port called free that is taken", 8784, {8784, 8785}, {8785}, 8786, ""},
        {"everything taken", 8784, everything, {}, std::nullopt,
         "Port 8784 and the other ports Cobaltmere tries, up to 8816, are all in use: choose another port."},
        {"no candidates above 65535", 65535, {65535}, {}, std::nullopt,
         "Port 65535 is in use by another app: choose another port."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Harness harness;
        harness.defaults->set("agents.mcpEnabled", true);
        harness.defaults->set("agents.mcpPort", test.requested);
        harness.machine.taken = test.taken;
        harness.machine.reportedFree = test.reportedFree;
        harness.make();
        std::vector<AgentAccess::PortMove> moves;
        // Attached before the archive opens, because opening it begins the start whose move is to
        // be recorded.
        harness.model->onPortMoved = [&](const AgentAccess::PortMove& move) { moves.push_back(move); };
        // The stored switch is on, yet the status is still off: here nothing brings the model to
        // look at the switch until the archive opens.
        EXPECT_EQ(harness.model->status(), Status::off());
        harness.model->archiveOpened(harness.reader());
        harness.settled();
        // It is not enough that no port from 8787 to 8802 is bound: the model must not even ask
        // whether one is free.
        for (const std::uint16_t asked : harness.machine.asked) {
            EXPECT_FALSE(asked >= 8787 && asked <= 8802) << asked;
        }
        if (test.bound) {
            EXPECT_EQ(harness.model->status(), Status::running(*test.bound));
            EXPECT_EQ(harness.model->port(), *test.bound);
            // The bound port replaces the stored one, while `portMove()` still tells which port
            // was asked for first.
            EXPECT_EQ(harness.defaults->integer("agents.mcpPort"), *test.bound);
            ASSERT_TRUE(harness.model->portMove().has_value());
            EXPECT_EQ(harness.model->portMove()->requested, test.requested);
            EXPECT_EQ(harness.model->portMove()->bound, *test.bound);
            ASSERT_EQ(moves.size(), 1u);
            EXPECT_EQ(moves[0].bound, *test.bound);
            EXPECT_EQ(harness.running(), std::vector<std::uint16_t>{*test.bound});
        } else {
            // A fallback that fails keeps the requested port and reports no move. The message
            // names the upper end of the search only if there was something to search: above 65535
            // there is no port, so that row gets the shorter text.
            EXPECT_EQ(harness.model->status(), Status::failed(test.failure));
            EXPECT_EQ(harness.model->port(), test.requested);
            EXPECT_TRUE(moves.empty());
            EXPECT_TRUE(harness.running().empty());
        }
    }
}

// A missing value and one outside 1024 to 65535 read as 8784, and both ends of the range are kept.
// The check has to come before the value is narrowed to 16 bits: 70000 would become 4464 and -5
// would become 65531, and both would pass as usable.
TEST(AgentAccessModel, StoredPortReadsOnlyUsablePorts) {
    const std::vector<std::pair<std::optional<int>, std::uint16_t>> cases = {
        {std::nullopt, 8784}, {80, 8784}, {70000, 8784}, {-5, 8784}, {1024, 1024}, {65535, 65535}};
    for (const auto& [stored, expected] : cases) {
        SettingsStore defaults{std::filesystem::path()};
        if (stored) defaults.set("agents.mcpPort", *stored);
        EXPECT_EQ(AgentAccessModel::storedPort(defaults), expected);
    }
}

// One model goes through all the steps, and each step starts from the state the one before it
// left, so their order matters.
TEST(AgentAccessModel, SyncFollowsSwitchReaderAndPort) {
    Harness harness;
    harness.make();
    harness.model->setEnabled(true);
    EXPECT_EQ(harness.model->status(), Status::waitingForArchive());
    harness.model->archiveOpened(harness.reader());
    harness.settled();
    EXPECT_EQ(harness.model->status(), Status::running(8784));
    // Holds on to the first listener, since `listeners.back()` becomes another one once the port
    // changes.
    const auto first = harness.listeners.back();

    // A fresh reader after an import keeps the same listener.
    harness.model->archiveOpened(harness.reader());
    // Read without settling first: the server must not go through a restart, which would show as
    // another status or as a second listener.
    EXPECT_EQ(harness.model->status(), Status::running(8784));
    EXPECT_EQ(harness.listeners.size(), 1u);

    // Pausing changes neither the status nor the listener.
    harness.model->setPaused(true);
    EXPECT_EQ(harness.defaults->boolean("agents.mcpPaused"), true);
    EXPECT_TRUE(first->isRunning());

    // The same port, or one below 1024, changes nothing.
    harness.model->setPort(8784);
    harness.model->setPort(1023);
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(harness.listeners.size(), 1u);

    harness.model->setPort(9100);
    harness.settled();
    EXPECT_EQ(harness.model->status(), Status::running(9100));
    // The move to 9100 has to stop the old listener as well as start the new one, or two ports
    // would answer.
    EXPECT_TRUE(first->stopped());
    EXPECT_EQ(harness.running(), std::vector<std::uint16_t>{9100});

    harness.model->archiveClosed();
    // The switch is still on after a close, so the status is waiting and not off.
    EXPECT_EQ(harness.model->status(), Status::waitingForArchive());
    EXPECT_TRUE(harness.running().empty());

    // Brings a listener up again, so that switching off has something to stop.
    harness.model->archiveOpened(harness.reader());
    harness.settled();
    harness.model->setEnabled(false);
    EXPECT_EQ(harness.model->status(), Status::off());
    EXPECT_EQ(harness.defaults->boolean("agents.mcpEnabled"), false);
    EXPECT_TRUE(harness.running().empty());
}

// Starts that end after later syncs never leave a listener running against the shown status.
TEST(AgentAccessModel, OverlappingSyncsKeepStatusTrue) {
    {
        SCOPED_TRACE("switched off while starting");
        Harness harness;
        harness.machine.manual = true;
        harness.make();
        harness.model->setEnabled(true);
        harness.model->archiveOpened(harness.reader());
        EXPECT_EQ(harness.model->status(), Status::starting());
        harness.model->setEnabled(false);
        EXPECT_EQ(harness.model->status(), Status::off());
        // The held start runs after the switch went off, and the fake listens whether or not it
        // was stopped before. The model therefore has to notice that the start is outdated and
        // stop the listener once it has ended.
        harness.runStart(0);
        EXPECT_EQ(harness.model->status(), Status::off());
        EXPECT_TRUE(harness.running().empty());
    }
    {
        SCOPED_TRACE("a new port while starting, the older start ending last");
        Harness harness;
        harness.machine.manual = true;
        harness.make();
        harness.model->setEnabled(true);
        harness.model->archiveOpened(harness.reader());
        harness.model->setPort(9200);
        // Entry 0 starts 8784 and entry 1 starts 9200. Running entry 1 first leaves the older
        // start at 0, so it ends last and must neither take over the status nor stay listening.
        ASSERT_EQ(harness.machine.pendingStarts.size(), 2u);
        harness.runStart(1);
        EXPECT_EQ(harness.model->status(), Status::running(9200));
        harness.runStart(0);
        EXPECT_EQ(harness.model->status(), Status::running(9200));
        EXPECT_EQ(harness.running(), std::vector<std::uint16_t>{9200});
    }
    {
        SCOPED_TRACE("off and on again while starting, in either order");
        for (const bool olderFirst : {true, false}) {
            Harness harness;
            harness.machine.manual = true;
            harness.make();
            harness.model->setEnabled(true);
            harness.model->archiveOpened(harness.reader());
            harness.model->setEnabled(false);
            harness.model->setEnabled(true);
            ASSERT_EQ(harness.machine.pendingStarts.size(), 2u);
            // Both starts are for 8784, so the port alone cannot tell the outdated one from the
            // current one. Whichever runs here, the other is then at index 0.
            harness.runStart(olderFirst ? 0 : 1);
            harness.runStart(0);
            EXPECT_EQ(harness.model->status(), Status::running(8784));
            // The fake lets both listen on 8784, so a count of one proves that the outdated
            // listener was stopped.
            EXPECT_EQ(harness.running().size(), 1u);
        }
    }
    {
        SCOPED_TRACE("the archive closes during a port fallback");
        Harness harness;
        harness.machine.manual = true;
        harness.machine.taken = {8784};
        harness.make();
        harness.model->setEnabled(true);
        harness.model->archiveOpened(harness.reader());
        harness.runStart(0);  // 8784 taken: the fallback queues 8785
        ASSERT_EQ(harness.machine.pendingStarts.size(), 1u);
        // The close falls between the failed try and the next. The start for 8785 still runs and
        // succeeds, but it must be stopped and not be reported as a move.
        harness.model->archiveClosed();
        harness.runStart(0);
        EXPECT_EQ(harness.model->status(), Status::waitingForArchive());
        EXPECT_TRUE(harness.running().empty());
        EXPECT_FALSE(harness.model->portMove().has_value());
    }
}

TEST(AgentAccessModel, RealListenerMovesOffATakenPort) {
    // Something else listens on a port; the model's real listener moves to the next one.
    mcp::MCPListener other(0 + 18784, [](const mcp::HTTPRequestMessage&) { return mcp::HTTPResponseMessage{}; });
    try {
        other.start();
    } catch (const mcp::MCPListenerError&) {
        // A port already in use here says nothing about the model, so the test is skipped and does
        // not fail.
        GTEST_SKIP() << "port 18784 is in use on this machine";
    }
    auto defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    defaults->set("agents.mcpEnabled", true);
    defaults->set("agents.mcpPort", 18784);
    // Only the settings are given, so the listener, the port check and the way a start is run are
    // the model's own.
    AgentAccessModel::Dependencies deps;
    deps.defaults = defaults;
    AgentAccessModel model(std::move(deps));
    testsupport::FixtureArchive fixture;
    model.archiveOpened(std::make_shared<archive::ArchiveReader>(fixture.root()));
    waitFor([&] { return model.status().kind != Status::Kind::starting; });
    ASSERT_EQ(model.status().kind, Status::Kind::running);
    // Not compared with 18785, because the ports just above may be in use on this machine too.
    EXPECT_GT(model.status().port, 18784);
    EXPECT_FALSE(mcp::MCPListener::portIsFree(model.status().port));
    model.setEnabled(false);
    // A real port may come free a little after the switch goes off, so this waits for it.
    waitFor([&] { return mcp::MCPListener::portIsFree(model.port()); });
}

// A token store whose legacy item cannot be read, as with a locked keyring.
class LockedLegacyStore final : public mcp::MCPTokenStore {
public:
    std::optional<std::string> load(std::string_view account) override {
        // Throwing differs from returning no value, which would mean that there is no legacy
        // token. Other accounts are read as usual.
        if (account == mcp::MCPConnectionStore::legacyAccount) throw mcp::KeychainStatus(mcp::KeychainStatus::interactionNotAllowed);
        return inner.load(account);
    }
    void save(std::string_view token, std::string_view account) override { inner.save(token, account); }
    void clear(std::string_view account) override { inner.clear(account); }
    // Open to the test, which puts the legacy token in here directly.
    mcp::MemoryMCPTokenStore inner;
};

// A token of the earlier setup becomes one connection, with its scopes taken from two old
// switches. The first row shows what missing switches mean: message text is shared and attachment
// files are not.
TEST(AgentAccessModel, LegacyMigrationTable) {
    const std::string legacy(64, 'a');
    struct Case {
        const char* name;
        bool token;
        bool locked;
        std::optional<bool> fullText;
        std::optional<bool> attachments;
        // The scopes of the one connection expected, or no value where none may be made.
        std::optional<mcp::MCPScopeSet> made;
        bool keysRemoved;
    };
    using S = mcp::MCPScope;
    const std::vector<Case> cases = {
        {"token, no keys", true, false, std::nullopt, std::nullopt, mcp::MCPScopeSet{S::messageText}, true},
        {"text off, attachments on", true, false, false, true, mcp::MCPScopeSet{S::attachmentFiles}, true},
        {"both on", true, false, true, true, mcp::MCPScopeSet{S::messageText, S::attachmentFiles}, true},
        {"no token", false, false, false, true, std::nullopt, true},
        {"token unreadable: the narrow settings stay for the next launch", true, true, false, false, std::nullopt,
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto defaults = std::make_shared<SettingsStore>(std::filesystem::path());
        // A missing key and a stored false mean different things to the migration, so a key is
        // written only if the row has a value for it.
        if (test.fullText) defaults->set("agents.fullMessageText", *test.fullText);
        if (test.attachments) defaults->set("agents.shareAttachmentFiles", *test.attachments);
        std::shared_ptr<mcp::MCPTokenStore> tokens;
        // Stays null in the locked row. It is read again only in rows that expect a connection,
        // and none of those is locked.
        std::shared_ptr<mcp::MemoryMCPTokenStore> memory;
        if (test.locked) {
            auto locked = std::make_shared<LockedLegacyStore>();
            locked->inner.save(legacy, mcp::MCPConnectionStore::legacyAccount);
            tokens = locked;
        } else {
            memory = std::make_shared<mcp::MemoryMCPTokenStore>();
            if (test.token) memory->save(legacy, mcp::MCPConnectionStore::legacyAccount);
            tokens = memory;
        }
        AgentAccessModel::Dependencies deps;
        deps.defaults = defaults;
        deps.tokens = tokens;
        AgentAccessModel model(std::move(deps));
        waitFor([&] { return model.isLoaded(); });
        if (test.made) {
            ASSERT_EQ(model.connections().size(), 1u);
            const auto& connection = model.connections()[0];
            EXPECT_EQ(connection.name, "Earlier setup");
            EXPECT_EQ(connection.scopes, *test.made);
            // The token itself is carried over, so a program set up with it can go on using it,
            // and it leaves the legacy account, so it cannot be migrated a second time.
            EXPECT_EQ(model.token(connection.id), legacy);
            EXPECT_FALSE(memory->load(mcp::MCPConnectionStore::legacyAccount).has_value());
        } else {
            EXPECT_TRUE(model.connections().empty());
        }
        if (test.keysRemoved) {
            EXPECT_FALSE(defaults->value("agents.fullMessageText").has_value());
            EXPECT_FALSE(defaults->value("agents.shareAttachmentFiles").has_value());
        }
        // With no token the switches have nothing to apply to and are removed. With an unreadable
        // one they must stay: a later migration that found no text switch would share message
        // text, though the owner had turned it off.
        if (!test.keysRemoved) {
            EXPECT_EQ(defaults->boolean("agents.fullMessageText"), test.fullText);
            EXPECT_EQ(defaults->boolean("agents.shareAttachmentFiles"), test.attachments);
        }
    }
}

// Runs an operation of the keyring's worker to its end: `start` is given the completion to pass
// on. The state is shared, since a completion may come after a failed wait.
template <typename Result>
std::optional<Result> finished(const std::function<void(std::function<void(Result)>)>& start) {
    auto result = std::make_shared<std::optional<Result>>();
    start([result](Result value) { *result = std::move(value); });
    waitFor([&] { return result->has_value(); });
    // No value means that the wait ended before the completion came.
    return *result;
}

std::optional<mcp::MCPConnection> added(AgentAccessModel& model, const std::string& name, mcp::MCPScopeSet scopes) {
    using Added = std::optional<mcp::MCPConnection>;
    // The completion's own value is optional too, so there are two layers: no answer in time, and
    // an answer that nothing was made. Both come back as no value, and the caller looks at
    // `lastError()` for the reason.
    auto result = finished<Added>([&](std::function<void(Added)> done) { model.addConnection(name, scopes, done); });
    return result ? *result : std::nullopt;
}

void revoked(AgentAccessModel& model, const mcp::UUID& id) {
    // Revoking completes without a value, so `true` only gives `finished` something to wait for.
    // It does not mean that the revoking succeeded: that is read from `lastError()`.
    finished<bool>([&](std::function<void(bool)> done) { model.revoke(id, [done] { done(true); }); });
}

TEST(AgentAccessModel, ConnectionOperationsReportTheirFailures) {
    Harness harness;
    harness.make();
    auto& model = *harness.model;
    // A name of blanks alone counts as no name, and the list stays as it was.
    EXPECT_FALSE(added(model, "   ", {}).has_value());
    EXPECT_EQ(model.lastError(), "Give the connection a name.");
    EXPECT_TRUE(model.connections().empty());

    // The blanks go first and the cut to 60 comes after. The other way round, the cut would keep
    // two blanks and 58 letters, and the name would end up with 58.
    const auto made = added(model, "  " + std::string(70, 'x') + "  ", {mcp::MCPScope::messageText});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->name, std::string(60, 'x'));
    // A success clears the error left by the refused name.
    EXPECT_FALSE(model.lastError().has_value());
    ASSERT_EQ(model.connections().size(), 1u);
    EXPECT_EQ(model.token(made->id)->size(), 64u);

    // `setScope` takes no completion, so the test watches the connection until it shows the
    // expected scopes.
    const auto scopesAre = [&](mcp::MCPScopeSet expected) {
        waitFor([&] { return model.connections().size() == 1 && model.connections()[0].scopes == expected; });
        return true;
    };
    model.setScope(mcp::MCPScope::attachmentFiles, true, made->id);
    EXPECT_TRUE(scopesAre({mcp::MCPScope::messageText, mcp::MCPScope::attachmentFiles}));
    model.setScope(mcp::MCPScope::messageText, false, made->id);
    // Asked twice with no wait between: removing a scope that is already going must change nothing
    // more.
    model.setScope(mcp::MCPScope::messageText, false, made->id);
    EXPECT_TRUE(scopesAre({mcp::MCPScope::attachmentFiles}));

    // A random id belongs to no connection. The completion comes all the same, and the successful
    // revoke after it clears the error.
    revoked(model, mcp::UUID::random());
    EXPECT_EQ(model.lastError(), "That connection no longer exists.");
    revoked(model, made->id);
    EXPECT_FALSE(model.lastError().has_value());
    EXPECT_TRUE(model.connections().empty());
    EXPECT_TRUE(harness.tokens->accounts().empty()) << "the revoked token is cleared from the keyring";
}

// Compared character for character, with the order of keys, the indents and the blank before each
// colon in the JSON.
TEST(AgentAccessModel, SetupTextsAreExact) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // A port other than the usual 8784, so a port fixed in the text would be noticed.
    EXPECT_EQ(AgentAccessModel::claudeCodeCommand("cobaltmere", 8785, token),
              "claude mcp add --scope user --transport http cobaltmere http://127.0.0.1:8785/mcp --header "
              "\"Authorization: Bearer " +
                  token + "\"");
    EXPECT_EQ(AgentAccessModel::httpJSON(8784, token),
              "{\n"
              "  \"mcpServers\" : {\n"
              "    \"cobaltmere\" : {\n"
              "      \"headers\" : {\n"
              "        \"Authorization\" : \"Bearer " + token + "\"\n"
              "      },\n"
              "      \"type\" : \"http\",\n"
              "      \"url\" : \"http://127.0.0.1:8784/mcp\"\n"
              "    }\n"
              "  }\n"
              "}");
    // The path holds blanks, quotes and a letter outside ASCII: the quotes must be escaped and the
    // letter left as it is.
    EXPECT_EQ(AgentAccessModel::claudeDesktopJSON(8784, token, "/opt/Cobaltmere Beta/bin/cobaltmere \"é\""),
              "{\n"
              "  \"mcpServers\" : {\n"
              "    \"cobaltmere\" : {\n"
              "      \"args\" : [\n"
              "        \"--mcp-stdio\"\n"
              "      ],\n"
              "      \"command\" : \"/opt/Cobaltmere Beta/bin/cobaltmere \\\"é\\\"\",\n"
              "      \"env\" : {\n"
              "        \"COBALTMERE_MCP_PORT\" : \"8784\",\n"
              "        \"COBALTMERE_MCP_TOKEN\" : \"" + token + "\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}");
    // The URL line with its break takes 31 characters and the header up to the token 30, so the 90
    // compared reach 29 characters into the token.
    EXPECT_EQ(AgentAccessModel::otherAppsText(8784, token).substr(0, 90),
              "URL: http://127.0.0.1:8784/mcp\nHeader: Authorization: Bearer " + token.substr(0, 29));
    // Covers what the comparison above leaves out: the token's end, an empty line and then the
    // JSON.
    EXPECT_NE(AgentAccessModel::otherAppsText(8784, token).find(token + "\n\n{\n  \"mcpServers\""), std::string::npos);
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// The hidden set read for an earlier reader never replaces the one read for a later reader,
// whichever read ends last.
TEST(AgentAccessModel, AnOlderHiddenListNeverLandsAfterANewerOne) {
    // Fills an archive with one chat, hides that chat and returns its id, which is what the
    // model's hidden set should hold once it has read this archive.
    const auto archiveHiding = [](testsupport::FixtureArchive& fixture, const std::string& guid) {
        const auto chat = fixture.addChat({.guid = guid});
        fixture.addMessage({.guid = guid + "-m", .chatID = chat, .text = u"hi"});
        const std::vector<std::int64_t> chats{chat};
        archive::setHiddenFromAssistants(fixture.archive(), chats, true, archive::ArchiveDate{});
        return chat;
    };
    testsupport::FixtureArchive first;
    testsupport::FixtureArchive second;
    const auto firstChat = archiveHiding(first, "iMessage;-;+15550001");
    const auto secondChat = archiveHiding(second, "iMessage;-;+15550002");
    // Declared before the model, which is given only a pointer to it, so it is destroyed after the
    // model.
    ManualReadExecutor reads;
    AgentAccessModel::Dependencies deps;
    deps.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
    deps.readExecutor = &reads;
    AgentAccessModel model(std::move(deps));
    model.archiveOpened(std::make_shared<archive::ArchiveReader>(first.root()));
    model.archiveOpened(std::make_shared<archive::ArchiveReader>(second.root()));
    // The second archive is opened without closing the first. Its read does not replace the queued
    // one, so both can be run in either order.
    ASSERT_EQ(reads.pendingCount(), 2u);
    // Runs the second archive's read first, which leaves the outdated one to end last.
    reads.runLast();
    waitFor([&] { return !model.hidden().chatIDs.empty(); });
    EXPECT_TRUE(model.hidden().chatIDs.contains(secondChat));
    reads.runNext();
    // There is no change to wait for here, so a few turns of the loop give a wrongly accepted
    // result the time to land.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(model.hidden().chatIDs.contains(secondChat));
    EXPECT_EQ(model.hidden().chatIDs.size(), 1u) << firstChat;

    // Closing the archive empties the set, and a read still running lands nowhere.
    model.refreshHidden();
    model.archiveClosed();
    reads.runAll();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(model.hidden().chatIDs.empty());
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// A gate that holds whoever passes it off the GUI thread until the test opens it, and notes a
// pass on the GUI thread instead of holding it there. Shared with the workers, which may still
// hold it when a failed test ends; opened when the test ends.
struct Gate {
    // Taken from whichever thread makes the gate, so a gate has to be made on the GUI thread.
    QThread* const guiThread = QThread::currentThread();
    std::mutex mutex;
    std::condition_variable opened;
    // Guarded by `mutex`. The two fields after it are atomic because the test reads them without
    // the lock.
    bool open = false;
    // How many threads are inside `pass()` now. It rises before the lock is taken, so a test that
    // sees it above 0 knows a worker has arrived, though it may not be asleep yet.
    std::atomic<int> waiting = 0;
    std::atomic<bool> passedOnGuiThread = false;

    void pass() {
        if (QThread::currentThread() == guiThread) {
            // The GUI thread is the one that opens the gate, so holding it here would leave nobody
            // to let it go on. The flag is not cleared again, so one check at the end covers all
            // earlier passes.
            passedOnGuiThread = true;
            return;
        }
        ++waiting;
        std::unique_lock lock(mutex);
        // The condition is looked at before sleeping, so an open gate holds nobody. After two
        // minutes a worker goes on even if the gate is still shut.
        opened.wait_for(lock, std::chrono::minutes(2), [&] { return open; });
        --waiting;
    }
    void setOpen(bool value) {
        {
            // Changed under the lock, so a worker that has just found the gate shut cannot miss
            // the notice before it falls asleep.
            std::lock_guard lock(mutex);
            open = value;
        }
        opened.notify_all();
    }
};

std::shared_ptr<Gate> shutGate() {
    return std::shared_ptr<Gate>(new Gate, [](Gate* gate) {
        gate->setOpen(true);
        delete gate;
    });
}

// Counts the GUI thread's turns of its event loop while it lives.
struct Turns {
    // The timer fires only while the event loop of the thread that made it runs, so a blocked GUI
    // thread leaves `count` standing still.
    Turns() {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++count; });
        timer.start();
    }
    // The loop turned `more` times from now.
    bool keepTurning(int more = 5) {
        // Counted from now, so earlier turns do not help. Five more take about 50 ms at the
        // timer's 10 ms.
        const int until = count + more;
        waitFor([&] { return count >= until; });
        return true;
    }
    QTimer timer;
    int count = 0;
};

// A keyring that answers only when the test opens the gate, as a locked keyring waiting for its
// owner's password or a stuck Secret Service would.
class GatedTokens final : public mcp::MCPTokenStore {
public:
    explicit GatedTokens(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::optional<std::string> load(std::string_view account) override {
        // The gate comes before the store itself, so nothing is read or written while it is shut.
        gate_->pass();
        return inner.load(account);
    }
    void save(std::string_view token, std::string_view account) override {
        gate_->pass();
        inner.save(token, account);
    }
    void clear(std::string_view account) override {
        gate_->pass();
        inner.clear(account);
    }
    mcp::MemoryMCPTokenStore inner;

private:
    std::shared_ptr<Gate> gate_;
};

TEST(AgentAccessModel, AKeyringThatHangsNeverHoldsTheGuiThread) {
    const auto gate = shutGate();
    Harness harness;
    auto tokens = std::make_shared<GatedTokens>(gate);
    // Stored past the gate: a save through `tokens` would be noted as a pass on the GUI thread and
    // spoil the checks below.
    tokens->inner.save(std::string(64, 'b'), mcp::MCPConnectionStore::legacyAccount);
    harness.otherTokens = tokens;
    harness.defaults->set("agents.mcpEnabled", true);
    harness.defaults->set("agents.fullMessageText", false);
    harness.make(false);
    AgentAccessModel& model = *harness.model;
    ASSERT_FALSE(gate->passedOnGuiThread) << "the construction asked the keyring on the GUI thread";
    // Without this the turns counted next would prove nothing, as the worker might not have
    // reached the keyring yet.
    waitFor([&] { return gate->waiting > 0; });
    Turns turns;
    EXPECT_TRUE(turns.keepTurning()) << "the GUI thread waits for the keyring";
    EXPECT_FALSE(model.isLoaded());
    EXPECT_TRUE(model.connections().empty());

    // A server asked for meanwhile waits for the connections, which tell it its callers.
    model.archiveOpened(harness.reader());
    EXPECT_EQ(model.status(), Status::starting());
    EXPECT_TRUE(harness.listeners.empty());

    gate->setOpen(true);
    // The opened gate lets the worker read the old token and finish the migration, and the server
    // that was waiting for the connections can then start.
    waitFor([&] { return model.isLoaded(); });
    ASSERT_EQ(model.connections().size(), 1u);
    EXPECT_EQ(model.connections()[0].name, "Earlier setup");
    EXPECT_EQ(model.token(model.connections()[0].id), std::string(64, 'b'));
    EXPECT_FALSE(harness.defaults->value("agents.fullMessageText").has_value()) << "moved, so its setting goes";
    harness.settled();
    EXPECT_EQ(model.status(), Status::running(8784));

    // Adding and revoking wait for the keyring on its worker too.
    gate->setOpen(false);
    // The outer layer says whether the completion came and the inner one whether a connection was
    // made. Shared, because the completion may come after a failed test has ended.
    auto added = std::make_shared<std::optional<std::optional<mcp::MCPConnection>>>();
    model.addConnection("Laptop", {}, [added](std::optional<mcp::MCPConnection> made) { *added = made; });
    waitFor([&] { return gate->waiting > 0; });
    EXPECT_TRUE(turns.keepTurning());
    EXPECT_FALSE(added->has_value());
    // The list is not changed ahead of the keyring: the new connection shows only after the
    // keyring has answered.
    EXPECT_EQ(model.connections().size(), 1u);
    gate->setOpen(true);
    waitFor([&] { return added->has_value(); });
    ASSERT_TRUE(added->value().has_value());
    EXPECT_EQ(model.connections().size(), 2u);
    EXPECT_TRUE(model.token(added->value()->id).has_value());

    gate->setOpen(false);
    auto revokedIt = std::make_shared<bool>(false);
    model.revoke(added->value()->id, [revokedIt] { *revokedIt = true; });
    waitFor([&] { return gate->waiting > 0; });
    EXPECT_TRUE(turns.keepTurning());
    EXPECT_FALSE(*revokedIt);
    gate->setOpen(true);
    waitFor([&] { return *revokedIt; });
    EXPECT_EQ(model.connections().size(), 1u);
    EXPECT_FALSE(gate->passedOnGuiThread) << "the keyring was asked on the GUI thread";
}

// A listener that is slow to let go, as one whose tool calls still run: its end waits at the
// gate, and notes an end on the GUI thread instead of waiting there.
class SlowToLetGo final : public AgentListener {
public:
    SlowToLetGo(std::shared_ptr<Gate> gate, std::uint16_t port, std::shared_ptr<std::atomic<bool>> accepting)
        : gate_(std::move(gate)), port_(port), accepting_(std::move(accepting)) {}
    // Runs on whichever thread drops the last share, which is what the test wants to find out.
    ~SlowToLetGo() override { gate_->pass(); }
    void start() override { *accepting_ = true; }
    // Only clears the flag and does not wait, so that the end of accepting can be told from the
    // end of the listener.
    void stop() override { *accepting_ = false; }
    bool isRunning() const override { return *accepting_; }
    std::uint16_t port() const override { return port_; }

private:
    std::shared_ptr<Gate> gate_;
    std::uint16_t port_;
    // Kept apart from the listener, so the test never holds the listener itself.
    std::shared_ptr<std::atomic<bool>> accepting_;
};

TEST(AgentAccessModel, AStoppedListenerStopsAcceptingAtOnceAndGoesOnAWorker) {
    struct Case {
        const char* name;
        // Takes the pointer itself and not the model, so that the last case can destroy the model.
        std::function<void(std::unique_ptr<AgentAccessModel>&)> stop;
    };
    const std::vector<Case> cases = {
        {"switched off", [](auto& model) { model->setEnabled(false); }},
        {"a new port", [](auto& model) { model->setPort(9300); }},
        {"the archive closes", [](auto& model) { model->archiveClosed(); }},
        {"the program quits", [](auto& model) { model.reset(); }},
    };
    testsupport::FixtureArchive fixture;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto gate = shutGate();
        // Weak, because a share kept here would hold the listener alive and its end would then
        // fall on the test's own thread.
        std::vector<std::weak_ptr<SlowToLetGo>> made;
        std::vector<std::shared_ptr<std::atomic<bool>>> accepting;
        AgentAccessModel::Dependencies deps;
        deps.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
        deps.portIsFree = [](std::uint16_t) { return true; };
        // Captures the lists and the gate by reference. They are declared before the model and so
        // outlive it.
        deps.makeListener = [&](std::uint16_t port, std::shared_ptr<const mcp::MCPServer>) {
            accepting.push_back(std::make_shared<std::atomic<bool>>(false));
            auto listener = std::make_shared<SlowToLetGo>(gate, port, accepting.back());
            made.push_back(listener);
            return listener;
        };
        deps.runStart = [](std::function<void()> work) { work(); };
        auto model = std::make_unique<AgentAccessModel>(std::move(deps));
        model->setEnabled(true);
        model->archiveOpened(std::make_shared<archive::ArchiveReader>(fixture.root()));
        waitFor([&] { return model->status() == Status::running(8784); });
        ASSERT_EQ(made.size(), 1u);
        const std::weak_ptr<SlowToLetGo> first = made[0];

        test.stop(model);
        // Read with no wait before it: accepting has to end within the call, even though the
        // listener itself goes later.
        EXPECT_FALSE(*accepting[0]) << "still accepting";
        // Its end waits at the gate on a worker while the GUI thread goes on.
        waitFor([&] { return gate->waiting > 0; });
        EXPECT_FALSE(gate->passedOnGuiThread) << "let go on the GUI thread";
        Turns turns;
        EXPECT_TRUE(turns.keepTurning()) << "the GUI thread waits for the tool calls";
        gate->setOpen(true);
        waitFor([&] { return gate->waiting == 0; });
        // The last share is gone before a destructor runs, so once the gate has been passed the
        // weak pointer has expired.
        EXPECT_TRUE(first.expired());
        // Does nothing in the case that has already destroyed the model. In the new-port case it
        // lets go of the second listener, which notes a pass on the GUI thread even through an
        // open gate.
        model.reset();
        // Without this wait a listener still on its way out could pass the gate after the last
        // check.
        waitForBackgroundWork();
        EXPECT_FALSE(gate->passedOnGuiThread) << "let go on the GUI thread";
    }
}

}  // namespace
}  // namespace cobaltmere::app
