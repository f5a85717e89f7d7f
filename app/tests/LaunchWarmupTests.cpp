// The launch warm-up: its font and symbol pass counts what the font database and the bundled
// symbols say, it runs once per process, and its log lines show milliseconds with one decimal;
// the first window waits for its own pass on a worker, never on the GUI thread.
#include "App/LaunchWarmup.h"

#include "AppTestEnvironment.h"

#include "Logging/Log.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QThread>
#include <QTimer>
#include <QFontInfo>
#include <QRawFont>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace cobaltmere::app {
namespace {

namespace Warmup = LaunchWarmup;

// Installs a memory sink for the test's lifetime and gives back the one it replaced.
struct CapturedLog {
    CapturedLog() : sink(std::make_shared<logging::MemoryLogSink>()), previous(logging::installSink(sink)) {}
    ~CapturedLog() { logging::installSink(previous); }
    std::vector<logging::LogRecord> launchRecords() const {
        std::vector<logging::LogRecord> found;
        for (const auto& record : sink->records()) {
            if (record.category == "launch") found.push_back(record);
        }
        return found;
    }
    std::shared_ptr<logging::MemoryLogSink> sink;
    std::shared_ptr<logging::LogSink> previous;
};

// Counts the ticks of a 10 ms timer: the GUI thread turning its events.
struct Ticks {
    Ticks() {
        QObject::connect(&timer, &QTimer::timeout, [this] { ++count; });
        timer.start(10);
    }
    QTimer timer;
    int count = 0;
};

TEST(LaunchWarmupFirstWindow, TheWindowWaitsForThePassOnAWorkerWhileTheGuiThreadTurns) {
    const auto [gate, openAtTheEnd] = testing::WorkerGate::make();
    QObject context;
    int built = 0;
    QThread* builtOn = nullptr;
    Warmup::beforeFirstWindow(context, [&] {
        ++built;
        builtOn = QThread::currentThread();
    }, [gate = gate] { gate->pass(); }, std::chrono::minutes(10));
    ASSERT_FALSE(gate->wasReachedOnGuiThread()) << "the pass ran on the GUI thread";
    EXPECT_EQ(built, 0) << "the window was built before the pass";
    testing::waitFor([&] { return gate->isWaiting(); });

    const Ticks ticks;
    testing::waitFor([&] { return ticks.count >= 5; });
    EXPECT_EQ(built, 0) << "the window was built while the pass still ran";

    gate->open();
    testing::waitFor([&] { return built > 0; });
    EXPECT_EQ(builtOn, QThread::currentThread());
    Warmup::waitForFontsAndSymbols();
    testing::deliverPosted();
    EXPECT_EQ(built, 1);
    EXPECT_EQ(gate->passes(), 1);
}

TEST(LaunchWarmupFirstWindow, APassThatOutlastsItsPatienceLetsTheWindowBeBuiltOnce) {
    const auto [gate, openAtTheEnd] = testing::WorkerGate::make();
    QObject context;
    int built = 0;
    Warmup::beforeFirstWindow(context, [&] { ++built; }, [gate = gate] { gate->pass(); }, std::chrono::milliseconds(50));
    testing::waitFor([&] { return built > 0; });
    // On a busy machine the window's patience may run out before the pass has even begun; either
    // way the pass is still under way, held at the gate, once the window is built.
    testing::waitFor([&] { return gate->isWaiting(); });
    EXPECT_EQ(built, 1);
    gate->open();
    Warmup::waitForFontsAndSymbols();
    testing::deliverPosted();
    EXPECT_EQ(built, 1) << "the pass's end built the window again";

    // Gone before the pass ends: nothing is built.
    int builtForGone = 0;
    const auto [second, openSecondAtTheEnd] = testing::WorkerGate::make();
    {
        QObject gone;
        Warmup::beforeFirstWindow(gone, [&] { ++builtForGone; }, [second = second] { second->pass(); },
                                  std::chrono::minutes(10));
        testing::waitFor([&] { return second->isWaiting(); });
    }
    second->open();
    Warmup::waitForFontsAndSymbols();
    testing::deliverPosted();
    EXPECT_EQ(builtForGone, 0);
}

// DejaVu Sans is part of the machine's set-up; it covers Latin, Cyrillic and Greek, not Han.
QFont dejaVuSans() { return QFont(QStringLiteral("DejaVu Sans"), 11); }

TEST(LaunchWarmupStart, BothPassesRunOnceEachOnTheirOwnThreads) {
    // Runs before the tests below write the report by hand. An earlier test of this program may
    // have launched already: the warm-up is once per process.
    Warmup::start();
    const auto finished = [] {
        const Warmup::Report& report = Warmup::report();
        return report.backgroundOnMainThread == false && report.mainOnMainThread == true;
    };
    testing::waitFor(finished);
    const Warmup::Report first = Warmup::report();
    ASSERT_TRUE(first.startMilliseconds);
    EXPECT_LE(first.fallbackFonts, 10);
    EXPECT_LE(first.symbols, 16);

    // A second start changes nothing: no new passes, no new lines, the same timings.
    CapturedLog log;
    Warmup::start();
    // What a second pass would do: a background pass that posts its report, and the views'
    // pass a moment later.
    Warmup::waitForFontsAndSymbols();
    testing::deliverPosted();
    testing::letTimersRun(std::chrono::milliseconds(500));
    EXPECT_TRUE(log.launchRecords().empty());
    EXPECT_EQ(Warmup::report(), first);
}

TEST(LaunchWarmupFonts, ASampleCountsOnceWhenItsFirstCharacterNeedsAnotherFont) {
    const QFont base = dejaVuSans();
    if (QFontInfo(base).family() != QStringLiteral("DejaVu Sans")) GTEST_SKIP() << "DejaVu Sans is not installed";

    // Covered from the first character on: never a fallback, whatever follows.
    const std::u16string_view covered[] = {u"Hello", u"Привет", u"Γειά", u"Hello 你好"};
    EXPECT_EQ(Warmup::warmFontsAndSymbols(base, covered, {}).fallbackFonts, 0);

    if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty()) {
        GTEST_SKIP() << "no font for Han characters is installed";
    }
    // Han text is drawn in another font; a sample counts once however many characters need it.
    const std::u16string_view han[] = {u"你好", u"你好你好你好你好", u"Hello"};
    EXPECT_EQ(Warmup::warmFontsAndSymbols(base, han, {}).fallbackFonts, 2);
}

TEST(LaunchWarmupFonts, WithoutADesktopFontThePassUsesHelveticaAndComparesWithWhatItResolvedTo) {
    QFont nameless;
    nameless.setFamilies({});
    nameless.setFamily(QString());
    nameless.setPointSizeF(13);
    const QFont base = Warmup::baseFont(nameless);
    EXPECT_EQ(base.family(), QStringLiteral("Helvetica"));
    EXPECT_EQ(base.pointSizeF(), 13);
    // "Helvetica" is usually drawn in a font of another name; Latin text still needs no fallback.
    const std::u16string_view latin[] = {u"Hello", u"Cobaltmere"};
    EXPECT_EQ(Warmup::warmFontsAndSymbols(base, latin, {}).fallbackFonts, 0);

    const QFont named = dejaVuSans();
    EXPECT_EQ(Warmup::baseFont(named), named);
}

TEST(LaunchWarmupSymbols, OnlyBundledSymbolsCount) {
    // "info.circle" and "tray" are bundled with the application; the others are not.
    const std::string_view names[] = {"info.circle", "no.such.symbol", "tray", ""};
    const auto pass = Warmup::warmFontsAndSymbols(dejaVuSans(), {}, names);
    EXPECT_EQ(pass.symbols, 2);
    EXPECT_EQ(pass.fallbackFonts, 0);
    EXPECT_TRUE(pass.onMainThread);
    EXPECT_GE(pass.milliseconds, 0);
}

TEST(LaunchWarmupLog, MillisecondsShowOneDecimalPlace) {
    const struct {
        double milliseconds;
        const char* shown;
    } cases[] = {{0, "0.0"}, {12.34, "12.3"}, {12.36, "12.4"}, {0.04, "0.0"}, {1500, "1500.0"}, {99.96, "100.0"}};
    for (const auto& example : cases) {
        EXPECT_EQ(Warmup::oneDecimal(example.milliseconds), example.shown) << example.milliseconds;
    }
}

TEST(LaunchWarmupLog, EachPassWritesItsLineAndKeepsItsTimings) {
    CapturedLog log;
    Warmup::recordFontsAndSymbols({.milliseconds = 41.26, .onMainThread = false, .fallbackFonts = 3, .symbols = 15});
    Warmup::warmViews();
    const auto records = log.launchRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, logging::Level::notice);
    EXPECT_EQ(records[0].rendered(), "launch warm-up, off the main thread: 41.3 ms, 3 fallback fonts, 15 symbols");
    EXPECT_EQ(records[0].redacted(), records[0].rendered());

    const Warmup::Report& report = Warmup::report();
    EXPECT_EQ(report.backgroundMilliseconds, 41.26);
    EXPECT_EQ(report.backgroundOnMainThread, false);
    EXPECT_EQ(report.fallbackFonts, 3);
    EXPECT_EQ(report.symbols, 15);
    ASSERT_TRUE(report.mainMilliseconds);
    EXPECT_EQ(report.mainOnMainThread, true);
    EXPECT_EQ(records[1].level, logging::Level::notice);
    EXPECT_EQ(records[1].rendered(), "launch warm-up, main thread: " + Warmup::oneDecimal(*report.mainMilliseconds) + " ms");
}

}  // namespace
}  // namespace cobaltmere::app
