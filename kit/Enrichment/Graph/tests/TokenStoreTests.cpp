/*
 * Checks how sign-in tokens are written as JSON, kept in a keyring and moved between a preferred
 * and a legacy store. The store logic runs against in-memory doubles that can be told to fail with
 * a chosen status, so fallback and error order can be tested without a desktop keyring. The last
 * test repeats the round trip against a real Secret Service, in a child process with its own
 * keyring session. A failure must either reach the caller or lead to the legacy store, depending
 * on its status.
 */
#include "Enrichment/Graph/GraphTokenStore.h"
#include "Keychain/LibsecretSecretStore.h"
#include "TestSupport/SecretServiceSession.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <functional>
#include <span>

namespace cobaltmere::enrichment {
namespace {

using testsupport::SecretServiceSession;
using testsupport::thrown;
using Clock = std::chrono::system_clock;

// 2024-03-05 10:00:00 UTC.
const Clock::time_point kMarchFifth{std::chrono::seconds(1'709'632'800)};

// A record with each field set; tests compare against a fresh copy, so changing one copy does not
// disturb another.
StoredGraphTokens fullTokens() {
    return StoredGraphTokens{"access-1", "refresh-1", kMarchFifth, "Ann Example", "ann@example.com"};
}

// Reads the item straight from the keyring, past the token store, to see the exact bytes kept. An
// absent item and an empty one both give "".
std::string itemText(keychain::SecretStore& keyring, const std::string& account) {
    const auto bytes = keyring.load(KeychainGraphTokenStore::service(), account);
    if (!bytes) return "";
    return bytes->withUnsafeBytes(
        [](std::span<const std::uint8_t> data) { return std::string(reinterpret_cast<const char*>(data.data()), data.size()); });
}

// A store whose every call can be made to fail, counting the calls.
class ScriptedStore final : public GraphTokenStore {
public:
    // Thrown by load, save and clear until it is reset; the status is passed on unchanged.
    std::optional<std::int32_t> failure;
    // Fails clear alone and is checked before `failure`, so a test can let loads and saves succeed
    // while clearing does not.
    std::optional<std::int32_t> clearFailure;
    // Public so that tests can seed and inspect the contents directly, without touching the
    // counters or meeting the scripted failure.
    MemoryGraphTokenStore memory;
    int loads = 0;
    int saves = 0;

    std::optional<StoredGraphTokens> load() override {
        // Counted before the failure is thrown, so a refused attempt still shows in the count.
        ++loads;
        if (failure) throw KeychainError(*failure);
        return memory.load();
    }
    void save(const StoredGraphTokens& tokens) override {
        ++saves;
        if (failure) throw KeychainError(*failure);
        memory.save(tokens);
    }
    void clear() override {
        if (clearFailure) throw KeychainError(*clearFailure);
        if (failure) throw KeychainError(*failure);
        memory.clear();
    }
};

TEST(StoredGraphTokens, KeepsTheCompactDocumentAndNeverPrintsAToken) {
    const StoredGraphTokens full = fullTokens();
    // The expiry is in seconds since 2001-01-01 UTC, not since 1970: 1709632800 - 978307200 =
    // 731325600. Changing the epoch or the field names would make items already stored unreadable
    // or give them a wrong expiry.
    EXPECT_EQ(full.json(), R"({"accessToken":"access-1","refreshToken":"refresh-1","expiresAt":731325600,)"
                           R"("accountName":"Ann Example","accountEmail":"ann@example.com"})");
    EXPECT_EQ(StoredGraphTokens::fromJSON(full.json()), full);
    EXPECT_EQ(full.account(), (GraphAccount{"Ann Example", "ann@example.com"}));
    EXPECT_EQ(full.description(), "StoredGraphTokens(<redacted>, expires 2024-03-05 10:00:00 +0000)");

    // A quarter of a second is exact in binary, so .25 survives the trip through JSON and the
    // equality below can hold. Absent optional fields are left out of the document, not written as
    // null.
    StoredGraphTokens bare{"access-2", std::nullopt, kMarchFifth + std::chrono::milliseconds(250), std::nullopt, std::nullopt};
    EXPECT_EQ(bare.json(), R"({"accessToken":"access-2","expiresAt":731325600.25})");
    EXPECT_EQ(StoredGraphTokens::fromJSON(bare.json()), bare);
    EXPECT_EQ(bare.account(), std::nullopt);
    EXPECT_EQ(bare.description().find("access-2"), std::string::npos);

    // Wrong shapes, absent required fields and wrong types are refused, and so is an expiry of
    // 1e300, which the clock cannot represent. Nothing is repaired by guessing, in contrast to the
    // lifetimes in a token answer.
    for (const char* broken : {"", "[]", R"({"expiresAt":1})", R"({"accessToken":"a"})", R"({"accessToken":"a","expiresAt":"1"})",
                               R"({"accessToken":"a","expiresAt":1,"accountName":3})", R"({"accessToken":"a","expiresAt":1e300})"}) {
        EXPECT_THROW(StoredGraphTokens::fromJSON(broken), TokenDocumentError) << broken;
    }
}

TEST(KeychainTokenItem, KeepsOneLabelledItemAndSaysWhatTheKeyringSaid) {
    auto keyring = std::make_shared<keychain::MemorySecretStore>();
    KeychainGraphTokenStore store("client-1", KeychainGraphTokenStore::service(), std::nullopt, keyring);
    // An empty keyring is an ordinary state: no tokens, and no exception.
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(fullTokens());
    EXPECT_EQ(itemText(*keyring, "client-1"), fullTokens().json());
    // The client ID is the account name of the item, which is why a store for another client ID
    // finds nothing in the same keyring.
    EXPECT_EQ(keyring->items(KeychainGraphTokenStore::service()),
              (std::vector<keychain::SecretItem>{{"client-1", "Cobaltmere Microsoft 365 sign-in", ""}}));
    // The first save leaves the tokens it wrote; the store has no second keychain to clear.
    EXPECT_EQ(store.load(), fullTokens());
    EXPECT_EQ(store.location(), KeychainGraphTokenStore::Location::dataProtection);
    // Another client ID starts empty.
    EXPECT_EQ(KeychainGraphTokenStore("client-2", KeychainGraphTokenStore::service(), std::nullopt, keyring).load(), std::nullopt);

    // The scripted failure stays in force until it is reset with nullopt further down; the later
    // loads depend on that reset.
    keyring->failWith(keychain::MemorySecretStore::Operation::load, keychain::KeychainError::interactionNotAllowed);
    const auto error = thrown<KeychainError>([&] { store.load(); });
    EXPECT_EQ(error.status(), -25308);
    // The keyring's words, not a status of the Mac's keychain.
    EXPECT_EQ(error.description(), "the keyring is locked");
    EXPECT_EQ(KeychainError(keychain::KeychainError(keychain::KeychainError::notAvailable, "Could not connect")).description(),
              "no keyring answered on this desktop: Could not connect");
    // A bare status carries no words from a keyring, so the sentence is the general one, but the
    // status still answers whether an entitlement is lacking.
    EXPECT_EQ(KeychainError(-34018).description(), "the keyring reported an error");
    EXPECT_TRUE(KeychainError(-34018).isMissingEntitlement());
    keyring->failWith(keychain::MemorySecretStore::Operation::load, std::nullopt);

    store.clear();
    // Clearing twice is deliberate: signing out when nothing is stored must not fail.
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(keyring->items(KeychainGraphTokenStore::service()).empty());

    // A keyring item that is not our document fails to load and is left alone.
    const std::string junk = "not json";
    // Written through the keyring itself, since the token store would write a valid document.
    keyring->save(KeychainGraphTokenStore::service(), "client-1",
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()), "x", "");
    EXPECT_THROW(store.load(), TokenDocumentError);
    EXPECT_EQ(itemText(*keyring, "client-1"), junk);
}

// Loading is what triggers the move: the preferred store is empty, so the legacy tokens are read,
// saved to the preferred store and removed from the legacy one.
TEST(KeychainGraphTokenStore, MovesLegacyTokensIntoThePreferredStore) {
    auto preferred = std::make_shared<ScriptedStore>();
    auto legacy = std::make_shared<ScriptedStore>();
    legacy->memory.save(fullTokens());
    KeychainGraphTokenStore store(preferred, legacy, "group");
    EXPECT_EQ(store.load(), fullTokens());
    EXPECT_EQ(preferred->memory.load(), fullTokens());
    EXPECT_EQ(legacy->memory.load(), std::nullopt);
    EXPECT_EQ(store.location(), KeychainGraphTokenStore::Location::dataProtection);
    EXPECT_EQ(store.load(), fullTokens());
    // The second load was answered by the preferred store alone. The check of the legacy contents
    // above went through `memory`, so it is not counted.
    EXPECT_EQ(legacy->loads, 1);
}

// Status -34018 means that the preferred store cannot be used at all, so the store switches to the
// legacy one and remembers it. The single failed save is the one attempt made: the later load goes
// directly to the legacy store, which leaves preferred->loads at 0.
TEST(KeychainGraphTokenStore, AMissingEntitlementFallsBackToLegacyForGood) {
    auto preferred = std::make_shared<ScriptedStore>();
    auto legacy = std::make_shared<ScriptedStore>();
    preferred->failure = -34018;
    KeychainGraphTokenStore store(preferred, legacy, std::nullopt);
    store.save(fullTokens());
    EXPECT_EQ(legacy->memory.load(), fullTokens());
    EXPECT_EQ(store.location(), KeychainGraphTokenStore::Location::legacyFile);
    EXPECT_EQ(store.load(), fullTokens());
    EXPECT_EQ(preferred->loads, 0);
    EXPECT_EQ(preferred->saves, 1);
    EXPECT_NO_THROW(store.clear());
    EXPECT_EQ(legacy->memory.load(), std::nullopt);
}

// A locked keyring (-25308) is no reason to fall back. Using the legacy store then could hand out
// old tokens or leave two copies, so its counters must stay at 0.
TEST(KeychainGraphTokenStore, OtherFailuresOfThePreferredStoreAreReported) {
    auto preferred = std::make_shared<ScriptedStore>();
    auto legacy = std::make_shared<ScriptedStore>();
    preferred->failure = -25308;
    legacy->memory.save(fullTokens());
    KeychainGraphTokenStore store(preferred, legacy, std::nullopt);
    EXPECT_EQ(thrown<KeychainError>([&] { store.load(); }).status(), -25308);
    EXPECT_EQ(legacy->loads, 0);
    EXPECT_EQ(thrown<KeychainError>([&] { store.save(fullTokens()); }).status(), -25308);
    EXPECT_EQ(legacy->saves, 0);

    // Clearing: the preferred store's failure first, then the legacy one's; -34018 is dropped.
    const struct {
        // The scripted failure of each store, then the status that clear() must report; nullopt in
        // the last field means it must not throw.
        std::optional<std::int32_t> preferred, legacy;
        std::optional<std::int32_t> thrownStatus;
    } cases[] = {{-25308, -25293, -25308}, {std::nullopt, -25293, -25293}, {-34018, std::nullopt, std::nullopt},
                 {std::nullopt, std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        // New stores for each row, so that a fallback remembered from one case cannot affect the
        // next.
        auto first = std::make_shared<ScriptedStore>();
        auto second = std::make_shared<ScriptedStore>();
        first->clearFailure = c.preferred;
        second->clearFailure = c.legacy;
        KeychainGraphTokenStore clearing(first, second, std::nullopt);
        if (c.thrownStatus) {
            EXPECT_EQ(thrown<KeychainError>([&] { clearing.clear(); }).status(), *c.thrownStatus);
        } else {
            EXPECT_NO_THROW(clearing.clear());
        }
    }
}

// Overlapping waits count as one stretch. With begins at 10:00:00 and 10:00:05, the first end
// leaves one wait open and the start stays at 10:00:00; the second end closes the stretch.
TEST(TokenStoreActivity, OneStretchFromTheFirstBeginToTheLastEnd) {
    TokenStoreActivity activity;
    EXPECT_EQ(activity.waitingSince(), std::nullopt);
    activity.begin(kMarchFifth);
    activity.begin(kMarchFifth + std::chrono::seconds(5));
    activity.end();
    EXPECT_EQ(activity.waitingSince(), kMarchFifth);
    activity.end();
    EXPECT_EQ(activity.waitingSince(), std::nullopt);
}

// Gives "Suite.Name", the form in which the child is told which test to run. It must be called
// from a running test, as there is no current test info otherwise.
std::string runningTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

TEST(KeychainGraphTokenStore, RoundTripThroughARealSecretService) {
    // The same body serves parent and child. This name must match the suite and test names above,
    // or the child would not recognise itself and would take the parent's path.
    if (SecretServiceSession::isChild("KeychainGraphTokenStore.RoundTripThroughARealSecretService")) {
        auto keyring = std::make_shared<keychain::LibsecretSecretStore>();
        KeychainGraphTokenStore store("client-1", KeychainGraphTokenStore::service(), std::nullopt, keyring);
        EXPECT_EQ(store.load(), std::nullopt);
        store.save(fullTokens());
        EXPECT_EQ(store.load(), fullTokens());
        // A second store with its own connection finds the tokens, so they came from the service
        // and not from memory held by the first.
        EXPECT_EQ(KeychainGraphTokenStore("client-1", KeychainGraphTokenStore::service(), std::nullopt,
                                          std::make_shared<keychain::LibsecretSecretStore>())
                      .load(),
                  fullTokens());
        StoredGraphTokens refreshed = fullTokens();
        refreshed.accessToken = "access-2";
        store.save(refreshed);
        EXPECT_EQ(store.load(), refreshed);
        // Saving again replaced the item; a second one under the same account would show up here.
        EXPECT_EQ(keyring->items(KeychainGraphTokenStore::service()),
                  (std::vector<keychain::SecretItem>{{"client-1", "Cobaltmere Microsoft 365 sign-in", ""}}));
        store.clear();
        EXPECT_EQ(store.load(), std::nullopt);
        return;
    }
    if (const auto missing = SecretServiceSession::missingProgram()) FAIL() << *missing << " is missing; ./dev installs it";
    const int status = SecretServiceSession::runWithKeyring(runningTestName());
    // An exit code can be read from a wait status only if the child exited normally, so a child
    // killed by a signal stops the test here.
    ASSERT_TRUE(WIFEXITED(status)) << "the Secret Service test ended with wait status " << status;
    // A daemon that cannot start is a limit of the machine and skips the test, whereas an absent
    // program fails it above.
    if (WEXITSTATUS(status) == SecretServiceSession::noDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the Secret Service round trip failed; its output is above";
}

}  // namespace
}  // namespace cobaltmere::enrichment
