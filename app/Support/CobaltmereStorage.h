#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// Where this process keeps its settings and, by default, its archive. A normal launch uses the
// owner's own settings and the default archive folder. A probe launch, one whose arguments name
// a settings suite of its own ("-cobaltmere.defaultsSuite NAME"), keeps every setting in that
// suite and its archive in a folder of its own, so scripted runs never read or change the
// owner's real preferences or archive.
//
// Each suite is one JSON file in "$XDG_CONFIG_HOME/Cobaltmere/" (else "~/.config/Cobaltmere/"):
// the owner's own settings in "app.cobaltmere.Cobaltmere.json", a probe suite in "NAME.json".
class CobaltmereStorage {
public:
    CobaltmereStorage() = delete;

    static constexpr std::string_view kSuiteArgument = "-cobaltmere.defaultsSuite";
    static constexpr std::string_view kArchiveArgument = "-cobaltmere.archive";
    static constexpr std::size_t kMaximumSuiteNameLength = 64;
    // The suite of a test run that is not a probe launch.
    static constexpr std::string_view kTestHostSuite = "cobaltmere-test-host";

    // The redirect of a launch: present exactly in a probe launch.
    struct Redirect {
        std::optional<std::string> suiteName;
        // The archive folder given for a probe launch (absolute, standardised); only with a suite.
        std::optional<std::filesystem::path> archiveRoot;

        static Redirect none() { return {}; }
        bool isProbeLaunch() const { return suiteName.has_value(); }
        bool operator==(const Redirect&) const = default;
    };

    // The redirect of this process, read from its arguments on first use and then fixed for the
    // life of the process. A probe launch is logged once, at notice level. Safe from any thread.
    static const Redirect& current();
    // The settings store every setting of this process uses: resolvedDefaults(current(), its
    // arguments, whether a test runner hosts it), made on first use and kept for the life of the
    // process. Reading and writing it is safe from any
    // thread; the first use belongs on the GUI thread, whose event loop times its writes.
    static SettingsStore& defaults();

    // The redirect that `arguments` (the program path first) ask for. `appDomain` is the
    // application's own settings domain (the bundle identifier), which a suite may not be named
    // after. Refused or incomplete requests give Redirect::none() and an error-level log line;
    // nothing is shown to the owner.
    static Redirect redirect(const std::vector<std::string>& arguments, std::optional<std::string_view> appDomain);

    // The store for a redirect: the owner's own settings without a suite; with one, the suite's
    // store with every "-key value" pair of this process's arguments registered below its own
    // values. A suite whose file cannot be used gives, with an error-level log line, a store that
    // lives in memory only: a probe launch never reads or writes the owner's own settings. The
    // owner's own file, when damaged, is set aside beside itself as "….damaged-<time>.json" and
    // a fresh one begins, so a damaged file never stops the program nor is overwritten.
    // The same file always gives the same store object while anyone holds it.
    static std::shared_ptr<SettingsStore> resolvedDefaults(const Redirect& redirect);
    // Renames a damaged file of the program's own to "<name>.damaged-<seconds>.json" beside
    // itself, so that nothing reads it again and whoever wants to can still look at it: the new
    // path, or `error` set and the file left where it was.
    static std::filesystem::path setAsideDamaged(const std::filesystem::path& file, std::error_code& error);
    // The name a damaged `file` is set aside under, at this moment.
    static std::filesystem::path damagedName(const std::filesystem::path& file);
    // As above, with the launch arguments to register given explicitly.
    static std::shared_ptr<SettingsStore> resolvedDefaults(const Redirect& redirect,
                                                           const std::vector<std::string>& arguments);
    // As above for a process that a test runner may host: a test run without a suite of its own
    // keeps its settings in the suite "cobaltmere-test-host" (in memory only, with an error-level
    // log line, when that file cannot be used), never in the owner's own settings.
    static std::shared_ptr<SettingsStore> resolvedDefaults(const Redirect& redirect,
                                                           const std::vector<std::string>& arguments, bool isTestRun);

    // The default archive folder for a redirect: its own archive root when it has one; else, in
    // the application-support folder ($XDG_DATA_HOME, else ~/.local/share), "Cobaltmere Probes/
    // NAME/Archive" with a suite and "Cobaltmere/Archive" without. Nothing is looked up or made.
    static std::filesystem::path archiveRoot(const Redirect& redirect);

    // The argument after the first occurrence of `key`; nullopt when `key` is absent or last, or
    // when the next argument is empty or begins with "-". Later occurrences are never looked at.
    static std::optional<std::string> value(std::string_view key, const std::vector<std::string>& arguments);
    // 1 to 64 characters, each an ASCII letter, digit, ".", "_" or "-", and not "." or "..".
    static bool isUsableSuiteName(std::string_view name);
    // The "-key value" pairs of launch arguments (after the program path), values as text. An
    // argument beginning with one "-" is a key when the next argument does not begin with "-".
    static std::map<std::string, std::string> argumentPairs(const std::vector<std::string>& arguments);

    // This process's arguments, the program path first (from /proc/self/cmdline).
    static std::vector<std::string> processArguments();
    // The folder of settings files.
    static std::filesystem::path settingsFolder();
    // The settings file of a suite; nullopt for the owner's own settings.
    static std::filesystem::path suiteFile(const std::optional<std::string>& suiteName);
    // The application-support folder: $XDG_DATA_HOME when absolute, else ~/.local/share.
    static std::filesystem::path applicationSupportFolder();
    // The current user's home folder: $HOME, else the password database's entry.
    static std::filesystem::path homeFolder();
};

}  // namespace cobaltmere::app
