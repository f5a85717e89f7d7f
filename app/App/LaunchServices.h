#pragma once

#include "Archive/Reader/FigureModels.h"
#include "Archive/Reader/ReaderModels.h"
#include "BackupKit/BackupDescriptor.h"
#include "Import/BackupLocation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::archive {
class ArchiveReader;
}

namespace cobaltmere::app {

// The launch sequence reaches subsystems that are built separately through these narrow
// interfaces. Until a subsystem exists its stand-in does nothing (or, where a process mode
// depends on it, says plainly that it is not available); nothing on screen claims it works.

// The bridge an assistant starts with "--mcp-stdio".
class StdioBridge {
public:
    virtual ~StdioBridge() = default;
    // Runs the bridge; the result is the process's exit status.
    virtual int run(const std::map<std::string, std::string>& environment) = 0;
    static std::unique_ptr<StdioBridge> unavailable();
};

// The keychain access probe of probe launches.
class KeychainAccessProbe {
public:
    struct Result {
        std::string summary;  // one line
        bool passed = false;
    };
    virtual ~KeychainAccessProbe() = default;
    virtual Result run(const std::optional<std::string>& accessGroup, const std::string& service) = 0;
    static std::unique_ptr<KeychainAccessProbe> unavailable();
};

// Hands the open reader to the assistant server, and stops it when the archive closes.
class AgentAccess {
public:
    struct PortMove {
        int requested = 0;
        int bound = 0;
        std::string message() const;
    };
    virtual ~AgentAccess() = default;
    virtual void archiveOpened(const std::shared_ptr<archive::ArchiveReader>& reader) = 0;
    virtual void archiveClosed() = 0;
    // The owner hid a conversation or let it back in: reread the hidden set.
    virtual void refreshHidden() = 0;
    // The chats (-1 for the messages without one) of hidings the owner asked for that the open
    // archive does not hold yet: hidden from assistants from now on, as if written.
    virtual void setPendingHides(std::set<std::int64_t> chatIDs) = 0;
    std::function<void(const PortMove&)> onPortMoved;
    static std::unique_ptr<AgentAccess> none();
};

// Watches the backup folders for new backups.
class BackupWatcherService {
public:
    // What the watcher asks of the archive whenever it decides about a backup; called on the GUI
    // thread, but for `location`. Once the host is gone they answer none and false.
    struct ArchiveFacts {
        // The date of the backup of the newest completed import; none without one or without stats.
        std::function<std::optional<archive::ArchiveDate>()> lastImportedBackupDate;
        // Whether the open archive holds any message; false without stats.
        std::function<bool()> hasArchiveContent;
        // Where backups are looked for, asked afresh at every check, on the worker that looks
        // there: a chosen folder's bookmark is looked at on its own disk.
        std::function<BackupLocation()> location;
        // Imports a newer backup offered for automatic import (it may decline).
        std::function<void(const backupkit::BackupDescriptor&)> autoImport;
    };
    virtual ~BackupWatcherService() = default;
    virtual void start(ArchiveFacts facts) = 0;
    virtual bool isRunning() const = 0;
    virtual void check() = 0;
    static std::unique_ptr<BackupWatcherService> none();
};

// Capture of this computer's own Messages.
class LiveCaptureService {
public:
    // What the capture asks of the host; called on the GUI thread. Once the host is gone they
    // answer none, false, or at once.
    struct Hooks {
        // The archive folder for a pass. Passes that start themselves (`automatic`) get it only
        // while the archive is open, so none creates an archive behind the first-run window.
        std::function<std::optional<std::filesystem::path>(bool automatic)> archiveRoot;
        // Whether the archive expected at a root is away (its folder gone or another in its place):
        // a pass never writes there. Asked on a worker, within the look's limit.
        std::function<bool(const std::filesystem::path&)> archiveAway;
        // Whether an import runs.
        std::function<bool()> importsBusy;
        // After a pass that recorded a run: the host catches up, then calls `done`.
        std::function<void(std::function<void()> done)> didCapture;
        // Today's capture status, handed to `deliver` (none without a reader or on error).
        std::function<void(std::function<void(std::optional<archive::LiveCaptureStatus>)> deliver)> statusReader;
    };
    virtual ~LiveCaptureService() = default;
    // Whether capture may run in this launch: in a probe (or test) launch only when asked for.
    virtual bool allowed(bool isProbe, const std::vector<std::string>& arguments) const = 0;
    virtual void setAllowedThisLaunch(bool) {}
    virtual void install(Hooks) {}
    virtual void start() = 0;
    virtual void stop() = 0;
    // Asks for a pass.
    virtual void signal() {}
    // Calls `done` once no pass runs (at once when none does).
    virtual void whenIdle(std::function<void()> done) { done(); }
    // Reads the capture status again through the hook.
    virtual void refreshStatus() {}
    static std::unique_ptr<LiveCaptureService> none();
};

// Crash reporting and the desktop's notifications.
class CrashReporting {
public:
    virtual ~CrashReporting() = default;
    // Once after launching: starts when the owner allowed it, the build can send reports, and
    // the launch is neither a test run nor a probe launch. Returns at once. GUI thread.
    virtual void startIfEnabled() = 0;
    // The owner's switch changed: on starts as above, off stops and deletes what was not sent.
    virtual void apply(bool enabled) { (void)enabled; }
    // Whether this build can send crash reports at all.
    virtual bool isConfigured() const { return false; }
    static std::unique_ptr<CrashReporting> none();
};

class UserNotices {
public:
    virtual ~UserNotices() = default;
    virtual void post(const std::string& identifier, const std::string& title, const std::string& body) = 0;
    static std::unique_ptr<UserNotices> none();
};

}  // namespace cobaltmere::app
