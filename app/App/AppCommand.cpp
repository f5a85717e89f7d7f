/*
 * Keeps one table row per menu command, holding its raw name, title and optional shortcut, and
 * answers lookups from it. The enum value is the row index, so AppCommand, allAppCommands and the
 * table must change together. Going from raw text back to a command is a search over the same
 * rows. A shortcut is stored as a key and modifier bits, and turned into glyphs or a QKeySequence
 * only when asked.
 */
#include "App/AppCommand.h"

#include "Support/LinuxWording.h"

namespace cobaltmere::app {

namespace {

struct CommandFacts {
    std::string_view raw;
    const char* title;  // UTF-8
    std::optional<MenuShortcut> shortcut;
};

constexpr std::uint8_t kCommand = MenuShortcut::command;
constexpr std::uint8_t kShiftCommand = MenuShortcut::shift | MenuShortcut::command;
constexpr std::uint8_t kOptionCommand = MenuShortcut::option | MenuShortcut::command;

// In the order of AppCommand.
const std::array<CommandFacts, allAppCommands.size()>& facts() {
    // Built on the first call, since the shortcuts hold std::string keys, and then kept, so
    // references into it stay valid. A row too many does not compile, but a missing one leaves an
    // empty last row, and a swapped pair goes unnoticed.
    static const std::array<CommandFacts, allAppCommands.size()> table = {{
        {"about", "About Cobaltmere", std::nullopt},
        {"checkForUpdates", "Check for Updates\u2026", std::nullopt},
        {"settings", "Settings\u2026", MenuShortcut{",", kCommand}},
        {"importBackup", "Import Backup\u2026", MenuShortcut{"i", kCommand}},
        {"chooseBackupFolder", "Choose Backup Folder\u2026", MenuShortcut{"i", kShiftCommand}},
        {"exportConversation", "Export Conversation\u2026", MenuShortcut{"e", kCommand}},
        {"findNames", "Find Names\u2026", std::nullopt},
        {"find", "Find", MenuShortcut{"f", kCommand}},
        {"filter", "Filter\u2026", MenuShortcut{"f", kShiftCommand}},
        {"toggleInspector", "Show Inspector", MenuShortcut{"i", kOptionCommand}},
        {"jumpToDate", "Jump to Date\u2026", MenuShortcut{"j", kCommand}},
        {"back", "Back", MenuShortcut{"[", kCommand}},
        {"copyText", "Copy Text", std::nullopt},
        {"copyLink", "Copy Link", std::nullopt},
        {"showOriginal", "Show Original", MenuShortcut{"o", kShiftCommand}},
        {"quickLookAttachment", "Quick Look Attachment", std::nullopt},
        {"revealAttachment", "Reveal Attachment in Finder", MenuShortcut{"r", kCommand}},
        {"openInMessages", "Open Conversation in Messages", MenuShortcut{"m", kShiftCommand}},
        {"help", "Cobaltmere Help", MenuShortcut{"?", kCommand}},
        {"whatsNew", "What\u2019s New in Cobaltmere", std::nullopt},
        {"reportProblem", "Report a Problem\u2026", std::nullopt},
    }};
    return table;
}

// at() throws std::out_of_range for a value cast from outside the enum instead of reading past the
// table.
const CommandFacts& factsOf(AppCommand command) { return facts().at(static_cast<std::size_t>(command)); }

}  // namespace

QString MenuShortcut::description() const {
    QString text;
    if (modifiers & control) text += QChar(0x2303);
    if (modifiers & option) text += QChar(0x2325);
    if (modifiers & shift) text += QChar(0x21E7);
    if (modifiers & command) text += QChar(0x2318);
    // A bare space would be invisible after the glyphs, so it is spelled out.
    if (key == " ") return text + QStringLiteral("Space");
    return text + QString::fromStdString(key).toUpper();
}

QKeySequence MenuShortcut::keySequence() const {
    QString text;
    if (modifiers & control) text += QStringLiteral("Meta+");
    if (modifiers & option) text += QStringLiteral("Alt+");
    if (modifiers & shift) text += QStringLiteral("Shift+");
    if (modifiers & command) text += QStringLiteral("Ctrl+");
    text += key == " " ? QStringLiteral("Space") : QString::fromStdString(key).toUpper();
    // PortableText makes Qt read the English modifier names above whatever the user's language.
    return QKeySequence(text, QKeySequence::PortableText);
}

std::string_view rawValue(AppCommand command) { return factsOf(command).raw; }

std::optional<AppCommand> appCommandFromRaw(std::string_view raw) {
    for (const AppCommand command : allAppCommands) {
        if (rawValue(command) == raw) return command;
    }
    return std::nullopt;
}

// The table's text goes through linuxWording on each call, so the literal there is not necessarily
// what the menu shows.
QString title(AppCommand command) { return linuxWording(QString::fromUtf8(factsOf(command).title)); }

std::optional<MenuShortcut> shortcut(AppCommand command) { return factsOf(command).shortcut; }

}  // namespace cobaltmere::app
