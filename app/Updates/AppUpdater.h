#pragma once

#include "Updates/UpdateFeed.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMessageBox;

namespace cobaltmere::app {

class ReadExecutor;
class SettingsStore;

// When a build's update channel counts as configured: an Ed25519 public key that is not the
// build's placeholder, an https feed with a host, and automatic checks on in the build's table.
namespace UpdateChannel {
// The placeholder a build carries before a real key is set (39 characters).
inline constexpr const char* kPlaceholderKey = "REPLACE_WITH_UPDATER_ED25519_PUBLIC_KEY";
bool isConfigured(const QVariantMap& info);
bool isConfigured(const std::optional<QString>& publicKey, const std::optional<QString>& feedURL,
                  bool autoChecksEnabled);
}  // namespace UpdateChannel

// The updater's own settings: "automaticChecks" (default on) and "lastCheckTime" (ISO-8601 in
// UTC). They live apart from the application's settings, in a store that a probe launch
// redirects to a file of its own and a test run keeps in memory.
namespace UpdaterSettings {
inline constexpr const char* kAutomaticChecksKey = "automaticChecks";
inline constexpr const char* kLastCheckTimeKey = "lastCheckTime";
// This process's store.
SettingsStore& store();
// The file of the store for a probe suite (nullopt: the owner's).
std::filesystem::path fileFor(const std::optional<std::string>& suiteName);
// "Not available yet" without a configured channel; the last check's abbreviated date and short
// time; "Never" when no check is recorded (or the entry is not a date).
QString lastCheckText(const QVariantMap& info, const SettingsStore& store);
}  // namespace UpdaterSettings

// Checks the signed feed for a newer version and downloads it, checked, to the Downloads folder.
// Installing is the package manager's job. The "controller" (the state of checks) is made by the
// first check request of a process in a build whose channel is configured, outside test runs,
// and lives for the rest of the process. GUI thread; the network runs on a worker.
class AppUpdater final : public QObject {
    Q_OBJECT
public:
    // Reads `url` (https only), at most `limit` bytes; throws UpdateFeed::Refused with a sentence.
    using Fetch = std::function<std::string(const std::string& url, std::size_t limit)>;
    // Writes `url` into `file` while passing each piece through `piece`; throws Refused (what
    // `piece` throws, unchanged); stops soon after `stop` is set, also while nothing arrives.
    using Download = std::function<void(const std::string& url, const std::filesystem::path& file,
                                        const std::function<void(std::string_view)>& piece,
                                        const std::atomic<bool>& stop)>;

    struct Environment {
        QVariantMap info;
        bool isTesting = false;
        bool isProbeLaunch = false;
        SettingsStore* store = nullptr;
        std::filesystem::path downloads;  // the Downloads folder
        std::string currentVersion;
        Fetch fetch;          // empty: libcurl
        Download download;    // empty: libcurl
        ReadExecutor* executor = nullptr;  // null: the pool of waiting work
        // The time between automatic checks.
        std::chrono::milliseconds interval = std::chrono::hours(24);
    };

    explicit AppUpdater(Environment environment, QObject* parent = nullptr);
    ~AppUpdater() override;

    // This process's.
    static AppUpdater& shared();
    // libcurl: https only, 10 s to connect, 120 s for a feed, no proxy for loopback, no
    // redirects; `caFile`, when given, is the only certificate authority trusted (tests).
    static Fetch curlFetch(std::optional<std::filesystem::path> caFile = std::nullopt);
    static Download curlDownload(std::optional<std::filesystem::path> caFile = std::nullopt);

    // The owner's request (the menu's Check for Updates…, the pane's Check Now).
    void checkForUpdates();
    // Makes the controller when none exists, the channel is configured and this is not a test
    // run; whether one exists afterwards.
    bool startIfConfigured(bool configured, bool isTesting);
    bool hasController() const { return controller_; }
    // At launch: a check now when the last one is a day old or more (else when it will be), then
    // daily, while the channel is configured, automatic checks are on, and the launch is neither
    // a test run nor a probe launch. Whether checks were scheduled.
    bool startAutomaticChecks();
    bool automaticChecksScheduled() const { return timer_.isActive(); }
    // Downloads the item to the Downloads folder, checked against its length and SHA-256. A
    // partial file a killed download left is removed first.
    void download(const UpdateFeed::Item& item);
    // Stops the download under way, which ends without a word and leaves no file; at quit.
    void cancelDownload();
    bool isDownloading() const { return downloadStop_ != nullptr; }
    // At launch: removes the partial file of a download the last process did not finish.
    void removeStalePartialDownload();
    // Where the partial file of the download under way is named.
    static constexpr const char* kPartialDownloadKey = "updates.partialDownload";
    // Checks requested so far (made or not); for tests.
    int checksStarted() const { return checksStarted_; }

signals:
    // A check ended; `userInitiated` tells the owner's own checks from the daily ones.
    void updateFound(const cobaltmere::app::UpdateFeed::Item& item, bool userInitiated);
    void noUpdateFound(bool userInitiated);
    void checkFailed(const QString& sentence, bool userInitiated);
    void downloaded(const QString& file);
    void downloadFailed(const QString& sentence);

private:
    void runCheck(bool userInitiated);

    Environment environment_;
    bool controller_ = false;
    int checksStarted_ = 0;
    QTimer timer_;
    std::shared_ptr<std::atomic<bool>> downloadStop_;
};

// Shows `text` under the box's title as plain text, never as markup.
void showPlainInformativeText(QMessageBox& box, const QString& text);

}  // namespace cobaltmere::app
