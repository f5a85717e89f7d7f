// The end of the process while a thread it does not wait for still runs (a look at a disk that
// answers late, a decision being kept): the log such a thread writes to is still there while the
// process's static objects go, and the process ends with its own status, not a crash.
#include "AppTestEnvironment.h"

#include "Logging/Log.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace cobaltmere::app {
namespace {

std::atomic<bool> endHeldOpen{false};

// Made before main, so it goes after every static object made since, the log's among them: in
// the child below, it keeps the end of the process open a while for the thread still logging.
struct HoldsTheEndOpen {
    ~HoldsTheEndOpen() {
        if (endHeldOpen) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
} holdsTheEndOpen;

TEST(ProcessEndChild, EndsWhileAThreadLogs) {
    const char* folder = std::getenv("COBALTMERE_TEST_END_LOG_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "run by ProcessEnd only";
    logging::installSink(std::make_shared<logging::FileLogSink>(folder));
    static std::atomic<int> written{0};
    std::thread([] {
        const logging::Logger log("worker");
        for (;;) {
            log.notice("still at work, line {}", {logging::publicArgument(std::to_string(written.load()))});
            ++written;
        }
    }).detach();
    while (written < 10) std::this_thread::yield();
    endHeldOpen = true;
    std::exit(3);
}

TEST(ProcessEnd, AThreadStillLoggingAsTheProcessEndsLeavesItsStatusAlone) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        testsupport::TempDirectory logs;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("COBALTMERE_TEST_END_LOG_FOLDER"), QString::fromStdString(logs.path().string()));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=ProcessEndChild.EndsWhileAThreadLogs")});
        ASSERT_TRUE(child.waitForStarted(static_cast<int>(testing::patience.count())));
        const bool ended = child.waitForFinished(static_cast<int>(testing::patience.count()));
        if (!ended) {
            child.kill();
            child.waitForFinished();
        }
        const std::string output = child.readAll().toStdString();
        ASSERT_TRUE(ended) << "the child never ended\n" << output;
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "signal " << child.exitCode() << "\n" << output;
        EXPECT_EQ(child.exitCode(), 3) << output;
    }
}

}  // namespace
}  // namespace cobaltmere::app
