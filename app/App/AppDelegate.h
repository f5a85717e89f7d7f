#pragma once

#include "App/ArchiveHost.h"
#include "App/LaunchServices.h"
#include "Support/CobaltmereStorage.h"
#include "Support/Toast.h"

#include <QObject>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// Owns what the windows share (the archive host and the toast center) and runs the launch
// sequence once the application object exists. GUI thread only.
class AppDelegate final : public QObject {
    Q_OBJECT
public:
    struct Services {
        std::unique_ptr<CrashReporting> crashReporting = CrashReporting::none();
        std::unique_ptr<UserNotices> notices = UserNotices::none();
    };

    explicit AppDelegate(QObject* parent = nullptr);
    AppDelegate(std::unique_ptr<ArchiveHost> host, Services services, QObject* parent = nullptr);
    ~AppDelegate() override;

    ArchiveHost& archiveHost() { return *archiveHost_; }
    ToastCenter& toasts() { return toasts_; }

    // The launch sequence for this process's redirect and arguments: the launch warm-up first,
    // then (outside a test run) the archive folder is chosen and the host configured.
    void applicationDidFinishLaunching();
    // As above, for a given redirect and arguments (tests).
    void applicationDidFinishLaunching(const CobaltmereStorage::Redirect& redirect,
                                       const std::vector<std::string>& arguments, bool isTesting);
    // Closing the last window quits, except under a test runner.
    static bool shouldTerminateAfterLastWindowClosed();

    // The archive folder for a redirect, first match wins: its own archive folder; the folder
    // the owner chose, read from the redirect's own settings; the redirect's default folder.
    static std::filesystem::path chooseArchiveRoot(const CobaltmereStorage::Redirect& redirect,
                                                   const SettingsStore& defaults);

private:
    std::unique_ptr<ArchiveHost> archiveHost_;
    ToastCenter toasts_;
    Services services_;
};

}  // namespace cobaltmere::app
