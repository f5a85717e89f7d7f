#pragma once

#include "Support/ArchiveLocation.h"
#include "Support/Toast.h"

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QObject;

namespace cobaltmere::app {

class SettingsStore;

// A path as the owner reads it: the home folder written as "~".
QString displayPath(const std::filesystem::path& path, const std::filesystem::path& home);

// The owner's choice of where the archive lives, from the first-run window's "Change…".
struct ArchiveFolderChoice {
    // What a choice asks of the machine and of the application; tests stand in for each.
    struct Environment {
        // The folder chooser, run modally; none when the owner cancels.
        std::function<std::optional<std::filesystem::path>()> pickFolder;
        std::function<std::optional<ArchiveLocation::Refusal>(const std::filesystem::path&)> refusal =
            [](const std::filesystem::path& folder) { return ArchiveLocation::refusal(folder); };
        // Makes the archive folder (and missing parents), readable by the owner alone; throws
        // std::filesystem::filesystem_error.
        std::function<void(const std::filesystem::path&)> makeFolder = makePrivateFolder;
        // Points the application at the new root (the archive host's configure).
        std::function<void(const std::filesystem::path&)> configure;
        // Probes the first-run model again.
        std::function<void()> refreshModel;
        // Where toasts go.
        std::function<void(const QString&, Toast::Kind, double seconds)> post;
        std::filesystem::path home;
        // How long the disk's part of a choice is waited for: a disk that hangs refuses the
        // folder as not answering.
        std::chrono::milliseconds probeLimit = ArchiveLocation::kProbeLimit;
        // Removes an empty folder a choice no longer needs; the folder stays when it is not empty.
        // Runs on a worker, since the folder's disk may hang.
        std::function<void(const std::filesystem::path&)> discardFolder = discardIfEmpty;
    };

    // What became of a choice.
    enum class Outcome { cancelled, refused, notMade, notRemembered, chosen };

    // Asks for a folder on this (the GUI) thread. Everything that touches the disk then runs on
    // a worker, waited for at most `probeLimit`, and the choice is applied back on this thread:
    // the window never waits on a disk that hangs. The root is the picked folder itself when it
    // holds an archive, else "Cobaltmere Archive" inside it. A refused root (one whose disk did
    // not answer in time too) says why in a failure toast and changes nothing. Otherwise a missing
    // root is made (mode 0700) so it can be remembered, its bookmark replaces the stored one, the
    // application is pointed at it, the model is probed again and a success toast names it. Any
    // failure leaves the stored choice and the application as they were, with a failure toast that
    // says why. Once another root is chosen, the folder `made` names (one an earlier choice made)
    // is discarded when it is still empty; `made` then names the folder this choice made, before
    // the application is pointed at it. The folder made is also remembered in `defaults`
    // (kMadeFolderKey), so that a choice after a relaunch, when `made` is empty, still removes
    // it, as long as the same folder is at its place. `done` gets the outcome; when `context`
    // has gone by then, nothing is applied and `done` is not called. `defaults` and `made` must
    // outlive `context`.
    static void choose(const Environment& environment, SettingsStore& defaults,
                       std::optional<std::filesystem::path>& made, QObject* context,
                       std::function<void(Outcome)> done = {});

    // Settings key of the archive folder the last choice made (a FolderBookmark object).
    static constexpr const char* kMadeFolderKey = "onboarding.madeArchiveFolder";

    // create_directories, then mode 0700 on each folder this call made.
    static void makePrivateFolder(const std::filesystem::path& folder);
    // remove() of a folder that is empty, on the waiting pool.
    static void discardIfEmpty(const std::filesystem::path& folder);

    // The chooser's texts.
    static QString panelTitle();
    static QString panelMessage();
};

}  // namespace cobaltmere::app
