#pragma once

#include <QString>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

// The nine panes of the Settings window, in list order.
enum class SettingsPane { general, sources, importing, names, storage, privacy, agents, updates, about };

inline constexpr std::array<SettingsPane, 9> allSettingsPanes{
    SettingsPane::general, SettingsPane::sources, SettingsPane::importing, SettingsPane::names, SettingsPane::storage,
    SettingsPane::privacy, SettingsPane::agents,  SettingsPane::updates,   SettingsPane::about};

// The id stored under "settings.selectedPane" ("import" for `importing`).
std::string_view rawValue(SettingsPane pane);
// Exactly one of the nine ids, case and all; nothing otherwise.
std::optional<SettingsPane> settingsPaneFromRawValue(std::string_view text);
QString title(SettingsPane pane);
QString symbol(SettingsPane pane);
QString helpAnchor(SettingsPane pane);

inline constexpr std::string_view kSelectedPaneKey = "settings.selectedPane";
inline constexpr std::string_view kOpenSettingsArgument = "-cobaltmere.openSettings";

// The pane a launch asks for with "-cobaltmere.openSettings <id>": the first occurrence counts;
// nothing when it is missing, last, or names no pane.
std::optional<SettingsPane> requestedSettingsPane(const std::vector<std::string>& arguments);

}  // namespace cobaltmere::app
