// Microsoft 365 sign-in in the real program on a virtual X display, in a probe launch aimed at
// a loopback fake of the identity platform and Graph, its tokens in a real Secret Service (a
// keyring daemon of the test's own). The owner's hands (xdotool) press Sign In… and Sign Out in
// Settings › Names while the program only reports what it shows; the sign-in itself runs
// through the sign-in window's web view, which follows the fake's redirect.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "Enrichment/Graph/GraphTokenStore.h"
#include "Keychain/LibsecretSecretStore.h"
#include "TestSupport/FakeMicrosoft365.h"
#include "TestSupport/SecretServiceSession.h"
#include "TestSupport/TempDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

namespace cobaltmere::app {
namespace {

using testsupport::FakeMicrosoft365;
using testsupport::SecretServiceSession;

std::string signInTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// The launches of one test: each a probe launch aimed at the fake, on Settings › Names.
class Launches {
public:
    Launches(FakeMicrosoft365& fake, testing::XDisplayDriver& display) : fake_(fake), display_(display) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(folder_.path() / "probe");
    }

    std::unique_ptr<testing::ProbedProgram> start() {
        const auto endpoints = fake_.endpoints();
        auto program = std::make_unique<testing::ProbedProgram>(
            display_, QString::fromStdString((folder_.path() / "probe").string()), home(),
            QStringList{QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("m365-end-to-end"),
                        QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("names")},
            std::map<QString, std::optional<QString>>{
                {QStringLiteral("COBALTMERE_TEST_M365_CLIENT_ID"), QString::fromLatin1(FakeMicrosoft365::clientID)},
                {QStringLiteral("COBALTMERE_TEST_M365_TENANT_ID"), QString::fromLatin1(FakeMicrosoft365::tenant)},
                {QStringLiteral("COBALTMERE_TEST_M365_AUTHORITY"), QString::fromStdString(endpoints.authority)},
                {QStringLiteral("COBALTMERE_TEST_M365_GRAPH"), QString::fromStdString(endpoints.graph)},
                {QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1")},
                {QStringLiteral("GTEST_SHARD_INDEX"), std::nullopt},
                {QStringLiteral("GTEST_TOTAL_SHARDS"), std::nullopt}});
        EXPECT_TRUE(program->started());
        return program;
    }

    // Raises Settings (no window manager does it here) and clicks the button the report places,
    // once it has settled there: the sign-in that follows is what the test waits for.
    bool press(testing::ProbedProgram& program, const char* button) {
        const QString window = value(program.now, "settingsWindowID");
        return testing::press(display_, program, testing::control(button), window, testing::Condition());
    }

private:
    std::filesystem::path home() const { return folder_.path() / "home"; }

    FakeMicrosoft365& fake_;
    testing::XDisplayDriver& display_;
    testsupport::TempDirectory folder_;
};

TEST(M365SignInEndToEnd, SignInThroughTheWindowIsKeptAcrossLaunchesUntilSignOut) {
    if (SecretServiceSession::isChild(signInTestName())) {
        FakeMicrosoft365 fake;
        keychain::LibsecretSecretStore keyring;
        const auto holdsTheSignIn = [&] {
            return keyring.contains(enrichment::KeychainGraphTokenStore::service(), FakeMicrosoft365::clientID);
        };
        testing::XDisplayDriver display;
        ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
        Launches launches(fake, display);
        const std::string authorize = "/" + std::string(FakeMicrosoft365::tenant) + "/oauth2/v2.0/authorize";

        {
            auto program = launches.start();
            // Signed out: the pane offers Sign In… once the account has read its state.
            ASSERT_TRUE(program->holds([](const auto& report) {
                return report.rect(QStringLiteral("signIn")).has_value() && value(report, "windows").toInt() >= 2;
            })) << program->output();
            ASSERT_TRUE(launches.press(*program, "signIn")) << display.lastRun().toStdString();
            ASSERT_TRUE(program->holds([](const auto& report) {
                return value(report, "m365SignedIn") == "1" && value(report, "m365Working") == "0" &&
                       report.rect(QStringLiteral("signOut")).has_value();
            })) << program->output();
            EXPECT_EQ(value(program->now, "accountName"), "Ann Example");
            EXPECT_EQ(value(program->now, "m365Email"), "ann@contoso.com");
            EXPECT_EQ(value(program->now, "m365Error"), "");
            ASSERT_TRUE(program->finish()) << program->output();
        }
        // The authorize page was loaded by the web view, not by the program's own HTTP client.
        ASSERT_EQ(fake.requestsTo(authorize), 1);
        for (const auto& request : fake.server().requests()) {
            if (request.path != authorize) continue;
            ASSERT_EQ(request.headers.count("user-agent"), 1u);
            EXPECT_THAT(request.headers.at("user-agent"), ::testing::HasSubstr("QtWebEngine"));
        }
        EXPECT_TRUE(holdsTheSignIn());

        {
            // A relaunch is signed in from the keyring, without a window.
            auto program = launches.start();
            ASSERT_TRUE(program->holds([](const auto& report) {
                return value(report, "m365SignedIn") == "1" && report.rect(QStringLiteral("signOut")).has_value();
            })) << program->output();
            EXPECT_EQ(value(program->now, "accountName"), "Ann Example");
            EXPECT_EQ(value(program->now, "signInWindow"), "");
            EXPECT_EQ(fake.requestsTo(authorize), 1);

            ASSERT_TRUE(launches.press(*program, "signOut")) << display.lastRun().toStdString();
            ASSERT_TRUE(program->holds([](const auto& report) {
                return value(report, "m365SignedIn") == "0" && report.rect(QStringLiteral("signIn")).has_value();
            })) << program->output();
            EXPECT_EQ(value(program->now, "m365Name"), "");
            EXPECT_EQ(value(program->now, "m365Error"), "");
            ASSERT_TRUE(program->finish()) << program->output();
        }
        EXPECT_FALSE(holdsTheSignIn());
        return;
    }
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    if (const auto missing = SecretServiceSession::missingProgram()) FAIL() << *missing << " is missing; ./dev installs it";
    // Two launches of the real program, the first starting its web engine for the sign-in
    // window, each waited for with a busy machine's patience: on two loaded cores the whole run
    // has taken over two minutes, the keyring tests' usual limit. Five stay well inside the
    // limit of the share of the tests it runs in.
    const int status = SecretServiceSession::runWithKeyring(signInTestName(), std::chrono::minutes(5));
    ASSERT_TRUE(WIFEXITED(status)) << "the end-to-end test ended with wait status " << status;
    if (WEXITSTATUS(status) == SecretServiceSession::noDaemon) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the end-to-end sign-in failed; its output is above";
}

}  // namespace
}  // namespace cobaltmere::app
