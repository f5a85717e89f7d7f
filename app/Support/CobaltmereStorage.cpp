/*
 * Decides where settings and the archive live for this launch and opens the settings store.
 * current reads the process arguments once through redirect; defaults passes the result to
 * resolvedDefaults, which picks the owner's file, a named suite or the test suite, and archiveRoot
 * derives the archive folder from the same redirect. Stores opened from a file go through one
 * locked registry, so callers asking for the same file share one object. When a suite cannot be
 * opened, the settings are kept in memory and the owner's file is not used in its place.
 */
#include "Support/CobaltmereStorage.h"

#include "Support/CobaltmereEnvironment.h"
#include "Support/SettingsStore.h"

#include "BuildInfo.h"
#include "Logging/Log.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace cobaltmere::app {
namespace {

const logging::Logger& storageFilesLog() {
    static const logging::Logger log("storage");
    return log;
}

constexpr std::string_view kSuiteNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

// Unset, empty and relative values all give nothing, and the callers then fall back to their
// defaults.
std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    // Relative values are invalid by the XDG rules and are ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> homeOfUser(const std::string& user) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    // pw_dir points into `buffer`, so the path is copied out before the buffer goes away.
    return std::filesystem::path(found->pw_dir);
}

// "~", "~/…" and "~user/…" as a shell would read them; any other path is unchanged.
std::filesystem::path expandingTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/');
    // For "~user/x" the slash is at 5, so the name is the 4 characters from 1 and the rest is "x".
    // A bare "~" gives an empty name and an empty rest, which means the home folder itself.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    const std::optional<std::filesystem::path> home =
        user.empty() ? std::optional(CobaltmereStorage::homeFolder()) : homeOfUser(user);
    // An unknown user leaves the text as it was, a relative path that starts with "~".
    if (!home) return path;
    return rest.empty() ? *home : *home / rest;
}

// Lexically standard: ".", ".." and repeated separators removed, no trailing separator.
std::filesystem::path standardised(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    // "/a/b/../c/" normalises to "/a/c/", whose file name is empty, so its parent "/a/c" is taken.
    // The root "/" has no relative part and is kept.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

// Weak pointers let a store end with its last holder; the registry does not keep it alive. The map
// is read and written with `mutex` held.
struct StoreRegistry {
    std::mutex mutex;
    std::map<std::filesystem::path, std::weak_ptr<SettingsStore>> stores;
};

StoreRegistry& registry() {
    static StoreRegistry shared;
    return shared;
}

// The store of `file`, the same object for every caller while any holds it. Throws SettingsError.
std::shared_ptr<SettingsStore> sharedStore(const std::filesystem::path& file) {
    StoreRegistry& shared = registry();
    const std::lock_guard lock(shared.mutex);
    // Indexing adds an empty entry for a new file, whose lock() gives null. If the constructor
    // below throws, that entry stays empty and the next call tries again. The lock is held through
    // the construction, so two threads cannot build two stores for one file.
    if (auto existing = shared.stores[file].lock()) return existing;
    auto store = std::make_shared<SettingsStore>(file);
    shared.stores[file] = store;
    return store;
}

// Opens the app's own settings file; if that fails, the file is renamed and the same path is
// opened a second time. The rename has to come first, as the same content would fail again.
std::shared_ptr<SettingsStore> ownerStore() {
    const std::filesystem::path file = CobaltmereStorage::suiteFile(std::nullopt);
    try {
        return sharedStore(file);
    } catch (const SettingsError& error) {
        std::error_code renameError;
        const std::filesystem::path aside = CobaltmereStorage::setAsideDamaged(file, renameError);
        storageFilesLog().error("the settings file could not be used ({}); it was set aside as {} and the settings start "
                           "afresh",
                           {logging::privateArgument(error.what()), logging::privateArgument(aside.string())});
        if (renameError) {
            // Keep the damaged file untouched: the settings live in memory only for this run.
            storageFilesLog().error("the damaged settings file could not be set aside: {}",
                               {logging::publicArgument(renameError.message())});
            // This store is not entered in the registry, so it is not shared through sharedStore.
            return std::make_shared<SettingsStore>(std::filesystem::path());
        }
        return sharedStore(file);
    }
}

}  // namespace

// Only the last extension is replaced: "a.b.json" becomes "a.b.damaged-1700000000.json", in the
// same folder.
std::filesystem::path CobaltmereStorage::damagedName(const std::filesystem::path& file) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::filesystem::path aside = file;
    aside.replace_extension();
    aside += ".damaged-" + std::to_string(seconds) + ".json";
    return aside;
}

// The new name is returned even when the rename fails, so callers have to look at `error` to learn
// whether the file moved.
std::filesystem::path CobaltmereStorage::setAsideDamaged(const std::filesystem::path& file, std::error_code& error) {
    std::filesystem::path aside = damagedName(file);
    std::filesystem::rename(file, aside, error);
    return aside;
}

const CobaltmereStorage::Redirect& CobaltmereStorage::current() {
    // Computed on first use and then fixed, so the notice is logged at most once. archiveRoot is
    // given the redirect being built, because calling current() in here would enter its own
    // initialisation again.
    static const Redirect redirect = [] {
        Redirect result = CobaltmereStorage::redirect(processArguments(), buildinfo::kBundleIdentifier);
        if (result.suiteName) {
            storageFilesLog().notice("PROBE LAUNCH: preferences in suite '{}', archive at '{}'. The owner's own preferences "
                                "and archive are not being touched.",
                                {logging::publicArgument(*result.suiteName),
                                 logging::privateArgument(archiveRoot(result).string())});
        }
        return result;
    }();
    return redirect;
}

SettingsStore& CobaltmereStorage::defaults() {
    // The static pointer holds the store for the life of the process, which keeps the returned
    // reference valid.
    static const std::shared_ptr<SettingsStore> store =
        resolvedDefaults(current(), processArguments(), CobaltmereEnvironment::isTesting());
    return *store;
}

// The first occurrence of `key` decides. If it comes last, or is followed by an empty text or one
// starting with "-", the answer is nothing, even when the key appears again later with a value.
std::optional<std::string> CobaltmereStorage::value(std::string_view key, const std::vector<std::string>& arguments) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (arguments[index] != key) continue;
        if (index + 1 >= arguments.size()) return std::nullopt;
        const std::string& next = arguments[index + 1];
        if (next.empty() || next.front() == '-') return std::nullopt;
        return next;
    }
    return std::nullopt;
}

bool CobaltmereStorage::isUsableSuiteName(std::string_view name) {
    // Every allowed character is one byte, so counting bytes counts characters here.
    if (name.empty() || name.size() > kMaximumSuiteNameLength) return false;
    // "." and ".." would put the probe archive beside "Cobaltmere Probes" instead of inside it.
    if (name == "." || name == "..") return false;
    // The allowed characters include no slash, so the name stays a single path component in
    // suiteFile and in archiveRoot.
    return name.find_first_not_of(kSuiteNameCharacters) == std::string_view::npos;
}

// A suite name is required for any redirect: an archive alone, an unusable name or the app's own
// domain gives Redirect::none(). A suite without an archive leaves archiveRoot empty, and the
// function archiveRoot then derives a folder from the suite name.
CobaltmereStorage::Redirect CobaltmereStorage::redirect(const std::vector<std::string>& arguments,
                                                        std::optional<std::string_view> appDomain) {
    const std::optional<std::string> suite = value(kSuiteArgument, arguments);
    const std::optional<std::string> archive = value(kArchiveArgument, arguments);
    if (!suite) {
        if (archive) {
            storageFilesLog().error("{} was given without {}; ignoring it. A scratch archive with the owner's real "
                               "preferences is not a scratch run.",
                               {logging::publicArgument(kArchiveArgument), logging::publicArgument(kSuiteArgument)});
        }
        return Redirect::none();
    }
    if (!isUsableSuiteName(*suite)) {
        storageFilesLog().error("ignoring unusable defaults suite name '{}'", {logging::publicArgument(*suite)});
        return Redirect::none();
    }
    // suiteFile would turn a suite named like the app into the owner's own settings file. With no
    // `appDomain` given, this check is skipped.
    if (appDomain && *suite == *appDomain) {
        storageFilesLog().error("refusing a defaults suite equal to the app's own domain ('{}')",
                           {logging::publicArgument(*suite)});
        return Redirect::none();
    }
    Redirect result;
    result.suiteName = suite;
    if (archive) {
        std::filesystem::path path = expandingTilde(*archive);
        if (path.is_relative()) {
            std::error_code error;
            // The overload with an error code does not throw when the working folder cannot be
            // read; the path then stays relative. Otherwise "../a/" in "/tmp/run" ends up as
            // "/tmp/a".
            const std::filesystem::path here = std::filesystem::current_path(error);
            if (!error) path = here / path;
        }
        result.archiveRoot = standardised(path);
    }
    return result;
}

// Knows nothing of test runs: without a suite it leads to the owner's store.
std::shared_ptr<SettingsStore> CobaltmereStorage::resolvedDefaults(const Redirect& redirect) {
    return resolvedDefaults(redirect, processArguments());
}

std::shared_ptr<SettingsStore> CobaltmereStorage::resolvedDefaults(const Redirect& redirect,
                                                                   const std::vector<std::string>& arguments,
                                                                   bool isTestRun) {
    // A suite named on the command line wins over the test suite. In a test run without one, the
    // arguments are not registered as defaults.
    if (redirect.suiteName || !isTestRun) return resolvedDefaults(redirect, arguments);
    try {
        return sharedStore(suiteFile(std::string(kTestHostSuite)));
    } catch (const SettingsError&) {
        storageFilesLog().error("could not open defaults suite '{}'; this test run keeps its settings in memory.",
                           {logging::publicArgument(kTestHostSuite)});
        return std::make_shared<SettingsStore>(std::filesystem::path());
    }
}

std::shared_ptr<SettingsStore> CobaltmereStorage::resolvedDefaults(const Redirect& redirect,
                                                                   const std::vector<std::string>& arguments) {
    if (!redirect.suiteName) return ownerStore();
    std::shared_ptr<SettingsStore> suite;
    try {
        suite = sharedStore(suiteFile(redirect.suiteName));
    } catch (const SettingsError&) {
        // A probe launch never touches the owner's own settings: it keeps its settings in memory instead.
        storageFilesLog().error("could not open defaults suite '{}'; this probe launch keeps its settings in memory and "
                           "nothing it changes is saved.",
                           {logging::publicArgument(*redirect.suiteName)});
        suite = std::make_shared<SettingsStore>(std::filesystem::path());
    }
    // Reached only with a suite, so argument pairs do not affect the owner's settings. Each value
    // is registered as a JSON string: "-count 3" gives the text "3", not a number.
    const std::map<std::string, std::string> pairs = argumentPairs(arguments);
    if (!pairs.empty()) {
        std::map<std::string, nlohmann::json> registered;
        for (const auto& [key, text] : pairs) registered.emplace(key, text);
        suite->registerDefaults(registered);
    }
    return suite;
}

// An explicit archive comes first, then the suite's folder, then the owner's: suite "probe1" gives
// "Cobaltmere Probes/probe1/Archive" under the support folder.
std::filesystem::path CobaltmereStorage::archiveRoot(const Redirect& redirect) {
    if (redirect.archiveRoot) return *redirect.archiveRoot;
    const std::filesystem::path support = applicationSupportFolder();
    if (redirect.suiteName) return support / "Cobaltmere Probes" / *redirect.suiteName / "Archive";
    return support / "Cobaltmere" / "Archive";
}

// Starts at 1 to pass over the program name. For "app -a 1 -b -c 2" the result is a=1 and c=2:
// "-b" is followed by another option and is dropped, and "-c" is then looked at in its own right.
// A negative number therefore cannot be a value, and arguments starting with "--" are not keys. Of
// repeated keys the last one wins, unlike in value.
std::map<std::string, std::string> CobaltmereStorage::argumentPairs(const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> pairs;
    for (std::size_t index = 1; index + 1 < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-') continue;
        const std::string& next = arguments[index + 1];
        if (!next.empty() && next.front() == '-') continue;
        pairs.insert_or_assign(argument.substr(1), next);
        ++index;
    }
    return pairs;
}

// The kernel ends each argument with a zero byte, so empty arguments are kept: "a", "" and "b"
// come back as three. If the file cannot be read the list is empty, which the callers treat as no
// options given.
std::vector<std::string> CobaltmereStorage::processArguments() {
    std::ifstream input("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\0', start);
        arguments.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

std::filesystem::path CobaltmereStorage::settingsFolder() {
    if (auto configured = absoluteEnvironmentPath("XDG_CONFIG_HOME")) return *configured / "Cobaltmere";
    return homeFolder() / ".config" / "Cobaltmere";
}

// Without a name this is the owner's file, named after the bundle identifier.
std::filesystem::path CobaltmereStorage::suiteFile(const std::optional<std::string>& suiteName) {
    return settingsFolder() / ((suiteName ? *suiteName : std::string(buildinfo::kBundleIdentifier)) + ".json");
}

std::filesystem::path CobaltmereStorage::applicationSupportFolder() {
    if (auto configured = absoluteEnvironmentPath("XDG_DATA_HOME")) return *configured;
    return homeFolder() / ".local" / "share";
}

// HOME comes first, then the user database entry for the real user id, and "/" if both fail, so
// callers get an answer in every case.
std::filesystem::path CobaltmereStorage::homeFolder() {
    if (auto home = absoluteEnvironmentPath("HOME")) return *home;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::filesystem::path("/");
}

}  // namespace cobaltmere::app
