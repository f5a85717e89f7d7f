// File › Find Names… in the real program on a virtual X display, over a fixture archive with a
// conversation and suggested names: the owner's hands (xdotool) open the File menu and choose
// Find Names…, and the Names sheet opens over the main window with no focused row. The program
// only reports what it shows. Needs Xvfb and xdotool; skipped without them.
#include "AppTestEnvironment.h"
#include "XDisplayDriver.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace cobaltmere::app {
namespace {

TEST(RealProgramUnderXvfb, FindNamesFromTheFileMenuOpensTheNamesSheet) {
    if (const QStringList missing = testing::XDisplayDriver::missingPrograms(); !missing.isEmpty()) {
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString()
                     << " not installed (Debian packages xvfb and xdotool); Find Names… is not driven";
    }
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto dee = fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    const auto chat =
        fixture.addChat({.guid = "SMS;-;+14155550101", .chatIdentifier = "+14155550101", .service = "SMS", .handleIDs = {dee}});
    fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = dee, .date = 1'700'000'000.0, .sourceRowID = 1,
                        .text = u"Hi, it's Dee Lane, this is my new number"});
    fixture.rebuildStats();
    fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Dee Lane", .source = "text",
                           .evidence = "“Hi, it's Dee Lane, this is my new number”", .confidence = 0.6});

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testsupport::TempDirectory scratch;
    const QString folder = QString::fromStdString((scratch.path() / "probe").string());
    std::filesystem::create_directories(scratch.path() / "probe");
    const int patienceMs = static_cast<int>(testing::patience.count());

    QProcess program;
    QProcessEnvironment environment = display.environment();
    for (const auto& [name, value] : testing::homeIn(scratch.path() / "home")) {
        if (value) environment.insert(name, *value);
    }
    environment.insert(QStringLiteral("COBALTMERE_TEST_NAMES_PROBE"), folder);
    for (const char* sharding : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"})
        environment.remove(QString::fromUtf8(sharding));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(COBALTMERE_EXECUTABLE),
                  {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-find-names"),
                   QStringLiteral("-cobaltmere.archive"), QString::fromStdString(fixture.root().string())});
    ASSERT_TRUE(program.waitForStarted(patienceMs));
    QString output;
    const auto programOutput = [&] {
        output += QString::fromUtf8(program.readAll());
        return output.toStdString();
    };
    const std::unique_ptr<QProcess, std::function<void(QProcess*)>> stopper(&program, [](QProcess* running) {
        if (running->state() == QProcess::NotRunning) return;
        running->kill();
        running->waitForFinished(static_cast<int>(testing::patience.count()));
    });

    testing::ProgramReport now;
    const auto reportHolds = [&](const std::function<bool(const testing::ProgramReport&)>& condition) {
        return testing::XDisplayDriver::waitUntil(
            [&] {
                now = testing::ProgramReport::read(folder + QStringLiteral("/report.txt"));
                return now.isComplete() && condition(now);
            },
            patienceMs, 100);
    };
    const auto is = [](const testing::ProgramReport& report, const char* key, const char* value) {
        return report.value(QString::fromUtf8(key)) == QString::fromUtf8(value);
    };

    ASSERT_TRUE(reportHolds([&](const auto& report) {
        return is(report, "archive", "open") && report.rect(QStringLiteral("fileMenu"));
    })) << now.text().toStdString() << programOutput();
    const std::optional<QString> window = display.waitForWindow(program.processId(), QStringLiteral("^cobaltmere$"));
    ASSERT_TRUE(window) << display.lastRun().toStdString() << "\n" << programOutput();
    EXPECT_TRUE(is(now, "sheet", "hidden"));

    ASSERT_TRUE(display.clickIn(*window, now.rect(QStringLiteral("fileMenu"))->center())) << display.lastRun().toStdString();
    ASSERT_TRUE(reportHolds([&](const auto& report) {
        return is(report, "menuOpen", "1") && report.rect(QStringLiteral("findNamesItem"));
    })) << now.text().toStdString() << programOutput();
    EXPECT_TRUE(is(now, "findNamesEnabled", "1"));
    ASSERT_TRUE(display.click(now.rect(QStringLiteral("findNamesItem"))->center()));

    ASSERT_TRUE(reportHolds([&](const auto& report) { return is(report, "sheet", "shown"); }))
        << now.text().toStdString() << programOutput();
    EXPECT_TRUE(is(now, "sheetModal", "1"));
    EXPECT_TRUE(is(now, "sheetParent", "main"));
    EXPECT_TRUE(is(now, "sheetFocus", ""));
    ASSERT_TRUE(reportHolds([&](const auto& report) { return is(report, "sheetGroups", "1"); }))
        << now.text().toStdString();

    QFile finish(folder + QStringLiteral("/finish"));
    ASSERT_TRUE(finish.open(QIODevice::WriteOnly));
    finish.close();
    EXPECT_TRUE(program.waitForFinished(patienceMs)) << programOutput();
}

}  // namespace
}  // namespace cobaltmere::app
