/*
 * Holds the table of release notes and the texts that go with each kind of change. The table is
 * built once, on the first call of all(), and then handed out by reference; groupedChanges sorts
 * one release's mixed list into the sections a card shows. The order of kinds comes from
 * kAllReleaseNoteKinds, which both groupedChanges and the parsing of raw values walk, so a kind
 * missing there would drop out of both. rawValue gives the identifier, title and symbolName the
 * heading's text and icon.
 */
#include "Help/ReleaseNote.h"

#include "BuildInfo.h"

namespace cobaltmere::app {

// The identifier of a kind, kept apart from the heading: Kind::added is "added" here but "New" in
// title(). releaseNoteKindFromRawValue compares against these texts, so changing one changes what
// it accepts, and two kinds must not share a text, or the later one could not be read back.
QString rawValue(ReleaseNote::Kind kind) {
    switch (kind) {
    case ReleaseNote::Kind::added: return QStringLiteral("added");
    case ReleaseNote::Kind::improved: return QStringLiteral("improved");
    case ReleaseNote::Kind::fixed: return QStringLiteral("fixed");
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return {};
}

// Reads a kind back by comparing the text with rawValue() of each listed kind, so the two
// directions can't drift apart. "fixed" fails against "added" and "improved" and matches on the
// third pass; "Fixed", " fixed" and an empty text match none and give nullopt.
std::optional<ReleaseNote::Kind> releaseNoteKindFromRawValue(const QString& text) {
    for (const ReleaseNote::Kind kind : kAllReleaseNoteKinds) {
        if (rawValue(kind) == text) return kind;
    }
    return std::nullopt;
}

// Display text for the reader; don't store it or parse it, since releaseNoteKindFromRawValue knows
// the raw values alone and would reject "New".
QString title(ReleaseNote::Kind kind) {
    switch (kind) {
    case ReleaseNote::Kind::added: return QStringLiteral("New");
    case ReleaseNote::Kind::improved: return QStringLiteral("Improved");
    case ReleaseNote::Kind::fixed: return QStringLiteral("Fixed");
    }
    return {};
}

// ReleaseNoteCard::build passes these names to symbolPixmap to draw the icon beside title(), so a
// new kind needs a name that symbolPixmap can draw.
QString symbolName(ReleaseNote::Kind kind) {
    switch (kind) {
    case ReleaseNote::Kind::added: return QStringLiteral("sparkles");
    case ReleaseNote::Kind::improved: return QStringLiteral("arrow.up.circle");
    case ReleaseNote::Kind::fixed: return QStringLiteral("wrench.adjustable");
    }
    return {};
}

// Makes one pass over the changes for each kind, so the kinds come out in the fixed order while
// the order inside a kind stays as written. For 0.1.4 the table has added, improved, added, fixed;
// the result is added with two changes, improved with one and fixed with one. The groups hold
// copies, so they don't depend on the note afterwards.
std::vector<ReleaseNote::Group> ReleaseNote::groupedChanges() const {
    std::vector<Group> groups;
    for (const Kind kind : kAllReleaseNoteKinds) {
        Group group{kind, {}};
        for (const Change& change : changes) {
            if (change.kind == kind) group.changes.push_back(change);
        }
        // Version 0.1.1 has two improved and four fixed changes but none added, so it gives two
        // groups and no bare "New" heading. A release without changes gives an empty vector.
        if (!group.changes.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

// A local static is built on the first call, also when threads race for it, and lives until the
// program ends, so callers may keep the reference. Nothing sorts the entries: WhatsNewPanel gives
// the first one the badge, so a new release goes on top. Since that entry takes its version from
// the build, the one it pushes down needs its own number written out, or two entries would carry
// the same version.
const std::vector<ReleaseNote>& ReleaseNote::all() {
    using K = Kind;
    // The newest entry is the running build's: its version is the one the build reports, so What's
    // New and About can never name two different versions.
    static const std::vector<ReleaseNote> releases = {
        {QString::fromUtf8(buildinfo::kShortVersion), QStringLiteral("September 2026"),
         QStringLiteral("A photo that arrives from both your iPhone backup and a Mac’s Messages folder is now kept "
                        "once."),
         {{K::fixed,
           QStringLiteral("A photo or file that came in both from an iPhone backup and from a Mac’s Messages folder was stored "
                          "and shown twice. The second copy is now recognised as the same attachment. Attachments that "
                          "earlier versions already stored twice still show twice.")}}},
        {QStringLiteral("0.1.4"), QStringLiteral("September 2026"),
         QStringLiteral("The MCP server now starts on a free port when its usual one is taken."),
         {{K::added,
           QStringLiteral("When another program already uses the assistant server's port, the server starts on the next "
                          "free port, shows it in the Agents pane of Settings and says so in a notice, so you can update "
                          "your assistant's connection.")},
          {K::improved,
           QStringLiteral("The Agents pane's status line and connection snippets always show the port in use.")},
          {K::added,
           QStringLiteral("A new help section, Badges and icons, explains every badge and icon in Cobaltmere. Searching "
                          "the help for words such as badge, seal or cloud finds it.")},
          {K::fixed,
           QStringLiteral("An archive whose database was copied without its companion -wal file now opens. When the "
                          "folder cannot be written to, Cobaltmere says what to do instead of showing an unexplained "
                          "error.")}}},
        {QStringLiteral("0.1.3"), QStringLiteral("September 2026"), QStringLiteral("Reactions now look like the ones in Messages."),
         {{K::improved,
           QStringLiteral("Each reaction gets its own round badge at the corner of its message, and your own reactions "
                          "are blue.")},
          {K::improved,
           QStringLiteral("Emoji reactions show the emoji itself, with a small count when several people sent the same "
                          "one.")}}},
        {QStringLiteral("0.1.2"), QStringLiteral("September 2026"),
         QStringLiteral("Photos in a conversation now open at their final size, without flickering while they load."),
         {{K::fixed,
           QStringLiteral("Opening a conversation with several photos no longer makes them flicker or change size while "
                          "they load.")},
          {K::improved,
           QStringLiteral("Photos you have already seen show at once when you scroll back to them or select their "
                          "message.")}}},
        {QStringLiteral("0.1.1"), QStringLiteral("September 2026"),
         QStringLiteral("Long conversations scroll more smoothly, and Cobaltmere keeps your place after an import or a "
                        "rename."),
         {{K::improved,
           QStringLiteral("The first scroll through a long conversation is smoother: fonts for other alphabets and "
                          "Cobaltmere's own icons are loaded in the background at start.")},
          {K::improved,
           QStringLiteral("Selecting part of a message's text takes a click on the message first, and Copy Text still "
                          "copies a selected message whole.")},
          {K::fixed,
           QStringLiteral("After an import or a rename, a conversation stays on the message you were reading instead of "
                          "jumping to the newest.")},
          {K::fixed, QStringLiteral("Back returns to the right place when a date heading was at the top of the conversation.")},
          {K::fixed,
           QStringLiteral("Stopping partway up a long conversation no longer keeps loading older messages by itself.")},
          {K::fixed,
           QStringLiteral("The Privacy pane of Settings and the help said that update checks were not available yet. "
                          "Both now say that Cobaltmere checks its web site for updates.")}}},
        {QStringLiteral("0.1.0"), QStringLiteral("September 2026"),
         QStringLiteral("The first release. Cobaltmere keeps every message from your iPhone on this computer and checks each "
                        "file it copies. Then it tells you which conversations are safe to delete from the phone."),
         {{K::added,
           QStringLiteral("Messages in a Mac’s Messages folder copied to ~/Library/Messages are archived as they "
                          "arrive. Pause it or update now in the Sources pane.")},
          {K::added,
           QStringLiteral("Import a local backup of your iPhone, encrypted or not; the backup password can be kept in "
                          "your keyring if you ask.")},
          {K::added,
           QStringLiteral("Every attachment is checked byte for byte after it is copied, and called verified only when "
                          "the copy matches.")},
          {K::added,
           QStringLiteral("Each conversation looks as it does in Messages, with reactions, replies, edits, unsent "
                          "messages and group changes.")},
          {K::added,
           QStringLiteral("Messages deleted on the phone that were still in Recently Deleted are kept, and marked.")},
          {K::added,
           QStringLiteral("Search every message, with filters for sender, conversation, date, attachments and size.")},
          {K::added,
           QStringLiteral("A gallery of every photo, video and file, with a preview window that steps through the "
                          "selection and plays Live Photos.")},
          {K::added,
           QStringLiteral("Cleanup ranks conversations by the space they take on the phone, says which are safe to "
                          "delete and gives a checklist for deleting them in Messages.")},
          {K::added,
           QStringLiteral("Name suggestions for numbers you never saved, from contacts, messages or Microsoft 365, to "
                          "accept or reject.")},
          {K::added, QStringLiteral("Rename a person everywhere in Cobaltmere without changing your contacts.")},
          {K::added, QStringLiteral("Export a conversation as a web page, a PDF or a JSON file.")},
          {K::added,
           QStringLiteral("AI assistants on this computer can search and read the archive: off until you turn it on in "
                          "the Agents pane, and each assistant sees only what you allow.")},
          {K::added,
           QStringLiteral("Settings for sources, importing, names, storage, privacy and updates; Storage can move the "
                          "archive and check it again.")},
          {K::added, QStringLiteral("Crash reports, off unless you turn them on in the Privacy pane.")},
          {K::added,
           QStringLiteral("Cobaltmere checks its web site for new versions and installs one only when you agree.")},
          {K::added,
           QStringLiteral("A guide, answers to common questions and this list of changes, all in the Help menu.")}}},
    };
    // Callers get the table itself, not a copy. Announcing compares version texts exactly and
    // stops at the first match, so a second entry with the same version would stay hidden.
    return releases;
}

}  // namespace cobaltmere::app
