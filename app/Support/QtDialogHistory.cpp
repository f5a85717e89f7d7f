/*
 * Redirects the per-user QSettings location into a private folder, so that the file dialogs'
 * history lands there. keepPrivate picks the folder, creates and tightens it, makes the settings
 * file ahead of Qt, and changes the path last, once the folder is ready. QSettings objects made
 * earlier keep their old path.
 */
#include "Support/QtDialogHistory.h"

#include "Logging/Log.h"
#include "Support/CobaltmereStorage.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace cobaltmere::app {

namespace fs = std::filesystem;

namespace {

const logging::Logger& historyLog() {
    static const logging::Logger log("settings");
    return log;
}

}  // namespace

namespace QtDialogHistory {

fs::path folder() { return CobaltmereStorage::settingsFolder() / "Qt"; }

void keepPrivate(bool isProbeLaunch) {
    fs::path here;
    if (isProbeLaunch) {
        // Lives until the process ends, and takes the folder with it.
        static QTemporaryDir probeFolder(QDir::tempPath() + QStringLiteral("/cobaltmere-probe-qt-XXXXXX"));
        here = probeFolder.isValid() ? fs::path(probeFolder.path().toStdString())
                                     : fs::path("/nonexistent/cobaltmere-probe-qt");
        if (!probeFolder.isValid()) {
            historyLog().error("a probe launch keeps no dialog history: no temporary folder");
            // Pointing Qt at a folder that does not exist keeps a probe launch from falling back
            // to the owner's own settings.
            const QString nowhere = QString::fromStdString(here.string());
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
            QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
            return;
        }
    } else {
        here = folder();
    }
    std::error_code error;
    fs::create_directories(here, error);
    if (!error) fs::permissions(here, fs::perms::owner_all, error);
    if (error) {
        historyLog().error("Qt's dialog history stays in Qt's place: {}", {logging::publicArgument(error.message())});
        return;
    }
    // Qt rewrites the file through a new one that takes the old one's mode: made 0600 here, it stays so.
    const fs::path file = here / "QtProject.conf";
    // Without O_TRUNC an existing history keeps its contents, and O_NOFOLLOW makes the open fail
    // when the file is a symbolic link. The mode given here applies to a new file only, hence the
    // fchmod; a failed open does not stop the redirection.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor >= 0) {
        ::fchmod(descriptor, 0600);
        ::close(descriptor);
    }
    const QString path = QString::fromStdString(here.string());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
}

}  // namespace QtDialogHistory

}  // namespace cobaltmere::app
