#pragma once

#include "Archive/Reader/AttachmentModels.h"

#include <QDBusConnection>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;
class QMessageBox;
class QWidget;

namespace cobaltmere::app {

class ReadExecutor;
class ToastCenter;

// Shows files selected in the desktop's file manager.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    // Returns at once; what the file manager does happens later. GUI thread.
    virtual void reveal(const std::vector<std::filesystem::path>& files) = 0;
    // The same for stored files whose own names are not their paths' (an attachment is stored
    // under its digest): `names[i]` is the name of `files[i]`, for a revealer that has to tell
    // the owner where the files are. By default the names are not needed.
    virtual void reveal(const std::vector<std::filesystem::path>& files, const std::vector<std::string>& names) {
        (void)names;
        reveal(files);
    }

    // The desktop's (a DesktopFileRevealer over the session bus, GIO's folder handler and the
    // dialog that offers the paths). Lives as long as the process.
    static FileRevealer& desktop();
};

// The desktop's default program for folders: the handler of "inode/directory" that the desktop's
// lists (mimeapps.list and the installed .desktop files) name.
class FolderHandler {
public:
    virtual ~FolderHandler() = default;
    // Starts that program on `folder` and returns true; returns false, having started nothing,
    // when the desktop names none or it could not be started. Reads the desktop's lists: any
    // thread but the GUI thread.
    virtual bool open(const std::filesystem::path& folder) = 0;

    // GIO's; lives as long as the process.
    static FolderHandler& desktop();
};

// Shows files through org.freedesktop.FileManager1.ShowItems on `bus`. When no file manager
// answers there, the first file's folder goes to the desktop's handler for folders, looked up on
// `executor`; when the desktop has none, nothing is started (never a program that opens anything
// else, such as a web browser) and `unshown` is told the files and their names (empty when none
// were given), on the GUI thread. GUI thread.
class DesktopFileRevealer final : public FileRevealer {
public:
    using Unshown =
        std::function<void(const std::vector<std::filesystem::path>& files, const std::vector<std::string>& names)>;
    // `handler` and `executor` must outlive the revealer; answers that come after it is gone
    // are dropped.
    DesktopFileRevealer(QDBusConnection bus, FolderHandler& handler, ReadExecutor& executor, Unshown unshown);
    ~DesktopFileRevealer() override;
    DesktopFileRevealer(const DesktopFileRevealer&) = delete;
    DesktopFileRevealer& operator=(const DesktopFileRevealer&) = delete;

    void reveal(const std::vector<std::filesystem::path>& files) override;
    void reveal(const std::vector<std::filesystem::path>& files, const std::vector<std::string>& names) override;

private:
    void showFolder(const std::vector<std::filesystem::path>& files, const std::vector<std::string>& names);

    QDBusConnection bus_;
    FolderHandler& handler_;
    ReadExecutor& executor_;
    Unshown unshown_;
    std::unique_ptr<QObject> context_;  // answers go through it, so none outlives the revealer
};

// The attachment actions the transcript and the gallery hand to the attachment views. Each is
// called on the GUI thread with the attachment concerned; by default they do nothing.
struct AttachmentActions {
    using Action = std::function<void(const archive::AttachmentInfo&)>;
    Action quickLook = [](const archive::AttachmentInfo&) {};
    Action reveal = [](const archive::AttachmentInfo&) {};
    Action playLive = [](const archive::AttachmentInfo&) {};
};

// Showing attachments' files to the owner, GUI thread only.
namespace AttachmentOpener {

// Shows the verified stored files of `attachments` in the file manager (the archive's own
// files, not preview copies), each with its display name (AttachmentFiles::fileName). When none has one, posts a toast (info, 3 seconds) instead:
// "That attachment is not in the archive: it was not in the last backup." when any is
// "missing", else "That attachment has no verified copy in the archive yet.". Looks for the
// files itself, so this touches the disk.
void reveal(const std::vector<archive::AttachmentInfo>& attachments, const std::optional<std::filesystem::path>& root,
            ToastCenter& toasts, FileRevealer& revealer = FileRevealer::desktop());

// The same, with the files looked for on `executor` (a slow disk, or one gone to sleep, must not
// hold the window); the revealer or the toast is used on the GUI thread afterwards, unless
// `context` is gone by then. `toasts` and `revealer` must outlive `context`.
void revealFromWorker(QObject* context, const std::vector<archive::AttachmentInfo>& attachments,
                      const std::optional<std::filesystem::path>& root, ToastCenter& toasts, FileRevealer& revealer,
                      ReadExecutor& executor);

// The window-modal dialog that says nothing was opened because nothing on this computer shows
// folders, lists where the files are (the first five, then how many more), and offers "Copy Path"
// (every path, one a line, to the clipboard) and "Close". With `names` (one for each file), each
// path follows its file's own name, since a stored file's path does not hold it. Paths are shown
// with `home` (none: this process's home folder) written "~", as everywhere else; Copy Path copies
// them whole. Made, not shown; it deletes itself when closed.
QMessageBox* unshownFilesDialog(const std::vector<std::filesystem::path>& files, QWidget* parent,
                                const std::vector<std::string>& names = {},
                                const std::optional<std::filesystem::path>& home = std::nullopt);

// The preview copies to open, in order: each attachment's named copy, followed by its Live
// Photo motion copy when there is one. When the list is empty for a non-empty list of
// attachments, posts a toast (info, 3 seconds): the "missing" sentence above, else "That
// attachment has no verified copy to preview.". Copies are made here, so this touches the disk.
std::vector<std::filesystem::path> previewURLs(const std::vector<archive::AttachmentInfo>& attachments,
                                               const std::optional<std::filesystem::path>& root, ToastCenter& toasts);

}  // namespace AttachmentOpener

}  // namespace cobaltmere::app
