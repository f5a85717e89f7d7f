// Quitting the real program on a virtual X display while it is busy making pictures: the owner
// opens a conversation of many large photos and quits with Ctrl+Q before they are drawn. The
// program ends cleanly, with nothing left touching what has gone; built with the sanitizers, it
// reports nothing. Needs Xvfb and xdotool.
#include "AppTestEnvironment.h"
#include "MediaFixtures.h"
#include "XDisplayDriver.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace cobaltmere::app {
namespace {

// What a sanitizer prints when it finds a fault, a leak included.
bool hasSanitizerReport(const QString& output) {
    for (const char* mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        if (output.contains(QString::fromUtf8(mark))) return true;
    }
    return false;
}

TEST(RealProgramUnderXvfb, QuittingWhileAConversationsPhotosAreBeingMadeEndsCleanly) {
    const QStringList missing = testing::XDisplayDriver::missingPrograms();
    if (!missing.isEmpty()) {
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString()
                     << " not installed (Debian packages xvfb and xdotool); the program is not driven";
    }
    // A conversation of photos as a phone takes them, each a different picture (the store keeps
    // one copy of equal files), so the media workers are still decoding when the owner quits.
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto ana = fixture.addHandle({.address = "+15550017", .normalized = "15550017"});
    const auto chat =
        fixture.addChat({.guid = "iMessage;-;+15550017", .chatIdentifier = "+15550017", .handleIDs = {ana}});
    constexpr int photos = 36;
    for (int i = 0; i < photos; ++i) {
        const std::string name = "p" + std::to_string(i);
        const bool heic = i % 6 == 0;
        const std::string bytes = heic ? testing::heic(2016 - i, 1512, 1, 0)
                                       : testing::jpegWithOrientation(4032 - i, 3024, i % 2 ? 6 : 1, 80);
        const auto message = fixture.addMessage(
            {.guid = name, .chatID = chat, .senderHandleID = ana, .date = 1'700'000'000.0 + i * 60.0, .text = u""});
        const auto id =
            fixture.addAttachment({.guid = name + "-file",
                                   .messageID = message,
                                   .transferName = "IMG_" + std::to_string(1000 + i) + (heic ? ".HEIC" : ".JPG"),
                                   .uti = heic ? "public.heic" : "public.jpeg",
                                   .mimeType = heic ? "image/heic" : "image/jpeg",
                                   .totalBytes = static_cast<std::int64_t>(bytes.size())});
        fixture.linkBlob(id, fixture.storeBlob(bytes, "image"));
        fixture.addAttachmentState(id, "verified");
    }
    fixture.rebuildStats();

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testsupport::TempDirectory scratch;
    std::filesystem::create_directories(scratch.path() / "home");
    const QString folder = QString::fromStdString((scratch.path() / "probe").string());
    const int patienceMs = static_cast<int>(testing::patience.count());
    QProcess program;
    QProcessEnvironment environment = display.environment();
    for (const auto& [name, value] : testing::homeIn(scratch.path() / "home")) {
        if (value) environment.insert(name, *value);
    }
    environment.insert(QStringLiteral("COBALTMERE_TEST_SEARCH_PROBE"), folder);
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
    // Built with AddressSanitizer, the program's own code is checked; the keyboard library of the
    // X display copies strings that end where their length says, not at a NUL, which the strict
    // string checks of the data side's tests take for an overflow.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":strict_string_checks=0"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(COBALTMERE_EXECUTABLE),
                  {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-quit-while-busy"),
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
                       if (program.state() == QProcess::NotRunning) return true;
                       now = testing::ProgramReport::read(folder + QStringLiteral("/report.txt"));
                       return now.isComplete() && condition(now);
                   },
                   patienceMs, 50) &&
               program.state() != QProcess::NotRunning;
    };
    const QString chatID = QString::number(chat);
    const auto conversationRow = [&](const testing::ProgramReport& report) -> std::optional<QRect> {
        for (const QString& row : report.values(QStringLiteral("conversation"))) {
            const QStringList parts = row.split(QLatin1Char('|'));
            if (parts.size() == 2 && parts[0] == chatID) return testing::ProgramReport::parseRect(parts[1]);
        }
        return std::nullopt;
    };

    ASSERT_TRUE(reportHolds([&](const auto& report) {
        return report.value(QStringLiteral("archive")) == QStringLiteral("open") && conversationRow(report);
    })) << now.text().toStdString()
        << programOutput();
    const std::optional<QString> window = display.waitForWindow(program.processId(), QStringLiteral("^cobaltmere$"));
    ASSERT_TRUE(window) << display.lastRun().toStdString() << "\n" << programOutput();
    ASSERT_TRUE(display.focus(*window));
    ASSERT_TRUE(display.click(conversationRow(now)->center())) << display.lastRun().toStdString();
    QElapsedTimer sinceOpened;
    sinceOpened.start();
    // The conversation is open and its photos are being made: the owner quits.
    ASSERT_TRUE(reportHolds([&](const auto& report) {
        return report.value(QStringLiteral("shownConversation")) == chatID &&
               report.value(QStringLiteral("pictureRequests")).toInt() > 0;
    })) << now.text().toStdString()
        << programOutput();
    ASSERT_TRUE(display.key(QStringLiteral("ctrl+q"))) << display.lastRun().toStdString();
    const qint64 quitAfterMs = sinceOpened.elapsed();
    RecordProperty("quit_after_opening_ms", static_cast<int>(quitAfterMs));

    ASSERT_TRUE(program.waitForFinished(patienceMs)) << "the program did not end after Ctrl+Q\n" << programOutput();
    const std::string said = programOutput();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(program.exitCode(), 0) << said;
    EXPECT_FALSE(hasSanitizerReport(output)) << said;
}

}  // namespace
}  // namespace cobaltmere::app
