/*
 * Checks how backup passwords are saved, found, listed and removed under a device identifier. Most
 * tests put the keychain over a store in memory and keep their own pointer to that store, through
 * which they read the raw items or make a chosen operation fail until the failure is cleared. The
 * last test makes the same kind of calls against a real Secret Service: its body runs in two
 * processes, where the child does the work inside a keyring session and the parent only judges how
 * the child ended.
 */
#include "Import/BackupPasswordKeychain.h"

#include "Keychain/LibsecretSecretStore.h"
#include "TestSupport/SecretServiceSession.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace cobaltmere::app {
namespace {

using keychain::KeychainError;
using keychain::MemorySecretStore;
using testsupport::SecretServiceSession;
using testsupport::thrown;
using SavedItem = BackupPasswordKeychain::SavedItem;

// Bytes that break any detour through text: a C string would end at the 0x00 after 'p', 0xff and
// 0xfe never occur in UTF-8, and 0xc3 0x28 is a lead byte without its continuation byte.
const std::vector<std::uint8_t> kAwkwardPassword = {'p', 0x00, 'w', 0xff, 0xfe, 0xc3, 0x28, 'd'};

// A null secret becomes an empty vector, so a missing password shows as a failed comparison and
// not as a crash. The bytes are copied inside the callback, so nothing refers to the secret's
// memory afterwards.
std::vector<std::uint8_t> bytesOf(const std::shared_ptr<backupkit::SecureBytes>& secret) {
    if (!secret) return {};
    return secret->withUnsafeBytes(
        [](std::span<const std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
}

// Gives "Suite.Name". The parent passes it to `runWithKeyring` and the child compares by it in
// `isChild`, so both sides must build it the same way.
std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

TEST(BackupPasswordKeychain, LabelsItemsByDeviceAndUpdatesInPlace) {
    auto secrets = std::make_shared<MemorySecretStore>();
    const BackupPasswordKeychain keychain(secrets);
    EXPECT_EQ(keychain.service(), "app.cobaltmere.Cobaltmere.backup");
    EXPECT_EQ(keychain.password("dev-1"), nullptr);

    // Without a device name the label is the bare text, and the listed item has no name either.
    keychain.save(*backupkit::SecureBytes::utf8("first"), "dev-1", std::nullopt);
    auto items = secrets->items(keychain.service());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Cobaltmere backup password");
    EXPECT_EQ(keychain.savedItems(), (std::vector<SavedItem>{{"dev-1", std::nullopt}}));

    // Saving again under the same identifier replaces both the secret and the label: still one
    // item, now with the name in parentheses.
    keychain.save(*backupkit::SecureBytes::copyOf(kAwkwardPassword), "dev-1", "Ann's iPhone");
    items = secrets->items(keychain.service());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Cobaltmere backup password (Ann's iPhone)");
    EXPECT_EQ(bytesOf(keychain.password("dev-1")), kAwkwardPassword);
    EXPECT_TRUE(keychain.hasPassword("dev-1"));
    EXPECT_FALSE(keychain.hasPassword("dev-2"));
}

TEST(BackupPasswordKeychain, SortsByNameElseIdentifierInCodePointOrder) {
    auto secrets = std::make_shared<MemorySecretStore>();
    const BackupPasswordKeychain keychain(secrets);
    const auto password = backupkit::SecureBytes::utf8("x");
    keychain.save(*password, "c-udid", "bob");
    keychain.save(*password, "b-udid", std::nullopt);
    keychain.save(*password, "a-udid", "Zed");
    keychain.save(*password, "d-udid", "Ann");
    // "e" with a combining acute sorts like the composed "é", after every ASCII letter.
    keychain.save(*password, "e-udid", "e\u0301va");
    // The sort key is the name, or the identifier where there is no name, so the keys here are
    // "Ann", "Zed", "b-udid", "bob" and "éva". Capitals come before small letters, which puts
    // "Zed" ahead of "b-udid", and '-' comes before 'o', which puts "b-udid" ahead of "bob".
    EXPECT_EQ(keychain.savedItems(), (std::vector<SavedItem>{{"d-udid", "Ann"},
                                                             {"a-udid", "Zed"},
                                                             {"b-udid", std::nullopt},
                                                             {"c-udid", "bob"},
                                                             {"e-udid", "e\u0301va"}}));
}

TEST(BackupPasswordKeychain, RefusalsCountAsNothingSavedWhereTheCallCannotFail) {
    auto secrets = std::make_shared<MemorySecretStore>();
    const BackupPasswordKeychain keychain(secrets);
    // A password really is stored, so the "nothing" answers below can only come from the refusals.
    keychain.save(*backupkit::SecureBytes::utf8("x"), "dev-1", "A");
    secrets->failWith(MemorySecretStore::Operation::contains, KeychainError::interactionNotAllowed);
    secrets->failWith(MemorySecretStore::Operation::items, KeychainError::interactionNotAllowed);
    secrets->failWith(MemorySecretStore::Operation::load, KeychainError::interactionNotAllowed);
    EXPECT_FALSE(keychain.hasPassword("dev-1"));
    EXPECT_TRUE(keychain.savedItems().empty());
    // `password` throws the refusal instead, because its null result already means that nothing is
    // saved.
    EXPECT_EQ(thrown<KeychainError>([&] { keychain.password("dev-1"); }).status(),
              KeychainError::interactionNotAllowed);
}

// Forgetting and removing say so only when nothing is kept any more.
TEST(BackupPasswordKeychain, RemovalReportsEveryFailure) {
    auto secrets = std::make_shared<MemorySecretStore>();
    const BackupPasswordKeychain keychain(secrets);
    EXPECT_NO_THROW(keychain.removeAll());  // nothing saved: nothing to do
    keychain.save(*backupkit::SecureBytes::utf8("x"), "dev-1", "A");
    keychain.save(*backupkit::SecureBytes::utf8("y"), "dev-2", "B");

    // If the store will not list its items, `removeAll` cannot know what is left, so it has to
    // throw and not pass for an empty keychain.
    secrets->failWith(MemorySecretStore::Operation::items, KeychainError::interactionNotAllowed);
    EXPECT_EQ(thrown<KeychainError>([&] { keychain.removeAll(); }).status(), KeychainError::interactionNotAllowed);
    // Clearing this failure lets the next step reach the removal itself.
    secrets->failWith(MemorySecretStore::Operation::items, std::nullopt);

    secrets->failWith(MemorySecretStore::Operation::remove, KeychainError::internalError);
    EXPECT_EQ(thrown<KeychainError>([&] { keychain.remove("dev-1"); }).status(), KeychainError::internalError);
    EXPECT_EQ(thrown<KeychainError>([&] { keychain.removeAll(); }).status(), KeychainError::internalError);
    // Both items are still listed after the failed removals, so the errors told the truth.
    EXPECT_EQ(keychain.savedItems().size(), 2u);

    secrets->failWith(MemorySecretStore::Operation::remove, std::nullopt);
    // Removing something that was never saved is no failure: the wanted state already holds.
    EXPECT_NO_THROW(keychain.remove("never-saved"));
    keychain.removeAll();
    EXPECT_TRUE(keychain.savedItems().empty());
}

TEST(BackupPasswordKeychain, RoundTripThroughARealSecretService) {
    // In the child the store starts empty and every call goes through the Secret Service.
    if (SecretServiceSession::isChild(currentTestName())) {
        const BackupPasswordKeychain keychain(std::make_shared<keychain::LibsecretSecretStore>());
        EXPECT_EQ(keychain.password("00008101-000A"), nullptr);
        keychain.save(*backupkit::SecureBytes::copyOf(kAwkwardPassword), "00008101-000A", "Ann's iPhone");
        keychain.save(*backupkit::SecureBytes::utf8("plain"), "00008101-000B", std::nullopt);
        EXPECT_EQ(bytesOf(keychain.password("00008101-000A")), kAwkwardPassword);
        EXPECT_TRUE(keychain.hasPassword("00008101-000A"));
        // "00008101-000B" has no name and sorts by its identifier; '0' comes before the 'A' of
        // "Ann's iPhone".
        EXPECT_EQ(keychain.savedItems(), (std::vector<SavedItem>{{"00008101-000B", std::nullopt},
                                                                 {"00008101-000A", "Ann's iPhone"}}));
        keychain.remove("00008101-000A");
        EXPECT_EQ(keychain.password("00008101-000A"), nullptr);
        keychain.removeAll();
        EXPECT_TRUE(keychain.savedItems().empty());
        // The child must stop here, or it would go on to start a session of its own.
        return;
    }
    // A program that is not installed fails the test, whereas a daemon that cannot start in this
    // environment only skips it.
    if (const auto missing = SecretServiceSession::missingProgram()) FAIL() << *missing << " is missing; ./dev installs it";
    const int status = SecretServiceSession::runWithKeyring(currentTestName());
    // The exit code has a meaning only if the child ended by itself and not by a signal, so this
    // comes before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status)) << "the Secret Service test ended with wait status " << status;
    if (WEXITSTATUS(status) == SecretServiceSession::noDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the Secret Service round trip failed; its output is above";
}

}  // namespace
}  // namespace cobaltmere::app
