#pragma once

#include "App/LaunchServices.h"

#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::app {

class SerialExecutor;

// Opt-in crash reports that carry nothing private. Runs only while four conditions hold: the
// owner turned on "privacy.sendCrashReports", the build carries a complete crash-report
// configuration, and the launch is neither a test run nor a probe launch. Then CrashCapture
// records a crash (signal, code addresses, modules); at the next launch, while the setting is
// still on, the record is named, scrubbed down to symbol-like texts, numbers and a few facts of
// the system, counted against a budget of 20 events a process, sent once and deleted. Turning
// the setting off deletes what was not sent.
namespace CrashReports {

// The build's crash-report configuration.
struct Configuration {
    std::string dsn;          // "https://" + the CrashReportingDSN entry
    std::string release;      // "<bundle id>@<version>+<build>.<commit>"
    std::string environment;  // the CrashReportingEnvironment entry
    bool operator==(const Configuration&) const = default;
};

// The configuration in an information table (Support/InfoDictionary.h), or nullopt when any
// entry is missing or invalid. Logs nothing.
std::optional<Configuration> configuration(const QVariantMap& info);

// The endpoint a configuration sends to: its DSN without the user part, and the user part.
struct Endpoint {
    std::string url;
    std::string key;
};
Endpoint endpointOf(const Configuration& configuration);

// Whether a text may leave this computer in a crash report: printable ASCII of at most 400
// characters, no "/" or "~", no e-mail address, no phone number, and not a run of three or more
// plain words (a signature or a qualified name with spaces passes).
bool isSymbolLike(std::string_view text);

// The event with everything but symbol-like names, numbers and the allowed facts removed.
nlohmann::json scrub(nlohmann::json event);
// The same for one stack trace ({"frames": […]}); an absent one stays absent.
void scrubFrames(nlohmann::json& stacktrace);

// The process's budget of sent events: 20, never reset within a process. Thread-safe.
class Budget {
public:
    static constexpr int kLimit = 20;
    // True, counting the event, while fewer than 20 were admitted; false afterwards.
    bool admit();
    int admitted() const;

private:
    mutable std::mutex mutex_;
    int admitted_ = 0;
};

// Where a start of reporting stands in this process. Thread-safe.
class AttemptGate {
public:
    enum class Outcome { idle, started, failed };
    Outcome outcome() const;
    // The lock is held only to read or write the outcome, never while starting or stopping.
    void set(Outcome outcome);

private:
    mutable std::mutex mutex_;
    Outcome outcome_ = Outcome::idle;
};

// Sends one event (a JSON text) to an endpoint; true when the endpoint accepted it (2xx).
// Implementations bound the time a send may take.
using Transport = std::function<bool(const Endpoint& endpoint, const std::string& event)>;
// libcurl: POST application/json with the key in "X-Crash-Reporting-Key", 2 s to connect and 5 s
// in all, no proxy, no redirects, no cookies. `caFile`, when given, is the only certificate
// authority trusted (tests); otherwise the system's.
Transport curlTransport(std::optional<std::filesystem::path> caFile = std::nullopt);

// The folder of crash records: "$XDG_STATE_HOME/Cobaltmere/Crashes".
std::filesystem::path defaultFolder();

// Every record in `folder` not written by this launch: named, scrubbed, admitted by `budget`
// and sent with `transport`; each record is deleted once handled, whether it was sent, refused
// by the budget or could not be read (a record that could not be sent is kept for the next
// launch). Returns how many were sent. Slow (reads symbols, waits on the network): a worker's job.
int sendPending(const std::filesystem::path& folder, const Configuration& configuration, Budget& budget,
                const Transport& transport);
// Deletes every record in `folder` not written by this launch, unsent.
void deletePending(const std::filesystem::path& folder);

// The event of one record's text, before scrubbing; nullopt when the text is not a record.
std::optional<nlohmann::json> eventOfRecord(std::string_view record, const Configuration& configuration);

}  // namespace CrashReports

// The application's crash reporting: one per process (shared()), its starts and stops run one
// at a time, in order, on a serial queue of its own.
class CrashReporter final : public CrashReporting {
public:
    struct Conditions {
        std::function<bool()> settingOn;  // "privacy.sendCrashReports"
        QVariantMap info;                 // the build's information table
        bool isTesting = false;
        bool isProbeLaunch = false;
    };
    struct Places {
        std::filesystem::path folder = CrashReports::defaultFolder();
        CrashReports::Transport transport;  // empty: libcurl
        // Installs the capture (true when it was installed) and removes it. Empty: CrashCapture.
        std::function<bool(const std::filesystem::path& folder)> install;
        std::function<void()> uninstall;
    };

    CrashReporter(Conditions conditions, Places places);
    ~CrashReporter() override;

    // This process's: settings from CobaltmereStorage::defaults(), the build's table.
    static CrashReporter& shared();
    // A forwarding handle on shared(), for the delegate's services.
    static std::unique_ptr<CrashReporting> standard();

    void startIfEnabled() override;
    void apply(bool enabled) override;
    bool isConfigured() const override;

    CrashReports::AttemptGate::Outcome outcome() const { return gate_.outcome(); }
    CrashReports::Budget& budget() { return budget_; }
    // Blocks until every start and stop queued so far has run (tests).
    void waitUntilIdle();

private:
    void startOnce(const CrashReports::Configuration& configuration);
    void stop();

    Conditions conditions_;
    Places places_;
    CrashReports::AttemptGate gate_;
    CrashReports::Budget budget_;
    std::unique_ptr<SerialExecutor> queue_;
};

}  // namespace cobaltmere::app
