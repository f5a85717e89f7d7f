// The real program on a virtual X display: in a probe launch over an archive of named people,
// the owner opens the Help menu and chooses Report a Problem…; the report is saved where the
// dialog hook answers, holds none of the archive's names, numbers or addresses, no home folder
// and only this launch's log, and the toast says where it went. Needs Xvfb and xdotool.
#include "AppTestEnvironment.h"
#include "XDisplayDriver.h"

#include "Logging/Log.h"
#include "Support/CobaltmereStorage.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace cobaltmere::app {
namespace {

namespace fs = std::filesystem;

// Reads the bytes as they are. A file that is missing or can't be opened gives an empty string, so
// polling before the probe has written anything looks the same as having no facts yet.
std::string readReportFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// "412,8" becomes the point (412, 8). Text that does not split into exactly two parts, an empty
// value included, becomes (-1, -1), which pointAt below takes as "not written yet".
QPoint pointOf(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(','));
    return parts.size() == 2 ? QPoint(parts[0].toInt(), parts[1].toInt()) : QPoint(-1, -1);
}

TEST(RealProgramUnderXvfb, ReportAProblemSavesARedactedReportOfThisLaunch) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    testsupport::TempDirectory scratch;
    // The program's home: its log and settings live here, as in a real home folder.
    const fs::path home = scratch.path() / "home" / "ana.lima";
    // The last folder carries a person's name on purpose: a home path that slipped into the report
    // would then be caught by the name as well as by the whole path.
    fs::create_directories(home);

    testsupport::FixtureArchive fixture;
    const std::int64_t run = fixture.addImportRun({});
    const auto ana = fixture.addHandle({.address = "ana.lima@example.com", .firstImportID = run});
    const auto kim = fixture.addHandle({.address = "+15558675309", .firstImportID = run});
    const auto chat = fixture.addChat({.guid = "iMessage;+;chat42", .chatIdentifier = "chat42",
                                       .displayName = std::string("Lima Family Trip"), .handleIDs = {ana, kim},
                                       .firstImportID = run});
    // The text names a person and a street found in no other record here, so message content
    // leaking into the report shows up as "Kim" or "Rua Augusta".
    fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = ana, .sourceRowID = 1,
                        .text = u"Meet Kim Park at 12 Rua Augusta", .importID = run});
    fixture.accountForSource(run);
    fixture.rebuildStats(run);

    // A line of an earlier launch in the same log, which the report must leave out.
    const fs::path logFolder = home / ".local" / "state" / "Cobaltmere";
    fs::create_directories(logFolder);
    {
        logging::LogRecord earlier;
        earlier.time = std::chrono::system_clock::now() - std::chrono::minutes(5);
        // The subsystem is the one the report is expected to name further down. Filtering by
        // subsystem alone would therefore let this record through; its launch value and its time
        // are what set it apart.
        earlier.subsystem = "app.cobaltmere.Cobaltmere";
        earlier.launch = std::string(32, 'e');
        earlier.category = "launch";
        earlier.format = "an earlier launch wrote this";
        // The stream is a temporary, closed at the end of this statement, so the line is on disk
        // before the program starts.
        std::ofstream(logFolder / "Cobaltmere.log") << logging::encodeJSONLine(earlier) << "\n";
    }

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    const fs::path probe = scratch.path() / "probe";
    fs::create_directories(probe);
    const QString facts = QString::fromStdString((probe / "facts.txt").string());
    const int patienceMs = static_cast<int>(testing::patience.count());

    testing::CrashRecords crashes;
    QProcess program;
    QProcessEnvironment environment = display.environment();
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    // Where these variables are unset, the XDG folders default to places under HOME, such as
    // .local/state. One inherited from the developer's session would send the program past the log
    // written above and into real folders.
    environment.remove(QStringLiteral("XDG_STATE_HOME"));
    environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    environment.remove(QStringLiteral("XDG_CACHE_HOME"));
    environment.insert(QStringLiteral("COBALTMERE_TEST_DIAGNOSTICS_PROBE"), QString::fromStdString(probe.string()));
    crashes.watch(program, environment);
    program.setProcessEnvironment(environment);
    // Error output joins the normal output, so programOutput has both to show when a check fails.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(COBALTMERE_EXECUTABLE),
                  {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-report-problem"),
                   QStringLiteral("-cobaltmere.archive"), QString::fromStdString(fixture.root().string())});
    ASSERT_TRUE(program.waitForStarted(patienceMs));
    QString output;
    // Reading drains the process's buffer, so the text is gathered in output and every failure
    // message shows the whole of it up to then.
    const auto programOutput = [&] {
        output += QString::fromUtf8(program.readAll());
        return output.toStdString();
    };
    // Owns no memory: the deleter only kills the process and waits for its end. Declared after the
    // program, the display and the temporary folders, it runs before they are destroyed, also when
    // a failed ASSERT leaves the test early.
    const std::unique_ptr<QProcess, std::function<void(QProcess*)>> stopper(&program, [](QProcess* running) {
        if (running->state() == QProcess::NotRunning) return;
        running->kill();
        running->waitForFinished(static_cast<int>(testing::patience.count()));
    });
    testing::ProgramReport now;
    // Polls every 100 ms until the key has a value. The last reading stays in now, from which the
    // checks at the end take their values.
    const auto factHolds = [&](const char* key, int limitMs) {
        return testing::XDisplayDriver::waitUntil(
            [&] {
                now = testing::ProgramReport::parse(QString::fromStdString(readReportFile(facts.toStdString())));
                return !now.value(QString::fromUtf8(key)).isEmpty();
            },
            limitMs, 100);
    };

    ASSERT_TRUE(factHolds("helpMenu", patienceMs)) << programOutput();
    const std::optional<QString> window = display.waitForWindow(program.processId(), QStringLiteral("^cobaltmere$"));
    ASSERT_TRUE(window) << display.lastRun().toStdString() << "\n" << programOutput();
    // The probe writes its facts as they come, not a report a tenth of a second: each reading is
    // one, and a point is clicked once it has read the same for a second.
    const auto look = [&] {
        // Refreshes now and hands back a copy of the same reading, so a press and the later checks
        // work from the same facts.
        return now = testing::ProgramReport::parse(QString::fromStdString(readReportFile(facts.toStdString())) +
                                                   QStringLiteral("\nend"));
    };
    // The target is a rectangle of one pixel at the written point. Before the point is known there
    // is no rectangle, and so nothing to click.
    const auto pointAt = [](const char* key) {
        return [key](const testing::ProgramReport& report) -> std::optional<QRect> {
            const QPoint at = pointOf(report.value(QString::fromUtf8(key)));
            if (at.x() < 0) return std::nullopt;
            return QRect(at, QSize(1, 1));
        };
    };
    // The key is copied into the returned function, while look is held by reference and has to
    // outlive it.
    const auto written = [&](const char* key) {
        return [&look, key] { return !look().value(QString::fromUtf8(key)).isEmpty(); };
    };
    const testing::XDisplayDriver::Press how{.ended = [&] { return program.state() == QProcess::NotRunning; }};
    // The two presses form a chain: the first is done once the facts hold reportItem, and that
    // value is the place the second one clicks.
    ASSERT_TRUE(display.press(look, pointAt("helpMenu"), *window, written("reportItem"), how))
        << display.lastRun().toStdString() << programOutput();
    ASSERT_TRUE(display.press(look, pointAt("reportItem"), QString(), written("toast"), how)) << programOutput();
    ASSERT_TRUE(factHolds("toast", patienceMs)) << programOutput();

    const QString suggested = now.value(QStringLiteral("suggested"));
    EXPECT_TRUE(suggested.startsWith(QStringLiteral("Cobaltmere diagnostics 20"))) << suggested.toStdString();
    EXPECT_TRUE(suggested.endsWith(QStringLiteral(".txt")));
    EXPECT_EQ(now.value(QStringLiteral("toast")), QStringLiteral("Diagnostics saved to ") + suggested + QStringLiteral("."));
    // The dialog hook saves into the probe folder under the suggested name, so this path can be
    // built without asking the program.
    const fs::path saved = probe / suggested.toStdString();
    EXPECT_EQ(now.value(QStringLiteral("revealed")), QString::fromStdString(saved.string()));
    const std::string report = readReportFile(saved);
    // An empty report would pass every "not found" check below, and a missing file reads as empty,
    // so the test must stop here.
    ASSERT_FALSE(report.empty());
    EXPECT_TRUE(report.starts_with("Cobaltmere diagnostics, ")) << report;
    EXPECT_NE(report.find("log line(s) from app.cobaltmere.Cobaltmere"), std::string::npos) << report;
    EXPECT_EQ(report.find("0 log line(s)"), std::string::npos) << report;
    EXPECT_EQ(report.find("an earlier launch wrote this"), std::string::npos) << report;
    // Fragments are searched for rather than whole values. "5558675309" also finds the number
    // without its +1, "Lima" finds the chat's title, and "ana.lima" finds both the address and the
    // home folder.
    for (const std::string& secret : std::vector<std::string>{std::string("ana.lima"), std::string("Ana"), std::string("Lima"), std::string("Kim"),
                                     std::string("5558675309"), std::string("Rua Augusta"), std::string("example.com"),
                                     home.string(), scratch.path().string(), fixture.root().string()}) {
        EXPECT_EQ(report.find(secret), std::string::npos) << secret << " in\n" << report;
    }
}

}  // namespace
}  // namespace cobaltmere::app
