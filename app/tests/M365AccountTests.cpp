// The Microsoft 365 account over the real token provider, signing in to a loopback fake of the
// identity platform and Graph with a presenter that plays the owner, its tokens kept in a
// keyring in memory that a test can make fail.
#include "AppTestEnvironment.h"

#include "Enrichment/Graph/GraphTokenStore.h"
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Keychain/SecretStore.h"
#include "Names/M365Account.h"
#include "Support/BackgroundRead.h"
#include "Support/WorkerPools.h"
#include "TestSupport/FakeMicrosoft365.h"

#include <QSignalSpy>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace cobaltmere::app {
namespace {

using enrichment::GraphAccount;
using enrichment::GraphAuthError;
using testsupport::FakeMicrosoft365;

constexpr std::int32_t kLocked = -25308;

// Plays the owner at the sign-in window: each sign-in takes the next step from the script (sign
// in as a browser would, close the window, or wait at a gate first); with the script empty it
// signs in.
class ScriptedPresenter final : public enrichment::AuthorizationSessionPresenter {
public:
    enum class Step { signIn, close };
    struct Turn {
        Step step = Step::signIn;
        std::shared_ptr<testing::WorkerGate> gate{};
    };

    explicit ScriptedPresenter(std::shared_ptr<enrichment::HTTPTransport> transport) : browser_(std::move(transport)) {}

    void then(Turn turn) {
        std::lock_guard guard(lock_);
        script_.push_back(std::move(turn));
    }

    std::string authorize(const std::string& url, const std::string& callbackScheme) override {
        Turn turn;
        {
            std::lock_guard guard(lock_);
            if (!script_.empty()) {
                turn = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (turn.gate) turn.gate->pass();
        if (turn.step == Step::close) throw GraphAuthError::signInCancelled();
        return browser_.authorize(url, callbackScheme);
    }

private:
    testsupport::FollowingPresenter browser_;
    std::mutex lock_;
    std::deque<Turn> script_;
};

class M365AccountTest : public ::testing::Test {
protected:
    M365AccountTest()
        : transport_(std::make_shared<enrichment::CurlTransport>(30.0)),
          presenter_(std::make_shared<ScriptedPresenter>(transport_)),
          keyring_(std::make_shared<keychain::MemorySecretStore>()) {}

    std::unique_ptr<M365Account> makeAccount(std::string tenant = FakeMicrosoft365::tenant, ReadExecutor* executor = nullptr) {
        M365Account::Parts parts;
        parts.presenter = presenter_;
        parts.keyring = keyring_;
        parts.transport = transport_;
        parts.log = std::make_shared<enrichment::MemoryEnrichmentLog>();
        parts.endpoints = fake_.endpoints();
        parts.executor = executor;
        return std::make_unique<M365Account>(FakeMicrosoft365::clientID, std::move(tenant), std::nullopt, std::move(parts));
    }

    bool keyringHoldsTheSignIn() {
        return keyring_->contains(enrichment::KeychainGraphTokenStore::service(), FakeMicrosoft365::clientID);
    }

    // Signs in and waits until the sign-in has ended.
    static void signInAndWait(M365Account& account) {
        account.signIn();
        ASSERT_TRUE(account.isWorking());
        testing::waitFor([&] { return !account.isWorking(); });
    }

    static const GraphAccount& ann() {
        static const GraphAccount account{"Ann Example", "ann@contoso.com"};
        return account;
    }

    FakeMicrosoft365 fake_;
    std::shared_ptr<enrichment::HTTPTransport> transport_;
    std::shared_ptr<ScriptedPresenter> presenter_;
    std::shared_ptr<keychain::MemorySecretStore> keyring_;
};

TEST_F(M365AccountTest, WithoutATenantNothingIsMadeAndSignInDoesNothing) {
    for (const auto& [client, tenant] : {std::pair<std::string, std::string>{FakeMicrosoft365::clientID, ""},
                                         std::pair<std::string, std::string>{"", FakeMicrosoft365::tenant}}) {
        M365Account::Parts parts;
        parts.presenter = presenter_;
        parts.keyring = keyring_;
        M365Account account(client, tenant, std::nullopt, parts);
        QSignalSpy working(&account, &M365Account::isWorkingChanged);
        QSignalSpy error(&account, &M365Account::lastErrorChanged);
        EXPECT_FALSE(account.isConfigured());
        EXPECT_FALSE(account.isSignedIn());
        EXPECT_EQ(account.account(), std::nullopt);
        EXPECT_EQ(account.tokenProvider(), nullptr);
        account.signIn();
        account.signOut();
        testing::deliverPosted();
        EXPECT_FALSE(account.isWorking());
        EXPECT_EQ(account.lastError(), std::nullopt);
        EXPECT_EQ(working.count(), 0);
        EXPECT_EQ(error.count(), 0);
    }
    EXPECT_EQ(fake_.server().requests().size(), 0u);
}

TEST_F(M365AccountTest, TheProviderIsMadeOnceAndKeptOrNotMadeForARefusedTenant) {
    const auto account = makeAccount();
    EXPECT_TRUE(account->isConfigured());
    const auto provider = account->tokenProvider();
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(account->tokenProvider(), provider);
    EXPECT_EQ(provider->configuration().clientID, FakeMicrosoft365::clientID);
    EXPECT_EQ(provider->configuration().redirectURI, "msauth.app.cobaltmere.Cobaltmere://auth");

    // "common" names no one directory: the provider refuses it, and the account has none.
    const auto shared = makeAccount("common");
    EXPECT_TRUE(shared->isConfigured());
    EXPECT_EQ(shared->tokenProvider(), nullptr);
    shared->signIn();
    EXPECT_FALSE(shared->isWorking());
}

TEST_F(M365AccountTest, ASignInShowsTheOwnersNameAndAddressAndIsKept) {
    const auto account = makeAccount();
    QSignalSpy signedIn(account.get(), &M365Account::isSignedInChanged);
    signInAndWait(*account);
    EXPECT_TRUE(account->isSignedIn());
    EXPECT_EQ(account->account(), ann());
    EXPECT_EQ(account->lastError(), std::nullopt);
    EXPECT_EQ(signedIn.count(), 1);
    EXPECT_TRUE(keyringHoldsTheSignIn());

    // The next launch reads it from the keyring without a window.
    const auto relaunched = makeAccount();
    testing::waitFor([&] { return relaunched->isSignedIn(); });
    EXPECT_EQ(relaunched->account(), ann());
    EXPECT_EQ(fake_.requestsTo("/" + std::string(FakeMicrosoft365::tenant) + "/oauth2/v2.0/authorize"), 1);
}

TEST_F(M365AccountTest, FailuresSetTheSentenceAndACancelOrASuccessClearsIt) {
    const auto account = makeAccount();
    fake_.setAuthorizeError("access_denied");
    signInAndWait(*account);
    EXPECT_EQ(account->lastError(),
              "Microsoft 365 did not sign you in: Microsoft 365 refused the sign-in (access_denied).");
    EXPECT_FALSE(account->isSignedIn());

    // Closing the window is silent and takes the earlier failure away.
    presenter_->then({ScriptedPresenter::Step::close});
    signInAndWait(*account);
    EXPECT_EQ(account->lastError(), std::nullopt);
    EXPECT_FALSE(account->isSignedIn());

    fake_.setAuthorizeState("not-the-state-sent");
    fake_.setAuthorizeError(std::nullopt);
    signInAndWait(*account);
    EXPECT_EQ(account->lastError(), "Microsoft 365 did not sign you in: " + GraphAuthError::stateMismatch().description() + ".");

    fake_.setAuthorizeState(std::nullopt);
    signInAndWait(*account);
    EXPECT_EQ(account->lastError(), std::nullopt);
    EXPECT_TRUE(account->isSignedIn());
}

// A failed sign-in still reads the state again: the saved sign-in that a refresh had not yet
// read shows once the failed attempt ends.
TEST_F(M365AccountTest, AFailedSignInStillReadsTheStateAgain) {
    enrichment::StoredGraphTokens saved;
    saved.accessToken = "saved-access";
    saved.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    saved.accountName = "Bo Saved";
    saved.accountEmail = "bo@contoso.com";
    enrichment::KeychainGraphTokenStore(FakeMicrosoft365::clientID, enrichment::KeychainGraphTokenStore::service(),
                                        std::nullopt, keyring_)
        .save(saved);
    ManualReadExecutor executor;
    const auto account = makeAccount(FakeMicrosoft365::tenant, &executor);
    ASSERT_EQ(executor.pendingCount(), 1u);  // the constructor's refresh, held back
    fake_.server().answerOnce("POST", FakeMicrosoft365::tokenPath(),
                          testsupport::LoopbackAnswer::json(400, R"({"error":"invalid_grant","error_description":"AADSTS70000"})"));
    account->signIn();
    executor.runLast();
    testing::deliverPosted();
    ASSERT_TRUE(account->lastError().has_value());
    EXPECT_TRUE(account->lastError()->starts_with("Microsoft 365 did not sign you in: the token request failed (HTTP 400, invalid_grant)"))
        << *account->lastError();
    EXPECT_TRUE(account->isSignedIn());
    EXPECT_EQ(account->account(), (GraphAccount{"Bo Saved", "bo@contoso.com"}));
    EXPECT_FALSE(account->isWorking());
    executor.runAll();
}

// The mend: the code exchange worked but the keyring would not keep the tokens. The owner is
// signed in for this launch, the account shows who, and the sentence says it will not last.
TEST_F(M365AccountTest, ASignInTheKeyringWouldNotKeepSaysItLastsOnlyThisLaunch) {
    const auto account = makeAccount();
    testing::waitFor([&] { return !account->isSignedIn(); });
    keyring_->failWith(keychain::MemorySecretStore::Operation::save, kLocked);
    signInAndWait(*account);
    EXPECT_TRUE(account->isSignedIn());
    EXPECT_EQ(account->account(), ann());
    EXPECT_EQ(account->lastError(), "You are signed in to Microsoft 365, but the keyring could not save the sign-in "
                                    "(the keyring is locked), so it will not be kept after Cobaltmere quits.");
    EXPECT_FALSE(keyringHoldsTheSignIn());
    keyring_->failWith(keychain::MemorySecretStore::Operation::save, std::nullopt);
    const auto relaunched = makeAccount();
    waitForBackgroundWork();
    testing::deliverPosted();
    EXPECT_FALSE(relaunched->isSignedIn());
}

TEST_F(M365AccountTest, SignOutRemovesTheItemOrSaysWhyItCouldNot) {
    const auto account = makeAccount();
    signInAndWait(*account);
    ASSERT_TRUE(keyringHoldsTheSignIn());

    keyring_->failWith(keychain::MemorySecretStore::Operation::remove, kLocked);
    QSignalSpy error(account.get(), &M365Account::lastErrorChanged);
    account->signOut();
    testing::waitFor([&] { return error.count() == 1; });
    EXPECT_EQ(account->lastError(), "The saved sign-in could not be removed from the keyring (the keyring is locked).");
    // Signed out in memory all the same; the item stays until a sign-out works.
    EXPECT_FALSE(account->isSignedIn());
    EXPECT_EQ(account->account(), std::nullopt);
    EXPECT_TRUE(keyringHoldsTheSignIn());

    keyring_->failWith(keychain::MemorySecretStore::Operation::remove, std::nullopt);
    account->signOut();
    testing::waitFor([&] { return error.count() == 2; });
    EXPECT_EQ(account->lastError(), std::nullopt);
    EXPECT_FALSE(keyringHoldsTheSignIn());
    EXPECT_FALSE(account->isWorking());
}

// The sign-in waits for the owner on a worker, never the GUI thread; the account shows it is
// working the whole time, also when the owner starts a second sign-in and the first one ends
// (cancelled by the second) while the second still waits.
TEST_F(M365AccountTest, ASignInWaitsOnAWorkerAndIsWorkingLastsUntilTheLastEnds) {
    const auto account = makeAccount();
    auto first = testing::WorkerGate::make();
    auto second = testing::WorkerGate::make();
    presenter_->then({ScriptedPresenter::Step::close, first.gate});
    presenter_->then({ScriptedPresenter::Step::signIn, second.gate});
    QSignalSpy working(account.get(), &M365Account::isWorkingChanged);
    account->signIn();
    account->signIn();
    testing::waitFor([&] { return first.gate->isWaiting() && second.gate->isWaiting(); });
    EXPECT_TRUE(account->isWorking());
    first.gate->open();
    // The first sign-in has ended and posted its answer when only the second holds a worker.
    testing::waitFor([&] { return first.gate->passes() == 1 && waitingPool().activeThreadCount() == 1; });
    testing::deliverPosted();
    EXPECT_TRUE(account->isWorking());
    second.gate->open();
    testing::waitFor([&] { return !account->isWorking(); });
    EXPECT_FALSE(first.gate->wasReachedOnGuiThread());
    EXPECT_FALSE(second.gate->wasReachedOnGuiThread());
    EXPECT_TRUE(account->isSignedIn());
    EXPECT_EQ(working.count(), 2);
}

TEST_F(M365AccountTest, ValuesThatDoNotChangeNotifyNobody) {
    const auto account = makeAccount();
    QSignalSpy signedIn(account.get(), &M365Account::isSignedInChanged);
    QSignalSpy who(account.get(), &M365Account::accountChanged);
    signInAndWait(*account);
    ASSERT_EQ(signedIn.count(), 1);
    ASSERT_EQ(who.count(), 1);
    for (int round = 0; round < 3; ++round) account->refresh();
    waitForBackgroundWork();
    testing::deliverPosted();
    EXPECT_EQ(signedIn.count(), 1);
    EXPECT_EQ(who.count(), 1);
}

}  // namespace
}  // namespace cobaltmere::app
