/*
 * Keeps the Microsoft 365 sign-in state for the interface and carries out sign-in and sign-out
 * away from the caller. refresh, signIn and signOut share one token provider, built on first need,
 * and hand its blocking calls to an executor. The work captures the provider and not the account
 * object; a second function then puts the result into the members through setters that signal only
 * real changes. The Registration functions supply the ids, from the build or from a probe launch's
 * environment.
 */
#include "Names/M365Account.h"

#include "Enrichment/Graph/GraphTokenStore.h"
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Network/EnrichmentLog.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Keychain/LibsecretSecretStore.h"
#include "Names/WebViewSignInPresenter.h"
#include "Support/BackgroundRead.h"
#include "Support/LinuxWording.h"
#include "Support/WorkerPools.h"
#include "BuildInfo.h"

#include <QThreadPool>

namespace cobaltmere::app {

namespace {

// Sign-in waits for the owner for minutes and the keyring may prompt: such work belongs on the
// pool of waiting work, not among the reads.
class WaitingExecutor final : public ReadExecutor {
public:
    void run(std::function<void()> work) override { waitingPool().start(std::move(work)); }
};

// An empty group counts as no group, so the token store never receives an empty name.
std::optional<std::string> groupOrNone(std::optional<std::string> group) {
    if (group && group->empty()) return std::nullopt;
    return group;
}

std::string trimmedSetting(std::string text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks alone has to leave here, since substr would throw for a start of npos.
    // Otherwise the length runs from the first to the last character kept: two leading blanks, "ab
    // c" and one trailing blank give 5 - 2 + 1 = 4.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One slot for the whole process, returned by reference so that useForProbeLaunch can fill it.
// Later reads and writes take no lock, so it has to be filled before other threads ask for the
// registration.
std::optional<M365Account::Registration>& probeRegistration() {
    static std::optional<M365Account::Registration> registration;
    return registration;
}

}  // namespace

M365Account::Registration M365Account::Registration::current() {
    // A probe registration replaces the build's values as a whole; the two are never mixed, even
    // where a probe field is empty.
    if (probeRegistration()) return *probeRegistration();
    Registration registration;
    registration.clientID = trimmedSetting(buildinfo::kM365ClientID);
    registration.tenantID = trimmedSetting(buildinfo::kM365TenantID);
    // Set only when something is left after trimming, so a blank build entry means no group.
    if (std::string group = trimmedSetting(buildinfo::kKeychainAccessGroup); !group.empty()) {
        registration.keychainAccessGroup = std::move(group);
    }
    return registration;
}

// The client id decides: without it the other variables are ignored and there is no registration.
// With the client id alone, the result has an empty tenant id and the default endpoints.
std::optional<M365Account::Registration> M365Account::Registration::fromProbeEnvironment(
    const std::map<std::string, std::string>& environment) {
    const auto value = [&](const char* name) -> std::string {
        // A missing variable and a blank one both come out as empty text, so the tests below treat
        // them alike.
        const auto found = environment.find(name);
        return found == environment.end() ? std::string() : trimmedSetting(found->second);
    };
    Registration registration;
    registration.clientID = value("COBALTMERE_TEST_M365_CLIENT_ID");
    if (registration.clientID.empty()) return std::nullopt;
    registration.tenantID = value("COBALTMERE_TEST_M365_TENANT_ID");
    if (std::string authority = value("COBALTMERE_TEST_M365_AUTHORITY"); !authority.empty()) {
        registration.endpoints.authority = std::move(authority);
    }
    if (std::string graph = value("COBALTMERE_TEST_M365_GRAPH"); !graph.empty()) registration.endpoints.graph = std::move(graph);
    return registration;
}

// Takes effect for later calls of current(); a second call replaces the first registration.
void M365Account::Registration::useForProbeLaunch(Registration registration) {
    probeRegistration() = std::move(registration);
}

namespace {

// "<opening> (<detail>)."; a detail with parentheses of its own follows a colon instead, so that
// no sentence ends in "))".
std::string withDetail(std::string_view opening, std::string detail) {
    while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
    // Closing dots and spaces are already gone, so "Timed out." becomes "<opening> (Timed out)."
    // and "Refused (code 5)." becomes "<opening>: Refused (code 5).".
    if (detail.find_first_of("()") == std::string::npos) return std::string(opening) + " (" + detail + ").";
    return std::string(opening) + ": " + detail + ".";
}

}  // namespace

// Empty parts select the application's own presenter, token store, transport, log and executor.
M365Account::M365Account(std::string clientID, std::string tenantID, std::optional<std::string> keychainAccessGroup,
                         QObject* parent)
    : M365Account(std::move(clientID), std::move(tenantID), std::move(keychainAccessGroup), Parts{}, parent) {}

M365Account::M365Account(std::string clientID, std::string tenantID, std::optional<std::string> keychainAccessGroup,
                         Parts parts, QObject* parent)
    : QObject(parent),
      clientID_(std::move(clientID)),
      tenantID_(std::move(tenantID)),
      keychainAccessGroup_(groupOrNone(std::move(keychainAccessGroup))),
      parts_(std::move(parts)) {
    // The presenter is filled in here, the other parts when they are first needed. For an account
    // without a provider, refresh() finishes inside the constructor, before anything can be
    // connected to the signals.
    if (!parts_.presenter) parts_.presenter = WebViewSignInPresenter::make();
    refresh();
}

M365Account::~M365Account() = default;

std::string M365Account::notKeptText(const std::string& failure) {
    // The usual wording puts the failure in parentheses in the middle of the sentence. A failure
    // with parentheses of its own goes to the end after a colon instead, which is why the sentence
    // is ordered differently here.
    if (failure.find_first_of("()") != std::string::npos) {
        return withDetail("You are signed in to Microsoft 365, but the keyring could not save the sign-in, so it will "
                          "not be kept after Cobaltmere quits",
                          failure);
    }
    return "You are signed in to Microsoft 365, but the keyring could not save the sign-in (" + failure +
           "), so it will not be kept after Cobaltmere quits.";
}

ReadExecutor& M365Account::executor() const {
    // Static because a reference is returned and work may be handed over at any time; accounts
    // without an executor of their own share this one.
    static WaitingExecutor waiting;
    return parts_.executor ? *parts_.executor : waiting;
}

// Returns null when there are no usable ids or the provider cannot be built, and callers must test
// for it. The three operations call it before they hand over their work, so provider_ is not
// touched from within that work.
std::shared_ptr<enrichment::DelegatedTokenProvider> M365Account::tokenProvider() {
    if (!isConfigured()) return nullptr;
    if (provider_) return provider_;
    // Works on copies of the parts, because they are moved into the provider below; parts_ stays
    // whole for another try if the construction fails.
    std::shared_ptr<enrichment::GraphTokenStore> store = parts_.store;
    if (!store) {
        // A keyring is needed only to build the default store; a store given in the parts is used
        // as it is.
        std::shared_ptr<keychain::SecretStore> keyring = parts_.keyring;
        if (!keyring) keyring = std::make_shared<keychain::LibsecretSecretStore>();
        store = std::make_shared<enrichment::KeychainGraphTokenStore>(
            clientID_, enrichment::KeychainGraphTokenStore::service(), keychainAccessGroup_, std::move(keyring));
    }
    std::shared_ptr<enrichment::HTTPTransport> transport = parts_.transport;
    if (!transport) transport = std::make_shared<enrichment::CurlTransport>(30.0);
    std::shared_ptr<enrichment::EnrichmentLog> log = parts_.log;
    if (!log) log = std::make_shared<enrichment::OSEnrichmentLog>();
    try {
        provider_ = std::make_shared<enrichment::DelegatedTokenProvider>(
            enrichment::DelegatedAuthConfiguration{clientID_, tenantID_, enrichment::DelegatedAuthConfiguration::defaultRedirectURI(),
                                                   enrichment::DelegatedAuthConfiguration::defaultScopes()},
            parts_.presenter, std::move(store), std::move(transport), std::move(log), parts_.endpoints);
    } catch (const std::exception&) {
        // The failure is not remembered: provider_ stays empty, so the next call tries again.
        // Until then the account behaves like one without ids.
        return nullptr;
    }
    return provider_;
}

// Asks the provider anew after each operation, so the state shown is what the provider reports and
// not what the operation was meant to achieve. It may read the keyring, so it belongs in the work
// handed to the executor.
M365Account::State M365Account::readState(enrichment::DelegatedTokenProvider& provider) {
    State state;
    state.signedIn = provider.isSignedIn();
    state.account = provider.account();
    return state;
}

void M365Account::refresh() {
    const auto provider = tokenProvider();
    if (!provider) {
        // With no provider there is nothing to wait for: the default state is applied at once, and
        // stateRead is still emitted for whoever waits for an answer.
        apply(State{});
        return;
    }
    runRead<State>(
        this, [provider] { return readState(*provider); },
        [this](ReadResult<State> result) {
            // readState never throws: the provider answers a failed keyring read with signed out.
            if (result.value) apply(*result.value);
        },
        executor());
}

void M365Account::signIn() {
    const auto provider = tokenProvider();
    if (!provider) return;
    // Counted before the work is handed over, so that a sign-in still waiting for its turn already
    // shows as working. A count, not a flag, lets sign-ins overlap.
    setSignInsRunning(signInsRunning_ + 1);
    runRead<Outcome>(
        this,
        [provider] {
            Outcome outcome;
            try {
                provider->signIn();
            } catch (const enrichment::GraphAuthError& error) {
                // A sign-in the owner cancelled is no error: the outcome carries none, which also
                // clears an earlier message.
                if (error.kind() != enrichment::GraphAuthError::Kind::signInCancelled) {
                    outcome.error = withDetail("Microsoft 365 did not sign you in", error.description());
                }
            } catch (const enrichment::KeychainError& error) {
                // The code exchange worked and the provider holds the tokens; only the keyring
                // refused them, and the provider stops before reading the account.
                provider->readAccount();
                outcome.error = notKeptText(error.description());
            } catch (const enrichment::TokenDocumentError& error) {
                // Handled like a keyring failure: the sign-in stands but is not kept, so the
                // account is read here and the message says so.
                provider->readAccount();
                outcome.error = notKeptText(error.what());
            } catch (const std::exception& error) {
                // The general handler has to stay last, since the first one that matches is taken.
                outcome.error = withDetail("Microsoft 365 did not sign you in", error.what());
            }
            outcome.state = readState(*provider);
            return outcome;
        },
        [this](ReadResult<Outcome> result) {
            if (result.value) {
                // The error is set before the state because apply() ends with stateRead, whose
                // listeners then find both up to date.
                setLastError(result.value->error);
                apply(result.value->state);
            }
            // Outside the test for a value, so a result without one still ends the count and the
            // account does not stay marked as working.
            setSignInsRunning(signInsRunning_ - 1);
        },
        executor());
}

void M365Account::signOut() {
    const auto provider = tokenProvider();
    if (!provider) return;
    runRead<Outcome>(
        this,
        [provider] {
            Outcome outcome;
            try {
                provider->signOut();
            } catch (const std::exception& error) {
                // The text is written with the Keychain's name and passed through linuxWording for
                // this desktop. The state is read afterwards whether or not the removal worked.
                outcome.error =
                    linuxWording(withDetail("The saved sign-in could not be removed from the Keychain", error.what()));
            }
            outcome.state = readState(*provider);
            return outcome;
        },
        [this](ReadResult<Outcome> result) {
            // Without a value nothing is known of the outcome, so the state and the last error
            // stay as they were.
            if (!result.value) return;
            setLastError(result.value->error);
            apply(result.value->state);
        },
        executor());
}

// Listeners to isSignedInChanged can still see the previous account, which is set second.
// stateRead comes last and at every call, even when nothing changed.
void M365Account::apply(const State& state) {
    setSignedIn(state.signedIn);
    setAccount(state.account);
    emit stateRead();
}

void M365Account::setSignedIn(bool signedIn) {
    // Equal values return without a signal; otherwise the member is assigned before the emit, so a
    // listener reads the new value.
    if (isSignedIn_ == signedIn) return;
    isSignedIn_ = signedIn;
    emit isSignedInChanged();
}

void M365Account::setAccount(std::optional<enrichment::GraphAccount> account) {
    if (account_ == account) return;
    account_ = std::move(account);
    emit accountChanged();
}

void M365Account::setLastError(std::optional<std::string> error) {
    if (lastError_ == error) return;
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

void M365Account::setSignInsRunning(int count) {
    // The answer has to be taken before the count changes. A step that leaves isWorking() the
    // same, such as a further sign-in beside a running one, emits nothing.
    const bool was = isWorking();
    signInsRunning_ = count;
    if (was != isWorking()) emit isWorkingChanged();
}

}  // namespace cobaltmere::app
