// The portal's appearance read over a real D-Bus: a private bus daemon, and a stand-in portal
// that answers on its own thread while the code under test waits for its replies.
#include "AppTestEnvironment.h"

#include "Support/DesktopPortal.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace cobaltmere::app {
namespace {

int patience() { return static_cast<int>(testing::patience.count()); }

// QDBusContext supplies sendErrorReply, which works just while a slot is being called over D-Bus;
// lookUp may therefore be used from such slots but not directly from a test.
class StandInPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Portals before version 2 have only Read, which wraps the value in a second variant.
    explicit StandInPortal(bool oldStyle) : oldStyle_(oldStyle) {}

    // Locked because the caller is the test thread, while lookUp reads the map on the portal's
    // thread. It emits no SettingChanged.
    void setValue(const QString& key, uint value) {
        const std::lock_guard lock(mutex_);
        values_[key] = value;
    }

public slots:
    // In the old style it answers as a portal would that has no such method, which leaves the
    // caller to turn to Read. Once an error reply is sent, QtDBus ignores the slot's return value,
    // so the empty one never reaches the bus.
    QDBusVariant ReadOne(const QString& group, const QString& key) {
        if (oldStyle_) {
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("no ReadOne"));
            return {};
        }
        return QDBusVariant(lookUp(group, key));
    }
    QDBusVariant Read(const QString& group, const QString& key) {
        // Wraps twice: a stored 1 travels as a variant holding a variant holding the number, where
        // ReadOne sends a single variant. A reader has to unwrap both forms to the same 1.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(lookUp(group, key))));
    }

signals:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    // Answers for one group and for keys that were set. For anything else it sends the error
    // itself, so its callers can wrap and return the empty value without checking.
    QVariant lookUp(const QString& group, const QString& key) {
        const std::lock_guard lock(mutex_);
        const auto found = values_.find(key);
        if (group != QLatin1String("org.freedesktop.appearance") || found == values_.end()) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such setting"));
            return {};
        }
        return QVariant(found->second);
    }

    // Never changes after construction, so it is read without the lock.
    const bool oldStyle_;
    std::mutex mutex_;
    std::map<QString, uint> values_;
};

// The bool parameter is StandInPortal's oldStyle. Members start empty, so that TearDown can also
// run after a SetUp that stopped early.
class PortalBusTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address")});
        // A skip returns from SetUp with portal_ still null and the thread not started; googletest
        // still calls TearDown.
        if (!daemon_.waitForStarted(patience())) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_TRUE(daemon_.waitForReadyRead(patience()));
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();

        thread_.start();
        portal_ = new StandInPortal(GetParam());
        // The values go in before the portal is on the bus, so the very first read finds them.
        portal_->setValue(QStringLiteral("color-scheme"), 1);
        portal_->setValue(QStringLiteral("contrast"), 1);
        portal_->moveToThread(&thread_);
        // Returns once the name is registered, so a test body that connects next is sure to find
        // the portal.
        QMetaObject::invokeMethod(
            portal_,
            [this] {
                QDBusConnection server = QDBusConnection::connectToBus(address_, QStringLiteral("portal-side"));
                // Exporting the signals is what makes a plain emit of SettingChanged go out on the
                // bus; with the slots alone, the listening side would hear nothing.
                server.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
                server.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
            },
            Qt::BlockingQueuedConnection);
    }

    void TearDown() override {
        // Null when SetUp was skipped or failed before creating the portal. The queued call would
        // then have no object to run on.
        if (portal_ != nullptr) {
            QMetaObject::invokeMethod(
                portal_,
                [this] {
                    QDBusConnection::disconnectFromBus(QStringLiteral("portal-side"));
                    // Deleted on its own thread after its connection is closed, and before quit()
                    // ends the event loop that runs this lambda.
                    delete portal_;
                },
                Qt::BlockingQueuedConnection);
        }
        thread_.quit();
        // Returns at once for a thread that was never started; for a running one it must finish
        // before the QThread member is destroyed.
        thread_.wait();
        QDBusConnection::disconnectFromBus(QStringLiteral("app-side"));
        daemon_.kill();
        daemon_.waitForFinished(patience());
    }

    QProcess daemon_;
    QString address_;
    QThread thread_;
    StandInPortal* portal_ = nullptr;
};

TEST_P(PortalBusTest, ReadsAndFollowsTheAppearance) {
    QDBusConnection bus = QDBusConnection::connectToBus(address_, QStringLiteral("app-side"));
    ASSERT_TRUE(bus.isConnected());
    const auto appearance = PortalDesktopAppearance::connect(bus, nullptr);
    // color-scheme 1 means dark and contrast 1 turns into reduced transparency. No key for motion
    // was set, so reduceMotion keeps its false.
    const DesktopPreferences expected{.prefersDark = true, .reduceMotion = false, .reduceTransparency = true};
    EXPECT_EQ(appearance->preferences(), expected);

    // Attached after the first read, so the count covers nothing but the signals emitted below.
    QSignalSpy changed(appearance.get(), &DesktopAppearance::changed);
    QMetaObject::invokeMethod(
        portal_,
        [this] {
            // The stored values stay at 1, so the change to 2 can be learned from the signal's own
            // value alone; asking the portal again would still give dark.
            emit portal_->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                                         QDBusVariant(QVariant(2u)));
            // The right key in the wrong group. If it were taken, prefersDark would be true again
            // and the count would be 3.
            emit portal_->SettingChanged(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"),
                                         QDBusVariant(QVariant(1u)));
            // A last change that shows when every signal before it has been taken or passed over.
            emit portal_->SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("contrast"),
                                         QDBusVariant(QVariant(0u)));
        },
        Qt::BlockingQueuedConnection);
    testing::waitFor([&] { return !appearance->preferences().reduceTransparency; });
    EXPECT_EQ(appearance->preferences().prefersDark, false);
    // Two of the three signals count: color-scheme to 2 and contrast to 0.
    EXPECT_EQ(changed.count(), 2);
}

// Runs the test once with a portal that offers ReadOne and once with one where just Read works.
INSTANTIATE_TEST_SUITE_P(ReadOneAndRead, PortalBusTest, ::testing::Values(false, true));

TEST(PortalBus, NoPortalOnTheBusGivesTheDefaults) {
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                 QStringLiteral("--print-address")});
    if (!daemon.waitForStarted(patience())) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(daemon.waitForReadyRead(patience()));
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("lonely"));
        // The result is dereferenced below, so connect has to return an object even when there is
        // no portal to read from.
        const auto appearance = PortalDesktopAppearance::connect(bus, nullptr);
        EXPECT_EQ(appearance->preferences(), DesktopPreferences{});
    }
    // The appearance and the bus handle went with the block above, so nothing still uses the
    // connection when it is closed.
    QDBusConnection::disconnectFromBus(QStringLiteral("lonely"));
    daemon.kill();
    daemon.waitForFinished(patience());
}

}  // namespace
}  // namespace cobaltmere::app

#include "DesktopPortalBusTests.moc"
