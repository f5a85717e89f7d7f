// Port-move notices over a real D-Bus: a private session bus and a stand-in notification
// service that records what it was asked to show.
#include "AppTestEnvironment.h"

#include "Agents/AgentAccessModel.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Integrations/DesktopNotices.h"
#include "MCP/MCPListener.h"
#include "Support/SettingsStore.h"
#include "Support/Toast.h"
#include "TestSupport/FixtureArchive.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace cobaltmere::app {
namespace {

// The test starts a private bus daemon and puts this service on it from a second thread, then
// makes an AgentAccessModel move its port twice. A move travels from FakeNoticeListener's taken
// port through the model's onPortMoved to a toast and to DesktopNotices, whose D-Bus call ends in
// Notify here. The service runs its own event loop, so it can answer while the test thread is
// blocked in a call. What it records is shared between the two threads under a mutex. Teardown
// runs from the connections to the thread and then the daemon.
class StandInNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString application;
        uint replaces;
        QString summary;
        QString body;
    };
    // Returns a copy made under the lock, so the test can examine it while Notify appends on the
    // service's thread.
    std::vector<Shown> shown() {
        const std::lock_guard lock(mutex_);
        return shown_;
    }

public slots:
    // The parameter types make up the D-Bus signature susssasa{sv}i, by which QtDBus matches an
    // incoming call to this slot; changing one would leave the call unanswered by it. The icon,
    // actions, hints and timeout are not recorded.
    uint Notify(const QString& application, uint replaces, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        const std::lock_guard lock(mutex_);
        shown_.push_back({application, replaces, summary, body});
        // The size is taken after the push, so the first notice gets number 41 and the second 42.
        // Starting above 40 keeps the numbers apart from 0, which stands for no earlier notice,
        // and from plain counts.
        return static_cast<uint>(40 + shown_.size());
    }
    // Changes nothing in the service, which lets the test use it as a marker call that queues up
    // behind earlier Notify calls.
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }

private:
    std::mutex mutex_;
    std::vector<Shown> shown_;
};

// Stands in for a listener without opening a socket. A port counts as in use when it is in the
// test's set, which is held by reference: ports added later are seen, and the set must outlive the
// listener.
class FakeNoticeListener final : public AgentListener {
public:
    FakeNoticeListener(const std::set<std::uint16_t>& taken, std::uint16_t port) : taken_(taken), port_(port) {}
    void start() override {
        // Throws before running_ is set, so a listener that failed to start does not report itself
        // as running.
        if (taken_.contains(port_)) throw mcp::MCPListenerError::portInUse(port_);
        running_ = true;
    }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }
    std::uint16_t port() const override { return port_; }

private:
    const std::set<std::uint16_t>& taken_;
    std::uint16_t port_;
    bool running_ = false;
};

TEST(DesktopNoticesBus, OneNoticePerPortMove) {
    // The expected text is built by PortMove itself, so a change of its wording does not break
    // this test; what is checked is that toast and notice both carry it.
    const std::string moved8785 = [] {
        AgentAccess::PortMove move;
        move.requested = 8784;
        move.bound = 8785;
        return move.message();
    }();
    QProcess daemon;
    // With --nofork the daemon stays the process that QProcess started, so kill() at the end
    // reaches it. With --print-address it writes the bus address to standard output.
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address")});
    const int patience = static_cast<int>(testing::patience.count());
    if (!daemon.waitForStarted(patience)) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(daemon.waitForReadyRead(patience));
    // The line read includes its newline, which would not be part of a usable address.
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();

    QThread thread;
    thread.start();
    auto* service = new StandInNotifications;
    // From here on, queued calls and D-Bus calls to the service run on the second thread. It has
    // no parent, which moveToThread requires.
    service->moveToThread(&thread);
    // Blocks until the name is registered, so the first notice cannot be sent before there is a
    // service to take it. The wait also keeps the locals captured by reference alive while the
    // lambda uses them.
    QMetaObject::invokeMethod(
        service,
        [&] {
            QDBusConnection server = QDBusConnection::connectToBus(address, QStringLiteral("notices-side"));
            server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), service,
                                  QDBusConnection::ExportAllSlots);
            server.registerService(QStringLiteral("org.freedesktop.Notifications"));
        },
        Qt::BlockingQueuedConnection);

    {
        // Connections are told apart by name, so this is a second client on the same bus. The
        // enclosing block ends before the connection is closed by name, by which time the objects
        // using it are gone.
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("app-side"));
        ASSERT_TRUE(bus.isConnected());
        DesktopNotices notices(bus, true);
        // Every notice posted before it has reached the service, and the service's answer to it
        // has reached the notices: the bus keeps one connection's messages in order, the service
        // answers them in turn, and what the answers post arrives before what is posted later.
        const auto roundTrip = [&] {
            QCoreApplication::processEvents();
            const QDBusMessage reply = bus.call(
                QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                               QStringLiteral("/org/freedesktop/Notifications"),
                                               QStringLiteral("org.freedesktop.Notifications"),
                                               QStringLiteral("GetCapabilities")),
                QDBus::Block, patience);
            testing::deliverPosted();
            // A timeout or an error also yields a message, but of another type, so the caller's
            // assertion fails on them.
            return reply.type() == QDBusMessage::ReplyMessage;
        };
        ToastCenter toasts;
        QObject context;

        std::set<std::uint16_t> taken{8784};
        AgentAccessModel::Dependencies deps;
        deps.defaults = std::make_shared<SettingsStore>(std::filesystem::path());
        // The check for a free port and the fake listener read the same set, so they cannot
        // disagree about a port.
        deps.portIsFree = [&](std::uint16_t port) { return !taken.contains(port); };
        deps.makeListener = [&](std::uint16_t port, std::shared_ptr<const mcp::MCPServer>) {
            return std::make_shared<FakeNoticeListener>(taken, port);
        };
        // Runs the start in place instead of handing it to another thread, so the listener and the
        // set of taken ports are touched by the test thread alone.
        deps.runStart = [](std::function<void()> work) { work(); };
        AgentAccessModel model(std::move(deps));
        // The handler refers to the context, toasts and notices. They are declared before the
        // model and therefore destroyed after it.
        model.onPortMoved = portMovedHandler(&context, toasts, notices);
        testsupport::FixtureArchive fixture;
        model.setEnabled(true);
        model.archiveOpened(std::make_shared<archive::ArchiveReader>(fixture.root()));
        // The notice is recorded on the other thread at a moment the test cannot know, so it polls
        // until the count is right.
        testing::waitFor([&] { return service->shown().size() == 1; });
        // The notice's number has come back: the next notice can take its place.
        ASSERT_TRUE(roundTrip());
        ASSERT_TRUE(toasts.current().has_value());
        EXPECT_EQ(toasts.current()->text.toStdString(), moved8785);
        EXPECT_EQ(toasts.current()->seconds, 10);

        // A second move: 8785 is taken in turn after a restart on it.
        model.setEnabled(false);
        // Added while the model is switched off. With 8784 still in the set as well, 8786 is the
        // first free port from there.
        taken.insert(8785);
        model.setEnabled(true);
        testing::waitFor([&] { return service->shown().size() == 2; });
        ASSERT_TRUE(roundTrip());
        const auto shown = service->shown();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].application, "Cobaltmere");
        EXPECT_EQ(shown[0].summary, "Cobaltmere's MCP server moved to port 8785");
        EXPECT_EQ(shown[0].body.toStdString(), moved8785);
        // Zero asks the notification service for a new notice rather than the replacement of one
        // on screen.
        EXPECT_EQ(shown[0].replaces, 0u);
        EXPECT_EQ(shown[1].summary, "Cobaltmere's MCP server moved to port 8786");
        EXPECT_EQ(shown[1].replaces, 41u) << "the second notice takes the place of the first";

        // A test or probe launch posts nothing.
        DesktopNotices silent(bus, false);
        silent.post("mcp.port-moved", "t", "b");
        // Proves the silence: a Notify sent by mistake would have been recorded before this answer
        // came back, whereas an immediate count could simply be too early.
        ASSERT_TRUE(roundTrip());
        EXPECT_EQ(service->shown().size(), 2u);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("app-side"));
    // The service is deleted on the thread it lives on, after its connection is closed, so no
    // D-Bus call can reach it half destroyed. This needs the thread's event loop, so it has to
    // come before quit().
    QMetaObject::invokeMethod(
        service,
        [&] {
            QDBusConnection::disconnectFromBus(QStringLiteral("notices-side"));
            delete service;
        },
        Qt::BlockingQueuedConnection);
    thread.quit();
    // Destroying a QThread that is still running aborts the program, so its end is awaited before
    // the local goes out of scope.
    thread.wait();
    daemon.kill();
    daemon.waitForFinished(patience);
}

}  // namespace
}  // namespace cobaltmere::app

#include "DesktopNoticesBusTests.moc"
