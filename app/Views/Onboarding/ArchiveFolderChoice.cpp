#include "Views/Onboarding/ArchiveFolderChoice.h"

#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"

#include <stdexcept>
#include <system_error>
#include <vector>

namespace cobaltmere::app {

QString displayPath(const std::filesystem::path& path, const std::filesystem::path& home) {
    const std::string text = path.string();
    std::string homeText = home.string();
    while (homeText.size() > 1 && homeText.back() == '/') homeText.pop_back();
    if (!homeText.empty() && homeText != "/") {
        if (text == homeText) return QStringLiteral("~");
        if (text.starts_with(homeText + "/")) return QStringLiteral("~") + QString::fromStdString(text.substr(homeText.size()));
    }
    return QString::fromStdString(text);
}

void ArchiveFolderChoice::makePrivateFolder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> made;
    for (std::filesystem::path step = folder; !step.empty() && !std::filesystem::exists(step); step = step.parent_path()) {
        made.push_back(step);
        if (step == step.parent_path()) break;
    }
    std::filesystem::create_directories(folder);
    for (const auto& each : made)
        std::filesystem::permissions(each, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

QString ArchiveFolderChoice::panelTitle() { return QStringLiteral("Choose Where the Archive Lives"); }

QString ArchiveFolderChoice::panelMessage() {
    return QStringLiteral("Cobaltmere makes a \u201C") + QString::fromUtf8(ArchiveLocation::kArchiveFolderName) +
           QStringLiteral("\u201D folder here. Choose a folder on this computer or on an external drive, not in a synced "
                          "folder.");
}

ArchiveFolderChoice::Outcome ArchiveFolderChoice::choose(const Environment& environment, SettingsStore& defaults) {
    std::optional<std::filesystem::path> made;
    return choose(environment, defaults, made);
}

ArchiveFolderChoice::Outcome ArchiveFolderChoice::choose(const Environment& environment, SettingsStore& defaults,
                                                         std::optional<std::filesystem::path>& made) {
    const std::optional<std::filesystem::path> picked = environment.pickFolder ? environment.pickFolder() : std::nullopt;
    if (!picked) return Outcome::cancelled;
    const std::filesystem::path root = ArchiveLocation::rootForPicked(*picked);
    // This window and the host that keeps `made` are new at each launch: the settings remember
    // the folder a choice made, and only while the same folder is at its place.
    if (!made) {
        if (const auto stored = defaults.object(kMadeFolderKey)) {
            const auto bookmark = FolderBookmark::fromJSON(*stored);
            const auto now = bookmark ? FolderBookmark::of(bookmark->path) : std::nullopt;
            if (now && now->device == bookmark->device && now->inode == bookmark->inode) made = bookmark->path;
        }
    }
    if (const auto refusal = environment.refusal(root)) {
        environment.post(linuxWording(QString::fromStdString(refusal->description())), Toast::Kind::failure, 7);
        return Outcome::refused;
    }
    // A folder that does not exist cannot be remembered, so the archive folder is made now.
    std::error_code error;
    bool madeNow = false;
    if (!std::filesystem::is_directory(root, error)) {
        try {
            environment.makeFolder(root);
            madeNow = true;
        } catch (const std::filesystem::filesystem_error& failure) {
            environment.post(QStringLiteral("The archive folder could not be made (") +
                                 QString::fromStdString(failure.code().message()) + QStringLiteral(")."),
                             Toast::Kind::failure, 6);
            return Outcome::notMade;
        }
    }
    try {
        ArchiveLocation::storeChosenRoot(defaults, root);
    } catch (const std::exception& failure) {
        environment.post(QStringLiteral("That folder could not be remembered (") + QString::fromUtf8(failure.what()) +
                             QStringLiteral(")."),
                         Toast::Kind::failure, 6);
        return Outcome::notRemembered;
    }
    // The folder an earlier choice made goes when nothing was put in it: remove() takes a folder
    // only while it is empty.
    if (made && *made != root) {
        std::error_code ignored;
        std::filesystem::remove(*made, ignored);
    }
    if (madeNow) {
        made = root;
    } else if (made != root) {
        made.reset();
    }
    const auto madeBookmark = made ? FolderBookmark::of(*made) : std::nullopt;
    if (madeBookmark) {
        defaults.set(kMadeFolderKey, madeBookmark->toJSON());
    } else {
        defaults.remove(kMadeFolderKey);
    }
    if (environment.configure) environment.configure(root);
    if (environment.refreshModel) environment.refreshModel();
    environment.post(QStringLiteral("The archive will be kept in ") + displayPath(root, environment.home) +
                         QStringLiteral("."),
                     Toast::Kind::success, 3);
    return Outcome::chosen;
}

}  // namespace cobaltmere::app
