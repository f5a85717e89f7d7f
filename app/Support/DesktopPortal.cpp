/*
 * Reads the desktop's appearance settings over D-Bus and then follows their changes. connect()
 * makes blocking reads, the colour scheme first, and settles for a fixed appearance when the bus
 * or the portal does not answer; otherwise it builds the object from what it read and subscribes
 * it to the portal's signal. The same static value readers serve the first reads and
 * settingChanged(), so a value means the same on both paths. motionFromPortal_ records which of
 * the two motion settings counts.
 */
#include "Support/DesktopPortal.h"

#include "Logging/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

namespace cobaltmere::app {
namespace {

const char* const kService = "org.freedesktop.portal.Desktop";
const char* const kPath = "/org/freedesktop/portal/desktop";
const char* const kInterface = "org.freedesktop.portal.Settings";
const char* const kAppearanceGroup = "org.freedesktop.appearance";
// GNOME's own switch, which the GTK portal passes through; portals before "reduced-motion"
// existed (Debian 12's among them) offer only this.
const char* const kGnomeInterfaceGroup = "org.gnome.desktop.interface";
const char* const kGnomeAnimationsKey = "enable-animations";
// Long enough for a portal that is starting, short enough not to be noticed when there is none.
constexpr int kCallTimeoutMilliseconds = 700;

// A value without a wrapper passes through unchanged. At most three layers come off.
QVariant unwrapped(QVariant value) {
    // Read() of older portals wraps the value in a second variant.
    for (int depth = 0; depth < 3 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

// Accepts the integer types listed, since the width can differ between senders; text, Booleans and
// floating-point numbers give nothing.
std::optional<std::uint32_t> unsignedValue(const QVariant& value) {
    const QVariant inner = unwrapped(value);
    switch (inner.metaType().id()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
        return static_cast<std::uint32_t>(inner.toULongLong());
    default:
        return std::nullopt;
    }
}

// What one read of a setting found: its value, nothing (the portal does not have it), or no
// portal at all (no answer in time, or no such service).
struct SettingRead {
    std::optional<QVariant> value;
    // Keeps apart two reasons for an empty `value`: true means the portal lacks this setting and
    // others are worth asking for, false makes connect() give up.
    bool portalAnswered = false;
};

SettingRead readSetting(QDBusConnection& bus, const char* key, const char* group = kAppearanceGroup) {
    // ReadOne is the current method; Read is what portals before version 2 offer.
    for (const char* method : {"ReadOne", "Read"}) {
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                           QString::fromLatin1(kInterface), QString::fromLatin1(method));
        call << QString::fromLatin1(group) << QString::fromLatin1(key);
        // Blocks the calling thread until the reply or the time-out, so each further read can add
        // to the launch time.
        const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMilliseconds);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            return {reply.arguments().first(), true};
        }
        const QString error = reply.errorName();
        // Only an unknown method is worth a second try with the older name; another error would
        // come back the same.
        if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) continue;
        // An error from the portal's own family, such as "org.freedesktop.portal.Error.NotFound",
        // proves that a portal is there. A time-out or an unknown service does not.
        const bool answered = error.startsWith(QLatin1String("org.freedesktop.portal.Error"));
        return {std::nullopt, answered};
    }
    // Both methods were refused as unknown, so something did answer at that address, only without
    // a value.
    return {std::nullopt, true};
}

}  // namespace

std::optional<bool> PortalDesktopAppearance::prefersDarkFromColorScheme(const QVariant& value) {
    const auto scheme = unsignedValue(value);
    if (scheme == 1u) return true;
    if (scheme == 2u) return false;
    return std::nullopt;
}

bool PortalDesktopAppearance::reduceTransparencyFromContrast(const QVariant& value) {
    // An empty optional never equals 1, so a missing or wrongly typed value reads as false.
    return unsignedValue(value) == 1u;
}

bool PortalDesktopAppearance::reduceMotionFromValue(const QVariant& value) {
    return unsignedValue(value) == 1u;
}

std::optional<bool> PortalDesktopAppearance::reduceMotionFromAnimations(const QVariant& value) {
    const QVariant inner = unwrapped(value);
    if (inner.metaType().id() != QMetaType::Bool) return std::nullopt;
    // Turned round, because the key says whether animations are on.
    return !inner.toBool();
}

PortalDesktopAppearance::PortalDesktopAppearance(DesktopPreferences initial, QObject* parent)
    : DesktopAppearance(parent), preferences_(initial) {}

std::unique_ptr<DesktopAppearance> PortalDesktopAppearance::connect(QObject* parent) {
    return connect(QDBusConnection::sessionBus(), parent);
}

std::unique_ptr<DesktopAppearance> PortalDesktopAppearance::connect(QDBusConnection bus, QObject* parent) {
    if (!bus.isConnected()) return std::make_unique<FixedDesktopAppearance>(DesktopPreferences{}, parent);
    DesktopPreferences initial;
    const SettingRead scheme = readSetting(bus, "color-scheme");
    // No portal on this desktop: ask nothing more, so a launch is never held up twice.
    if (!scheme.portalAnswered) return std::make_unique<FixedDesktopAppearance>(DesktopPreferences{}, parent);
    if (scheme.value) initial.prefersDark = prefersDarkFromColorScheme(*scheme.value);
    if (auto contrast = readSetting(bus, "contrast").value) initial.reduceTransparency = reduceTransparencyFromContrast(*contrast);
    bool motionFromPortal = false;
    // The portal's own key wins whenever it has a value, even one that does not ask for less
    // motion; the GNOME key is then not read at all.
    if (auto motion = readSetting(bus, "reduced-motion").value) {
        initial.reduceMotion = reduceMotionFromValue(*motion);
        motionFromPortal = true;
    } else if (auto animations = readSetting(bus, kGnomeAnimationsKey, kGnomeInterfaceGroup).value) {
        if (auto reduce = reduceMotionFromAnimations(*animations)) initial.reduceMotion = *reduce;
    }
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<PortalDesktopAppearance> appearance(new PortalDesktopAppearance(initial, parent));
    appearance->motionFromPortal_ = motionFromPortal;
    const bool listening =
        bus.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                    QStringLiteral("SettingChanged"), appearance.get(),
                    SLOT(settingChanged(QString, QString, QDBusVariant)));
    if (!listening) {
        logging::Logger("appearance").notice("the desktop's appearance changes cannot be followed; the look is fixed at launch");
    }
    return appearance;
}

void PortalDesktopAppearance::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // Changes are made on a copy and compared with the current state, so a signal that alters
    // nothing emits nothing.
    DesktopPreferences next = preferences_;
    const QVariant inner = value.variant();
    if (group == QLatin1String(kGnomeInterfaceGroup)) {
        // The portal's own key, once it has one, speaks for the desktop.
        if (key != QLatin1String(kGnomeAnimationsKey) || motionFromPortal_) return;
        if (auto reduce = reduceMotionFromAnimations(inner)) next.reduceMotion = *reduce;
        if (next == preferences_) return;
        preferences_ = next;
        emit changed();
        return;
    }
    // The signal reports every settings group the portal knows, so the others are dropped here.
    if (group != QLatin1String(kAppearanceGroup)) return;
    // A value other than 1 or 2 clears an earlier preference, so the desktop can go back to having
    // none.
    if (key == QLatin1String("color-scheme")) next.prefersDark = prefersDarkFromColorScheme(inner);
    else if (key == QLatin1String("contrast")) next.reduceTransparency = reduceTransparencyFromContrast(inner);
    else if (key == QLatin1String("reduced-motion")) {
        next.reduceMotion = reduceMotionFromValue(inner);
        // From the first signal for this key on, "enable-animations" is ignored, even if the
        // launch had relied on it.
        motionFromPortal_ = true;
    }
    if (next == preferences_) return;
    // Stored before the signal goes out, so a listener calling preferences() sees the new values.
    preferences_ = next;
    emit changed();
}

}  // namespace cobaltmere::app
