/*
 * Runs one shared set of checks, exerciseStore(), against both the in-memory store and the
 * libsecret one, and checks the sentences KeychainError builds. The libsecret tests run in two
 * roles: the parent starts a child for the same test name, with a keyring or without any service,
 * and judges it by its wait status. The child does the real work against its session and returns
 * early. Expectations that fail in the child reach the parent through the exit status.
 */
#include "Keychain/LibsecretSecretStore.h"
#include "Keychain/SecretStore.h"

#include "TestSupport/SecretServiceSession.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace cobaltmere::keychain {
namespace {

using testsupport::SecretServiceSession;
using testsupport::thrown;

// A zero byte in the middle and bytes that are not UTF-8 at all.
const std::vector<std::uint8_t> kAwkwardSecret = {'p', 0x00, 'w', 0xff, 0xfe, 0xc3, 0x28, 'd'};

// A missing item and an empty secret both give an empty vector here, so the tests for absence
// compare load() with nullptr instead.
std::vector<std::uint8_t> bytesOf(const std::shared_ptr<backupkit::SecureBytes>& secret) {
    if (!secret) return {};
    return secret->withUnsafeBytes(
        [](std::span<const std::uint8_t> bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); });
}

// Gives the suite and test name joined by a dot, such as
// "KeychainError.SentenceSpeaksOfTheKeyringWithTheServicesOwnMessage". Parent and child must use
// the same text, since isChild() and the run functions are both given it.
std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// The behaviour every store shares, run against the one given.
void exerciseStore(SecretStore& store) {
    // The store must hold nothing for this service at the start, and it is left empty again at the
    // end. The three saves below are counted by the MemorySecretStore test, so adding or dropping
    // one changes that number too.
    const std::string service = "app.cobaltmere.Cobaltmere.backup";
    EXPECT_EQ(store.load(service, "device-1"), nullptr);
    EXPECT_FALSE(store.contains(service, "device-1"));

    store.save(service, "device-1", kAwkwardSecret, "Cobaltmere backup password (Ann's iPhone)", "Ann's iPhone");
    EXPECT_EQ(bytesOf(store.load(service, "device-1")), kAwkwardSecret);
    EXPECT_TRUE(store.contains(service, "device-1"));

    // Saving again replaces secret, label and description in the same item.
    const std::vector<std::uint8_t> second = {'n', 'e', 'w'};
    store.save(service, "device-1", second, "Cobaltmere backup password", "");
    // A second account beside the first shows that replacing device-1 leaves its neighbour alone
    // and that items() lists both.
    store.save(service, "device-2", kAwkwardSecret, "Cobaltmere backup password (Bo)", "Bo");
    EXPECT_EQ(bytesOf(store.load(service, "device-1")), second);
    auto items = store.items(service);
    // Listings come in no particular order, so they are sorted by account before being compared as
    // a whole.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.account < b.account; });
    EXPECT_EQ(items, (std::vector<SecretItem>{{"device-1", "Cobaltmere backup password", ""},
                                              {"device-2", "Cobaltmere backup password (Bo)", "Bo"}}));

    // Another service sees nothing of these.
    EXPECT_EQ(store.load("app.cobaltmere.Other.backup", "device-1"), nullptr);
    EXPECT_TRUE(store.items("app.cobaltmere.Other.backup").empty());

    store.remove(service, "device-1");
    store.remove(service, "device-1");  // removing what is not there succeeds
    EXPECT_EQ(store.load(service, "device-1"), nullptr);
    // Exactly one item is left: the second remove() of device-1 must not have taken device-2 with
    // it.
    EXPECT_EQ(store.items(service).size(), 1u);
    store.remove(service, "device-2");
    EXPECT_TRUE(store.items(service).empty());
}

TEST(MemorySecretStore, KeepsBytesExactlyPerServiceAndAccount) {
    MemorySecretStore store;
    exerciseStore(store);
    // device-1 is saved twice and device-2 once; replacing an item counts like adding one, so the
    // count is 3 although there were at most two items at a time.
    EXPECT_EQ(store.saveCount(), 3);
}

TEST(MemorySecretStore, FailsAnOperationOnRequestUntilToldOtherwise) {
    MemorySecretStore store;
    store.failWith(MemorySecretStore::Operation::items, KeychainError::interactionNotAllowed);
    EXPECT_EQ(thrown<KeychainError>([&] { store.items("s"); }).status(), KeychainError::interactionNotAllowed);
    // A planned failure belongs to one operation: load() still works while items() fails, and
    // finds nothing without throwing.
    EXPECT_NO_THROW(store.load("s", "a"));
    store.failWith(MemorySecretStore::Operation::items, std::nullopt);
    EXPECT_NO_THROW(store.items("s"));
}

// The owner reads about the keyring in plain words, never a status of the Mac's keychain, and
// the Secret Service's own message where it is one readable line.
TEST(KeychainError, SentenceSpeaksOfTheKeyringWithTheServicesOwnMessage) {
    // Each row pairs an error with its whole sentence. The rows also show how a service message is
    // trimmed: a leading "GDBus.Error:" with its error name goes, and so does a closing full stop.
    // When nothing is left after the prefix, the general sentence stands alone.
    const struct {
        KeychainError error;
        const char* expected;
    } cases[] = {
        {KeychainError(KeychainError::interactionNotAllowed), "the keyring is locked"},
        {KeychainError(KeychainError::notAvailable), "no keyring answered on this desktop"},
        {KeychainError(KeychainError::itemNotFound), "the item is not in the keyring"},
        {KeychainError(-1), "the keyring reported an error"},
        {KeychainError(KeychainError::interactionNotAllowed, "Cannot create an item in a locked collection"),
         "the keyring is locked: Cannot create an item in a locked collection"},
        {KeychainError(KeychainError::notAvailable,
                       "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was "
                       "not provided by any .service files"),
         "no keyring answered on this desktop: The name org.freedesktop.secrets was not provided by any .service "
         "files"},
        {KeychainError(KeychainError::internalError, "Could not connect: No such file or directory."),
         "the keyring reported an error: Could not connect: No such file or directory"},
        // Nothing that is not one short readable line.
        {KeychainError(KeychainError::internalError, "first line\nsecond line"), "the keyring reported an error"},
        {KeychainError(KeychainError::internalError, std::string(201, 'x')), "the keyring reported an error"},
        {KeychainError(KeychainError::internalError, "bad \xff byte"), "the keyring reported an error"},
        {KeychainError(KeychainError::internalError, "GDBus.Error:org.freedesktop.DBus.Error.Failed"),
         "the keyring reported an error"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.expected);
        // Guards against a numeric status slipping into the text, whichever row is being checked.
        EXPECT_EQ(std::string(c.error.what()).find("-25"), std::string::npos);
    }
    // Equality must tell statuses apart even where the sentence may be the same for both.
    EXPECT_EQ(KeychainError(-1), KeychainError(-1));
    EXPECT_FALSE(KeychainError(-1) == KeychainError(-2));
}

TEST(LibsecretSecretStore, RoundTripThroughARealSecretService) {
    // Child role: the session's keyring is in place, so the shared checks run against it.
    // Returning here keeps the child from starting a child of its own.
    if (SecretServiceSession::isChild(currentTestName())) {
        LibsecretSecretStore store;
        exerciseStore(store);
        return;
    }
    // A missing program fails the test, while a daemon that is installed but cannot start only
    // skips it further down.
    if (const auto missing = SecretServiceSession::missingProgram()) FAIL() << *missing << " is missing; ./dev installs it";
    const int status = SecretServiceSession::runWithKeyring(currentTestName());
    // The exit code means something only after a normal exit, so a child killed by a signal has to
    // stop the test here, before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << "the Secret Service test ended with wait status " << status;
    // Has to come before the check for 0, which would otherwise report this reserved exit code as
    // a failed round trip.
    if (WEXITSTATUS(status) == SecretServiceSession::noDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the Secret Service round trip failed; its output is above";
}

TEST(LibsecretSecretStore, NoSecretServiceIsReportedAsNotAvailable) {
    if (SecretServiceSession::isChild(currentTestName())) {
        LibsecretSecretStore store;
        const std::vector<std::uint8_t> secret = {'x'};
        // All five operations are tried, since each must report the absent service itself; an
        // empty result from load(), contains() or items() would look like an empty keyring.
        EXPECT_EQ(thrown<KeychainError>([&] { store.load("s", "a"); }).status(), KeychainError::notAvailable);
        EXPECT_EQ(thrown<KeychainError>([&] { store.contains("s", "a"); }).status(), KeychainError::notAvailable);
        EXPECT_EQ(thrown<KeychainError>([&] { store.save("s", "a", secret, "l", ""); }).status(),
                  KeychainError::notAvailable);
        EXPECT_EQ(thrown<KeychainError>([&] { store.remove("s", "a"); }).status(), KeychainError::notAvailable);
        EXPECT_EQ(thrown<KeychainError>([&] { store.items("s"); }).status(), KeychainError::notAvailable);
        return;
    }
    const int status = SecretServiceSession::runWithoutService(currentTestName());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cobaltmere::keychain
