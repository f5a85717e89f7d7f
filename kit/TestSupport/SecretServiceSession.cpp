/*
 * Starts the running test program again as a child process, limited to one test and given an
 * altered environment. Both entry points build a command line and a set of variables, then hand
 * them to run(), which blocks until the child ends and returns its raw wait status. The child
 * finds its test name in a marker variable, which isChild() compares. Each temporary home is a
 * local object of the call, so it outlives the child that uses it.
 */
#include "TestSupport/SecretServiceSession.h"

#include "TestSupport/TempDirectory.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cobaltmere::testsupport {

namespace {

// Holds the full test name rather than a flag, so a child started for one test doesn't count as
// the child of another.
constexpr const char* kChildVariable = "COBALTMERE_SECRET_SERVICE_CHILD";

// Tries each folder in turn: with "/usr/bin:/bin" and "sh" it asks for /usr/bin/sh, then /bin/sh.
// Without a colon left, `end` is npos, so substr() takes the whole remainder and the loop stops
// after it.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        const auto end = folders.find(':');
        const std::string candidate = std::string(folders.substr(0, end)) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (end == std::string_view::npos) break;
        folders.remove_prefix(end + 1);
    }
    return false;
}

// Runs `argv` with the environment changed by `overrides` and returns its wait status.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides) {
    // A map keeps one entry per name, so an override replaces the inherited value instead of
    // standing beside it as a duplicate.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos) environment[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) environment[name] = value;
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    // Pointers are taken only once the vector of strings is complete. Growing it later could move
    // short strings and leave these pointers dangling.
    std::vector<char*> environmentPointers;
    for (auto& text : environmentTexts) environmentPointers.push_back(text.data());
    environmentPointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> argumentPointers;
    for (auto& argument : arguments) argumentPointers.push_back(argument.data());
    argumentPointers.push_back(nullptr);

    pid_t child = 0;
    if (::posix_spawnp(&child, argumentPointers[0], nullptr, nullptr, argumentPointers.data(),
                       environmentPointers.data()) != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string thisProgram() {
    char buffer[PATH_MAX];
    // readlink() writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

bool SecretServiceSession::isChild(std::string_view test) {
    const char* value = std::getenv(kChildVariable);
    return value != nullptr && std::string_view(value) == test;
}

std::optional<std::string> SecretServiceSession::missingProgram() {
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {
        if (!onPath(program)) return std::string(program);
    }
    return std::nullopt;
}

int SecretServiceSession::runWithKeyring(const std::string& test, std::chrono::seconds limit) {
    TempDirectory home("cobaltmere-keyring-home");
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // The daemon is fed an empty password (an empty line: with no line at all it makes no
    // keyring), which creates and unlocks a login keyring in the throwaway home and makes it
    // the default collection. Its output is kept away from the test's, since it outlives for a
    // moment the shell that started it.
    const std::string script = "echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit " +
                               std::to_string(noDaemon) + "; exec \"$@\"";
    // The "sh" after the script becomes $0, which leaves the program and its filter as "$@". Since
    // exec replaces the shell, the test's own exit status is what comes back. A failed daemon
    // start exits with 77 instead, which callers see through WEXITSTATUS, because the raw status
    // is 77 * 256 = 19712.
    return run({"timeout", std::to_string(limit.count()), "dbus-run-session", "--", "sh", "-c", script, "sh", thisProgram(),
                "--gtest_filter=" + test},
               {{kChildVariable, test},
                {"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_STATE_HOME", (home / "state").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()}});
}

int SecretServiceSession::runWithoutService(const std::string& test) {
    TempDirectory home("cobaltmere-keyring-home");
    // An address where nothing listens: the session bus is never started on demand.
    return run({thisProgram(), "--gtest_filter=" + test},
               {{kChildVariable, test},
                {"HOME", home.path().string()},
                {"XDG_RUNTIME_DIR", home.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}});
}

}  // namespace cobaltmere::testsupport
