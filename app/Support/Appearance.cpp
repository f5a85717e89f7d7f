/*
 * Turns the stored appearance choice and the desktop's preferences into one light or dark palette
 * for the whole application. CobaltmereChrome listens to both sources, and either signal leads to
 * apply(), which resolves them again and acts only when the result differs. Separately, one
 * process-wide pointer holds the source that currentDesktopPreferences() reads; installing another
 * there does not change the source a chrome was built with.
 */
#include "Support/Appearance.h"

#include "Support/Palettes.h"
#include "Support/SettingsStore.h"

#include <QApplication>
#include <QPointer>

namespace cobaltmere::app {

const std::vector<AppearanceSetting>& allAppearanceSettings() {
    // appearanceSettingFromRaw searches this list, so a case left out of it could not be read back
    // from its raw value.
    static const std::vector<AppearanceSetting> all{AppearanceSetting::system, AppearanceSetting::light,
                                                    AppearanceSetting::dark};
    return all;
}

std::string_view rawValue(AppearanceSetting setting) {
    switch (setting) {
    case AppearanceSetting::system: return "system";
    case AppearanceSetting::light: return "light";
    case AppearanceSetting::dark: return "dark";
    }
    return "system";
}

std::string_view label(AppearanceSetting setting) {
    switch (setting) {
    case AppearanceSetting::system: return "System";
    case AppearanceSetting::light: return "Light";
    case AppearanceSetting::dark: return "Dark";
    }
    return "System";
}

std::optional<AppearanceSetting> appearanceSettingFromRaw(std::string_view raw) {
    for (AppearanceSetting setting : allAppearanceSettings()) {
        if (rawValue(setting) == raw) return setting;
    }
    return std::nullopt;
}

FixedDesktopAppearance::FixedDesktopAppearance(DesktopPreferences preferences, QObject* parent)
    : DesktopAppearance(parent), preferences_(preferences) {}

DesktopPreferences FixedDesktopAppearance::preferences() const {
    return preferences_;
}

void FixedDesktopAppearance::setPreferences(const DesktopPreferences& preferences) {
    if (preferences == preferences_) return;
    // Stored before the signal, so a directly connected slot that calls preferences() gets the new
    // values.
    preferences_ = preferences;
    emit changed();
}

bool resolvesToDark(std::optional<std::string_view> storedRaw, const DesktopPreferences& desktop) {
    const auto setting = storedRaw ? appearanceSettingFromRaw(*storedRaw) : std::nullopt;
    switch (setting.value_or(AppearanceSetting::system)) {
    case AppearanceSetting::light: return false;
    case AppearanceSetting::dark: return true;
    case AppearanceSetting::system: return desktop.prefersDark.value_or(false);
    }
    return false;
}

CobaltmereChrome::CobaltmereChrome(SettingsStore& settings, DesktopAppearance& desktop, QObject* parent)
    : QObject(parent), settings_(settings), source_(desktop), desktop_(desktop.preferences()) {
    // Fusion draws the same on every desktop, so the palettes below are all that decides the look.
    QApplication::setStyle(QStringLiteral("Fusion"));
    connect(&settings_, &SettingsStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(kAppearanceKey)) apply();
    });
    connect(&source_, &DesktopAppearance::changed, this, [this] {
        // apply() reads this copy, not the source, so it must be refreshed first.
        desktop_ = source_.preferences();
        apply();
    });
    // This first appearanceChanged is emitted during construction, before a caller can connect to
    // it; the starting state has to be read from isDark().
    apply();
}

void CobaltmereChrome::apply() {
    const auto stored = settings_.string(kAppearanceKey);
    const bool dark = resolvesToDark(stored ? std::optional<std::string_view>(*stored) : std::nullopt, desktop_);
    // Without applied_, a first result of light would equal the initial dark_ and no palette would
    // be set.
    if (applied_ && dark == dark_) return;
    dark_ = dark;
    applied_ = true;
    QApplication::setPalette(applicationPalette(dark));
    emit appearanceChanged(dark);
}

namespace {
QPointer<DesktopAppearance>& installedSource() {
    // QPointer turns null when the source is destroyed, so readers then get the defaults.
    static QPointer<DesktopAppearance> source;
    return source;
}
}  // namespace

DesktopPreferences currentDesktopPreferences() {
    const QPointer<DesktopAppearance>& source = installedSource();
    return source ? source->preferences() : DesktopPreferences{};
}

void installDesktopAppearance(DesktopAppearance* source) {
    installedSource() = source;
}

DesktopAppearance* installedDesktopAppearance() {
    return installedSource().data();
}

}  // namespace cobaltmere::app
