// The application's tests: one GoogleTest program with one QApplication, drawn offscreen.
#include "AppTestEnvironment.h"
#include "App/LaunchGraphics.h"
#include "Media/MediaHelperPool.h"
#include "Names/WebViewSignInPresenter.h"
#include "Support/CobaltmereEnvironment.h"
#include "Support/WorkerPools.h"
#include "Views/Transcript/PDFPrinter.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

// Tests share a process, a share of them each: one that left a mouse button held in QTest's eyes (a
// double click without its release) would turn the next test's pointer moves into drags.
class FreshMouse final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { QTestPrivate::qtestMouseButtons = Qt::NoButton; }
};

}  // namespace

// In a build under the sanitizers: the HEVC encoder that makes the HEIC fixtures keeps some
// memory of its own for the life of the process, and fontconfig its caches.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    // The words, numbers and dates the tests expect are those of English in UTC, as CTest runs
    // the program; a direct run from any shell gets the same before anything reads the locale or
    // the zone. A test about another locale or zone sets its own for its while.
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A test run, as the program tells one, before anything asks: its hosts keep no decisions
    // for a next launch (hosts of different tests would share them, and each would hold its
    // writes while it read them), and its settings and secrets stay in a suite and in memory of
    // their own. The answer is kept for the process; the variable is taken out again so that
    // the programs the tests start (the real program under a virtual display) are not test runs.
    constexpr const char* testRunner = "XCTestConfigurationFilePath";
    ::setenv(testRunner, "cobaltmere_app_tests", 1);
    if (!cobaltmere::app::CobaltmereEnvironment::isTesting()) std::abort();
    ::unsetenv(testRunner);
    // A run given its tests by name (a test that starts this program again for one test) runs
    // exactly those: a shard's share, inherited from the parent, would leave it nothing to run.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gtest_filter=")) {
            for (const char* sharding : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"})
                ::unsetenv(sharding);
        }
    }
    // CTest sets this too; a direct run of the program must not need a display either.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    cobaltmere::app::testing::isolateFromOwnersFiles();
    cobaltmere::app::testing::failOnNegativeWidgetSizes();
    // Tests wait for pictures however slowly a busy machine decodes them; the limit itself is
    // tested with a helper that hangs on purpose.
    cobaltmere::app::media::MediaHelperPool::setSharedTimeLimit(cobaltmere::app::testing::patience);
    // Graphics as the program sets them up, so the web engine prints here as it does there.
    cobaltmere::app::LaunchGraphics graphics;
    // As the program does before its application object: the engine may run as root.
    cobaltmere::app::PDFPrinter::prepareProcess();
    cobaltmere::app::WebViewSignInPresenter::registerCallbackScheme();
    QApplication application(argc, argv);
    graphics.applicationMade();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshMouse);
    const int status = RUN_ALL_TESTS();
    // As the program does: what the last test left running ends before the application does.
    cobaltmere::app::waitForBackgroundWork();
    return status;
}
