#include "MCP/KeychainMCPTokenStore.h"
#include "MCP/MCPConnectionStore.h"
#include "MCP/MCPTokenStore.h"

#include "TestDoubles.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cobaltmere::mcp {
namespace {

using testsupport::TempDirectory;
using testsupport::thrown;

TEST(MemoryMCPTokenStore, KeepsReplacesAndClearsByAccount) {
    MemoryMCPTokenStore store(std::map<std::string, std::string, std::less<>>{{"connection.b", "2"}});
    store.save("1", "connection.a");
    store.save("0", "bearer-token");
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"bearer-token", "connection.a", "connection.b"}));
    store.save("3", "connection.a");
    EXPECT_EQ(store.load("connection.a"), "3");
    store.clear("connection.a");
    store.clear("connection.a");
    store.clear("never");
    EXPECT_EQ(store.load("connection.a"), std::nullopt);
    EXPECT_EQ(store.load("connection.b"), "2");
}

TEST(KeychainStatus, SentenceNamesTheCode) {
    EXPECT_STREQ(KeychainStatus(-34018).what(), "Keychain error -34018");
    EXPECT_EQ(KeychainStatus(-1), KeychainStatus(-1));
    EXPECT_EQ(KeychainMCPTokenStore::defaultService(), "app.cobaltmere.Cobaltmere.mcp");
}

// The Secret Service tests run in a child copy of this program: one inside a private session
// bus with a keyring daemon of its own (and a throwaway home, so no real keyring is touched),
// one with a session bus address where nothing listens. The child runs only the named test.
constexpr const char* kChildVariable = "COBALTMERE_SECRET_SERVICE_CHILD";
// The child's status when the keyring daemon cannot start at all.
constexpr int kNoDaemon = 77;

bool isChild(const char* test) {
    const char* value = std::getenv(kChildVariable);
    return value != nullptr && std::string_view(value) == test;
}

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
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos) environment[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) environment[name] = value;
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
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
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string thisProgram() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::string currentTestFilter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
}

std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

TEST(KeychainMCPTokenStore, RoundTripThroughARealSecretService) {
    if (isChild("KeychainMCPTokenStore.RoundTripThroughARealSecretService")) {
        testing::LogCapture logs;
        KeychainMCPTokenStore store;
        const std::string account = "connection.6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
        const std::string token(64, 'a');
        EXPECT_EQ(store.load(account), std::nullopt);
        store.save(token, account);
        EXPECT_EQ(store.load(account), token);
        store.save(std::string(64, 'b'), account);
        EXPECT_EQ(store.load(account), std::string(64, 'b'));
        // Another service does not see the item.
        EXPECT_EQ(KeychainMCPTokenStore("app.cobaltmere.Other.mcp").load(account), std::nullopt);
        store.clear(account);
        EXPECT_EQ(store.load(account), std::nullopt);
        store.clear(account);  // clearing what is not there succeeds

        // A secret that is not UTF-8 text loads as nothing.
        SecretValue* binary = secret_value_new("\xff\xfe", 2, "text/plain");
        GError* error = nullptr;
        ASSERT_TRUE(secret_password_store_binary_sync(
            []() {
                static const SecretSchema schema = {
                    "app.cobaltmere.Cobaltmere.GenericPassword",
                    SECRET_SCHEMA_NONE,
                    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                };
                return &schema;
            }(),
            SECRET_COLLECTION_DEFAULT, "binary", binary, nullptr, &error, "service", store.service().c_str(), "account",
            "binary", nullptr));
        secret_value_unref(binary);
        EXPECT_EQ(store.load("binary"), std::nullopt);

        // The connection store over the keyring: a connection added in one store
        // authenticates in the next.
        TempDirectory folder;
        auto keychain = std::make_shared<KeychainMCPTokenStore>();
        std::string connectionToken;
        {
            MCPConnectionStore connections(folder / "Agent connections.json", keychain);
            connectionToken = connections.add("Claude", {}, Date(std::chrono::seconds(1))).second;
        }
        MCPConnectionStore reopened(folder / "Agent connections.json", std::make_shared<KeychainMCPTokenStore>());
        ASSERT_TRUE(reopened.authenticate(connectionToken));
        EXPECT_EQ(reopened.authenticate(connectionToken)->name, "Claude");
        EXPECT_TRUE(reopened.unreadable().empty());
        EXPECT_TRUE(logs.lines(logging::Level::error).empty());
        return;
    }

    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {
        ASSERT_TRUE(onPath(program)) << program << " is missing; ./dev installs it";
    }
    TempDirectory home("cobaltmere-keyring-home");
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // The daemon is fed an empty password (an empty line: with no line at all it makes no
    // keyring), which creates and unlocks a login keyring in the throwaway home and makes it
    // the default collection. Its output is kept away from the test's, since it outlives for a
    // moment the shell that started it.
    const std::string script =
        "echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; exec \"$@\"";
    const int status = run({"timeout", "120", "dbus-run-session", "--", "sh", "-c", script, "sh", thisProgram(),
                            currentTestFilter()},
                           {{kChildVariable, currentTestName()},
                            {"HOME", home.path().string()},
                            {"XDG_DATA_HOME", (home / "data").string()},
                            {"XDG_CONFIG_HOME", (home / "config").string()},
                            {"XDG_CACHE_HOME", (home / "cache").string()},
                            {"XDG_STATE_HOME", (home / "state").string()},
                            {"XDG_RUNTIME_DIR", (home / "run").string()}});
    ASSERT_TRUE(WIFEXITED(status)) << "the Secret Service test ended with wait status " << status;
    if (WEXITSTATUS(status) == kNoDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the Secret Service round trip failed; its output is above";
}

TEST(KeychainMCPTokenStore, NoSecretServiceIsReportedAsNotAvailable) {
    if (isChild("KeychainMCPTokenStore.NoSecretServiceIsReportedAsNotAvailable")) {
        testing::LogCapture logs;
        KeychainMCPTokenStore store;
        EXPECT_EQ(thrown<KeychainStatus>([&] { store.load("connection.x"); }).code(), KeychainStatus::notAvailable);
        EXPECT_EQ(thrown<KeychainStatus>([&] { store.save("x", "connection.x"); }).code(), KeychainStatus::notAvailable);
        EXPECT_EQ(thrown<KeychainStatus>([&] { store.clear("connection.x"); }).code(), KeychainStatus::notAvailable);
        EXPECT_EQ(logs.lines(logging::Level::error).size(), 3u);
        return;
    }
    TempDirectory home("cobaltmere-keyring-home");
    // An address where nothing listens: the session bus is never started on demand.
    const int status = run({thisProgram(), currentTestFilter()},
                           {{kChildVariable, currentTestName()},
                            {"HOME", home.path().string()},
                            {"XDG_RUNTIME_DIR", home.path().string()},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cobaltmere::mcp
