#include "Support/LinuxWording.h"

#include <array>
#include <utility>

namespace cobaltmere::app {

namespace {

struct Row {
    const char16_t* macText;
    const char16_t* linuxText;
};

// Longer phrases first: a row must not be broken by an earlier, shorter one.
constexpr std::array kRows = {
    Row{u"Finder is still making this backup. Cobaltmere can import it when Finder finishes.",
        u"This backup is still being written to the backup folder. Cobaltmere can import it when it is finished."},
    Row{u"Finder is still making the backup in ", u"A backup is still being written in "},
    Row{u"when you turned on Encrypt local backup in Finder", u"when you turned on Encrypt local backup"},
    Row{u"you set with Encrypt local backup in Finder", u"you set with Encrypt local backup"},
    Row{u"Reveal in Finder", u"Show in Folder"},
    Row{u"Show in Finder", u"Show in Folder"},
    // Backup tools differ here; the thumbnails folder is marked so that those which honour the
    // cache-directory tag leave it out.
    Row{u"Time Machine backs up the archive with the rest of your Mac, except thumbnails, which Cobaltmere makes "
        u"again.",
        u"Your backup tool backs up the archive with the rest of your files. Thumbnails carry a CACHEDIR.TAG, so a "
        u"tool that honours it leaves them out; Cobaltmere makes them again."},
    Row{u" folder here, on this Mac or an external drive. Not iCloud Drive.",
        u" folder here, on this computer or an external drive. Not a folder a cloud service syncs."},
    Row{u"Finder's backups folder", u"The usual backups folder"},
    Row{u"macOS did not accept the change (", u"The desktop did not accept the change ("},
    Row{u"). You can also add Cobaltmere in System Settings, General, Login Items.",
        u"). You can also add Cobaltmere to your desktop's startup applications."},
    // The preview is a window of the program's own, not the Mac's Quick Look.
    Row{u"Quick Look Attachment", u"Preview Attachment"},
    Row{u"Close Quick Look", u"Close Preview"},
    Row{u"Quick Look", u"Preview"},
    Row{u"Full Disk Access was turned off. The archive is not affected; turn the permission back on to import again.",
        u"The backup folder can no longer be read. The archive is not affected; make the folder readable again to "
        u"import again."},
    Row{u"The password never leaves this Mac.", u"The password never leaves this computer."},
    // Name finding: what leaves the computer, and a pass that waits for the keyring.
    Row{u", which is not on this Mac or your local network", u", which is not on this computer or your local network"},
    Row{u"Waiting for macOS Keychain access to the saved Microsoft 365 sign-in. If macOS asks, allow Cobaltmere to "
        u"use it; the request may be behind this window.",
        u"Waiting for the keyring to give the saved Microsoft 365 sign-in. If the desktop asks to unlock the keyring, "
        u"allow it; the request may be behind this window."},
    // The Privacy pane.
    Row{u"Everything stays on this Mac", u"Everything stays on this computer"},
    Row{u"The places on this Mac never send anything.", u"The places on this computer never send anything."},
    Row{u"If you turn it on in Agents, AI assistants on this Mac, such as Claude Code, can search and read the "
        u"archive through a server that answers only on this Mac and needs a token.",
        u"If you turn it on in Agents, AI assistants on this computer, such as Claude Code, can search and read the "
        u"archive through a server that answers only on this computer and needs a token."},
    Row{u"send where in its code it stopped, the app version and the macOS version, so the fault can be fixed.",
        u"send where in its code it stopped, the app version and the system's version, so the fault can be fixed."},
    // Full Disk Access is a setting of the Mac; here a folder is readable or it is not.
    Row{u"The system protects them, so Cobaltmere needs Full Disk Access, which you grant once in the system\u2019s "
        u"settings.",
        u"Cobaltmere needs permission to read the Messages folder."},
    Row{u"Grant Full Disk Access to start, or import an iPhone backup from a folder you choose.",
        u"Import an iPhone backup from a folder you choose to start."},
    Row{u"Cobaltmere needs Full Disk Access to read this Mac's Messages.",
        u"Cobaltmere needs permission to read the Messages folder."},
    Row{u"Choose it again, or give Cobaltmere Full Disk Access.", u"Choose it again, or make it readable for your user."},
    Row{u"Cobaltmere cannot read Finder's backups yet", u"Cobaltmere cannot read the backup folder yet"},
    Row{u"Finder keeps backups in a folder macOS protects. Turn on Full Disk Access for Cobaltmere in System Settings, "
        u"or use Choose Backup Folder for a backup kept somewhere else.",
        u"The backup folder cannot be read. Make it readable for your user, or use Choose Backup Folder for a backup "
        u"kept somewhere else."},
    Row{u" This does not need Full Disk Access.", u""},
    Row{u"Help with Full Disk Access", u"Help with reading the Messages folder"},
    Row{u"Needs Full Disk Access", u"Needs permission to read"},
    Row{u"Full Disk Access", u"permission to read the folder"},
    Row{u"Finder", u"the backup folder"},
};

}  // namespace

QString linuxWording(const QString& text) {
    QString result = text;
    for (const Row& row : kRows) {
        result.replace(QString::fromUtf16(row.macText), QString::fromUtf16(row.linuxText));
    }
    return result;
}

std::string linuxWording(const std::string& text) { return linuxWording(QString::fromStdString(text)).toStdString(); }

}  // namespace cobaltmere::app
