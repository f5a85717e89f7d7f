/*
 * Shows stored attachments in the desktop's file manager and prepares preview copies.
 * AttachmentOpener::reveal resolves records to files and passes them to a FileRevealer, or posts a
 * toast when there are none. DesktopFileRevealer asks the file manager over D-Bus; on an error it
 * asks a folder handler on a worker, and if that fails too, a callback gets the paths, which for
 * the desktop instance opens a dialog. revealFromWorker runs the same lookup off the GUI thread
 * and repeats its outcome there.
 */
#include "Views/Attachments/AttachmentOpener.h"

#include "Storage/StorageOperationsModel.h"
#include "Support/BackgroundRead.h"
#include "Support/CobaltmereStorage.h"
#include "Support/Toast.h"
#include "Views/Attachments/AttachmentFiles.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace cobaltmere::app {

namespace {

constexpr double kOpenerToastSeconds = 3;
const char* const kNotInArchive = "That attachment is not in the archive: it was not in the last backup.";
// The dialog lists this many paths; "Copy Path" copies them all.
constexpr std::size_t kListedPaths = 5;

// One missing attachment is enough to choose the "not in the archive" wording; an empty list gives
// false.
bool anyMissing(const std::vector<archive::AttachmentInfo>& attachments) {
    return std::any_of(attachments.begin(), attachments.end(),
                       [](const archive::AttachmentInfo& attachment) { return attachment.isMissing(); });
}

// Keeps the files it is asked to show, so a worker can find them and the GUI thread show them.
class CollectingRevealer final : public FileRevealer {
public:
    void reveal(const std::vector<std::filesystem::path>& files) override { found = files; }
    void reveal(const std::vector<std::filesystem::path>& files, const std::vector<std::string>& fileNames) override {
        found = files;
        names = fileNames;
    }
    std::vector<std::filesystem::path> found;
    std::vector<std::string> names;
};

// What one run of reveal produced. `files` and `names` match by index, and since reveal returns
// after showing files, a toast comes just with an empty `files`.
struct Found {
    std::vector<std::filesystem::path> files;
    std::vector<std::string> names;
    std::optional<Toast> toast;
};

QString pathText(const std::filesystem::path& file) { return QString::fromStdString(file.string()); }

// open() returns at once and the dialog deletes itself when closed, so nothing is kept here.
void offerPaths(const std::vector<std::filesystem::path>& files, const std::vector<std::string>& names) {
    AttachmentOpener::unshownFilesDialog(files, QApplication::activeWindow(), names)->open();
}

}  // namespace

// `context_` is the parent of the D-Bus watchers and the receiver of their answers. Destroying it
// drops the connections whose callbacks capture `this`.
DesktopFileRevealer::DesktopFileRevealer(QDBusConnection bus, FolderHandler& handler, ReadExecutor& executor,
                                         Unshown unshown)
    : bus_(std::move(bus)), handler_(handler), executor_(executor), unshown_(std::move(unshown)),
      context_(std::make_unique<QObject>()) {}

DesktopFileRevealer::~DesktopFileRevealer() = default;

void DesktopFileRevealer::reveal(const std::vector<std::filesystem::path>& files) { reveal(files, {}); }

void DesktopFileRevealer::reveal(const std::vector<std::filesystem::path>& files, const std::vector<std::string>& names) {
    // showFolder takes the first file's folder, so an empty list must stop here.
    if (files.empty()) return;
    QStringList uris;
    for (const auto& file : files) uris << QUrl::fromLocalFile(pathText(file)).toString();
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // ShowItems takes a list of URIs and a startup ID, so the second argument has to be sent even
    // without a value.
    call << uris << QString();
    const QDBusPendingCall pending = bus_.asyncCall(call);
    // Without a session bus the call has failed already, and a watcher would never hear of it.
    if (pending.isFinished()) {
        if (pending.isError()) showFolder(files, names);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(pending, context_.get());
    // The lists are captured by value, because the caller's vectors may be gone when the answer
    // arrives.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                     [this, files, names](QDBusPendingCallWatcher* finished) {
                         // Deleted later, not now, because the watcher is still sending the signal
                         // that runs this code.
                         finished->deleteLater();
                         if (finished->isError()) showFolder(files, names);
                     });
}

// Opens one folder, the parent of the first file; files in other folders do not appear this way.
// The handler is captured by reference and must outlive the worker's read.
void DesktopFileRevealer::showFolder(const std::vector<std::filesystem::path>& files,
                                     const std::vector<std::string>& names) {
    // No file manager answers. Whatever the desktop opens any address with (xdg-open) may be a
    // web browser; only a program that says it shows folders is asked.
    runRead<bool>(
        context_.get(), [&handler = handler_, folder = files.front().parent_path()] { return handler.open(folder); },
        [this, files, names](ReadResult<bool> started) {
            // A read that failed and a handler that started nothing are treated alike. The value
            // is looked at only after success has been checked.
            if (!started.succeeded() || !*started.value) unshown_(files, names);
        },
        executor_);
}

FileRevealer& FileRevealer::desktop() {
    // Never destroyed: answers may come while the process ends.
    static auto* revealer = new DesktopFileRevealer(QDBusConnection::sessionBus(), FolderHandler::desktop(),
                                                    ReadExecutor::pool(), offerPaths);
    return *revealer;
}

namespace AttachmentOpener {

// Attachments without a stored file are passed over silently as long as at least one other has
// one; the toast is for the case where none does.
void reveal(const std::vector<archive::AttachmentInfo>& attachments, const std::optional<std::filesystem::path>& root,
            ToastCenter& toasts, FileRevealer& revealer) {
    std::vector<std::filesystem::path> files;
    std::vector<std::string> names;
    for (const auto& attachment : attachments) {
        if (auto file = AttachmentFiles::blobURL(attachment, root)) {
            // Both lists grow together, so a name keeps the index of its file even when
            // attachments are skipped.
            files.push_back(std::move(*file));
            names.push_back(AttachmentFiles::fileName(attachment));
        }
    }
    if (!files.empty()) {
        revealer.reveal(files, names);
        return;
    }
    toasts.post(anyMissing(attachments) ? kNotInArchive : "That attachment has no verified copy in the archive yet.",
                Toast::Kind::info, kOpenerToastSeconds);
}

// `toasts` and `revealer` are captured by reference and must live until the result is delivered,
// while the attachments and the root are copied for the worker.
void revealFromWorker(QObject* context, const std::vector<archive::AttachmentInfo>& attachments,
                      const std::optional<std::filesystem::path>& root, ToastCenter& toasts, FileRevealer& revealer,
                      ReadExecutor& executor) {
    runRead<Found>(
        context,
        [attachments, root] {
            ToastCenter said;
            CollectingRevealer collected;
            reveal(attachments, root, said, collected);
            return Found{std::move(collected.found), std::move(collected.names), said.current()};
        },
        [&toasts, &revealer](ReadResult<Found> result) {
            // A failed read ends quietly, with no toast and no folder.
            if (!result.succeeded()) return;
            if (result.value->toast) toasts.setCurrent(*result.value->toast);
            if (!result.value->files.empty()) revealer.reveal(result.value->files, result.value->names);
        },
        executor);
}

// Returns the dialog unopened; the caller opens it. It deletes itself on closing, so the pointer
// must not be used after that.
QMessageBox* unshownFilesDialog(const std::vector<std::filesystem::path>& files, QWidget* parent,
                                const std::vector<std::string>& names, const std::optional<std::filesystem::path>& home) {
    const std::filesystem::path shownHome = home ? *home : CobaltmereStorage::homeFolder();
    const bool one = files.size() == 1;
    // Names count only when there is one for each file; otherwise they are ignored and the neutral
    // wording is used.
    const bool named = !names.empty() && names.size() == files.size();
    auto* dialog = new QMessageBox(QMessageBox::Information, QStringLiteral("Show in Folder"),
                                   QStringLiteral("No file manager is set up on this computer to show folders, so "
                                                  "nothing was opened."),
                                   QMessageBox::NoButton, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // With a parent just that window is blocked; without one there is nothing to attach to, so the
    // whole application is.
    dialog->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    // File names come from messages, and plain text keeps a "<" in them from being read as markup.
    dialog->setTextFormat(Qt::PlainText);
    // Holds the full paths for the clipboard, while the visible list shows the form that tildePath
    // returns.
    QStringList all;
    for (const auto& file : files) all << pathText(file);
    // A stored file is named after its contents: its own name tells the owner which one it is.
    QStringList listed;
    // Seven files give five lines and then "and 2 more". Names stand in front of the paths when
    // there are several files; a single file's name goes into the sentence above instead.
    for (std::size_t index = 0; index < files.size() && index < kListedPaths; ++index) {
        listed << (named && !one ? QString::fromStdString(names[index]) + QStringLiteral(": ") : QString()) +
                      StorageText::tildePath(files[index], shownHome);
    }
    if (files.size() > kListedPaths) listed << QStringLiteral("and %1 more").arg(files.size() - kListedPaths);
    QString where;
    if (named) {
        where = one ? QString::fromStdString(names.front()) +
                          QStringLiteral(" is kept in the archive under a name made from its contents, here:\n")
                    : QStringLiteral("They are kept in the archive under names made from their contents, here:\n");
    } else {
        where = one ? QStringLiteral("It is here:\n") : QStringLiteral("They are here:\n");
    }
    dialog->setInformativeText(where + listed.join(QLatin1Char('\n')));
    QPushButton* copy = dialog->addButton(QStringLiteral("Copy Path"), QMessageBox::ActionRole);
    copy->setObjectName(QStringLiteral("copyPath"));
    dialog->addButton(QMessageBox::Close);
    // The dialog closes on any button; copying is done first.
    QObject::connect(copy, &QPushButton::clicked, dialog,
                     [text = all.join(QLatin1Char('\n'))] { QApplication::clipboard()->setText(text); });
    return dialog;
}

// Each attachment may cause whole files to be copied on the calling thread. A motion part follows
// its still directly, so two Live Photos can give four entries and indexes do not match those of
// `attachments`.
std::vector<std::filesystem::path> previewURLs(const std::vector<archive::AttachmentInfo>& attachments,
                                               const std::optional<std::filesystem::path>& root, ToastCenter& toasts) {
    std::vector<std::filesystem::path> urls;
    // Nothing was asked for, so no toast is posted, unlike in reveal.
    if (attachments.empty()) return urls;
    for (const auto& attachment : attachments) {
        auto named = AttachmentFiles::namedURL(attachment, root);
        // Without a copy of the still its motion part is not tried either.
        if (!named) continue;
        urls.push_back(std::move(*named));
        if (auto motion = AttachmentFiles::motionURL(attachment, root)) urls.push_back(std::move(*motion));
    }
    if (urls.empty()) {
        toasts.post(anyMissing(attachments) ? kNotInArchive : "That attachment has no verified copy to preview.",
                    Toast::Kind::info, kOpenerToastSeconds);
    }
    return urls;
}

}  // namespace AttachmentOpener

}  // namespace cobaltmere::app
