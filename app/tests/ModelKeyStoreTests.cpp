/*
 * Checks that a language model key survives saving, replacing, blanking and clearing in the same
 * way whether it is held in memory, in a fake keyring or in a real Secret Service. One shared
 * routine drives a store through those rules, and the tests around it look straight into the
 * keyring to see which item was written. Unreadable items and refused operations are set up on the
 * keyring itself, behind the store's back. The Secret Service test runs its checks in a child
 * process and judges them by its exit status.
 */
#include "Names/ModelKeyStore.h"

#include "Keychain/LibsecretSecretStore.h"
#include "TestSupport/SecretServiceSession.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace cobaltmere::app {
namespace {

using keychain::KeychainError;
using keychain::MemorySecretStore;
using testsupport::SecretServiceSession;

// Gives "Suite.Name" for the running test. It needs a test in progress, since GoogleTest has no
// current test info outside one.
std::string keyStoreTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Views the text's own bytes without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The rules every store keeps, whatever holds the key.
void checkKeyRules(ModelKeyStore& store) {
    // The store must arrive empty, and the steps below leave it empty again, which lets a caller
    // check the keyring or go on saving afterwards.
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(store.reveal(), std::nullopt);
    store.save("  sk-first\n");
    EXPECT_EQ(store.reveal(), "sk-first");
    EXPECT_EQ(store.load(), enrichment::Secret("sk-first"));
    store.save("sk-second");
    EXPECT_EQ(store.reveal(), "sk-second");
    store.save(" \r\n\t ");
    EXPECT_EQ(store.reveal(), std::nullopt);
    // Nothing is stored by now, so this blank save has nothing to remove and still must not throw;
    // the second clear below checks the same.
    store.save(" \n");
    EXPECT_EQ(store.load(), std::nullopt);
    store.save("sk-third");
    store.clear();
    store.clear();
    EXPECT_EQ(store.reveal(), std::nullopt);
}

TEST(ModelKeyStore, KeepsTheTrimmedKeyAndABlankOneRemovesIt) {
    MemoryModelKeyStore memory;
    checkKeyRules(memory);
    EXPECT_EQ(MemoryModelKeyStore("sk-start").reveal(), "sk-start");

    auto keyring = std::make_shared<MemorySecretStore>();
    KeychainModelKeyStore keychain(keyring);
    EXPECT_EQ(keychain.service(), "app.cobaltmere.Cobaltmere.model-key");
    checkKeyRules(keychain);
    EXPECT_TRUE(keyring->items(keychain.service()).empty());
}

TEST(ModelKeyStore, OneLabelledItemThatUpdatesInPlace) {
    auto keyring = std::make_shared<MemorySecretStore>();
    KeychainModelKeyStore store(keyring);
    store.save("sk-one");
    store.save("sk-two");
    // Two saves leave a single item under "default", so the second replaced the first instead of
    // adding to it.
    EXPECT_EQ(keyring->items(store.service()),
              (std::vector<keychain::SecretItem>{{"default", "Cobaltmere language model API key", ""}}));
}

TEST(ModelKeyStore, UnusableItemsReadAsNoKeyAndFailuresCarryTheStatus) {
    auto keyring = std::make_shared<MemorySecretStore>();
    KeychainModelKeyStore store(keyring);
    // Three unusable values: empty, bytes that never occur in UTF-8, and a two-byte lead (c3)
    // followed by 28, which is no continuation byte.
    for (const std::string_view stored : {std::string_view(""), std::string_view("sk-\xff\xfe", 5),
                                          std::string_view("\xc3\x28", 2)}) {
        // Written directly to the keyring under the store's own service and account, so the store
        // finds it as if it were its key.
        keyring->save(store.service(), "default", bytes(stored), "Cobaltmere language model API key", {});
        EXPECT_EQ(store.reveal(), std::nullopt);
        EXPECT_EQ(store.load(), std::nullopt);
    }

    store.save("sk-kept");
    keyring->failWith(MemorySecretStore::Operation::load, KeychainError::interactionNotAllowed);
    EXPECT_EQ(store.reveal(), std::nullopt);
    // Lifts the load failure; otherwise the later reveals would read as no key and could not show
    // that "sk-kept" survived.
    keyring->failWith(MemorySecretStore::Operation::load, std::nullopt);

    keyring->failWith(MemorySecretStore::Operation::save, KeychainError::interactionNotAllowed);
    try {
        store.save("sk-new");
        FAIL() << "a refused save succeeded";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::interactionNotAllowed);
        EXPECT_STREQ(error.what(), "the keyring is locked");
    }
    EXPECT_EQ(store.reveal(), "sk-kept");

    keyring->failWith(MemorySecretStore::Operation::remove, KeychainError::notAvailable);
    EXPECT_THROW(store.clear(), KeychainError);
    EXPECT_THROW(store.save(""), KeychainError);
    EXPECT_EQ(store.reveal(), "sk-kept");
}

TEST(ModelKeyStore, RoundTripsThroughARealSecretService) {
    // This body runs in two processes. The child does the real checks against its keyring and
    // returns early, so it never goes on to start a child of its own.
    if (SecretServiceSession::isChild(keyStoreTestName())) {
        auto keyring = std::make_shared<keychain::LibsecretSecretStore>();
        KeychainModelKeyStore store(keyring);
        checkKeyRules(store);
        store.save("sk-one");
        store.save(" sk-two ");
        EXPECT_EQ(store.reveal(), "sk-two");
        EXPECT_EQ(keyring->items(store.service()),
                  (std::vector<keychain::SecretItem>{{"default", "Cobaltmere language model API key", ""}}));
        keyring->save(store.service(), "default", bytes(std::string_view("\xff\xfe", 2)),
                      "Cobaltmere language model API key", {});
        EXPECT_EQ(store.load(), std::nullopt);
        // The unreadable item reads as no key but is still in the keyring, so a blank save has to
        // remove it all the same.
        store.save("");
        EXPECT_TRUE(keyring->items(store.service()).empty());
        return;
    }
    if (const auto missing = SecretServiceSession::missingProgram()) FAIL() << *missing << " is missing; ./dev installs it";
    const int status = SecretServiceSession::runWithKeyring(keyStoreTestName());
    // An exit code means something only after a normal exit, so a child killed by a signal stops
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << "the Secret Service test ended with wait status " << status;
    // Tested before the zero check, so a daemon that cannot start skips the test, whereas a
    // missing program has already failed it.
    if (WEXITSTATUS(status) == SecretServiceSession::noDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the Secret Service round trip failed; its output is above";
}

}  // namespace
}  // namespace cobaltmere::app
