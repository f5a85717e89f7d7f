#pragma once

#include "Enrichment/Graph/Authority.h"
#include "Enrichment/Graph/AuthorizationSessionPresenter.h"
#include "Enrichment/Graph/GraphEndpoints.h"
#include "Enrichment/Graph/GraphTokenProvider.h"
#include "Enrichment/Graph/GraphTokenStore.h"
#include "Enrichment/Graph/PKCE.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Network/HTTPTransport.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cobaltmere::enrichment {

// Signs the owner in to Microsoft 365 (authorization code with PKCE, no client secret), keeps
// the tokens in memory and in the token store, hands the Graph client a valid access token,
// refreshes it when it has run out or was refused, reads the account's name and address, and
// signs out. Every operation blocks, so it is called from worker threads, never the GUI thread.
//
// One mutex guards the state and is never held while waiting for the presenter, the network or
// the keyring. The store is read once; concurrent callers share one refresh; keyring writes run
// one at a time, in the order queued, on the provider's own worker thread, and each is queued
// under the mutex in the same step that changes the cached tokens, so the keyring follows the
// cache's order: a sign-out always ends with the keyring cleared. An answer that arrives after
// the owner signed out (and perhaps in again) is dropped.
class DelegatedTokenProvider final : public GraphTokenProvider {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Throws GraphAuthError::invalidConfiguration: no client ID, a tenant that is not one
    // directory, or a redirect URI without a scheme.
    DelegatedTokenProvider(DelegatedAuthConfiguration configuration, std::shared_ptr<AuthorizationSessionPresenter> presenter,
                           std::shared_ptr<GraphTokenStore> store, std::shared_ptr<HTTPTransport> transport,
                           std::shared_ptr<EnrichmentLog> log, GraphEndpoints endpoints = GraphEndpoints::publicCloud(),
                           Clock now = {}, PKCE::RandomBytes randomBytes = {});
    // Waits for the queued keyring writes.
    ~DelegatedTokenProvider() override;
    DelegatedTokenProvider(const DelegatedTokenProvider&) = delete;
    DelegatedTokenProvider& operator=(const DelegatedTokenProvider&) = delete;

    const DelegatedAuthConfiguration& configuration() const { return configuration_; }
    TokenStoreActivity& storeActivity() { return activity_; }
    std::string mailboxPath() const override { return "/me"; }

    // The authorize address of one sign-in: eight query items, "code_challenge_method" last.
    std::string authorizeURL(const std::string& state, const std::string& challenge) const;

    // The whole interactive sign-in: the presenter, the code exchange, the keyring, the account.
    // Throws the presenter's error, GraphAuthError (stateMismatch, authorizationDenied,
    // invalidTokenResponse, tokenRequestFailed), HTTPTransportError, or the store's error (the
    // owner then stays signed in until sign-out or the provider goes).
    void signIn();
    // Reads the account's name and address into the tokens; never fails.
    void readAccount();
    // Signed out at once; then the keyring is cleared, after any write queued earlier. Throws
    // the store's error.
    void signOut();
    // Both may read the keyring the first time; a failed read gives false and none.
    bool isSignedIn();
    std::optional<GraphAccount> account();

    // Throws GraphAuthError (notSignedIn, tokenRequestFailed, …), HTTPTransportError, or the
    // store's error.
    Secret accessToken(bool forceRefresh) override;
    Secret accessToken(const Secret& replacing) override;
    // Waits until every queued keyring write has finished.
    void flushWrites();
    // Callers waiting on the refresh under way, besides the one that started it.
    int refreshWaiters() const;
    // Test seam: called, on the thread of a sign-in, refresh or account read, just after it has
    // put new tokens in the cache and let go of the mutex. Set before the provider is used.
    void setTokensKeptHook(std::function<void()> hook) { tokensKeptHook_ = std::move(hook); }

private:
    struct PendingRead;
    struct PendingRefresh;

    std::optional<StoredGraphTokens> current();
    Secret refresh(const std::optional<Secret>& replacing);
    Secret performRefresh(const std::string& refreshToken);
    TokenResponse postToken(const QueryEncoding::Pairs& fields, const std::string& label, const std::optional<Secret>& redacting);
    bool isValid(const StoredGraphTokens& tokens) const;
    // Queues keyring work on the writer; the future holds its failure. Called under lock_ when
    // the work keeps or clears the cached tokens.
    std::future<void> enqueueWrite(std::function<void(GraphTokenStore&)> work);
    void tokensKept();
    void writerLoop();

    const DelegatedAuthConfiguration configuration_;
    const std::shared_ptr<AuthorizationSessionPresenter> presenter_;
    const std::shared_ptr<GraphTokenStore> store_;
    const std::shared_ptr<HTTPTransport> transport_;
    const std::shared_ptr<EnrichmentLog> log_;
    const GraphEndpoints endpoints_;
    const Clock now_;
    const PKCE::RandomBytes randomBytes_;
    TokenStoreActivity activity_;
    std::function<void()> tokensKeptHook_;

    mutable std::mutex lock_;
    bool known_ = false;
    std::optional<StoredGraphTokens> cached_;
    std::shared_ptr<PendingRead> loading_;
    std::shared_ptr<PendingRefresh> refreshing_;

    std::mutex writesLock_;
    std::condition_variable writesChanged_;
    std::deque<std::function<void()>> writes_;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace cobaltmere::enrichment
