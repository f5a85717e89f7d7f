#pragma once

#include "Import/ImportCoordinator.h"
#include "Support/ArchiveLocation.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

class QFileDialog;

namespace cobaltmere::app {

class ArchiveHost;
class BackupPickerSheet;
class CommandHandler;
class CommandRouter;
class NavigationModel;
class PasswordSheet;
class SettingsStore;
class ToastCenter;

// Asks the owner for a folder. The application's is a directory file dialog; tests give their
// own answer.
class FolderChooser {
public:
    struct Request {
        QString title;
        QString prompt;   // the confirming button
        QString message;
        // The folder the owner is shown first: the one the choice is about (where the archive
        // or the backups are now). Empty when there is none.
        std::filesystem::path startFolder;
    };
    virtual ~FolderChooser() = default;
    // The chosen folder, or none when the owner cancelled. May run a modal loop.
    virtual std::optional<std::filesystem::path> chooseFolder(QWidget* parent, const Request& request) = 0;
    // A QFileDialog for folders only, one at most; lives as long as the process.
    static FolderChooser& system();
    // The dialog system() runs for `request`, made and not shown: folders only, opening at
    // `opening` (openingFolderWithin's answer), the request's message as a line of text above
    // the folders (the desktop's own dialog has no place for one, so a message brings Qt's).
    static std::unique_ptr<QFileDialog> dialog(QWidget* parent, const Request& request,
                                               const std::filesystem::path& opening);
    // Where a dialog for `request` opens: its start folder while that is a folder, else `home`
    // (an unplugged disk's or a deleted folder's place). Looks at the file system.
    static std::filesystem::path openingFolder(const Request& request, const std::filesystem::path& home);
    // The same, with the start folder looked at (by `isFolder`, the file system's when empty) on
    // a worker within `limit`: `home` when the look has not answered by then, as on a disk that
    // hangs. The GUI thread turns its loop meanwhile, holding the owner's input back. GUI thread.
    static std::filesystem::path openingFolderWithin(
        const Request& request, const std::filesystem::path& home,
        std::chrono::milliseconds limit = ArchiveLocation::kProbeLimit,
        std::function<bool(const std::filesystem::path&)> isFolder = {});
};

// What a launch says about importing at once.
struct LaunchFacts {
    std::vector<std::string> arguments;
    bool isProbe = false;
    bool isTesting = false;
    std::filesystem::path home;
    // This process's arguments, probe redirect, test flag and home folder.
    static LaunchFacts ofProcess();
};

// The rules of the import commands that hold no state of their own.
struct ImportFlow {
    ImportFlow() = delete;

    static constexpr std::string_view kImportOnLaunchArgument = "-cobaltmere.importOnLaunch";

    // The folder named after the first "-cobaltmere.importOnLaunch" (a leading tilde is the
    // home folder); none outside probe launches, under tests, or when it is the last argument.
    static std::optional<std::filesystem::path> importOnLaunchFolder(const LaunchFacts& facts);
    // Set once the launch-time import was tried; the process never tries again.
    static bool didImportOnLaunch;
    // Where the launch facts come from; tests replace it.
    static std::function<LaunchFacts()> launchFacts;

    // Asks for a folder and makes it the place backups are looked for, then looks at it (off
    // the GUI thread) and, with `thenImport`, imports the one backup found or offers the picker
    // for several; otherwise says what it found in a toast. Cancelling changes nothing.
    static void chooseBackupFolder(ImportCoordinator& imports, ToastCenter& toasts, bool thenImport,
                                   FolderChooser& chooser, QWidget* parent);
    // The folder backups are looked for in as the settings name it (the chosen folder's
    // remembered path, else the default backup folder), without looking at the file system.
    static std::filesystem::path namedBackupFolder(const SettingsStore& defaults, const std::filesystem::path& finderRoot);
};

// The import side of the main window: the handlers of Import Backup… and Choose Backup Folder…,
// the coordinator's sheets shown over the window, the one launch-time import of a probe launch,
// and the toast and selection at the end of every import. GUI thread only; everything given
// must outlive it. Made a child of `view`.
class ImportFlowController final : public QObject {
    Q_OBJECT
public:
    ImportFlowController(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router, ToastCenter& toasts,
                         QWidget* view, FolderChooser& chooser = FolderChooser::system());
    ~ImportFlowController() override;

    // The Import Backup… command can run: an archive folder, nothing running, open or first run.
    bool canImport() const;
    bool canChooseFolder() const;
    // The sheet shown now, if any.
    PasswordSheet* passwordSheet() const;
    BackupPickerSheet* pickerSheet() const;

private:
    void followSheet();
    void followCommands();
    void tryLaunchImport();
    void finished();

    ArchiveHost& host_;
    NavigationModel& navigation_;
    ToastCenter& toasts_;
    QWidget* view_;
    FolderChooser& chooser_;
    CommandHandler* importHandler_;
    CommandHandler* chooseHandler_;
    QPointer<PasswordSheet> passwordSheet_;
    QPointer<BackupPickerSheet> pickerSheet_;
};

}  // namespace cobaltmere::app
