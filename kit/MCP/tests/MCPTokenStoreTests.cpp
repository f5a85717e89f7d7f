/*
 * Runs two token stores through save, load and clear: one in memory, one over the desktop keyring,
 * together with the exception type the keyring store throws. The keyring tests have two halves.
 * The parent half starts a child run through SecretServiceSession, passing the name from
 * currentTestName, and the half guarded by isChild does the real work there. Assertions made in
 * the child reach the parent as an exit status, which is what the parent checks.
 */
#include "MCP/KeychainMCPTokenStore.h"
#include "MCP/MCPConnectionStore.h"
#include "MCP/MCPTokenStore.h"

#include "TestDoubles.h"
#include "Keychain/LibsecretSecretStore.h"
#include "TestSupport/SecretServiceSession.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sys/wait.h>

namespace cobaltmere::mcp {
namespace {

using testsupport::SecretServiceSession;
using testsupport::TempDirectory;
using testsupport::thrown;

TEST(MemoryMCPTokenStore, KeepsReplacesAndClearsByAccount) {
    // Seeding through the constructor puts an account in the store that no save call made, so
    // later steps can show that it is left alone.
    MemoryMCPTokenStore store(std::map<std::string, std::string, std::less<>>{{"connection.b", "2"}});
    store.save("1", "connection.a");
    store.save("0", "bearer-token");
    // The list comes back sorted by account, not in order of saving: "bearer-token" was saved last
    // and is expected first.
    EXPECT_EQ(store.accounts(), (std::vector<std::string>{"bearer-token", "connection.a", "connection.b"}));
    store.save("3", "connection.a");
    EXPECT_EQ(store.load("connection.a"), "3");
    store.clear("connection.a");
    // Clearing an account twice, or one that was never stored, must pass quietly, so callers need
    // not check first.
    store.clear("connection.a");
    store.clear("never");
    EXPECT_EQ(store.load("connection.a"), std::nullopt);
    EXPECT_EQ(store.load("connection.b"), "2");
}

// The keyring's words, never a status number of the Mac's keychain.
TEST(KeychainStatus, SentenceIsTheKeyrings) {
    EXPECT_STREQ(KeychainStatus(KeychainStatus::notAvailable).what(), "no keyring answered on this desktop");
    // Built from a KeychainError, the status keeps the error's own text after a colon, behind the
    // fixed sentence for its code.
    EXPECT_STREQ(KeychainStatus(keychain::KeychainError(KeychainStatus::interactionNotAllowed, "Cannot unlock")).what(),
                 "the keyring is locked: Cannot unlock");
    EXPECT_EQ(KeychainStatus(-1), KeychainStatus(-1));
    // Items are filed under this service name, and a store with another name cannot see them, so
    // changing the default would leave saved tokens out of reach.
    EXPECT_EQ(KeychainMCPTokenStore::defaultService(), "app.cobaltmere.Cobaltmere.mcp");
}

// Joins suite and test name with a dot, the form used in the isChild literals below; renaming a
// test means changing its literal too. GoogleTest returns null for the current test outside a
// running one, so call this from a test body.
std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

TEST(KeychainMCPTokenStore, RoundTripThroughARealSecretService) {
    if (SecretServiceSession::isChild("KeychainMCPTokenStore.RoundTripThroughARealSecretService")) {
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
        const std::uint8_t notText[] = {0xff, 0xfe};
        // Written through the lower-level store under the same service, so that the token store
        // meets bytes its own save did not produce.
        keychain::LibsecretSecretStore().save(store.service(), "binary", notText, "binary", "");
        EXPECT_EQ(store.load("binary"), std::nullopt);

        // The connection store over the keyring: a connection added in one store
        // authenticates in the next.
        TempDirectory folder;
        auto keychain = std::make_shared<KeychainMCPTokenStore>();
        std::string connectionToken;
        {
            // The inner scope destroys the first connection store before the second opens, leaving
            // just the file and the keyring to carry the connection over.
            MCPConnectionStore connections(folder / "Agent connections.json", keychain);
            connectionToken = connections.add("Claude", {}, Date(std::chrono::seconds(1))).second;
        }
        MCPConnectionStore reopened(folder / "Agent connections.json", std::make_shared<KeychainMCPTokenStore>());
        ASSERT_TRUE(reopened.authenticate(connectionToken));
        EXPECT_EQ(reopened.authenticate(connectionToken)->name, "Claude");
        EXPECT_TRUE(reopened.unreadable().empty());
        // Absent accounts and the non-text secret were ordinary results above, so none of them may
        // have logged an error.
        EXPECT_TRUE(logs.lines(logging::Level::error).empty());
        // Returning here keeps the child from falling through to the parent half and starting a
        // run of its own.
        return;
    }

    if (const auto missing = SecretServiceSession::missingProgram()) {
        FAIL() << *missing << " is missing; ./dev installs it";
    }
    const int status = SecretServiceSession::runWithKeyring(currentTestName());
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal has to
    // be caught first.
    ASSERT_TRUE(WIFEXITED(status)) << "the Secret Service test ended with wait status " << status;
    // A daemon that cannot start skips the test, while a program that is not installed fails it
    // above.
    if (WEXITSTATUS(status) == SecretServiceSession::noDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the Secret Service round trip failed; its output is above";
}

TEST(KeychainMCPTokenStore, NoSecretServiceIsReportedAsNotAvailable) {
    if (SecretServiceSession::isChild("KeychainMCPTokenStore.NoSecretServiceIsReportedAsNotAvailable")) {
        testing::LogCapture logs;
        KeychainMCPTokenStore store;
        EXPECT_EQ(thrown<KeychainStatus>([&] { store.load("connection.x"); }).code(), KeychainStatus::notAvailable);
        EXPECT_EQ(thrown<KeychainStatus>([&] { store.save("x", "connection.x"); }).code(), KeychainStatus::notAvailable);
        EXPECT_EQ(thrown<KeychainStatus>([&] { store.clear("connection.x"); }).code(), KeychainStatus::notAvailable);
        // Load, save and clear each failed once, and one error line is expected for each.
        EXPECT_EQ(logs.lines(logging::Level::error).size(), 3u);
        return;
    }
    const int status = SecretServiceSession::runWithoutService(currentTestName());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cobaltmere::mcp
