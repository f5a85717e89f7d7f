// Microsoft 365 sign-in in the real program on a virtual X display, in a probe launch aimed at
// a loopback fake of the identity platform and Graph, its tokens in a real Secret Service (a
// keyring daemon of the test's own). The Names pane with its buttons does not exist yet, so the
// program's probe starts the sign-in and sign-out the buttons will start; the sign-in itself
// runs through the sign-in window's web view, which follows the fake's redirect.
#include "AppTestEnvironment.h"

#include "Enrichment/Graph/GraphTokenStore.h"
#include "Keychain/LibsecretSecretStore.h"
#include "TestSupport/FakeMicrosoft365.h"
#include "TestSupport/SecretServiceSession.h"
#include "TestSupport/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace cobaltmere::app {
namespace {

using testsupport::FakeMicrosoft365;
using testsupport::SecretServiceSession;

std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

std::map<std::string, std::string> readReport(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

class Launches {
public:
    explicit Launches(FakeMicrosoft365& fake) : fake_(fake) {}

    // One launch doing `action`; its report.
    std::map<std::string, std::string> run(const QString& action) {
        const std::filesystem::path report = folder_.path() / ("report-" + std::to_string(++count_) + ".txt");
        const auto endpoints = fake_.endpoints();
        const testing::ProgramRun program = testing::runRealProgram(
            {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("m365-end-to-end")},
            {{QStringLiteral("COBALTMERE_TEST_M365_CLIENT_ID"), QString::fromLatin1(FakeMicrosoft365::clientID)},
             {QStringLiteral("COBALTMERE_TEST_M365_TENANT_ID"), QString::fromLatin1(FakeMicrosoft365::tenant)},
             {QStringLiteral("COBALTMERE_TEST_M365_AUTHORITY"), QString::fromStdString(endpoints.authority)},
             {QStringLiteral("COBALTMERE_TEST_M365_GRAPH"), QString::fromStdString(endpoints.graph)},
             {QStringLiteral("COBALTMERE_TEST_M365_PROBE"), QString::fromStdString(report.string())},
             {QStringLiteral("COBALTMERE_TEST_M365_PROBE_ACTION"), action},
             {QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1")},
             {QStringLiteral("GTEST_SHARD_INDEX"), std::nullopt},
             {QStringLiteral("GTEST_TOTAL_SHARDS"), std::nullopt}});
        EXPECT_TRUE(program.ended) << program.output;
        EXPECT_EQ(program.exitCode, 0) << program.output;
        const auto values = readReport(report);
        EXPECT_FALSE(values.empty()) << "no report from the " << action.toStdString() << " launch\n" << program.output;
        return values;
    }

private:
    FakeMicrosoft365& fake_;
    testsupport::TempDirectory folder_;
    int count_ = 0;
};

TEST(M365SignInEndToEnd, SignInThroughTheWindowIsKeptAcrossLaunchesUntilSignOut) {
    if (SecretServiceSession::isChild(currentTestName())) {
        FakeMicrosoft365 fake;
        keychain::LibsecretSecretStore keyring;
        const auto holdsTheSignIn = [&] {
            return keyring.contains(enrichment::KeychainGraphTokenStore::service(), FakeMicrosoft365::clientID);
        };
        Launches launches(fake);
        const std::string authorize = "/" + std::string(FakeMicrosoft365::tenant) + "/oauth2/v2.0/authorize";

        auto report = launches.run(QStringLiteral("sign-in"));
        EXPECT_EQ(report["signedIn"], "1");
        EXPECT_EQ(report["name"], "Ann Example");
        EXPECT_EQ(report["email"], "ann@contoso.com");
        EXPECT_EQ(report["lastError"], "");
        EXPECT_EQ(report["windowShown"], "1");
        // The authorize page was loaded by the web view, not by the program's own HTTP client.
        ASSERT_EQ(fake.requestsTo(authorize), 1);
        for (const auto& request : fake.server().requests()) {
            if (request.path != authorize) continue;
            ASSERT_EQ(request.headers.count("user-agent"), 1u);
            EXPECT_THAT(request.headers.at("user-agent"), ::testing::HasSubstr("QtWebEngine"));
        }
        EXPECT_TRUE(holdsTheSignIn());

        report = launches.run(QStringLiteral("read"));
        EXPECT_EQ(report["signedIn"], "1");
        EXPECT_EQ(report["name"], "Ann Example");
        EXPECT_EQ(report["email"], "ann@contoso.com");
        EXPECT_EQ(report["windowShown"], "0");
        EXPECT_EQ(fake.requestsTo(authorize), 1);

        report = launches.run(QStringLiteral("sign-out"));
        EXPECT_EQ(report["signedIn"], "0");
        EXPECT_EQ(report["name"], "");
        EXPECT_EQ(report["lastError"], "");
        EXPECT_FALSE(holdsTheSignIn());
        return;
    }
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "xvfb-run and Xvfb are not installed";
    if (const auto missing = SecretServiceSession::missingProgram()) FAIL() << *missing << " is missing; ./dev installs it";
    const int status = SecretServiceSession::runWithKeyring(currentTestName());
    ASSERT_TRUE(WIFEXITED(status)) << "the end-to-end test ended with wait status " << status;
    if (WEXITSTATUS(status) == SecretServiceSession::noDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the end-to-end sign-in failed; its output is above";
}

}  // namespace
}  // namespace cobaltmere::app
