/*
 * Supplies do-nothing implementations of the launch interfaces, so that callers can hold an object
 * and call it without testing for null. The classes are private to this file and reached through
 * the static factories at its end, each of which makes a new object owned by the caller. The
 * bridge and the probe report that they are unavailable, while the others ignore what they are
 * given. The text shown when the assistant port moves is also built here.
 */
#include "App/LaunchServices.h"

#include <cstdio>

namespace cobaltmere::app {

namespace {

class UnavailableBridge final : public StdioBridge {
public:
    int run(const std::map<std::string, std::string>&) override {
        std::fputs("The assistant bridge is not available in this build of Cobaltmere.\n", stderr);
        // The message goes to standard error because an MCP client reads standard output as
        // protocol messages.
        return 69;  // EX_UNAVAILABLE
    }
};

class UnavailableProbe final : public KeychainAccessProbe {
public:
    Result run(const std::optional<std::string>&, const std::string&) override {
        return {"keychain probe: not run; this build has no secret store", false};
    }
};

class NoAgentAccess final : public AgentAccess {
public:
    void archiveOpened(const std::shared_ptr<archive::ArchiveReader>&) override {}
    void archiveClosed() override {}
    void refreshHidden() override {}
    void setPendingHides(std::set<std::int64_t>) override {}
};

class NoBackupWatcher final : public BackupWatcherService {
public:
    void start(ArchiveFacts) override {}
    // Stays false even after start(), which drops the facts without calling them.
    bool isRunning() const override { return false; }
    void check() override {}
};

class NoLiveCapture final : public LiveCaptureService {
public:
    // Refuses whatever the arguments ask for; whenIdle() keeps the base version, which calls
    // `done` at once, so waiting callers still proceed.
    bool allowed(bool, const std::vector<std::string>&) const override { return false; }
    void start() override {}
    void stop() override {}
};

class NoCrashReporting final : public CrashReporting {
public:
    void startIfEnabled() override {}
};

class NoUserNotices final : public UserNotices {
public:
    void post(const std::string&, const std::string&, const std::string&) override {}
};

}  // namespace

std::string AgentAccess::PortMove::message() const {
    // With requested 5000 and bound 5001, the text says port 5000 was in use and Cobaltmere is
    // reachable on 5001.
    return "Port " + std::to_string(requested) + " was in use by another app. Assistants can reach Cobaltmere on " +
           std::to_string(bound) + ". Update the connection in your assistant.";
}

std::unique_ptr<StdioBridge> StdioBridge::unavailable() { return std::make_unique<UnavailableBridge>(); }
std::unique_ptr<KeychainAccessProbe> KeychainAccessProbe::unavailable() { return std::make_unique<UnavailableProbe>(); }
std::unique_ptr<AgentAccess> AgentAccess::none() { return std::make_unique<NoAgentAccess>(); }
std::unique_ptr<BackupWatcherService> BackupWatcherService::none() { return std::make_unique<NoBackupWatcher>(); }
std::unique_ptr<LiveCaptureService> LiveCaptureService::none() { return std::make_unique<NoLiveCapture>(); }
std::unique_ptr<CrashReporting> CrashReporting::none() { return std::make_unique<NoCrashReporting>(); }
std::unique_ptr<UserNotices> UserNotices::none() { return std::make_unique<NoUserNotices>(); }

}  // namespace cobaltmere::app
