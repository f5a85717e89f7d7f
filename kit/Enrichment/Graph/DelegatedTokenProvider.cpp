/*
 * Signs the owner in through the sign-in page, keeps the tokens in memory and in a store, and
 * renews them when they run out. cached_ holds the tokens and known_ says whether it can be
 * believed; until then current() reads the store once for all callers waiting at that time.
 * Sign-in, refresh, account read and sign-out change cached_ and queue the matching store write
 * while holding lock_, so the single writer thread repeats the changes in the same order. Network
 * requests, store calls and waits for either happen without that lock.
 */
#include "Enrichment/Graph/DelegatedTokenProvider.h"

#include "Enrichment/Graph/Authority.h"
#include "Enrichment/Graph/GraphClient.h"
#include "Enrichment/NameText.h"
#include "Enrichment/Network/WebAddress.h"

#include <atomic>

namespace cobaltmere::enrichment {

namespace {

constexpr const char* kTenantText = "tenant: the registration's directory (tenant) ID is required";

// Used to compare the tenant with the shared names, which are stored in lower case: "Common" must
// be caught like "common".
std::string lowerASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The scheme of an address ("msauth.app.cobaltmere.Cobaltmere"), or empty when it has none.
std::string schemeOf(const std::string& address) {
    const auto colon = address.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    const std::string scheme = address.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    for (const char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    return scheme;
}

// One space between scopes and none at the ends, as OAuth writes a scope list: "a" and "b" give "a
// b".
std::string joined(const std::vector<std::string>& scopes) {
    std::string text;
    for (const std::string& scope : scopes) text += (text.empty() ? "" : " ") + scope;
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // The bound makes sure both digits exist before they are read. "%41" becomes 4 * 16 + 1 =
        // 65, the letter A, while a cut-off "%4" or a "%zz" is copied as it stands.
        if (text[index] == '%' && index + 2 < text.size() + 0 && hexValue(text[index + 1]) >= 0 && hexValue(text[index + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[index + 1]) * 16 + hexValue(text[index + 2]));
            index += 2;
        } else {
            out += text[index];
        }
    }
    return out;
}

// Every query item named `name`, in order, each with its value or none when it has no "=";
// an address that cannot be read has no items.
std::vector<std::optional<std::string>> queryItems(const std::string& address, const std::string& name) {
    std::vector<std::optional<std::string>> values;
    if (!WebAddress::parse(address)) return values;
    const auto question = address.find('?');
    if (question == std::string::npos) return values;
    std::string_view query(address);
    query.remove_prefix(question + 1);
    // Drops the fragment; without a "#" the whole rest is kept, because substr takes npos as "to
    // the end".
    query = query.substr(0, query.find('#'));
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Splitting at the first "=" keeps later ones in the value: "code=ab==" gives "ab==". The
        // split comes before decoding, so an encoded "&" or "=" inside a value does not break it
        // apart.
        const auto equals = piece.find('=');
        if (percentDecoded(piece.substr(0, equals)) == name) {
            values.push_back(equals == std::string_view::npos ? std::nullopt
                                                              : std::optional(percentDecoded(piece.substr(equals + 1))));
        }
        if (amp == std::string_view::npos) return values;
        query.remove_prefix(amp + 1);
    }
}

// The value of the one item named `name`: none when it is missing, has no "=", or is given
// more than once (a callback that says two things is not believed).
std::optional<std::string> queryItem(const std::string& address, const std::string& name) {
    auto values = queryItems(address, name);
    if (values.size() != 1) return std::nullopt;
    return std::move(values.front());
}

// The provider as the account read's Graph client sees it, remembering the token it handed out
// last: the answer belongs to the sign-in that token came from.
class RememberingTokens final : public GraphTokenProvider {
public:
    // Holds a plain reference, so the provider must outlive this object; readAccount meets that by
    // keeping it within its own call.
    explicit RememberingTokens(GraphTokenProvider& provider) : provider_(provider) {}
    std::string mailboxPath() const override { return provider_.mailboxPath(); }
    Secret accessToken(bool forceRefresh) override { return remember(provider_.accessToken(forceRefresh)); }
    // Both overloads are recorded, so a token renewed during the account read replaces the first
    // one and the later comparison still matches.
    Secret accessToken(const Secret& replacing) override { return remember(provider_.accessToken(replacing)); }
    std::optional<Secret> last() const {
        std::lock_guard guard(lock_);
        return last_;
    }

private:
    Secret remember(Secret token) {
        std::lock_guard guard(lock_);
        last_ = token;
        return token;
    }
    GraphTokenProvider& provider_;
    mutable std::mutex lock_;
    std::optional<Secret> last_;
};

}  // namespace

// One store read shared by all callers that need it. The shared future lets each of them take the
// same result or the same exception. The promise must be declared before the future, whose
// initializer uses it.
struct DelegatedTokenProvider::PendingRead {
    std::promise<std::optional<StoredGraphTokens>> promise;
    std::shared_future<std::optional<StoredGraphTokens>> result = promise.get_future().share();
};

// One refresh request shared in the same way. The waiters are the callers that joined it; the one
// that sends the request is not counted.
struct DelegatedTokenProvider::PendingRefresh {
    std::promise<Secret> promise;
    std::shared_future<Secret> result = promise.get_future().share();
    std::atomic<int> waiters{0};
};

DelegatedTokenProvider::DelegatedTokenProvider(DelegatedAuthConfiguration configuration,
                                               std::shared_ptr<AuthorizationSessionPresenter> presenter,
                                               std::shared_ptr<GraphTokenStore> store, std::shared_ptr<HTTPTransport> transport,
                                               std::shared_ptr<EnrichmentLog> log, GraphEndpoints endpoints, Clock now,
                                               PKCE::RandomBytes randomBytes)
    : configuration_(std::move(configuration)),
      presenter_(std::move(presenter)),
      store_(std::move(store)),
      transport_(std::move(transport)),
      log_(std::move(log)),
      endpoints_(std::move(endpoints)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      randomBytes_(randomBytes ? std::move(randomBytes) : PKCE::RandomBytes(PKCE::systemRandomBytes)) {
    if (configuration_.clientID.empty()) {
        throw GraphAuthError::invalidConfiguration("no client ID: register Cobaltmere in Entra ID first");
    }
    // The shared names pass validTenant, so they need their own check; this provider works with
    // one named directory.
    if (!Authority::validTenant(configuration_.tenant) ||
        Authority::sharedAuthorities().contains(lowerASCII(configuration_.tenant))) {
        throw GraphAuthError::invalidConfiguration(kTenantText);
    }
    if (schemeOf(configuration_.redirectURI).empty()) throw GraphAuthError::invalidConfiguration("redirect URI");
    // Started last: if a check above threw with the thread already running, destroying the
    // joinable std::thread would end the program.
    writer_ = std::thread([this] { writerLoop(); });
}

DelegatedTokenProvider::~DelegatedTokenProvider() {
    {
        // The flag is set under the lock so that the writer cannot test it, miss the change and
        // then sleep through the notification. The join returns after the writes still queued have
        // run.
        std::lock_guard guard(writesLock_);
        stopping_ = true;
    }
    writesChanged_.notify_all();
    writer_.join();
}

// Sends just the challenge, a hash of the verifier. The verifier itself follows in the token
// request, which ties the code to the sign-in that asked for it.
std::string DelegatedTokenProvider::authorizeURL(const std::string& state, const std::string& challenge) const {
    return Authority::authorizeURL(configuration_.tenant, endpoints_) + "?" +
           QueryEncoding::query({{"client_id", configuration_.clientID},
                                 {"response_type", "code"},
                                 {"redirect_uri", configuration_.redirectURI},
                                 {"response_mode", "query"},
                                 {"scope", joined(configuration_.scopes)},
                                 {"state", state},
                                 {"code_challenge", challenge},
                                 {"code_challenge_method", "S256"}});
}

// Runs the whole sign-in on the calling thread: page, callback checks, code exchange, keeping the
// tokens, then the account's name. An exception before the tokens are kept leaves an earlier
// sign-in untouched.
void DelegatedTokenProvider::signIn() {
    const std::string verifier = PKCE::makeVerifier(randomBytes_);
    const std::vector<std::uint8_t> stateBytes = randomBytes_(16);
    // A random source that gives too few bytes stops the sign-in before the page is shown, rather
    // than leaving a state that is easier to guess.
    if (stateBytes.size() != 16) throw std::runtime_error("secure random bytes are not available");
    const std::string state = PKCE::base64URL(stateBytes);
    const std::string callback =
        presenter_->authorize(authorizeURL(state, PKCE::challenge(verifier)), schemeOf(configuration_.redirectURI));

    // Checked before anything else is read from the callback, so an answer to another request can
    // neither deliver a code nor report an error. A missing or repeated state counts as a mismatch
    // too, because queryItem then gives none.
    if (queryItem(callback, "state") != state) {
        log_->record("delegated sign-in: state mismatch, response discarded");
        throw GraphAuthError::stateMismatch();
    }
    if (const auto error = queryItem(callback, "error")) throw GraphAuthError::authorizationDenied(*error);
    const auto code = queryItem(callback, "code");
    if (!code || code->empty()) throw GraphAuthError::invalidTokenResponse();

    // The redirect URI is sent again because the token endpoint compares it with the one the code
    // was issued for.
    const TokenResponse response = postToken({{"client_id", configuration_.clientID},
                                              {"grant_type", "authorization_code"},
                                              {"code", *code},
                                              {"redirect_uri", configuration_.redirectURI},
                                              {"code_verifier", verifier},
                                              {"scope", joined(configuration_.scopes)}},
                                             "authorization code", std::nullopt);
    // Built from scratch instead of changing cached_, so the name and address of an earlier
    // account do not carry over to the new tokens.
    StoredGraphTokens tokens;
    tokens.accessToken = std::string(response.accessToken.exposed());
    if (response.refreshToken) tokens.refreshToken = std::string(response.refreshToken->exposed());
    tokens.expiresAt = Authority::expiryDate(now_(), response.expiresIn);
    std::future<void> saved;
    {
        std::lock_guard guard(lock_);
        known_ = true;
        cached_ = tokens;
        saved = enqueueWrite([tokens](GraphTokenStore& store) { store.save(tokens); });
    }
    tokensKept();
    // Waits outside lock_ and passes a store error to the caller. By then the tokens are already
    // in memory and usable until the provider goes away, but the account read is skipped.
    saved.get();
    readAccount();
}

// Adds the owner's name and address to the kept tokens. It is a courtesy step: a failed profile
// request or a failed save leaves the sign-in as it was.
void DelegatedTokenProvider::readAccount() {
    auto tokens = std::make_shared<RememberingTokens>(*this);
    GraphClient client(tokens, transport_, {std::chrono::milliseconds(300), 4, std::chrono::seconds(60), 1500}, log_, endpoints_);
    GraphJSON profile;
    try {
        // lock_ must not be held here, because the client asks this provider for its token and
        // accessToken takes that lock.
        profile = client.get("/me", {{"$select", "displayName,mail,userPrincipalName"}}, {});
    } catch (...) {
        return;
    }
    std::optional<std::string> name;
    if (const auto found = profile.object.find("displayName"); found != profile.object.end() && found->is_string()) {
        std::string text = NameText::cleanedName(found->get<std::string>());
        if (!text.empty()) name = std::move(text);
    }
    std::optional<std::string> email;
    const auto mail = profile.object.find("mail");
    const auto principal = profile.object.find("userPrincipalName");
    // The principal name is used when "mail" is missing or null. An empty "mail" text does not
    // fall through to it and ends as no address.
    if (mail != profile.object.end() && mail->is_string()) {
        email = mail->get<std::string>();
    } else if (principal != profile.object.end() && principal->is_string()) {
        email = principal->get<std::string>();
    }
    if (email && email->empty()) email.reset();

    std::future<void> saved;
    {
        std::lock_guard guard(lock_);
        // A sign-out during the request leaves nothing to label.
        if (!known_ || !cached_) return;
        // The answer belongs to the sign-in whose token fetched it; after a sign-out and a new
        // sign-in it would relabel someone else's tokens.
        const auto used = tokens->last();
        if (!used || cached_->accessToken != used->exposed()) return;
        cached_->accountName = name;
        cached_->accountEmail = email;
        saved = enqueueWrite([updated = *cached_](GraphTokenStore& store) { store.save(updated); });
    }
    tokensKept();
    try {
        saved.get();
    } catch (...) {
    }
}

// Forgets the tokens in memory at once and then waits for the store to be cleared. A store error
// reaches the caller, but the memory side stays signed out.
void DelegatedTokenProvider::signOut() {
    std::future<void> cleared;
    {
        std::lock_guard guard(lock_);
        // Marks the empty cache as known, so a store read still under way cannot bring the old
        // tokens back.
        known_ = true;
        cached_.reset();
        // Later callers must not join a refresh of the old sign-in. Callers already waiting keep
        // their own pointer to it and get notSignedIn when performRefresh finds the tokens gone.
        refreshing_.reset();
        cleared = enqueueWrite([](GraphTokenStore& store) { store.clear(); });
    }
    cleared.get();
}

// Tells whether tokens are kept, not whether they are still valid. A store that cannot be read
// counts as signed out for this call, and the next call reads it again.
bool DelegatedTokenProvider::isSignedIn() {
    try {
        return current().has_value();
    } catch (...) {
        return false;
    }
}

std::optional<GraphAccount> DelegatedTokenProvider::account() {
    try {
        const auto tokens = current();
        return tokens ? tokens->account() : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Gives the kept tokens, reading the store at first use. The caller that finds no read under way
// performs it; callers arriving meanwhile wait for that result, so the store is not read twice at
// once.
std::optional<StoredGraphTokens> DelegatedTokenProvider::current() {
    std::unique_lock guard(lock_);
    if (known_) return cached_;
    std::shared_ptr<PendingRead> read = loading_;
    const bool mine = !read;
    if (mine) loading_ = read = std::make_shared<PendingRead>();
    guard.unlock();
    if (mine) {
        activity_.begin(now_());
        try {
            // Runs without lock_, so a sign-in or sign-out can proceed while the store is slow.
            read->promise.set_value(store_->load());
        } catch (...) {
            read->promise.set_exception(std::current_exception());
        }
        activity_.end();
    }
    try {
        const auto loaded = read->result.get();
        guard.lock();
        // Every caller of this read passes here; comparing the pointers keeps a late one from
        // dropping a newer read.
        if (loading_ == read) loading_.reset();
        // What the provider learned meanwhile (a sign-in, a refresh, a sign-out) wins.
        if (!known_) {
            known_ = true;
            cached_ = loaded;
        }
        return cached_;
    } catch (...) {
        guard.lock();
        // known_ stays false after a failed read, so the next call starts a new one instead of
        // reporting a signed-out state.
        if (loading_ == read) loading_.reset();
        throw;
    }
}

bool DelegatedTokenProvider::isValid(const StoredGraphTokens& tokens) const { return tokens.expiresAt > now_(); }

Secret DelegatedTokenProvider::accessToken(bool forceRefresh) {
    {
        std::unique_lock guard(lock_);
        // Joining comes before looking at the cache, so callers wait for the new token while one
        // is being fetched. The copied pointer keeps the refresh alive after the lock is released
        // and refreshing_ is reset.
        if (const auto pending = refreshing_) {
            ++pending->waiters;
            guard.unlock();
            return pending->result.get();
        }
    }
    const auto tokens = current();
    if (!tokens) throw GraphAuthError::notSignedIn();
    if (!forceRefresh && isValid(*tokens)) return Secret(tokens->accessToken);
    // Without force the expired token is passed along, so refresh() can notice that another thread
    // has replaced it since. With force nothing is passed, and a token that is still valid is
    // renewed as well.
    return refresh(forceRefresh ? std::nullopt : std::optional<Secret>(Secret(tokens->accessToken)));
}

// For a caller whose token was refused. If two threads hold token A and the first has already
// renewed it to B, the second passes A and gets B without another request.
Secret DelegatedTokenProvider::accessToken(const Secret& replacing) {
    {
        std::unique_lock guard(lock_);
        if (const auto pending = refreshing_) {
            ++pending->waiters;
            guard.unlock();
            return pending->result.get();
        }
    }
    const auto tokens = current();
    if (!tokens) throw GraphAuthError::notSignedIn();
    if (tokens->accessToken != replacing.exposed() && isValid(*tokens)) return Secret(tokens->accessToken);
    return refresh(replacing);
}

int DelegatedTokenProvider::refreshWaiters() const {
    std::lock_guard guard(lock_);
    return refreshing_ ? refreshing_->waiters.load() : 0;
}

// Makes sure that one request serves all callers that need a new token. The state is checked again
// because lock_ was free between the caller's look at it and this point.
Secret DelegatedTokenProvider::refresh(const std::optional<Secret>& replacing) {
    std::unique_lock guard(lock_);
    if (const auto pending = refreshing_) {
        ++pending->waiters;
        guard.unlock();
        return pending->result.get();
    }
    if (!known_ || !cached_) throw GraphAuthError::notSignedIn();
    if (replacing && cached_->accessToken != replacing->exposed() && isValid(*cached_)) return Secret(cached_->accessToken);
    // Without a refresh token nothing can be renewed, so the owner has to sign in again.
    if (!cached_->refreshToken || cached_->refreshToken->empty()) throw GraphAuthError::notSignedIn();
    const std::string refreshToken = *cached_->refreshToken;
    const auto pending = std::make_shared<PendingRefresh>();
    // Published before the lock is released, so a caller arriving during the request finds it and
    // waits.
    refreshing_ = pending;
    guard.unlock();

    try {
        // Either outcome goes into the promise; otherwise the threads waiting on it would never
        // wake.
        pending->promise.set_value(performRefresh(refreshToken));
    } catch (...) {
        pending->promise.set_exception(std::current_exception());
    }
    guard.lock();
    // A sign-out may have reset the pointer and a newer refresh may have taken its place; that one
    // must stay.
    if (refreshing_ == pending) refreshing_.reset();
    guard.unlock();
    return pending->result.get();
}

// Exchanges the refresh token and stores the result. lock_ is free during the request, so the
// cache is compared with the starting point before it is changed.
Secret DelegatedTokenProvider::performRefresh(const std::string& refreshToken) {
    const TokenResponse response = postToken({{"client_id", configuration_.clientID},
                                              {"grant_type", "refresh_token"},
                                              {"refresh_token", refreshToken},
                                              {"scope", joined(configuration_.scopes)}},
                                             "refresh", Secret(refreshToken));
    StoredGraphTokens updated;
    {
        std::lock_guard guard(lock_);
        // Applied only to the sign-in it began from: after a sign-out, or a sign-out and a new
        // sign-in, the answer would bring back or replace tokens the owner no longer has.
        if (!known_ || !cached_ || cached_->refreshToken != refreshToken) throw GraphAuthError::notSignedIn();
        // Starting from the cached tokens keeps the account's name and address, and also the old
        // refresh token when the answer brings no new one.
        updated = *cached_;
        updated.accessToken = std::string(response.accessToken.exposed());
        if (response.refreshToken) updated.refreshToken = std::string(response.refreshToken->exposed());
        updated.expiresAt = Authority::expiryDate(now_(), response.expiresIn);
        cached_ = updated;
        // Queued under the lock that changed the cache: a sign-out after this point queues its
        // clear behind this save, never before it.
        enqueueWrite([updated, log = log_](GraphTokenStore& store) {
            try {
                store.save(updated);
            } catch (const KeychainError& error) {
                log->record("refreshed token not saved: " + error.description());
            } catch (const std::exception& error) {
                log->record(std::string("refreshed token not saved: ") + error.what());
            }
        });
    }
    // Called after lock_ is released, so the hook can call back into the provider without blocking
    // on it.
    tokensKept();
    return Secret(updated.accessToken);
}

// The one way to the token endpoint for both grants. The log line holds host, status and label but
// none of the fields, which carry codes and tokens. Errors of the transport pass through
// unchanged.
TokenResponse DelegatedTokenProvider::postToken(const QueryEncoding::Pairs& fields, const std::string& label,
                                                const std::optional<Secret>& redacting) {
    const HTTPResponse response = transport_->send(HTTPRequest{.method = "POST",
                                                               .url = Authority::tokenURL(configuration_.tenant, endpoints_),
                                                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                               .body = QueryEncoding::form(fields)});
    log_->record("token POST " + endpoints_.authorityHost() + " " + std::to_string(response.status) + " (" + label + ")");
    return Authority::parseTokenResponse(response, redacting);
}

// Hands a store change to the writer thread and returns a future that ends with its result or its
// exception. Callers may hold lock_, so the order is lock_ first and writesLock_ second; the
// writer runs the work with writesLock_ released, which keeps the two from blocking each other.
std::future<void> DelegatedTokenProvider::enqueueWrite(std::function<void(GraphTokenStore&)> work) {
    auto outcome = std::make_shared<std::promise<void>>();
    auto done = outcome->get_future();
    {
        std::lock_guard guard(writesLock_);
        writes_.push_back([this, work = std::move(work), outcome] {
            activity_.begin(now_());
            try {
                work(*store_);
                outcome->set_value();
            } catch (...) {
                // Catching here keeps a store error from leaving the thread function, which would
                // end the program.
                outcome->set_exception(std::current_exception());
            }
            activity_.end();
        });
    }
    writesChanged_.notify_all();
    return done;
}

void DelegatedTokenProvider::tokensKept() {
    if (tokensKeptHook_) tokensKeptHook_();
}

// The queue runs in order, so when this empty job is done all writes queued before it are done
// too. It must not be called from the writer thread, which would wait for itself.
void DelegatedTokenProvider::flushWrites() {
    enqueueWrite([](GraphTokenStore&) {}).get();
}

void DelegatedTokenProvider::writerLoop() {
    std::unique_lock guard(writesLock_);
    for (;;) {
        // The condition is tested before sleeping, so work queued before the thread first got here
        // is not missed.
        writesChanged_.wait(guard, [this] { return stopping_ || !writes_.empty(); });
        // An empty queue after the wait means the provider is stopping. Testing the queue rather
        // than the flag lets the remaining writes, such as a last clear, finish first.
        if (writes_.empty()) return;
        auto work = std::move(writes_.front());
        writes_.pop_front();
        // Released while the job runs, so other threads can queue more work during a slow store
        // call.
        guard.unlock();
        work();
        guard.lock();
    }
}

}  // namespace cobaltmere::enrichment
