// The Microsoft 365 sign-in window against a loopback server that plays the sign-in pages: the
// redirect to the callback scheme is caught in the main frame and in a frame inside the page,
// whatever the scheme's letter case; each sign-in gets one answer; closing the window or a
// second sign-in cancels; and no cookie of one window is seen by the next. The web engine draws
// offscreen here; the last test runs them again on a virtual X display.
#include "AppTestEnvironment.h"

#include "Enrichment/Network/GraphAuth.h"
#include "Names/WebViewSignInPresenter.h"
#include "TestSupport/LoopbackHTTPServer.h"

#include <QApplication>
#include <QUrl>
#include <QWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace cobaltmere::app {
namespace {

using enrichment::GraphAuthError;
using testsupport::LoopbackAnswer;
using testsupport::LoopbackHTTPServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kScheme = "msauth.app.cobaltmere.Cobaltmere";

LoopbackAnswer redirectTo(const std::string& location) { return LoopbackAnswer{.status = 302, .headers = {{"Location", location}}}; }

LoopbackAnswer html(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return LoopbackAnswer{.status = 200, .headers = std::move(headers), .body = "<!doctype html><html><body>" + body + "</body></html>"};
}

// The sign-in windows on screen now.
int windowsShown() {
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowTitle() == QString::fromUtf8(WebViewSignInPresenter::windowTitle)) ++shown;
    }
    return shown;
}

class SignInWindowTest : public ::testing::Test {
protected:
    SignInWindowTest() : presenter_(WebViewSignInPresenter::make()) {
        server_.answer("GET", "/authorize", redirectTo(std::string(kScheme) + "://auth?code=main-code&state=s1"));
        server_.answer("GET", "/mixed", redirectTo("MSAuth.App.Cobaltmere.COBALTMERE://auth?code=mixed-code&state=s2"));
        server_.answer("GET", "/in-frame", redirectTo(std::string(kScheme) + "://auth?code=frame-code&state=s3"));
        server_.answer("GET", "/framed", html("<p>Sign in</p><iframe src=\"/in-frame\"></iframe>"));
        server_.answer("GET", "/two-frames", html("<iframe src=\"/in-frame\"></iframe><iframe src=\"/in-frame\"></iframe>"));
        server_.answer("GET", "/page", html("<p>Enter your password</p>"));
        // A page that keeps a cookie and moves on by itself, as the sign-in pages do.
        server_.answer("GET", "/set-cookie",
                       html("<script>location.replace('/after-cookie')</script>", {{"Set-Cookie", "signin=kept; Path=/; Max-Age=3600"}}));
        server_.answer("GET", "/after-cookie", redirectTo(std::string(kScheme) + "://auth?code=cookie-code"));
    }
    ~SignInWindowTest() override {
        // Any window a failed test left open is cancelled and closed before the next test.
        presenter_.reset();
        testing::deliverPosted();
    }

    std::string url(const std::string& path) const { return server_.baseURL() + path; }

    std::future<std::string> authorize(const std::string& path, const std::string& scheme = kScheme) {
        const std::shared_ptr<WebViewSignInPresenter> presenter = presenter_;
        return std::async(std::launch::async, [presenter, address = url(path), scheme] { return presenter->authorize(address, scheme); });
    }

    static void waitForAnswer(std::future<std::string>& answer) {
        testing::waitFor([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }

    // The error the call ended with; none when it returned an address.
    static std::optional<GraphAuthError> failure(std::future<std::string>& answer) {
        waitForAnswer(answer);
        try {
            answer.get();
        } catch (const GraphAuthError& error) {
            return error;
        }
        return std::nullopt;
    }

    std::vector<testsupport::LoopbackRequest> requestsTo(const std::string& path) const {
        std::vector<testsupport::LoopbackRequest> found;
        for (const auto& request : server_.requests()) {
            if (request.path == path) found.push_back(request);
        }
        return found;
    }

    LoopbackHTTPServer server_;
    std::shared_ptr<WebViewSignInPresenter> presenter_;
};

TEST_F(SignInWindowTest, TheWindowIsTheSignInWindow) {
    auto answer = authorize("/page");
    testing::waitFor([&] { return presenter_->window() != nullptr && !requestsTo("/page").empty(); });
    QWidget* window = presenter_->window();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Sign in to Microsoft 365"));
    EXPECT_EQ(window->size(), QSize(520, 680));
    EXPECT_TRUE(window->isVisible());
    window->close();
    EXPECT_EQ(failure(answer), GraphAuthError::signInCancelled());
}

// The address comes back whole, query and all, and the window is gone, from a redirect of the
// main frame, of a frame inside the page, and with the scheme in any letter case.
TEST_F(SignInWindowTest, TheRedirectIsCaughtInEveryFrameAndCase) {
    struct Case {
        const char* path;
        const char* scheme;
        const char* query;
    };
    const Case cases[] = {
        {"/authorize", kScheme, "code=main-code&state=s1"},
        {"/framed", kScheme, "code=frame-code&state=s3"},
        {"/mixed", kScheme, "code=mixed-code&state=s2"},
        {"/authorize", "MSAUTH.APP.COBALTMERE.COBALTMERE", "code=main-code&state=s1"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        auto answer = authorize(test.path, test.scheme);
        waitForAnswer(answer);
        const std::string address = answer.get();
        // The web engine writes the address with an empty path as "auth/"; the query is untouched.
        const QUrl caught(QString::fromStdString(address));
        EXPECT_EQ(caught.scheme(), QStringLiteral("msauth.app.cobaltmere.cobaltmere"));
        EXPECT_EQ(caught.host(), QStringLiteral("auth"));
        EXPECT_EQ(caught.query(QUrl::FullyEncoded).toStdString(), test.query);
        EXPECT_EQ(presenter_->window(), nullptr);
        testing::deliverPosted();
        EXPECT_EQ(windowsShown(), 0);
    }
}

// Ordinary pages keep the window open; with an empty callback scheme nothing is ever caught.
TEST_F(SignInWindowTest, OrdinaryPagesAndAnEmptySchemeKeepTheWindowOpen) {
    auto answer = authorize("/authorize", "");
    testing::waitFor([&] { return !requestsTo("/authorize").empty(); });
    testing::letTimersRun(std::chrono::milliseconds(200));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_NE(presenter_->window(), nullptr);
    presenter_->window()->close();
    EXPECT_EQ(failure(answer), GraphAuthError::signInCancelled());
    EXPECT_EQ(presenter_->window(), nullptr);
}

// Two frames redirect to the callback: the caller gets one answer and the presenter takes the
// next sign-in as usual.
TEST_F(SignInWindowTest, EachSignInGetsOneAnswer) {
    auto answer = authorize("/two-frames");
    waitForAnswer(answer);
    EXPECT_THAT(answer.get(), HasSubstr("code=frame-code"));
    testing::letTimersRun(std::chrono::milliseconds(100));
    auto next = authorize("/authorize");
    waitForAnswer(next);
    EXPECT_THAT(next.get(), HasSubstr("code=main-code"));
}

TEST_F(SignInWindowTest, ClosingTheWindowOrASecondSignInCancels) {
    auto first = authorize("/page");
    testing::waitFor([&] { return windowsShown() == 1; });
    auto second = authorize("/page");
    EXPECT_EQ(failure(first), GraphAuthError::signInCancelled());
    testing::waitFor([&] { return presenter_->window() != nullptr; });
    testing::deliverPosted();
    EXPECT_EQ(windowsShown(), 1);
    ASSERT_NE(presenter_->window(), nullptr);
    presenter_->window()->close();
    EXPECT_EQ(failure(second), GraphAuthError::signInCancelled());
    testing::deliverPosted();
    EXPECT_EQ(windowsShown(), 0);
}

// The cookie a sign-in page set travels within its own window and never into the next one.
TEST_F(SignInWindowTest, NoCookieOutlivesItsWindow) {
    auto first = authorize("/set-cookie");
    waitForAnswer(first);
    EXPECT_THAT(first.get(), HasSubstr("code=cookie-code"));
    const auto firstRequests = requestsTo("/after-cookie");
    ASSERT_EQ(firstRequests.size(), 1u);
    EXPECT_EQ(firstRequests[0].headers.count("cookie") ? firstRequests[0].headers.at("cookie") : "", "signin=kept");

    auto second = authorize("/after-cookie");
    waitForAnswer(second);
    second.get();
    const auto secondRequests = requestsTo("/after-cookie");
    ASSERT_EQ(secondRequests.size(), 2u);
    EXPECT_EQ(secondRequests[1].headers.count("cookie"), 0u);
}

// The same tests on an X11 display, as the owner's desktop shows the window.
TEST(SignInWindowUnderXvfb, TheWindowTestsPassOnAnX11Display) {
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "xvfb-run and Xvfb are not installed";
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) GTEST_SKIP() << "already on X11";
    const testing::ProgramRun run = testing::runUnderVirtualDisplay(
        QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SignInWindowTest.*")},
        {{QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1")},
         {QStringLiteral("GTEST_SHARD_INDEX"), std::nullopt},
         {QStringLiteral("GTEST_TOTAL_SHARDS"), std::nullopt},
         {QStringLiteral("GTEST_SHARD_STATUS_FILE"), std::nullopt}});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 6 tests.")) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("SKIPPED"))) << run.output;
}

}  // namespace
}  // namespace cobaltmere::app
