#pragma once

#include <QKeySequence>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::app {

// A key equivalent as plain data: one character and the modifier flags. The menus turn it into
// a key sequence (command becomes Ctrl on this desktop, option Alt, control Meta); the readable
// form keeps the glyphs the owner knows from the Mac.
struct MenuShortcut {
    enum Modifier : std::uint8_t { control = 1, option = 2, shift = 4, command = 8 };

    std::string key;  // one character, letters lower-case
    std::uint8_t modifiers = 0;

    // The glyphs of the modifiers present, always in the order ⌃ ⌥ ⇧ ⌘, then the key in upper
    // case ("Space" for a single space).
    QString description() const;
    // The menu's key sequence for this shortcut.
    QKeySequence keySequence() const;

    bool operator==(const MenuShortcut&) const = default;
};

// The 21 menu commands, in the order of allAppCommands.
enum class AppCommand {
    about,
    checkForUpdates,
    settings,
    importBackup,
    chooseBackupFolder,
    exportConversation,
    findNames,
    find,
    filter,
    toggleInspector,
    jumpToDate,
    back,
    copyText,
    copyLink,
    showOriginal,
    quickLookAttachment,
    revealAttachment,
    openInMessages,
    help,
    whatsNew,
    reportProblem,
};

inline constexpr std::array allAppCommands = {
    AppCommand::about,          AppCommand::checkForUpdates,     AppCommand::settings,
    AppCommand::importBackup,   AppCommand::chooseBackupFolder,  AppCommand::exportConversation,
    AppCommand::findNames,      AppCommand::find,                AppCommand::filter,
    AppCommand::toggleInspector, AppCommand::jumpToDate,         AppCommand::back,
    AppCommand::copyText,       AppCommand::copyLink,            AppCommand::showOriginal,
    AppCommand::quickLookAttachment, AppCommand::revealAttachment, AppCommand::openInMessages,
    AppCommand::help,           AppCommand::whatsNew,            AppCommand::reportProblem,
};

// The case name, which is the command's identity ("quickLookAttachment").
std::string_view rawValue(AppCommand command);
// The command whose raw value is exactly `raw` (case-sensitive); nullopt for any other text.
std::optional<AppCommand> appCommandFromRaw(std::string_view raw);
// The menu item's text ("Import Backup…").
QString title(AppCommand command);
// The key equivalent, when the command has one.
std::optional<MenuShortcut> shortcut(AppCommand command);

}  // namespace cobaltmere::app
