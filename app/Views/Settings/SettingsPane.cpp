/*
 * Maps each settings pane to its id, title, symbol and help anchor, and an id back to its pane.
 * One table indexed by the enum's number holds all the texts. The way back, also used for the
 * launch argument, compares against rawValue, so both directions agree.
 */
#include "Views/Settings/SettingsPane.h"

namespace cobaltmere::app {

namespace {

struct PaneFacts {
    std::string_view id;
    const char* title;
    const char* symbol;
    const char* anchor;
};

// Rows must stand in the order of the enum: privacy has number 5 and so takes the sixth row. at()
// throws for a number past the table. The ids are also kept in settings, so changing one orphans
// values stored earlier.
const PaneFacts& paneFacts(SettingsPane pane) {
    static const std::array<PaneFacts, 9> table{{
        {"general", "General", "gearshape", "settings"},
        {"sources", "Sources", "macbook.and.iphone", "messages-from-this-mac"},
        {"import", "Import", "tray.and.arrow.down", "importing"},
        {"names", "Names", "person.text.rectangle", "finding-names-for-numbers"},
        {"storage", "Storage", "internaldrive", "where-the-archive-lives-and-keeping-it-safe"},
        {"privacy", "Privacy", "lock.shield", "privacy"},
        {"agents", "Agents", "cpu", "connecting-ai-assistants-mcp"},
        {"updates", "Updates", "arrow.triangle.2.circlepath", "settings"},
        {"about", "About", "info.circle", "settings"},
    }};
    return table.at(static_cast<std::size_t>(pane));
}

}  // namespace

std::string_view rawValue(SettingsPane pane) { return paneFacts(pane).id; }

std::optional<SettingsPane> settingsPaneFromRawValue(std::string_view text) {
    // Compares exactly, so "import" finds a pane while "importing" and "Import" do not.
    for (const SettingsPane pane : allSettingsPanes) {
        if (rawValue(pane) == text) return pane;
    }
    return std::nullopt;
}

QString title(SettingsPane pane) { return QString::fromUtf8(paneFacts(pane).title); }
QString symbol(SettingsPane pane) { return QString::fromUtf8(paneFacts(pane).symbol); }
QString helpAnchor(SettingsPane pane) { return QString::fromUtf8(paneFacts(pane).anchor); }

std::optional<SettingsPane> requestedSettingsPane(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != kOpenSettingsArgument) continue;
        if (i + 1 >= arguments.size()) return std::nullopt;
        return settingsPaneFromRawValue(arguments[i + 1]);
    }
    return std::nullopt;
}

}  // namespace cobaltmere::app
