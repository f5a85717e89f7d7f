// The program's graphics at launch: X11's OpenGL integration off unless the environment chose
// one, Qt's one expected warning about it kept out of the output, and the web engine still
// printing a conversation to PDF on an X11 display set up that way.
#include "App/LaunchGraphics.h"

#include "AppTestEnvironment.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QStandardPaths>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace cobaltmere::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets the variable for the test's length and puts back what was there.
class X11GLVariable {
public:
    explicit X11GLVariable(const char* value) {
        if (const char* before = std::getenv(LaunchGraphics::kX11GLVariable)) before_ = before;
        set(value);
    }
    ~X11GLVariable() { set(before_ ? before_->c_str() : nullptr); }
    static void set(const char* value) {
        if (value != nullptr) ::setenv(LaunchGraphics::kX11GLVariable, value, 1);
        else ::unsetenv(LaunchGraphics::kX11GLVariable);
    }
    static std::optional<std::string> current() {
        const char* value = std::getenv(LaunchGraphics::kX11GLVariable);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

private:
    std::optional<std::string> before_;
};

TEST(LaunchGraphics, TurnsX11GLOffUnlessTheEnvironmentChoseAnIntegration) {
    struct Case {
        const char* what;
        const char* before;
        bool turnedOff;
        const char* after;
    };
    const Case cases[] = {
        {"nothing chosen", nullptr, true, "none"},
        {"GLX chosen", "xcb_glx", false, "xcb_glx"},
        {"EGL chosen", "xcb_egl", false, "xcb_egl"},
        {"an empty name, which Qt reads as none chosen", "", true, "none"},
    };
    for (const Case& test : cases) {
        const X11GLVariable variable(test.before);
        EXPECT_EQ(LaunchGraphics::turnX11GLOffUnlessChosen(), test.turnedOff) << test.what;
        EXPECT_EQ(X11GLVariable::current(), std::optional<std::string>(test.after)) << test.what;
    }
}

TEST(LaunchGraphics, DropsOnlyTheWarningThatX11HasNoGLContext) {
    struct Case {
        QtMsgType type;
        const char* message;
        bool dropped;
    };
    const Case cases[] = {
        {QtWarningMsg, "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are enabled", true},
        {QtWarningMsg, "QXcbConnection: XCB error: 3 (BadWindow)", false},
        {QtCriticalMsg, "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL are enabled", false},
        {QtWarningMsg, "Cannot create platform OpenGL context", false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(LaunchGraphics::isExpectedRefusal(test.type, QString::fromUtf8(test.message)), test.dropped)
            << test.message;
    }
}

// Run by the next test inside a test program of its own on an X11 display: the shared context the
// web engine looks for exists, and X11 refused to make it a GL context.
TEST(LaunchGraphics, OnX11TheSharedContextIsMadeWithoutGL) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "runs on an X11 display, inside TheWebEnginePrintsAPdfOnX11WithGLOff";
    }
    ASSERT_NE(QOpenGLContext::globalShareContext(), nullptr);
    EXPECT_FALSE(QOpenGLContext::globalShareContext()->isValid());
}

// The web engine prints as the program starts it: this test program again, on a virtual X11
// display, left to make the program's own choice of GL integration, prints a long conversation
// to PDF and reads its pages back with poppler.
TEST(LaunchGraphics, TheWebEnginePrintsAPdfOnX11WithGLOff) {
    if (!testing::hasVirtualDisplay()) GTEST_SKIP() << "xvfb-run and Xvfb are not installed";
    if (QStandardPaths::findExecutable(QStringLiteral("pdfinfo")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty()) {
        GTEST_SKIP() << "poppler-utils is not installed";
    }
    const testing::ProgramRun run = testing::runUnderVirtualDisplay(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_filter=ConversationExport.APdfCarriesTheHeaderAndPageLabelsOnEveryPage:"
                        "LaunchGraphics.OnX11TheSharedContextIsMadeWithoutGL")},
        {{QString::fromLatin1(LaunchGraphics::kX11GLVariable), std::nullopt},
         {QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1")}});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 2 tests.")) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("SKIPPED"))) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("Cannot create platform OpenGL context"))) << run.output;
}

}  // namespace
}  // namespace cobaltmere::app
