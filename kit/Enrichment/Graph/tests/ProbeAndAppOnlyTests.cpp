/*
 * Exercises two separate pieces: a probe that saves, loads, compares and deletes an entry in a
 * keyring, and a token provider that signs in with client credentials. The probe runs against
 * in-memory stores that refuse or garble a step, then in child processes with and without a Secret
 * Service. The body of that test holds both the parent's and the child's half. The provider is
 * checked for its configuration rules, its caching on a hand-moved clock and for keeping its
 * secret out of error text.
 */
#include "Enrichment/Graph/ClientCredentialsTokenProvider.h"
#include "Enrichment/Graph/KeychainAccessProbe.h"
#include "Enrichment/Network/CurlTransport.h"
#include "Enrichment/Network/GraphAuth.h"
#include "Keychain/LibsecretSecretStore.h"
#include "TestSupport/FakeMicrosoft365.h"
#include "TestSupport/SecretServiceSession.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace cobaltmere::enrichment {
namespace {

using testsupport::FakeMicrosoft365;
using testsupport::SecretServiceSession;
using testsupport::thrown;
using namespace std::chrono_literals;

// A keyring that keeps what it is given but can answer a load with nothing or with other bytes.
class OddKeyring final : public keychain::SecretStore {
public:
    enum class Load { asStored, nothing, notJSON };
    // Alters just what load returns. Saves and removals still reach inner, so a test can look
    // there for an entry the probe left behind.
    Load loads = Load::asStored;
    keychain::MemorySecretStore inner;
    std::vector<std::string> services;

    std::shared_ptr<backupkit::SecureBytes> load(std::string_view service, std::string_view account) override {
        if (loads == Load::nothing) return nullptr;
        if (loads == Load::notJSON) {
            // Bytes that exist but do not parse as JSON, unlike the null pointer of the nothing
            // mode.
            const std::uint8_t junk[] = {'{', 'x'};
            return backupkit::SecureBytes::copyOf(junk);
        }
        return inner.load(service, account);
    }
    bool contains(std::string_view service, std::string_view account) override { return inner.contains(service, account); }
    void save(std::string_view service, std::string_view account, std::span<const std::uint8_t> secret, std::string_view label,
              std::string_view description) override {
        services.emplace_back(service);
        inner.save(service, account, secret, label, description);
    }
    void remove(std::string_view service, std::string_view account) override { inner.remove(service, account); }
    std::vector<keychain::SecretItem> items(std::string_view service) override { return inner.items(service); }
};

TEST(KeychainAccessProbe, ReportsEachStepsStatus) {
    keychain::MemorySecretStore refusing;
    refusing.failWith(keychain::MemorySecretStore::Operation::save, -34018);
    const auto refused = KeychainAccessProbe::run(std::nullopt, "app.cobaltmere.Cobaltmere.keychain-probe.A", refusing);
    // The fields are access group, save, load, matched and delete. After a failed save the later
    // steps do not run, and their empty optionals differ from 0, the status of a step that ran and
    // succeeded.
    EXPECT_EQ(refused, (KeychainAccessProbe::Result{std::nullopt, -34018, std::nullopt, false, std::nullopt}));
    EXPECT_FALSE(refused.succeeded());
    EXPECT_EQ(refused.summary(),
              "keychain probe FAIL: data protection keychain, access group default; save -34018, load not run, matched false, delete not run");

    OddKeyring empty;
    empty.loads = OddKeyring::Load::nothing;
    // The save succeeded, so the delete must run although the load found nothing; otherwise a
    // failed probe would leave its entry in the keyring.
    EXPECT_EQ(KeychainAccessProbe::run("group.x", "s", empty), (KeychainAccessProbe::Result{"group.x", 0, -25300, false, 0}));
    EXPECT_TRUE(empty.inner.items("s").empty());

    OddKeyring garbled;
    garbled.loads = OddKeyring::Load::notJSON;
    const auto unreadable = KeychainAccessProbe::run(std::nullopt, "s", garbled);
    // Unreadable bytes get a status of their own, -50 against -25300 for a load that returns
    // nothing, and the delete still runs.
    EXPECT_EQ(unreadable.loadStatus, -50);
    EXPECT_EQ(unreadable.deleteStatus, 0);
    EXPECT_TRUE(garbled.inner.items("s").empty());

    OddKeyring working;
    const auto passed = KeychainAccessProbe::run("TEAM.app.cobaltmere", "first", working);
    EXPECT_TRUE(passed.succeeded());
    EXPECT_EQ(passed.summary(),
              "keychain probe PASS: data protection keychain, access group TEAM.app.cobaltmere; save 0, load 0, matched true, delete 0");
    EXPECT_TRUE(working.inner.items("first").empty());
    EXPECT_NE(KeychainAccessProbe::newUUID(), KeychainAccessProbe::newUUID());
    EXPECT_EQ(KeychainAccessProbe::newUUID().size(), 36u);
}

// Gives the running test as Suite.Name, which parent and child both use to identify it. Call it
// from inside a test, because current_test_info() is null outside one.
std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

TEST(KeychainAccessProbe, PassesOnARealSecretServiceAndFailsWithoutOne) {
    // A new service name per run keeps the emptiness check below from seeing another run's
    // entries.
    const std::string service = "app.cobaltmere.Cobaltmere.keychain-probe." + KeychainAccessProbe::newUUID();
    // The child's half does the probing and reports through its exit code. It returns before the
    // parent's half, so it starts no children of its own.
    if (SecretServiceSession::isChild(currentTestName())) {
        keychain::LibsecretSecretStore keyring;
        const auto result = KeychainAccessProbe::run(std::nullopt, service, keyring);
        // The child tells its two roles apart by the bus address: unset, or containing "no-bus",
        // means no service, and then the save already fails.
        const bool withService = std::getenv("DBUS_SESSION_BUS_ADDRESS") &&
                                 std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")).find("no-bus") == std::string::npos;
        if (withService) {
            EXPECT_TRUE(result.succeeded()) << result.summary();
            EXPECT_TRUE(keyring.items(service).empty());
        } else {
            EXPECT_EQ(result.summary(),
                      "keychain probe FAIL: data protection keychain, access group default; save -25291, load not run, matched "
                      "false, delete not run");
        }
        return;
    }
    // A missing program fails the test, while a daemon that cannot start skips it; the skip also
    // leaves out the run without a service.
    if (const auto missing = SecretServiceSession::missingProgram()) FAIL() << *missing << " is missing; ./dev installs it";
    const int status = SecretServiceSession::runWithKeyring(currentTestName());
    // WEXITSTATUS has a meaning just for a process that exited, so a child ended by a signal must
    // stop the test here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == SecretServiceSession::noDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const int without = SecretServiceSession::runWithoutService(currentTestName());
    ASSERT_TRUE(WIFEXITED(without)) << without;
    EXPECT_EQ(WEXITSTATUS(without), 0);
}

TEST(ClientCredentialsTokenProvider, ChecksItsConfiguration) {
    auto transport = std::make_shared<CurlTransport>(30.0);
    auto log = std::make_shared<MemoryEnrichmentLog>();
    const auto missing = thrown<GraphAuthError>(
        [&] { ClientCredentialsTokenProvider::fromEnvironment({{"GRAPH_CLIENT_ID", ""}, {"OTHER", "x"}}, "a@b.c", transport, log); });
    // An empty variable counts as missing, and the error names the three together instead of
    // stopping at the first.
    EXPECT_EQ(missing.names(), (std::vector<std::string>{"GRAPH_TENANT_ID", "GRAPH_CLIENT_ID", "GRAPH_CLIENT_SECRET"}));
    // The rows fail in the constructor, before a token is asked for. The slash in ann@x/y matters
    // because the mailbox becomes a segment of the /users/ path.
    const struct {
        std::string tenant, client, secret, mailbox, expected;
    } cases[] = {
        {"con toso", "c", "s", "a@b.c", "invalid Microsoft 365 configuration: tenant ID"},
        {"common", "", "s", "a@b.c", "invalid Microsoft 365 configuration: client ID or secret is empty"},
        {"common", "c", "", "a@b.c", "invalid Microsoft 365 configuration: client ID or secret is empty"},
        {"common", "c", "s", "ann.example.com", "invalid Microsoft 365 configuration: --mailbox must be the mailbox's email address"},
        {"common", "c", "s", "ann@x/y", "invalid Microsoft 365 configuration: --mailbox must be the mailbox's email address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testsupport::thrownText<GraphAuthError>(
                      [&] { ClientCredentialsTokenProvider(c.tenant, c.client, Secret(c.secret), c.mailbox, transport, log); }),
                  c.expected);
    }
    const auto provider = ClientCredentialsTokenProvider::fromEnvironment(
        {{"GRAPH_TENANT_ID", "common"}, {"GRAPH_CLIENT_ID", "c"}, {"GRAPH_CLIENT_SECRET", "s"}}, "Ann.Example+x@Contoso.COM", transport, log);
    // The address is lower-cased and percent-encoded as one path segment: + becomes %2B and @
    // becomes %40.
    EXPECT_EQ(provider->mailboxPath(), "/users/ann.example%2Bx%40contoso.com");
}

TEST(ClientCredentialsTokenProvider, CachesTheTokenUntilTwoMinutesBeforeItsEnd) {
    FakeMicrosoft365 fake;
    auto log = std::make_shared<MemoryEnrichmentLog>();
    // Declared before the provider, whose clock callback reads it by reference.
    std::chrono::system_clock::time_point now{};
    ClientCredentialsTokenProvider provider(FakeMicrosoft365::tenant, FakeMicrosoft365::clientID, Secret(FakeMicrosoft365::clientSecret),
                                            "mailbox@contoso.com", std::make_shared<CurlTransport>(30.0), log, fake.endpoints(),
                                            [&] { return now; });
    // The number in the token goes up with each grant. The second call reuses access-1; forcing a
    // refresh, or naming the current token as the one to replace, fetches another.
    EXPECT_EQ(provider.accessToken(false).exposed(), "access-1");
    EXPECT_EQ(provider.accessToken(false).exposed(), "access-1");
    EXPECT_EQ(provider.accessToken(true).exposed(), "access-2");
    EXPECT_EQ(provider.accessToken(Secret("access-2")).exposed(), "access-3");
    // 3480 s is 3600 - 120, the point where a one-hour token enters its two-minute margin; the
    // refresh happens at that very second, not after it.
    now += 3480s;
    EXPECT_EQ(provider.accessToken(false).exposed(), "access-4");
    fake.setLifetime("100");
    // With 100 s of life and a 120 s margin the token's usable time is already over, so access-5
    // is handed out once and the next call fetches again with the clock unmoved.
    EXPECT_EQ(provider.accessToken(true).exposed(), "access-5");
    EXPECT_EQ(provider.accessToken(false).exposed(), "access-6");  // a lifetime under two minutes ends at once
    EXPECT_EQ(fake.grants(), std::vector<std::string>(6, "client_credentials"));
    const auto body = testsupport::formPairs(fake.server().requests().at(0).body.value_or(""));
    EXPECT_EQ(body, (std::vector<std::pair<std::string, std::string>>{{"client_id", FakeMicrosoft365::clientID},
                                                                      {"scope", fake.server().baseURL() + "/.default"},
                                                                      {"client_secret", FakeMicrosoft365::clientSecret},
                                                                      {"grant_type", "client_credentials"}}));
    // The line names the host and the outcome, without the port or anything from the form.
    EXPECT_EQ(log->lines().at(0), "token POST 127.0.0.1 200 (client credentials)");
}

TEST(ClientCredentialsTokenProvider, RefusalsAndTransportFailuresNeverShowTheSecret) {
    FakeMicrosoft365 fake;
    auto log = std::make_shared<MemoryEnrichmentLog>();
    ClientCredentialsTokenProvider wrong(FakeMicrosoft365::tenant, FakeMicrosoft365::clientID, Secret("wrong-secret"), "m@contoso.com",
                                         std::make_shared<CurlTransport>(30.0), log, fake.endpoints());
    EXPECT_EQ(thrown<GraphAuthError>([&] { wrong.accessToken(false); }),
              GraphAuthError::tokenRequestFailed(401, "invalid_client", "AADSTS7000215: Invalid client secret provided."));

    class EchoingFailure final : public HTTPTransport {
    public:
        HTTPResponse send(const HTTPRequest& request, std::stop_token) override {
            // Puts the whole form, client secret included, into the exception text, so the
            // provider has to redact the message before passing it on.
            throw HTTPTransportError(HTTPTransportError::Kind::failed, "failed while sending " + request.body.value_or(""));
        }
    };
    // No endpoints are given, so the public sign-in host appears in the log line, yet nothing is
    // contacted because the transport throws at once.
    ClientCredentialsTokenProvider failing("contoso.com", "c", Secret("app-secret-value"), "m@contoso.com",
                                           std::make_shared<EchoingFailure>(), log);
    const auto error = thrown<GraphAuthError>([&] { failing.accessToken(false); });
    // Status 0 stands for a request that got no HTTP answer. The detail keeps the transport's
    // message with the secret replaced, and the log line leaves the message out.
    EXPECT_EQ(error.status(), 0);
    EXPECT_EQ(error.text(), "transport");
    EXPECT_NE(error.detail().find("<redacted>"), std::string::npos);
    EXPECT_EQ(std::string(error.what()).find("app-secret-value"), std::string::npos);
    EXPECT_EQ(log->lines().back(), "token POST login.microsoftonline.com failed before a response");
}

}  // namespace
}  // namespace cobaltmere::enrichment
