#include "Views/Attachments/AttachmentOpener.h"

#include "Support/Toast.h"
#include "Views/Attachments/AttachmentFiles.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace cobaltmere::app {

namespace {

constexpr double kOpenerToastSeconds = 3;
const char* const kNotInArchive = "That attachment is not in the archive: it was not in the last backup.";

bool anyMissing(const std::vector<archive::AttachmentInfo>& attachments) {
    return std::any_of(attachments.begin(), attachments.end(),
                       [](const archive::AttachmentInfo& attachment) { return attachment.isMissing(); });
}

class DesktopFileRevealer final : public FileRevealer {
public:
    void reveal(const std::vector<std::filesystem::path>& files) override {
        if (files.empty()) return;
        QStringList uris;
        for (const auto& file : files) uris << QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
        const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(files.front().parent_path().string()));
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                           "org.freedesktop.FileManager1", "ShowItems");
        call << uris << QString();
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* finished) {
            if (finished->isError()) QDesktopServices::openUrl(folder);
            finished->deleteLater();
        });
    }
};

}  // namespace

FileRevealer& FileRevealer::desktop() {
    static DesktopFileRevealer revealer;
    return revealer;
}

namespace AttachmentOpener {

void reveal(const std::vector<archive::AttachmentInfo>& attachments, const std::optional<std::filesystem::path>& root,
            ToastCenter& toasts, FileRevealer& revealer) {
    std::vector<std::filesystem::path> files;
    for (const auto& attachment : attachments) {
        if (auto file = AttachmentFiles::blobURL(attachment, root)) files.push_back(std::move(*file));
    }
    if (!files.empty()) {
        revealer.reveal(files);
        return;
    }
    toasts.post(anyMissing(attachments) ? kNotInArchive : "That attachment has no verified copy in the archive yet.",
                Toast::Kind::info, kOpenerToastSeconds);
}

std::vector<std::filesystem::path> previewURLs(const std::vector<archive::AttachmentInfo>& attachments,
                                               const std::optional<std::filesystem::path>& root, ToastCenter& toasts) {
    std::vector<std::filesystem::path> urls;
    if (attachments.empty()) return urls;
    for (const auto& attachment : attachments) {
        auto named = AttachmentFiles::namedURL(attachment, root);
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
