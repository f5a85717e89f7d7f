#pragma once

#include "Archive/Reader/AttachmentModels.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace cobaltmere::app {

class ToastCenter;

// Shows files selected in the desktop's file manager.
class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    // Returns at once; what the file manager does happens later. GUI thread.
    virtual void reveal(const std::vector<std::filesystem::path>& files) = 0;

    // The desktop's: org.freedesktop.FileManager1.ShowItems over the session bus, and when no
    // file manager answers, the first file's folder opened by the desktop.
    static FileRevealer& desktop();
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
// files, not preview copies). When none has one, posts a toast (info, 3 seconds) instead:
// "That attachment is not in the archive: it was not in the last backup." when any is
// "missing", else "That attachment has no verified copy in the archive yet.".
void reveal(const std::vector<archive::AttachmentInfo>& attachments, const std::optional<std::filesystem::path>& root,
            ToastCenter& toasts, FileRevealer& revealer = FileRevealer::desktop());

// The preview copies to open, in order: each attachment's named copy, followed by its Live
// Photo motion copy when there is one. When the list is empty for a non-empty list of
// attachments, posts a toast (info, 3 seconds): the "missing" sentence above, else "That
// attachment has no verified copy to preview.". Copies are made here, so this touches the disk.
std::vector<std::filesystem::path> previewURLs(const std::vector<archive::AttachmentInfo>& attachments,
                                               const std::optional<std::filesystem::path>& root, ToastCenter& toasts);

}  // namespace AttachmentOpener

}  // namespace cobaltmere::app
