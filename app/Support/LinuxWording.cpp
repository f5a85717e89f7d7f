#include "Support/LinuxWording.h"

#include <array>
#include <utility>

namespace cobaltmere::app {

namespace {

struct Row {
    const char16_t* macText;
    const char16_t* linuxText;
};

// Each row is a whole sentence, or the whole fixed part of a sentence a screen builds around a
// name; a single word is never swapped, since the same word reads differently in each sentence.
// Longer texts first: a row must not be broken by an earlier, shorter one.
constexpr std::array kRows = {
    // Backups: here the owner makes them with idevicebackup2 or copies them from a Mac.
    Row{u"Finder is still making this backup. Cobaltmere can import it when Finder finishes.",
        u"This backup is still being written to the backup folder. Cobaltmere can import it when it is finished."},
    Row{u"Finder is still making the backup. Cobaltmere can import it when Finder finishes.",
        u"A backup is still being written to the backup folder. Cobaltmere can import it when it is finished."},
    Row{u"Finder has not finished this backup. Cobaltmere can import it when Finder finishes.",
        u"This backup is not finished yet. Cobaltmere can import it when it is finished."},
    Row{u"Finder is still making the backup in ", u"A backup is still being written in "},
    Row{u"Finder is making a new backup of this iPhone", u"A new backup of this iPhone is still being written"},
    Row{u"; wait for Finder, then import", u"; wait for it to finish, then import"},
    Row{u"Cobaltmere cannot read Finder's backups yet", u"Cobaltmere cannot read the backup folder yet"},
    Row{u"Finder keeps backups in a folder macOS protects. Turn on Full Disk Access for Cobaltmere in System Settings, "
        u"or use Choose Backup Folder for a backup kept somewhere else.",
        u"The backup folder cannot be read. Make it readable for your user, or use Choose Backup Folder for a backup "
        u"kept somewhere else."},
    Row{u"The chosen folder holds no backup yet. Make one in Finder, or choose another folder with Choose Backup "
        u"Folder.",
        u"The chosen folder holds no backup yet. Make one with idevicebackup2, or choose another folder with Choose "
        u"Backup Folder."},
    Row{u"Make a backup of your iPhone in Finder first, then import it here.",
        u"Make a backup of your iPhone with idevicebackup2 first, or copy one from a Mac, then import it here."},
    Row{u"Finder's backups folder", u"The usual backups folder"},
    // The password sheet: the keyring stands where the Mac has its login Keychain, and encryption
    // is turned on with idevicebackup2 rather than a Finder checkbox.
    Row{u"The password you chose when you turned on Encrypt local backup in Finder",
        u"The password you chose when you turned on backup encryption (idevicebackup2 encryption on)"},
    Row{u"This is the password you set with Encrypt local backup in Finder, not your iPhone passcode or Apple Account "
        u"password.",
        u"This is the password you set when you turned on backup encryption (idevicebackup2 encryption on, or "
        u"Encrypt local backup on a Mac), not your iPhone passcode or Apple Account password."},
    Row{u"Saved in your login Keychain after it unlocks the backup, so the next import of this iPhone does not ask. "
        u"Remove it any time in Settings, Import.",
        u"Saved in your desktop’s keyring after it unlocks the backup, so the next import of this iPhone does not "
        u"ask. Remove it any time in Settings, Import."},
    Row{u"Remember in Keychain", u"Remember in the keyring"},
    Row{u"The password never leaves this Mac.", u"The password never leaves this computer."},
    Row{u"The password saved in the Keychain did not unlock this backup. It may have been changed on the iPhone.",
        u"The password saved in the keyring did not unlock this backup. It may have been changed on the iPhone."},
    Row{u"An encrypted backup still asks for its password, unless the password is saved in the Keychain.",
        u"An encrypted backup still asks for its password, unless the password is saved in the keyring."},
    Row{u"No backup passwords are saved. Tick Remember in Keychain in the password sheet to save one.",
        u"No backup passwords are saved. Tick Remember in the keyring in the password sheet to save one."},
    Row{u"The Keychain did not remove them (", u"The keyring did not remove them ("},
    // Agents: the tokens live in the keyring, the server on this computer.
    Row{u"Its token could not be read from the Keychain. Revoke this connection and add it again.",
        u"Its token could not be read from the keyring. Revoke this connection and add it again."},
    Row{u"Its token could not be read from the Keychain. Revoke it and add it again.",
        u"Its token could not be read from the keyring. Revoke it and add it again."},
    Row{u"The token could not be kept in the Keychain (", u"The token could not be kept in the keyring ("},
    Row{u"Where each archived photo, video or file is on this Mac, so it can open them.",
        u"Where each archived photo, video or file is on this computer, so it can open them."},
    Row{u"The server runs while Cobaltmere is open and an archive is open. It answers only on this Mac (127.0.0.1), "
        u"never on your network.",
        u"The server runs while Cobaltmere is open and an archive is open. It answers only on this computer "
        u"(127.0.0.1), never on your network."},
    Row{u"Starts a server on this Mac that Claude Code, Claude Desktop and other MCP apps can use",
        u"Starts a server on this computer that Claude Code, Claude Desktop and other MCP apps can use"},
    // Files and previews.
    Row{u"Reveal Attachment in Finder", u"Show Attachment in Folder"},
    Row{u"Reveal in Finder", u"Show in Folder"},
    Row{u"Show in Finder", u"Show in Folder"},
    // The preview is a window of the program's own, not the Mac's Quick Look.
    Row{u"Quick Look Attachment", u"Preview Attachment"},
    Row{u"Close Quick Look", u"Close Preview"},
    Row{u"Quick Look", u"Preview"},
    // Attachments a Mac had not downloaded: the Mac is where the messages came from.
    Row{u"Not downloaded on this Mac yet", u"Not downloaded on the Mac yet"},
    Row{u" not downloaded on this Mac yet", u" not downloaded on the Mac yet"},
    Row{u" not downloaded on this Mac)", u" not downloaded on the Mac they came from)"},
    // Storage: backup tools differ here; the thumbnails folder is marked so that those which honour
    // the cache-directory tag leave it out.
    Row{u"Time Machine backs up the archive with the rest of your Mac, except thumbnails, which Cobaltmere makes "
        u"again.",
        u"Your backup tool backs up the archive with the rest of your files. Thumbnails carry a CACHEDIR.TAG, so a "
        u"tool that honours it leaves them out; Cobaltmere makes them again."},
    Row{u" folder here, on this Mac or an external drive. Not iCloud Drive.",
        u" folder here, on this computer or an external drive. Not a folder a cloud service syncs."},
    Row{u" can move files off this Mac and leave placeholders behind, and an attachment that is only a placeholder "
        u"cannot be verified. Choose a folder on this Mac or on an external drive.",
        u" can move files off this computer and leave placeholders behind, and an attachment that is only a "
        u"placeholder cannot be verified. Choose a folder on this computer or on an external drive."},
    Row{u"macOS did not accept the change (", u"The desktop did not accept the change ("},
    Row{u"). You can also add Cobaltmere in System Settings, General, Login Items.",
        u"). You can also add Cobaltmere to your desktop's startup applications."},
    Row{u"Full Disk Access was turned off. The archive is not affected; turn the permission back on to import again.",
        u"The backup folder can no longer be read. The archive is not affected; make the folder readable again to "
        u"import again."},
    // Name finding: what leaves the computer, and a pass that waits for the keyring.
    Row{u", which is not on this Mac or your local network,", u", which is not on this computer or your local network,"},
    Row{u"Waiting for macOS Keychain access to the saved Microsoft 365 sign-in. If macOS asks, allow Cobaltmere to "
        u"use it; the request may be behind this window.",
        u"Waiting for the keyring to give the saved Microsoft 365 sign-in. If the desktop asks to unlock the keyring, "
        u"allow it; the request may be behind this window."},
    // Settings, Names: the owner's own address book here is a folder of vCard files the owner
    // chooses, read without asking any permission; the run-after-import note goes before the
    // place's name, which it holds.
    Row{u"Looks in the places switched on below each time an import finishes. Mac Contacts is read only if you have "
        u"already allowed access.",
        u"Looks in the places switched on below each time an import finishes."},
    Row{u"Cards in the Contacts app, including iCloud and Exchange accounts on this Mac.",
        u"vCard files in a folder you choose, such as an export of your address book or a synced CardDAV folder."},
    Row{u"Mac Contacts", u"Contacts folder"},
    Row{u"Your Microsoft 365 contact cards. Microsoft receives a request for the list, and the numbers stay on this Mac.",
        u"Your Microsoft 365 contact cards. Microsoft receives a request for the list, and the numbers stay on this "
        u"computer."},
    Row{u"Someone introducing themselves or signing a message. Read on this Mac.",
        u"Someone introducing themselves or signing a message. Read on this computer."},
    Row{u"Ready. Reads the messages on this Mac.", u"Ready. Reads the messages on this computer."},
    Row{u"On this Mac", u"On this computer"},
    Row{u"This Mac's region, ", u"This computer's region, "},
    Row{u" is not on this Mac or your local network. Messages sent to it leave your network.",
        u" is not on this computer or your local network. Messages sent to it leave your network."},
    Row{u"Saved in the Keychain", u"Saved in the keyring"},
    Row{u"The Keychain did not save the key (", u"The keyring did not save the key ("},
    Row{u"The Keychain did not remove the key (", u"The keyring did not remove the key ("},
    Row{u"The saved sign-in could not be removed from the Keychain",
        u"The saved sign-in could not be removed from the keyring"},
    // The find-names panel and the places of a suggestion.
    Row{u"Nothing leaves this Mac. Every place above is read on this Mac.",
        u"Nothing leaves this computer. Every place above is read on this computer."},
    Row{u"Everything else stays on this Mac.", u"Everything else stays on this computer."},
    Row{u"What leaves this Mac", u"What leaves this computer"},
    Row{u". Looked up outside this Mac.", u". Looked up outside this computer."},
    Row{u". Read on this Mac.", u". Read on this computer."},
    // The Privacy pane.
    Row{u"Everything stays on this Mac", u"Everything stays on this computer"},
    Row{u"The places on this Mac never send anything.", u"The places on this computer never send anything."},
    Row{u"If you turn it on in Agents, AI assistants on this Mac, such as Claude Code, can search and read the "
        u"archive through a server that answers only on this Mac and needs a token.",
        u"If you turn it on in Agents, AI assistants on this computer, such as Claude Code, can search and read the "
        u"archive through a server that answers only on this computer and needs a token."},
    Row{u"send where in its code it stopped, the app version and the macOS version, so the fault can be fixed.",
        u"send where in its code it stopped, the app version and the system's version, so the fault can be fixed."},
    // Messages on this computer: there is no Messages app here, only a Messages folder copied from
    // a Mac, and no Full Disk Access; a folder is readable or it is not.
    Row{u"Use this Mac’s Messages", u"Messages from a Mac"},
    // First run: here the backup is where messages come from, the step the Messages card points
    // to, so it is not offered as optional.
    Row{u"When you want to free space on your iPhone, make a backup of it on this computer. Cobaltmere uses the "
        u"backup to check what is safe to remove from the phone.",
        u"Make a backup of your iPhone on this computer and import it: on Linux, your messages come from it. "
        u"Cobaltmere also uses it to check what is safe to remove from the phone."},
    Row{u"iPhone backup (optional)", u"iPhone backup"},
    Row{u"Messages from this Mac", u"Messages from a Mac"},
    Row{u"This Mac’s Messages", u"Messages from a Mac"},
    Row{u"With Messages in iCloud, this Mac receives every message within seconds. Cobaltmere copies Messages’ "
        u"database privately and reads the copy, so nothing in Messages is changed. The next iPhone backup import "
        u"fills in any attachments this Mac has not downloaded.",
        u"Where a Mac’s Messages folder has been copied to ~/Library/Messages, Cobaltmere copies its database "
        u"privately and reads the copy, so nothing in it is changed. The next iPhone backup import fills in any "
        u"attachments the Mac had not downloaded."},
    Row{u"Capture new messages from this Mac", u"Capture new messages from the Messages folder"},
    Row{u"The system protects them, so Cobaltmere needs Full Disk Access, which you grant once in the system’s "
        u"settings.",
        u"Cobaltmere needs permission to read the Messages folder."},
    Row{u"With Messages in iCloud, this Mac already receives every message within seconds, and Cobaltmere keeps each "
        u"one as it arrives.",
        u"Where a Mac’s Messages folder is in ~/Library/Messages, Cobaltmere keeps each message from it."},
    Row{u"Grant Full Disk Access to start, or import an iPhone backup from a folder you choose.",
        u"Import an iPhone backup from a folder you choose to start."},
    Row{u"Cobaltmere needs Full Disk Access to read this Mac's Messages.",
        u"Cobaltmere needs permission to read the Messages folder."},
    Row{u"Messages is not set up on this Mac.", u"This computer has no Messages folder (~/Library/Messages)."},
    Row{u"Messages is not set up on this Mac", u"No Messages folder on this computer"},
    Row{u"Archive this Mac's messages now", u"Archive the Messages folder's messages now"},
    Row{u"Available once Cobaltmere can read this Mac's Messages",
        u"Available once Cobaltmere can read a Messages folder"},
    Row{u"Choose it again, or give Cobaltmere Full Disk Access.", u"Choose it again, or make it readable for your user."},
    Row{u"Import a backup kept somewhere else, such as an external drive. This does not need Full Disk Access.",
        u"Import a backup kept somewhere else, such as an external drive."},
    Row{u"Help with Full Disk Access", u"Help with reading the Messages folder"},
    Row{u"Needs Full Disk Access", u"Needs permission to read"},
};

// Texts shown as they stand although they hold a word of the Mac: Help's headings that explain
// what a place of the Mac means here.
constexpr std::array<const char16_t*, 2> kKeptTexts = {u"Making a backup in Finder", u"Full Disk Access"};

}  // namespace

QString linuxWording(const QString& text) {
    QString result = text;
    for (const Row& row : kRows) {
        result.replace(QString::fromUtf16(row.macText), QString::fromUtf16(row.linuxText));
    }
    return result;
}

std::string linuxWording(const std::string& text) { return linuxWording(QString::fromStdString(text)).toStdString(); }

const QStringList& macOnlyWords() {
    static const QStringList words = {QStringLiteral("Finder"),         QStringLiteral("Keychain"),
                                      QStringLiteral("this Mac"),       QStringLiteral("This Mac"),
                                      QStringLiteral("Quick Look"),     QStringLiteral("System Settings"),
                                      QStringLiteral("System Preferences"), QStringLiteral("macOS"),
                                      QStringLiteral("Full Disk Access"), QStringLiteral("Time Machine"),
                                      QStringLiteral("Login Items")};
    return words;
}

bool keepsMacWords(const QString& shownText) {
    for (const char16_t* kept : kKeptTexts) {
        if (shownText == QString::fromUtf16(kept)) return true;
    }
    return false;
}

}  // namespace cobaltmere::app
