#include "Views/Onboarding/ArchiveFolderChoice.h"

#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Support/WorkerPools.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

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

namespace {

using Outcome = ArchiveFolderChoice::Outcome;

// What the disk says of a picked folder, learnt on a worker.
struct Look {
    Outcome outcome = Outcome::chosen;
    std::filesystem::path root;
    // The failure toast's text and time, when the outcome is a failure.
    QString failure;
    double failureSeconds = 6;
    // The root was made by this look.
    bool madeNow = false;
    std::optional<FolderBookmark> rootBookmark;
    // The folder a choice at an earlier launch made, when the same folder is still at its place.
    std::optional<std::filesystem::path> madeEarlier;
};

Look lookAt(const ArchiveFolderChoice::Environment& environment, const std::filesystem::path& picked,
            const std::optional<nlohmann::json>& storedMade) {
    Look look;
    look.root = ArchiveLocation::rootForPicked(picked);
    if (storedMade) {
        const auto bookmark = FolderBookmark::fromJSON(*storedMade);
        const auto now = bookmark ? FolderBookmark::of(bookmark->path) : std::nullopt;
        if (now && now->device == bookmark->device && now->inode == bookmark->inode) look.madeEarlier = bookmark->path;
    }
    if (const auto refusal = environment.refusal(look.root)) {
        look.outcome = Outcome::refused;
        look.failure = linuxWording(QString::fromStdString(refusal->description()));
        look.failureSeconds = 7;
        return look;
    }
    // A folder that does not exist cannot be remembered, so the archive folder is made now.
    std::error_code error;
    if (!std::filesystem::is_directory(look.root, error)) {
        try {
            environment.makeFolder(look.root);
            look.madeNow = true;
        } catch (const std::filesystem::filesystem_error& failure) {
            look.outcome = Outcome::notMade;
            look.failure = QStringLiteral("The archive folder could not be made (") +
                           QString::fromStdString(failure.code().message()) + QStringLiteral(").");
            return look;
        }
    }
    look.rootBookmark = FolderBookmark::of(look.root);
    if (!look.rootBookmark) {
        look.outcome = Outcome::notRemembered;
        look.failure = QStringLiteral("That folder could not be remembered (the chosen archive folder does not exist).");
    }
    return look;
}

Outcome apply(const ArchiveFolderChoice::Environment& environment, SettingsStore& defaults,
              std::optional<std::filesystem::path>& made, const Look& look) {
    const auto fail = [&](Outcome outcome, const QString& text, double seconds) {
        // A folder made for a choice that did not happen is not left behind.
        if (look.madeNow && environment.discardFolder) environment.discardFolder(look.root);
        environment.post(text, Toast::Kind::failure, seconds);
        return outcome;
    };
    if (look.outcome != Outcome::chosen) return fail(look.outcome, look.failure, look.failureSeconds);
    // This window and the host that keeps `made` are new at each launch: the settings remember
    // the folder a choice made.
    if (!made) made = look.madeEarlier;
    try {
        ArchiveLocation::storeChosenRoot(defaults, *look.rootBookmark);
    } catch (const std::exception& failure) {
        return fail(Outcome::notRemembered,
                    QStringLiteral("That folder could not be remembered (") + QString::fromUtf8(failure.what()) +
                        QStringLiteral(")."),
                    6);
    }
    // The folder an earlier choice made goes when nothing was put in it.
    if (made && *made != look.root && environment.discardFolder) environment.discardFolder(*made);
    if (look.madeNow) {
        made = look.root;
    } else if (made != look.root) {
        made.reset();
    }
    if (made) {
        defaults.set(ArchiveFolderChoice::kMadeFolderKey, look.rootBookmark->toJSON());
    } else {
        defaults.remove(ArchiveFolderChoice::kMadeFolderKey);
    }
    // The root as the settings remember it (links resolved), so this launch and the next open one
    // root, and what is kept for the archive knows it at either.
    if (environment.configure) environment.configure(look.rootBookmark->path);
    if (environment.refreshModel) environment.refreshModel();
    environment.post(QStringLiteral("The archive will be kept in ") + displayPath(look.root, environment.home) +
                         QStringLiteral("."),
                     Toast::Kind::success, 3);
    return Outcome::chosen;
}

}  // namespace

void ArchiveFolderChoice::discardIfEmpty(const std::filesystem::path& folder) {
    // remove() takes a folder only while it is empty.
    waitingPool().start([folder] {
        std::error_code ignored;
        std::filesystem::remove(folder, ignored);
    });
}

void ArchiveFolderChoice::choose(const Environment& environment, SettingsStore& defaults,
                                 std::optional<std::filesystem::path>& made, QObject* context,
                                 std::function<void(Outcome)> done) {
    const std::optional<std::filesystem::path> picked = environment.pickFolder ? environment.pickFolder() : std::nullopt;
    if (!picked) {
        if (done) done(Outcome::cancelled);
        return;
    }
    std::optional<nlohmann::json> storedMade;
    if (!made) storedMade = defaults.object(kMadeFolderKey);
    QPointer<QObject> guard(context);
    waitingPool().start([environment, picked = *picked, storedMade, guard, defaults = &defaults, made = &made,
                         done = std::move(done)] {
        // A look the wait gave up on may still make the folder when its disk comes back: that
        // folder goes again, since no choice was made.
        auto madeLate = std::make_shared<std::optional<std::filesystem::path>>();
        auto look = ArchiveLocation::askWithin<Look>(
            picked, environment.probeLimit,
            [environment, picked, storedMade, madeLate] {
                auto seen = lookAt(environment, picked, storedMade);
                if (seen.madeNow) *madeLate = seen.root;
                return seen;
            },
            [madeLate, discard = environment.discardFolder] {
                if (*madeLate && discard) discard(**madeLate);
            });
        if (!look) {
            look.emplace();
            look->outcome = Outcome::refused;
            look->failure = linuxWording(QString::fromStdString(ArchiveLocation::Refusal::notAnswering().description()));
            look->failureSeconds = 7;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [environment, guard, defaults, made, done, look = std::move(*look)] {
                if (!guard) {
                    if (look.madeNow && environment.discardFolder) environment.discardFolder(look.root);
                    return;
                }
                const Outcome outcome = apply(environment, *defaults, *made, look);
                if (done) done(outcome);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace cobaltmere::app
