/*
 * Gets a backup folder from the owner or the launch arguments and starts the import it leads to. A
 * folder dialog opens at a place a worker has checked within a time limit; the chosen folder is
 * then examined on a worker too, stored in the settings, and imported, offered in a picker or
 * reported in a toast. The controller turns signals from the host and its coordinator into enabled
 * commands, open sheets, toasts and a selected run. On each signal it compares what it shows with
 * what the coordinator holds now, so a repeated signal does no harm. The launch import waits for a
 * ready archive and is tried once per process.
 */
#include "Views/Imports/ImportFlow.h"

#include "App/ArchiveHost.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Import/BackupLocation.h"
#include "Support/ArchiveLocation.h"
#include "Support/BackgroundRead.h"
#include "Support/CobaltmereEnvironment.h"
#include "Support/CobaltmereStorage.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"
#include "Support/Toast.h"
#include "Views/Imports/ImportSheets.h"
#include "Views/Imports/ImportWording.h"
#include "Support/LocalPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

namespace cobaltmere::app {

namespace {

class FileDialogChooser final : public FolderChooser {
public:
    std::optional<std::filesystem::path> chooseFolder(QWidget* parent, const Request& request) override {
        // The opening folder is worked out first, as an argument, so the wait for a slow disk is
        // over before the dialog exists.
        const auto chooser = dialog(parent, request, openingFolderWithin(request, CobaltmereStorage::homeFolder()));
        if (chooser->exec() != QDialog::Accepted || chooser->selectedFiles().isEmpty()) return std::nullopt;
        return localPath(chooser->selectedFiles().first());
    }
};

// A path that ends in a slash has an empty last part, so the part before it is taken:
// "/data/Backups/" gives "Backups", just as "/data/Backups" does. The root folder has no name and
// gives an empty string.
QString folderName(const std::filesystem::path& folder) {
    std::filesystem::path name = folder.filename();
    if (name.empty()) name = folder.parent_path().filename();
    return QString::fromStdString(name.string());
}

// A host that still needs its setup counts as ready, which lets the first run import before an
// archive is open. In other states canImport() is false and the launch import keeps waiting.
bool isReadyToImport(const ArchiveHost& host) {
    const auto kind = host.state().kind();
    return kind == ArchiveHost::State::Kind::open || kind == ArchiveHost::State::Kind::needsSetup;
}

}  // namespace

FolderChooser& FolderChooser::system() {
    // Made on first use and kept for the process, so the reference can serve as the controller's
    // default chooser. It has no fields, and each choice makes a dialog of its own.
    static FileDialogChooser chooser;
    return chooser;
}

std::unique_ptr<QFileDialog> FolderChooser::dialog(QWidget* parent, const Request& request,
                                                   const std::filesystem::path& opening) {
    auto dialog = std::make_unique<QFileDialog>(parent, request.title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept, request.prompt);
    dialog->setWindowModality(Qt::WindowModal);
    // decodeName turns the path's bytes into a QString by Qt's rule for file names, the
    // counterpart of the conversion Qt uses when it opens files.
    dialog->setDirectory(QFile::decodeName(opening.c_str()));
    if (request.message.isEmpty()) return dialog;
    // What the choice does (the folder it makes, where it may go) must be read before choosing: a
    // desktop's own dialog takes no text, so Qt's is used and the text goes above its rows.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    // Qt's own dialog arranges its parts in a grid. The cast gives null for any other layout, and
    // then no rows are moved.
    auto* grid = qobject_cast<QGridLayout*>(dialog->layout());
    auto* message = new QLabel(request.message, dialog.get());
    message->setObjectName(QStringLiteral("folderChooserMessage"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    if (grid == nullptr) return dialog;
    // Every row moves down one, so the text can have the first row to itself.
    struct Placed {
        // Between takeAt and addItem no layout owns the item, so each one taken has to be put back
        // below.
        QLayoutItem* item;
        int row, column, rows, columns;
    };
    std::vector<Placed> placed;
    // Items are taken from the end, so no removal shifts the index of those still to come. The
    // position is read before takeAt, because the grid forgets it once the item is out.
    while (grid->count() > 0) {
        Placed each{};
        grid->getItemPosition(grid->count() - 1, &each.row, &each.column, &each.rows, &each.columns);
        each.item = grid->takeAt(grid->count() - 1);
        placed.push_back(each);
    }
    // A column span of -1 reaches to the grid's right edge, so the text stays as wide as the
    // dialog however many columns there are.
    grid->addWidget(message, 0, 0, 1, -1);
    // Columns and spans are kept and only the row changes: an item from row 2 goes to row 3.
    // addItem hands the item back to the grid.
    for (const Placed& each : placed) grid->addItem(each.item, each.row + 1, each.column, each.rows, each.columns);
    return dialog;
}

std::filesystem::path FolderChooser::openingFolder(const Request& request, const std::filesystem::path& home) {
    // The overload with an error code returns false for a missing or unreachable folder where the
    // other one would throw, so such a folder falls through to home.
    std::error_code error;
    if (!request.startFolder.empty() && std::filesystem::is_directory(request.startFolder, error)) return request.startFolder;
    return home;
}

std::filesystem::path FolderChooser::openingFolderWithin(const Request& request, const std::filesystem::path& home,
                                                         std::chrono::milliseconds limit,
                                                         std::function<bool(const std::filesystem::path&)> isFolder) {
    // With no start folder there is nothing to look at, so neither a worker nor a nested loop is
    // started.
    if (request.startFolder.empty()) return home;
    if (!isFolder) {
        isFolder = [](const std::filesystem::path& folder) {
            std::error_code error;
            return std::filesystem::is_directory(folder, error);
        };
    }
    // The start folder is where the archive or the backups lie now, often on a disk of their
    // own: a look at a disk that hangs sleeps for as long as it does, so a worker looks.
    struct Answer {
        bool given = false;
        std::filesystem::path folder;
    };
    // Shared with the posted answer, not kept on the stack: the loop can end early when the
    // application quits, and an answer that arrives after this function has returned still needs
    // somewhere to write.
    const auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    // The loop lives in this call's frame. The pointer turns null when the loop is destroyed, so a
    // late answer does not call quit() on a loop that is gone.
    QPointer<QEventLoop> waiting(&loop);
    waitingPool().start([start = request.startFolder, home, limit, isFolder = std::move(isFolder), answer, waiting] {
        const auto isOne = ArchiveLocation::askWithin<bool>(start, limit, [start, isFolder] { return isFolder(start); });
        // No answer within the limit and an answer of "not a folder" both lead to home; the start
        // folder is used only after a clear yes.
        std::filesystem::path folder = isOne && *isOne ? start : home;
        // The result is written on the GUI thread, the thread that reads it after the loop, so the
        // two fields need no lock.
        postToGuiThread([answer, waiting, folder = std::move(folder)] {
            answer->given = true;
            answer->folder = folder;
            if (waiting) waiting->quit();
        });
    });
    // The window still paints and a quit still ends this loop; the owner's clicks wait for the dialog.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // When something other than the answer ended the loop, given is still false and home is used.
    return answer->given ? answer->folder : home;
}

// Reads the arguments through QCoreApplication, so the application object has to exist first.
LaunchFacts LaunchFacts::ofProcess() {
    LaunchFacts facts;
    for (const QString& argument : QCoreApplication::arguments()) facts.arguments.push_back(argument.toStdString());
    facts.isProbe = CobaltmereStorage::current().isProbeLaunch();
    facts.isTesting = CobaltmereEnvironment::isTesting();
    facts.home = QDir::homePath().toStdString();
    return facts;
}

// Shared by all controllers of the process, so a second window does not repeat the launch import.
bool ImportFlow::didImportOnLaunch = false;
std::function<LaunchFacts()> ImportFlow::launchFacts = [] { return LaunchFacts::ofProcess(); };

std::optional<std::filesystem::path> ImportFlow::importOnLaunchFolder(const LaunchFacts& facts) {
    // Checked before the arguments are read, so in an ordinary launch the argument has no effect.
    if (!facts.isProbe || facts.isTesting) return std::nullopt;
    for (std::size_t index = 0; index < facts.arguments.size(); ++index) {
        if (facts.arguments[index] != kImportOnLaunchArgument) continue;
        if (index + 1 == facts.arguments.size()) return std::nullopt;
        std::string folder = facts.arguments[index + 1];
        if (folder == "~") return facts.home;
        // With home /home/me, "~/Backups" becomes /home/me/Backups. Both characters are cut off,
        // because joining a path to "/Backups", which is absolute, would discard the home folder.
        // A form such as "~other/x" is not expanded and is returned as it stands.
        if (folder.rfind("~/", 0) == 0) return facts.home / folder.substr(2);
        return std::filesystem::path(folder);
    }
    return std::nullopt;
}

std::filesystem::path ImportFlow::namedBackupFolder(const SettingsStore& defaults, const std::filesystem::path& finderRoot) {
    // The stored folder counts only while the source is "custom". A missing bookmark, or one that
    // cannot be parsed, falls through to the default root, so the dialog still gets a start
    // folder.
    if (defaults.string(BackupLocation::kSourceKey) == "custom") {
        if (const auto stored = defaults.object(BackupLocation::kBookmarkKey)) {
            if (const auto bookmark = FolderBookmark::fromJSON(*stored)) return bookmark->path;
        }
    }
    return finderRoot;
}

void ImportFlow::chooseBackupFolder(ImportCoordinator& imports, ToastCenter& toasts, bool thenImport,
                                    FolderChooser& chooser, QWidget* parent) {
    const auto chosen = chooser.chooseFolder(
        parent, {QStringLiteral("Choose Backup Folder"), QStringLiteral("Choose"),
                 QStringLiteral("Choose an iPhone backup folder, or a folder that holds backups. Cobaltmere only "
                                "reads it."),
                 namedBackupFolder(imports.defaults(), imports.finderRoot())});
    if (!chosen) return;
    // The folder is looked at on a worker, bookmark and backups alike: it may lie on a disk that
    // hangs. It is remembered once that look answers.
    struct Look {
        std::optional<FolderBookmark> bookmark;
        BackupAvailability availability = BackupAvailability::noBackups();
    };
    // A copy for the two functions below, which run after this call has returned.
    const std::filesystem::path folder = *chosen;
    // The look may outlast the window, so both objects are held by pointers that turn null when
    // they are destroyed, and the answer is dropped if either is gone.
    QPointer<ImportCoordinator> coordinator(&imports);
    QPointer<ToastCenter> center(&toasts);
    runRead<Look>(
        &imports,
        [folder] {
            Look look;
            look.bookmark = FolderBookmark::of(folder);
            // Without a bookmark the folder is not searched; the placeholder availability goes
            // unread, since the answer stops at the missing bookmark.
            if (look.bookmark) look.availability = BackupLocator::availability(BackupLocation::custom(folder));
            return look;
        },
        [coordinator, center, folder, thenImport](ReadResult<Look> result) {
            if (!coordinator || !center || !result.value) return;
            if (!result.value->bookmark) {
                center->post(QStringLiteral("That folder could not be remembered (it is not a folder that exists)."),
                             Toast::Kind::failure, 6);
                return;
            }
            // Settings change only here, after the look succeeded, so a folder that cannot be
            // remembered leaves the earlier choice in place. The folder is written before the
            // source that refers to it, so code reading between the two calls does not find
            // "custom" newly set with no folder beside it.
            coordinator->defaults().set(BackupLocation::kBookmarkKey, result.value->bookmark->toJSON());
            coordinator->defaults().set(BackupLocation::kSourceKey, "custom");
            const BackupAvailability& availability = result.value->availability;
            const QString name = folderName(folder);
            switch (availability.kind()) {
            case BackupAvailability::Kind::inProgress:
                center->post(linuxWording(QStringLiteral("Finder is still making the backup in ") + name +
                                          QStringLiteral(". Cobaltmere will notice when it finishes.")),
                             Toast::Kind::info, 5);
                break;
            case BackupAvailability::Kind::ready: {
                const auto& backups = availability.backups();
                if (thenImport) {
                    // One backup leaves nothing to choose and starts at once; with three, the
                    // picker opens through the coordinator's sheet, which followSheet() then
                    // shows.
                    if (backups.size() == 1) {
                        coordinator->start(backups.front());
                    } else {
                        coordinator->setSheet(ImportCoordinator::Sheet(ImportCoordinator::Picker{backups}));
                    }
                } else {
                    const QString found = backups.size() == 1
                                              ? QStringLiteral("a backup")
                                              : QString::number(backups.size()) + QStringLiteral(" backups");
                    center->post(QStringLiteral("Found ") + found + QStringLiteral(" in ") + name + QStringLiteral("."),
                                 Toast::Kind::success, 3);
                }
                break;
            }
            case BackupAvailability::Kind::unreadable:
                center->post(QString::fromStdString(availability.text()), Toast::Kind::failure, 6);
                break;
            case BackupAvailability::Kind::needsFullDiskAccess:
            case BackupAvailability::Kind::noBackups:
                center->post(QStringLiteral("No backup in ") + name +
                                 QStringLiteral(" yet. Cobaltmere will notice when one appears."),
                             Toast::Kind::info, 5);
                break;
            }
        });
}

ImportFlowController::ImportFlowController(ArchiveHost& host, NavigationModel& navigation, CommandRouter& router,
                                           ToastCenter& toasts, QWidget* view, FolderChooser& chooser)
    : QObject(view), host_(host), navigation_(navigation), toasts_(toasts), view_(view), chooser_(chooser) {
    setObjectName(QStringLiteral("importFlow"));
    // Both handlers are made before the connections below, because followCommands() uses them
    // without a null check.
    importHandler_ = new CommandHandler(router, AppCommand::importBackup, view_, canImport(),
                                        [this] { host_.imports().beginImport(); });
    chooseHandler_ = new CommandHandler(router, AppCommand::chooseBackupFolder, view_, canChooseFolder(), [this] {
        // Whether to import afterwards is asked when the command runs, not when the handler is
        // made: during the first run the folder is only remembered and reported.
        ImportFlow::chooseBackupFolder(host_.imports(), toasts_, !host_.needsOnboarding(), chooser_, view_->window());
    });
    ImportCoordinator& imports = host_.imports();
    connect(&imports, &ImportCoordinator::sheetChanged, this, &ImportFlowController::followSheet);
    connect(&imports, &ImportCoordinator::isRunningChanged, this, [this] {
        followCommands();
        // The coordinator starts nothing while it runs: a picker shown meanwhile waits for it.
        if (pickerSheet_) pickerSheet_->setImportAllowed(!host_.imports().isRunning());
    });
    connect(&imports, &ImportCoordinator::lastFinishedChanged, this, &ImportFlowController::finished);
    connect(&host_, &ArchiveHost::rootChanged, this, &ImportFlowController::followCommands);
    connect(&host_, &ArchiveHost::stateChanged, this, [this] {
        followCommands();
        tryLaunchImport();
    });
    // Once the window's content exists: the archive may already be open.
    QTimer::singleShot(0, this, [this] {
        // A sheet set before the connection above was made sent its signal unheard, so the current
        // one is looked at once.
        followSheet();
        tryLaunchImport();
    });
}

ImportFlowController::~ImportFlowController() {
    // The sheets belong to the window and their callbacks hold this controller, so they have to
    // close before it goes.
    if (passwordSheet_) passwordSheet_->dismiss();
    if (pickerSheet_) pickerSheet_->dismiss();
}

PasswordSheet* ImportFlowController::passwordSheet() const { return passwordSheet_.data(); }
BackupPickerSheet* ImportFlowController::pickerSheet() const { return pickerSheet_.data(); }

bool ImportFlowController::canImport() const {
    return host_.root().has_value() && !host_.imports().isRunning() && isReadyToImport(host_);
}

// Unlike canImport(), this does not ask for a ready archive, so a backup folder can still be
// chosen while the archive is opening or has failed to open.
bool ImportFlowController::canChooseFolder() const {
    return host_.root().has_value() && !host_.imports().isRunning();
}

void ImportFlowController::followCommands() {
    importHandler_->setEnabled(canImport());
    chooseHandler_->setEnabled(canChooseFolder());
}

// Works in two passes: first close a sheet that no longer matches the coordinator's, then open one
// that is missing. A change from one sheet to another therefore does both in a single call.
void ImportFlowController::followSheet() {
    ImportCoordinator& imports = host_.imports();
    const auto& sheet = imports.sheet();
    // Null when there is no sheet or it is of the other kind, so at most one of these two pointers
    // is set.
    const auto* password = sheet ? std::get_if<std::shared_ptr<PasswordSheetModel>>(&*sheet) : nullptr;
    const auto* picker = sheet ? std::get_if<ImportCoordinator::Picker>(&*sheet) : nullptr;

    // Compared by the model's identity, so a repeated signal for the same model leaves the open
    // sheet, and what was typed in it, alone. The picker below has no such model and is compared
    // by its list of backups.
    if (passwordSheet_ && !(password && &passwordSheet_->model() == password->get())) {
        passwordSheet_->dismiss();
        // Cleared by hand because a sheet that deletes itself on close may still exist for a
        // while, and the check further down would take it for an open one.
        passwordSheet_ = nullptr;
    }
    if (pickerSheet_ && !(picker && pickerSheet_->backups() == picker->backups)) {
        pickerSheet_->dismiss();
        pickerSheet_ = nullptr;
    }
    QWidget* window = view_->window();
    if (password && !passwordSheet_) {
        std::shared_ptr<PasswordSheetModel> model = *password;
        // The callback holds the model weakly so that it does not keep the model alive by itself;
        // once the model is gone, unlocking does nothing.
        std::weak_ptr<PasswordSheetModel> weak = model;
        passwordSheet_ = new PasswordSheet(
            model,
            [this, weak] {
                if (auto shown = weak.lock()) host_.imports().unlock(shown);
            },
            [this] { host_.imports().dismissSheet(); }, window);
        passwordSheet_->setAttribute(Qt::WA_DeleteOnClose);
        passwordSheet_->open();
    }
    if (picker && !pickerSheet_) {
        pickerSheet_ = new BackupPickerSheet(
            picker->backups, [this](const backupkit::BackupDescriptor& backup) { host_.imports().start(backup); },
            [this] { host_.imports().dismissSheet(); }, window);
        // The running signal reports later changes only, so a picker opened in the middle of an
        // import needs the present value here.
        pickerSheet_->setImportAllowed(!imports.isRunning());
        pickerSheet_->setAttribute(Qt::WA_DeleteOnClose);
        pickerSheet_->open();
    }
}

void ImportFlowController::tryLaunchImport() {
    if (ImportFlow::didImportOnLaunch) return;
    const auto folder = ImportFlow::importOnLaunchFolder(ImportFlow::launchFacts());
    if (!folder) return;
    // Still opening, or failed: wait for the next change of state.
    if (!isReadyToImport(host_)) return;
    // Set after the readiness check, so an early call does not use up the single try, and before
    // the read, so a change of state during the read does not start a second one. A failed read is
    // not repeated either.
    ImportFlow::didImportOnLaunch = true;
    QPointer<ImportFlowController> self(this);
    runRead<backupkit::BackupDescriptor>(
        this, [folder = *folder] { return backupkit::BackupDescriptor::read(folder); },
        [self, folder = *folder](ReadResult<backupkit::BackupDescriptor> result) {
            if (!self) return;
            if (result.value) {
                self->host_.imports().start(*result.value);
                return;
            }
            self->toasts_.post(QStringLiteral("The backup at ") + QString::fromStdString(folder.string()) +
                                   QStringLiteral(" could not be read (") +
                                   QString::fromStdString(readErrorText(result.error)) + QStringLiteral(")."),
                               Toast::Kind::failure, 6);
        });
}

void ImportFlowController::finished() {
    const auto& finished = host_.imports().lastFinished();
    // The signal can also mean that the last result was cleared, which calls for no toast and
    // leaves the selection alone.
    if (!finished) return;
    // A run that ended in another way is told as information, not as a failure.
    const bool completed = finished->status == archive::ImportReport::Status::completed;
    toasts_.post(importToastText(*finished), completed ? Toast::Kind::success : Toast::Kind::info, 5);
    navigation_.setSelectedImportRunID(finished->runID);
}

}  // namespace cobaltmere::app
