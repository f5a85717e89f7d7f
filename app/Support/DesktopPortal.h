#pragma once

#include "Support/Appearance.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QVariant>

#include <cstdint>
#include <memory>
#include <optional>

namespace cobaltmere::app {

// The desktop's appearance preferences from the XDG desktop portal's Settings interface on the
// session bus: "org.freedesktop.appearance" "color-scheme" (dark or light), "contrast" (high
// contrast asks for opaque backgrounds) and "reduced-motion", followed live through the
// portal's SettingChanged signal; without "reduced-motion", GNOME's "enable-animations" read
// through the same portal stands in for it. Values the portal does not have stay at their
// defaults.
class PortalDesktopAppearance final : public DesktopAppearance {
    Q_OBJECT
public:
    // The portal's appearance when the session bus has it (asked with a short time-out, since
    // a missing portal must not hold up the launch); else a FixedDesktopAppearance with the
    // defaults.
    static std::unique_ptr<DesktopAppearance> connect(QObject* parent = nullptr);
    // The same on a given bus connection.
    static std::unique_ptr<DesktopAppearance> connect(QDBusConnection bus, QObject* parent);

    DesktopPreferences preferences() const override { return preferences_; }

    // How the portal's values read. Each takes the value as delivered, possibly wrapped in one
    // or two D-Bus variants; a value of the wrong type counts as missing.
    //   color-scheme: 1 prefers dark, 2 prefers light, anything else no preference.
    static std::optional<bool> prefersDarkFromColorScheme(const QVariant& value);
    //   contrast: 1 high contrast.
    static bool reduceTransparencyFromContrast(const QVariant& value);
    //   reduced-motion: 1 reduced.
    static bool reduceMotionFromValue(const QVariant& value);
    //   enable-animations (org.gnome.desktop.interface): false reduced; not a Boolean, no answer.
    static std::optional<bool> reduceMotionFromAnimations(const QVariant& value);

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    explicit PortalDesktopAppearance(DesktopPreferences initial, QObject* parent);
    DesktopPreferences preferences_;
    bool motionFromPortal_ = false;
};

}  // namespace cobaltmere::app
