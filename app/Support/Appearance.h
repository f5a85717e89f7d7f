#pragma once

#include <QObject>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// The owner's appearance choice, stored as its raw value under "cobaltmere.appearance".
enum class AppearanceSetting { system, light, dark };

inline constexpr const char* kAppearanceKey = "cobaltmere.appearance";

// Every case in the order the pickers offer them.
const std::vector<AppearanceSetting>& allAppearanceSettings();
// "system", "light", "dark".
std::string_view rawValue(AppearanceSetting setting);
// "System", "Light", "Dark".
std::string_view label(AppearanceSetting setting);
// The case whose raw value is exactly `raw` (case-sensitive); nullopt for any other text.
std::optional<AppearanceSetting> appearanceSettingFromRaw(std::string_view raw);

// What the desktop says about how things should look. Values the desktop does not tell stay at
// their defaults: no colour preference, motion and transparency allowed.
struct DesktopPreferences {
    std::optional<bool> prefersDark;  // nullopt: the desktop states no preference
    bool reduceMotion = false;
    bool reduceTransparency = false;

    bool operator==(const DesktopPreferences&) const = default;
};

// The source of DesktopPreferences, live: `changed` is emitted whenever a value changes.
// Confined to the GUI thread.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DesktopAppearance() override = default;
    virtual DesktopPreferences preferences() const = 0;

signals:
    void changed();
};

// A DesktopAppearance whose values are set by hand: for tests, and for desktops without the
// XDG desktop portal (every value then stays at its default).
class FixedDesktopAppearance final : public DesktopAppearance {
    Q_OBJECT
public:
    explicit FixedDesktopAppearance(DesktopPreferences preferences = {}, QObject* parent = nullptr);
    DesktopPreferences preferences() const override;
    // Stores the new values and emits `changed` when they differ from the old ones.
    void setPreferences(const DesktopPreferences& preferences);

private:
    DesktopPreferences preferences_;
};

// Whether to draw dark: the owner's stored choice (any text other than the three raw values
// counts as "system"), and with "system" the desktop's preference, light when it states none.
bool resolvesToDark(std::optional<std::string_view> storedRaw, const DesktopPreferences& desktop);

// The look of every window: the Fusion style with the application's light or dark palette,
// chosen from "cobaltmere.appearance" in `settings` and the desktop's preferences, and applied
// to the whole application again the moment either changes. Both objects must outlive this one.
// GUI thread only; the QApplication must exist.
class CobaltmereChrome final : public QObject {
    Q_OBJECT
public:
    CobaltmereChrome(SettingsStore& settings, DesktopAppearance& desktop, QObject* parent = nullptr);

    bool isDark() const { return dark_; }
    const DesktopPreferences& desktopPreferences() const { return desktop_; }

signals:
    // After the application's palette has changed between light and dark.
    void appearanceChanged(bool dark);

private:
    void apply();

    SettingsStore& settings_;
    DesktopAppearance& source_;
    DesktopPreferences desktop_;
    bool dark_ = false;
    bool applied_ = false;
};

// The desktop preferences every shared piece reads (reduce motion, reduce transparency): those
// of the DesktopAppearance installed with installDesktopAppearance, else all defaults.
// GUI thread only.
DesktopPreferences currentDesktopPreferences();
// Makes `source` the one the shared pieces read; pass nullptr to go back to the defaults.
// The process entry installs the portal's (PortalDesktopAppearance::connect) before any window
// exists; pieces made afterwards redraw when it changes. The object must outlive its installation.
void installDesktopAppearance(DesktopAppearance* source);
// The installed source, or nullptr.
DesktopAppearance* installedDesktopAppearance();

}  // namespace cobaltmere::app
