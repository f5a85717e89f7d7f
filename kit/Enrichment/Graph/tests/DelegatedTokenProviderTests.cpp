/*
 * Drives DelegatedTokenProvider through real HTTP requests against a local fake of the sign-in,
 * token and profile endpoints, with the keyring held in memory and the clock set by the test. The
 * concurrent cases rest on HoldingTransport: it keeps back an answer that the server has already
 * given, so a test can sign out, sign in again or add callers at an exact point. The fake numbers
 * its tokens access-1, access-2 and so on, which shows whose answer a caller got. Saves are
 * queued, so tests call flushWrites() before judging what a refresh or a late answer left in the
 * keyring.
 */
#include "Enrichment/Graph/Authority.h"
#include "Enrichment/Graph/DelegatedTokenProvider.h"
#include "Enrichment/Network/CurlTransport.h"
#include "TestSupport/FakeMicrosoft365.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace cobaltmere::enrichment {
namespace {

using testsupport::FakeMicrosoft365;
using testsupport::formPairs;
using testsupport::thrown;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// An upper limit for waits that normally end at once; it makes a broken test fail instead of
// hanging.
constexpr auto kPatience = 60s;

// Passes requests to the real transport; answers to the requests `holds` picks are kept back
// (the server has already answered) until the test releases them.
class HoldingTransport final : public HTTPTransport {
public:
    explicit HoldingTransport(std::shared_ptr<HTTPTransport> inner) : inner_(std::move(inner)) {}
    // Set by the test, and cleared by release(). While it is empty, answers pass straight through.
    std::function<bool(const HTTPRequest&)> holds;

    HTTPResponse send(const HTTPRequest& request, std::stop_token stop) override {
        // Sent before the lock is taken, so one held answer does not stop other requests, and the
        // server has acted by the time the answer is held.
        HTTPResponse response = inner_->send(request, stop);
        std::unique_lock guard(lock_);
        if (holds && holds(request)) {
            ++held_;
            changed_.notify_all();
            // The wait gives up the lock, which lets other sends, waitUntilHeld() and release() go
            // on meanwhile.
            changed_.wait(guard, [this] { return released_; });
        }
        return response;
    }
    // Counts the answers held so far, including any released since. False means that the time ran
    // out.
    bool waitUntilHeld(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kPatience, [&] { return held_ >= count; });
    }
    void release() {
        std::lock_guard guard(lock_);
        // Stays set for the object's life, so one transport serves one hold-and-release round.
        released_ = true;
        holds = nullptr;
        changed_.notify_all();
    }

private:
    const std::shared_ptr<HTTPTransport> inner_;
    std::mutex lock_;
    std::condition_variable changed_;
    int held_ = 0;
    bool released_ = false;
};

// Tells a refresh from a code exchange by the form body, as both go to the token endpoint.
bool isRefresh(const HTTPRequest& request) { return request.body && request.body->find("grant_type=refresh_token") != std::string::npos; }

// Member order matters: the presenter is built from the transport and the store from the keyring,
// and members are initialised in the order declared.
class DelegatedProviderTest : public ::testing::Test {
protected:
    FakeMicrosoft365 fake;
    std::shared_ptr<HoldingTransport> transport = std::make_shared<HoldingTransport>(std::make_shared<CurlTransport>(30.0));
    std::shared_ptr<testsupport::FollowingPresenter> presenter = std::make_shared<testsupport::FollowingPresenter>(transport);
    std::shared_ptr<keychain::MemorySecretStore> keyring = std::make_shared<keychain::MemorySecretStore>();
    std::shared_ptr<KeychainGraphTokenStore> store =
        std::make_shared<KeychainGraphTokenStore>(FakeMicrosoft365::clientID, KeychainGraphTokenStore::service(), std::nullopt, keyring);
    std::shared_ptr<MemoryEnrichmentLog> log = std::make_shared<MemoryEnrichmentLog>();
    // Guards `now`, which the provider may read from a caller's thread while the test moves it.
    std::mutex clockLock;
    // 2024-03-05 10:00:00 UTC.
    Clock::time_point now{std::chrono::seconds(1'709'632'800)};

    DelegatedAuthConfiguration configuration() const {
        return {FakeMicrosoft365::clientID, FakeMicrosoft365::tenant, DelegatedAuthConfiguration::defaultRedirectURI(),
                DelegatedAuthConfiguration::defaultScopes()};
    }
    // Calling it a second time stands for a relaunch: the new provider shares the store and its
    // keyring but none of the first one's memory.
    std::unique_ptr<DelegatedTokenProvider> makeProvider() {
        return std::make_unique<DelegatedTokenProvider>(configuration(), presenter, store, transport, log, fake.endpoints(), [this] {
            std::lock_guard guard(clockLock);
            return now;
        });
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard guard(clockLock);
        now += by;
    }
    // Reads through the store and not from the provider, so it shows what a later launch would
    // find.
    std::optional<StoredGraphTokens> stored() { return store->load(); }
};

TEST_F(DelegatedProviderTest, RefusesAConfigurationThatCannotSignIn) {
    const std::string tenantText = "invalid Microsoft 365 configuration: tenant: the registration's directory (tenant) ID is required";
    const struct {
        DelegatedAuthConfiguration configuration;
        std::string expected;
    } cases[] = {
        {{"", "contoso.com", "msauth.x://auth", {}}, "invalid Microsoft 365 configuration: no client ID: register Cobaltmere in Entra ID first"},
        {{"id", "Common", "msauth.x://auth", {}}, tenantText},
        {{"id", "ORGANIZATIONS", "msauth.x://auth", {}}, tenantText},
        {{"id", "consumers", "msauth.x://auth", {}}, tenantText},
        {{"id", "con toso", "msauth.x://auth", {}}, tenantText},
        {{"id", "contoso.com", "auth", {}}, "invalid Microsoft 365 configuration: redirect URI"},
        {{"id", "contoso.com", "://auth", {}}, "invalid Microsoft 365 configuration: redirect URI"},
        {{"   ", "contoso.com", "msauth.x://auth", {}}, ""},
    };
    for (const auto& c : cases) {
        // Stays empty when the constructor accepts the configuration. The last case expects just
        // that: a client ID of three spaces is not refused, while an empty one is.
        std::string text;
        try {
            DelegatedTokenProvider(c.configuration, presenter, store, transport, log);
        } catch (const GraphAuthError& error) {
            text = error.what();
        }
        EXPECT_EQ(text, c.expected) << c.configuration.tenant;
    }
}

TEST_F(DelegatedProviderTest, SignsInWithPKCEAndKeepsTheAccount) {
    auto provider = makeProvider();
    EXPECT_FALSE(provider->isSignedIn());
    provider->signIn();

    ASSERT_EQ(presenter->urls().size(), 1u);
    const std::string url = presenter->urls()[0];
    const std::string authorize = fake.server().baseURL() + "/" + FakeMicrosoft365::tenant + "/oauth2/v2.0/authorize?";
    ASSERT_TRUE(url.starts_with(authorize)) << url;
    const auto items = formPairs(url.substr(authorize.size()));
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.first);
    // Compares the names in order, so the fixed positions used below are known to be the right
    // parameters.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "response_mode", "scope", "state",
                                               "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(items[1].second, "code");
    EXPECT_EQ(items[2].second, "msauth.app.cobaltmere.Cobaltmere://auth");
    EXPECT_EQ(items[3].second, "query");
    EXPECT_EQ(items[4].second, "offline_access Contacts.Read Mail.Read User.Read");
    // 16 bytes in Base64 without padding: 24 characters less two "=".
    EXPECT_EQ(items[5].second.size(), 22u);
    EXPECT_EQ(items[5].second.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(items[7].second, "S256");

    const auto requests = fake.server().requests();
    // The first POST is the code exchange; the sign-in page and the profile are fetched with GET.
    const auto exchange = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
    ASSERT_NE(exchange, requests.end());
    const auto form = formPairs(exchange->body.value_or(""));
    std::vector<std::string> fields;
    for (const auto& field : form) fields.push_back(field.first);
    EXPECT_EQ(fields, (std::vector<std::string>{"client_id", "grant_type", "code", "redirect_uri", "code_verifier", "scope"}));
    EXPECT_EQ(form[4].second.size(), 43u);
    // The two halves of the proof travel in different requests. The challenge from the page
    // address must be the hash of the verifier sent with the code.
    EXPECT_EQ(PKCE::challenge(form[4].second), items[6].second);

    // 3600 seconds give a token valid for 3480.
    const StoredGraphTokens expected{"access-1", "refresh-1", now + 3480s, "Ann Example", "ann@contoso.com"};
    EXPECT_EQ(stored(), expected);
    EXPECT_TRUE(provider->isSignedIn());
    EXPECT_EQ(provider->account(), (GraphAccount{"Ann Example", "ann@contoso.com"}));
    // The token is still valid, so this is answered without a request; the single grant below
    // confirms it.
    EXPECT_EQ(provider->accessToken(false).exposed(), "access-1");
    EXPECT_EQ(fake.grants(), (std::vector<std::string>{"authorization_code"}));
    const std::string host = "127.0.0.1";
    // The exact lines matter: they carry host, path and status, but no port, query, token or
    // address of the owner.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"token POST " + host + " 200 (authorization code)", "graph GET /v1.0/me 200 (attempt 1)"}));

    // A new provider reads the keyring once and is signed in.
    auto relaunched = makeProvider();
    EXPECT_EQ(relaunched->accessToken(false).exposed(), "access-1");
    EXPECT_EQ(relaunched->account()->name, "Ann Example");
}

TEST_F(DelegatedProviderTest, AnAnswerForAnotherStateIsDiscarded) {
    auto provider = makeProvider();
    fake.setAuthorizeState("someone-elses-state");
    EXPECT_EQ(thrown<GraphAuthError>([&] { provider->signIn(); }), GraphAuthError::stateMismatch());
    // With the state still wrong, the error in the callback must not be believed either: the state
    // is judged before anything else.
    fake.setAuthorizeError("access_denied");
    EXPECT_EQ(thrown<GraphAuthError>([&] { provider->signIn(); }), GraphAuthError::stateMismatch());
    EXPECT_EQ(log->lines(), (std::vector<std::string>(2, "delegated sign-in: state mismatch, response discarded")));
    // Back to echoing the provider's own state, so the refusal is now accepted as genuine and
    // reported.
    fake.setAuthorizeState(std::nullopt);
    const auto denied = thrown<GraphAuthError>([&] { provider->signIn(); });
    EXPECT_STREQ(denied.what(), "Microsoft 365 refused the sign-in (access_denied)");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_FALSE(provider->isSignedIn());
    EXPECT_EQ(fake.requestsTo(FakeMicrosoft365::tokenPath()), 0);
    // Still the two mismatch lines; the genuine refusal adds none.
    EXPECT_EQ(log->lines().size(), 2u);
}

TEST_F(DelegatedProviderTest, CallersShareOneRefresh) {
    auto provider = makeProvider();
    provider->signIn();
    advance(3480s);  // the token's expiry is now: expired
    transport->holds = isRefresh;
    constexpr int kCallers = 4;
    std::vector<std::future<std::string>> callers;
    // This caller starts the refresh. Waiting for its held answer ensures that the others find the
    // refresh under way.
    callers.push_back(std::async(std::launch::async, [&] { return std::string(provider->accessToken(false).exposed()); }));
    ASSERT_TRUE(transport->waitUntilHeld(1));
    for (int index = 1; index < kCallers; ++index) {
        callers.push_back(std::async(std::launch::async, [&, index] {
            // Callers 1 and 3 come with the refused token and caller 2 asks plainly, so both ways
            // in must join the same refresh.
            return std::string((index % 2 ? provider->accessToken(Secret("access-1")) : provider->accessToken(false)).exposed());
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Without this wait the answer could be released before the other three had joined. They would
    // then be served from the cache and the test would prove nothing.
    while (provider->refreshWaiters() < kCallers - 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other callers never joined the refresh";
        std::this_thread::yield();
    }
    transport->release();
    for (auto& caller : callers) EXPECT_EQ(caller.get(), "access-2");
    // Four callers, one refresh.
    EXPECT_EQ(fake.grants(), (std::vector<std::string>{"authorization_code", "refresh_token"}));
    provider->flushWrites();
    // The account survives the refresh; a forced refresh asks again even with a valid token.
    EXPECT_EQ(stored(), (StoredGraphTokens{"access-2", "refresh-2", now + 3480s, "Ann Example", "ann@contoso.com"}));
    // access-1 is no longer the current token, so the provider hands out access-2 without asking
    // the server. Only the forced call after it adds the third grant.
    EXPECT_EQ(provider->accessToken(Secret("access-1")).exposed(), "access-2");
    EXPECT_EQ(provider->accessToken(true).exposed(), "access-3");
    EXPECT_EQ(fake.grants().size(), 3u);
}

TEST_F(DelegatedProviderTest, ARefusedRefreshKeepsTheTokens) {
    auto provider = makeProvider();
    provider->signIn();
    const auto before = stored();
    fake.revokeRefreshTokens();
    // Past the 3480 seconds for which the token counts as valid, so the next call must refresh.
    advance(4000s);
    const auto error = thrown<GraphAuthError>([&] { provider->accessToken(false); });
    EXPECT_EQ(error, GraphAuthError::tokenRequestFailed(
                         400, "invalid_grant", "AADSTS70008: The provided authorization code or refresh token has expired due to inactivity."));
    provider->flushWrites();
    // A refused refresh is reported but deletes nothing, and the owner still counts as signed in.
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(provider->isSignedIn());
    // Without a refresh token there is nothing to refresh with.
    fake.setIssuesRefreshTokens(false);
    // This sign-in replaces the earlier tokens with a set that has no refresh token.
    provider->signIn();
    advance(4000s);
    EXPECT_EQ(thrown<GraphAuthError>([&] { provider->accessToken(false); }), GraphAuthError::notSignedIn());
}

TEST_F(DelegatedProviderTest, SigningOutDuringARefreshEndsItSignedOut) {
    auto provider = makeProvider();
    provider->signIn();
    advance(4000s);
    transport->holds = isRefresh;
    auto caller = std::async(std::launch::async, [&] { provider->accessToken(false); });
    ASSERT_TRUE(transport->waitUntilHeld(1));
    // The server has already issued new tokens here, but the provider has not yet seen them.
    provider->signOut();
    transport->release();
    EXPECT_EQ(thrown<GraphAuthError>([&] { caller.get(); }), GraphAuthError::notSignedIn());
    provider->flushWrites();
    // Checked after the flush, so a save queued by the late answer would show up here.
    EXPECT_TRUE(keyring->items(KeychainGraphTokenStore::service()).empty());
    EXPECT_FALSE(provider->isSignedIn());
    EXPECT_EQ(thrown<GraphAuthError>([&] { provider->accessToken(false); }), GraphAuthError::notSignedIn());
}

TEST_F(DelegatedProviderTest, AnAnswerFromBeforeASignOutNeverTouchesTheNextSignIn) {
    auto provider = makeProvider();
    provider->signIn();  // access-1
    advance(4000s);
    transport->holds = isRefresh;
    auto caller = std::async(std::launch::async, [&] { provider->accessToken(false); });
    ASSERT_TRUE(transport->waitUntilHeld(1));  // the fake has issued access-2 for the old refresh token
    provider->signOut();
    // The refresh already held keeps waiting, since clearing the rule does not release it; the new
    // sign-in runs freely.
    transport->holds = nullptr;
    provider->signIn();  // access-3
    transport->release();
    EXPECT_EQ(thrown<GraphAuthError>([&] { caller.get(); }), GraphAuthError::notSignedIn());
    provider->flushWrites();
    // Had the late answer been kept, this would be access-2.
    EXPECT_EQ(stored()->accessToken, "access-3");
    EXPECT_EQ(provider->accessToken(false).exposed(), "access-3");
}

TEST_F(DelegatedProviderTest, AnAccountReadFromBeforeASignOutNeverRelabelsTheNextSignIn) {
    auto provider = makeProvider();
    fake.setProfile(R"({"displayName":"Old Owner","mail":"old@contoso.com"})");
    // Only the first account read is held back, so its answer lands after the second sign-in's.
    transport->holds = [reads = 0](const HTTPRequest& request) mutable {
        // The count goes up only for profile requests, because && stops at a URL that does not
        // match; the token request before them does not use it up.
        return request.url.find("/v1.0/me") != std::string::npos && reads++ == 0;
    };
    auto first = std::async(std::launch::async, [&] { provider->signIn(); });
    ASSERT_TRUE(transport->waitUntilHeld(1));
    // The first sign-in has its tokens by now and waits only for the owner's name.
    provider->signOut();
    // The spaces and line break around the name test the trimming: "New Owner" is what must be
    // kept.
    fake.setProfile(R"({"displayName":"  New Owner \n","mail":"","userPrincipalName":"new@contoso.com"})");
    provider->signIn();
    EXPECT_EQ(provider->account(), (GraphAccount{"New Owner", std::nullopt}));
    transport->release();
    // The overtaken sign-in returns without an error; get() would rethrow one and fail the test.
    first.get();
    provider->flushWrites();
    // An empty "mail" gives no address even beside a principal name.
    EXPECT_EQ(provider->account(), (GraphAccount{"New Owner", std::nullopt}));
    EXPECT_EQ(stored()->account(), (GraphAccount{"New Owner", std::nullopt}));
}

// A sign-out that comes right after a sign-in, an account read or a refresh has put its tokens
// in the cache, and before anything else runs, leaves the keyring empty: the tokens' save was
// queued with the cache change, so the sign-out's clear comes after it. The seam runs the
// sign-out on the same thread at that point, so the order is fixed, not left to timing.
TEST_F(DelegatedProviderTest, ASignOutRightAfterTokensArriveAlwaysWins) {
    const struct {
        const char* operation;
        // Which keeping of tokens the sign-out follows: 1 the sign-in's, 2 its account read's,
        // 3 the refresh's.
        int signOutAfter;
    } cases[] = {{"sign-in", 1}, {"account read", 2}, {"refresh", 3}};
    for (const auto& c : cases) {
        // A fresh keyring and store for each case, so nothing left by the case before can affect
        // the result.
        keyring = std::make_shared<keychain::MemorySecretStore>();
        store = std::make_shared<KeychainGraphTokenStore>(FakeMicrosoft365::clientID, KeychainGraphTokenStore::service(),
                                                          std::nullopt, keyring);
        auto provider = makeProvider();
        int kept = 0;
        provider->setTokensKeptHook([&] {
            // The hook runs each time tokens are kept, and the count picks the one occasion on
            // which to sign out.
            if (++kept == c.signOutAfter) provider->signOut();
        });
        provider->signIn();
        if (c.signOutAfter == 3) {
            // The sign-in and its account read were occasions 1 and 2, so the refresh forced here
            // is the third.
            advance(4000s);
            // The caller whose refresh was overtaken after its tokens were kept still gets its
            // answer.
            EXPECT_NO_THROW(provider->accessToken(false)) << c.operation;
        }
        provider->flushWrites();
        // Equality also shows that nothing was kept after the sign-out. In the first case the
        // account read that follows must not count as a second occasion.
        EXPECT_EQ(kept, c.signOutAfter) << c.operation;
        EXPECT_TRUE(keyring->items(KeychainGraphTokenStore::service()).empty()) << c.operation;
        EXPECT_FALSE(provider->isSignedIn()) << c.operation;
        // A new provider has only the keyring to go by, so this rules out tokens that were dropped
        // from memory alone.
        EXPECT_FALSE(makeProvider()->isSignedIn()) << c.operation << ": a relaunch finds no tokens";
    }
}

// Answers the sign-in page with a callback the test writes, "{state}" standing for the state
// the provider sent.
class CallbackPresenter final : public AuthorizationSessionPresenter {
public:
    std::string query;
    std::string authorize(const std::string& url, const std::string& callbackScheme) override {
        std::string state;
        // The state is made anew by the provider, so it has to be read from the address it asked
        // to open.
        for (const auto& [name, value] : formPairs(url.substr(url.find('?') + 1))) {
            if (name == "state") state = value;
        }
        std::string text = query;
        // Replaces each occurrence, as some cases repeat the state; 7 is the length of "{state}".
        for (auto at = text.find("{state}"); at != std::string::npos; at = text.find("{state}")) text.replace(at, 7, state);
        return callbackScheme + "://auth?" + text;
    }
};

// A callback the provider cannot be sure of sends nothing to the token endpoint.
TEST_F(DelegatedProviderTest, ADoubtfulCallbackSendsNoRequest) {
    auto callbacks = std::make_shared<CallbackPresenter>();
    // The fixture's presenter would follow the page properly; this test hands its own to the
    // provider.
    presenter = nullptr;
    auto provider = std::make_unique<DelegatedTokenProvider>(configuration(), callbacks, store, transport, log, fake.endpoints());
    const struct {
        const char* query;
        GraphAuthError expected;
    } cases[] = {
        {"state={state}&code=", GraphAuthError::invalidTokenResponse()},
        {"state={state}&code", GraphAuthError::invalidTokenResponse()},
        {"state={state}", GraphAuthError::invalidTokenResponse()},
        {"state={state}&code=one&code=two", GraphAuthError::invalidTokenResponse()},
        {"state&code=abc", GraphAuthError::stateMismatch()},
        {"state={state}&state={state}&code=abc", GraphAuthError::stateMismatch()},
        {"state=other&state={state}&code=abc", GraphAuthError::stateMismatch()},
        {"state={state}&state=other&code=abc", GraphAuthError::stateMismatch()},
        {"code=abc", GraphAuthError::stateMismatch()},
    };
    // The expected errors show the order of checks. A state that is missing, empty, wrong or given
    // twice is a mismatch even beside a good code; only with one right state is the code judged,
    // and it must appear once and not be empty.
    for (const auto& c : cases) {
        callbacks->query = c.query;
        EXPECT_EQ(thrown<GraphAuthError>([&] { provider->signIn(); }), c.expected) << c.query;
    }
    EXPECT_EQ(fake.requestsTo(FakeMicrosoft365::tokenPath()), 0);
    EXPECT_FALSE(provider->isSignedIn());
    // The same presenter with a plain callback does reach the endpoint (the fake refuses the code).
    callbacks->query = "state={state}&code=abc";
    EXPECT_ANY_THROW(provider->signIn());
    // The counterpart to the zero above: it shows that the doubtful callbacks were stopped by the
    // provider and not by a presenter unable to get that far.
    EXPECT_EQ(fake.requestsTo(FakeMicrosoft365::tokenPath()), 1);
}

}  // namespace
}  // namespace cobaltmere::enrichment
