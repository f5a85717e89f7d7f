#pragma once

#include "Enrichment/Graph/DelegatedTokenProvider.h"
#include "Enrichment/Graph/GraphEndpoints.h"
#include "Enrichment/Graph/GraphTokenProvider.h"

#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace cobaltmere::keychain {
class SecretStore;
}

namespace cobaltmere::enrichment {
class AuthorizationSessionPresenter;
class EnrichmentLog;
class GraphTokenStore;
class HTTPTransport;
}  // namespace cobaltmere::enrichment

namespace cobaltmere::app {

class ReadExecutor;

// The application's one view of the owner's Microsoft 365 sign-in: whether they are signed in
// and as whom, whether a sign-in started here is under way, and the sentence of the last failed
// sign-in or sign-out. It owns the delegated token provider through which name finding gets
// Graph tokens. Lives on the GUI thread; every provider call (keyring, network, the sign-in
// window's wait) runs on a worker and its answer is applied back here. Each observed value
// notifies only when it changes.
class M365Account final : public QObject {
    Q_OBJECT
public:
    // What the provider is made of. The application leaves every part empty and gets the
    // sign-in window, the desktop's keyring, a 30-second HTTP transport, the program's log and
    // the public cloud; tests and probe launches stand in for any part.
    struct Parts {
        std::shared_ptr<enrichment::AuthorizationSessionPresenter> presenter{};
        // The keyring the token item lives in; used when `store` is none.
        std::shared_ptr<keychain::SecretStore> keyring{};
        std::shared_ptr<enrichment::GraphTokenStore> store{};
        std::shared_ptr<enrichment::HTTPTransport> transport{};
        std::shared_ptr<enrichment::EnrichmentLog> log{};
        enrichment::GraphEndpoints endpoints = enrichment::GraphEndpoints::publicCloud();
        // Where provider calls run; none is the pool of waiting work. Must outlive the account.
        ReadExecutor* executor = nullptr;
    };

    // The Microsoft 365 registration the account signs in with.
    struct Registration {
        std::string clientID{};
        std::string tenantID{};
        std::optional<std::string> keychainAccessGroup{};
        enrichment::GraphEndpoints endpoints = enrichment::GraphEndpoints::publicCloud();

        // The build's settings, trimmed of spaces and tabs; an empty one counts as missing. A
        // probe launch's registration (below) wins when one was set.
        static Registration current();
        // A probe launch signs in to a loopback fake: "COBALTMERE_TEST_M365_CLIENT_ID",
        // "COBALTMERE_TEST_M365_TENANT_ID", and the origins "COBALTMERE_TEST_M365_AUTHORITY" and
        // "COBALTMERE_TEST_M365_GRAPH" (each defaults to the public cloud's). None without a
        // client id.
        static std::optional<Registration> fromProbeEnvironment(const std::map<std::string, std::string>& environment);
        // Only the process entry calls this, for a probe launch, before the archive host exists.
        static void useForProbeLaunch(Registration registration);
    };

    // Keeps the three values (an empty access group counts as none), makes the sign-in
    // presenter, and starts reading the sign-in state (refresh()). GUI thread.
    M365Account(std::string clientID, std::string tenantID, std::optional<std::string> keychainAccessGroup,
                QObject* parent = nullptr);
    M365Account(std::string clientID, std::string tenantID, std::optional<std::string> keychainAccessGroup,
                Parts parts, QObject* parent = nullptr);
    ~M365Account() override;

    const std::string& clientID() const { return clientID_; }
    const std::string& tenantID() const { return tenantID_; }
    const std::optional<std::string>& keychainAccessGroup() const { return keychainAccessGroup_; }
    // Where the account signs in and reads Graph: the registration's hosts, fixed for the launch.
    const enrichment::GraphEndpoints& endpoints() const { return parts_.endpoints; }
    // Both the client id and the tenant id are set; fixed for the launch.
    bool isConfigured() const { return !clientID_.empty() && !tenantID_.empty(); }

    // The provider, made on first need and then kept for the account's life; none when the
    // account is not configured, or when the provider refused the configuration (not reported;
    // the next call tries again). GUI thread.
    std::shared_ptr<enrichment::DelegatedTokenProvider> tokenProvider();

    // Starts reading whether the provider is signed in and as whom, and returns at once; the
    // answer lands later. Without a provider: signed out at once. Never touches lastError.
    void refresh();
    // Starts the interactive sign-in and returns at once; does nothing without a provider.
    // isWorking holds until it has ended and the state has been read again. A cancel by the
    // owner clears lastError; any other failure sets it ("Microsoft 365 did not sign you in
    // (…).", or ": …." for a cause with parentheses of its own); a sign-in that worked but
    // could not be saved to the keyring is signed in for this launch only, and lastError says
    // so.
    void signIn();
    // Starts removing the saved sign-in and returns at once; does nothing without a provider.
    // A failure sets lastError ("The saved sign-in could not be removed from the keyring (…).",
    // the keyring's own reason in the parentheses); the state is read again either way.
    void signOut();

    bool isSignedIn() const { return isSignedIn_; }
    const std::optional<enrichment::GraphAccount>& account() const { return account_; }
    // A sign-in started here is under way (any of them, when the owner started a second one).
    bool isWorking() const { return signInsRunning_ > 0; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    // The sentence for a sign-in that worked but could not be kept in the keyring.
    static std::string notKeptText(const std::string& failure);

signals:
    void isSignedInChanged();
    void accountChanged();
    void isWorkingChanged();
    void lastErrorChanged();
    // A reading of the provider's state has been applied (after the change signals it caused):
    // for those who wait for the state as it stands, changed or not.
    void stateRead();

private:
    struct State {
        bool signedIn = false;
        std::optional<enrichment::GraphAccount> account;
    };
    struct Outcome {
        std::optional<std::string> error;
        State state;
    };

    static State readState(enrichment::DelegatedTokenProvider& provider);
    void apply(const State& state);
    void setSignedIn(bool signedIn);
    void setAccount(std::optional<enrichment::GraphAccount> account);
    void setLastError(std::optional<std::string> error);
    void setSignInsRunning(int count);
    ReadExecutor& executor() const;

    const std::string clientID_;
    const std::string tenantID_;
    const std::optional<std::string> keychainAccessGroup_;
    Parts parts_;
    std::shared_ptr<enrichment::DelegatedTokenProvider> provider_;

    bool isSignedIn_ = false;
    std::optional<enrichment::GraphAccount> account_;
    int signInsRunning_ = 0;
    std::optional<std::string> lastError_;
};

}  // namespace cobaltmere::app
