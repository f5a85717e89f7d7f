// File › Find Names… in the real program on a virtual X display, over a fixture archive with a
// conversation and suggested names: the owner's hands (xdotool) open the File menu and choose
// Find Names…, and the Names sheet opens over the main window with no focused row; and Find
// Names with a model on this computer that does not answer. The program only reports what it
// shows. Needs Xvfb and xdotool; skipped without them.
#include "AppTestEnvironment.h"
#include "ProbedProgram.h"
#include "XDisplayDriver.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

namespace cobaltmere::app {
namespace {

// The program runs as a separate process and is not called directly. It writes what it shows to a
// report in the probe folder, and the test polls that report, finds controls through it and sends
// real input through the display. Each press therefore waits for a reported state first, since a
// control that is not yet laid out has no rectangle to aim at.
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
    // The normalized value has the same digits as the handle added above, and that is what ties
    // the suggestion to the conversation's number. One number with one name gives the single group
    // awaited at the end.
    fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Dee Lane", .source = "text",
                           .evidence = "“Hi, it's Dee Lane, this is my new number”", .confidence = 0.6});

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testsupport::TempDirectory scratch;
    // The folder carries traffic both ways: the program's report comes out of it and the finish
    // file goes into it. It is created before the program starts.
    const QString folder = QString::fromStdString((scratch.path() / "probe").string());
    std::filesystem::create_directories(scratch.path() / "probe");
    const int patienceMs = static_cast<int>(testing::patience.count());

    // Declared before the process, so it is destroyed after it and is still there for the whole
    // life of the program it watches.
    testing::CrashRecords crashes;
    QProcess program;
    QProcessEnvironment environment = display.environment();
    // Points the program at a scratch home so the run does not use the real user's settings. Names
    // without a value are skipped here, not set to empty.
    for (const auto& [name, value] : testing::homeIn(scratch.path() / "home")) {
        if (value) environment.insert(name, *value);
    }
    environment.insert(QStringLiteral("COBALTMERE_TEST_NAMES_PROBE"), folder);
    // These variables describe how this test run is split up. The child would inherit them, so
    // they are taken out of its environment.
    for (const char* sharding : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"})
        environment.remove(QString::fromUtf8(sharding));
    crashes.watch(program, environment);
    // The process keeps its own copy of the environment, so each change has to be made before this
    // call; a later one would not reach the program.
    program.setProcessEnvironment(environment);
    // Error output is merged into standard output, so the single read in programOutput picks up
    // both for the failure messages.
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(COBALTMERE_EXECUTABLE),
                  {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-find-names"),
                   QStringLiteral("-cobaltmere.archive"), QString::fromStdString(fixture.root().string())});
    ASSERT_TRUE(program.waitForStarted(patienceMs));
    QString output;
    // Reading drains the process's buffer, so the text is added to what came before. Each call
    // returns everything printed so far, not just the newest part.
    const auto programOutput = [&] {
        output += QString::fromUtf8(program.readAll());
        return output.toStdString();
    };
    // The pointer does not own the process; it only runs its deleter at the end of the scope. A
    // failed ASSERT returns from the test at once, and this still ends the program. It is declared
    // after the process, so it runs before the process object is destroyed, and it does nothing if
    // the program has already exited.
    const std::unique_ptr<QProcess, std::function<void(QProcess*)>> stopper(&program, [](QProcess* running) {
        if (running->state() == QProcess::NotRunning) return;
        running->kill();
        running->waitForFinished(static_cast<int>(testing::patience.count()));
    });

    // Holds the report read last. The waits and the presses both overwrite it, so the checks that
    // follow and the failure messages speak of the state that was just seen.
    testing::ProgramReport now;
    // Reads the report again every 100 ms until the condition holds or the patience runs out. An
    // incomplete report does not count, so a half-written one cannot satisfy the condition by
    // accident.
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
    // Fixes the starting state, so that "shown" later on can only come from the menu choice.
    EXPECT_TRUE(is(now, "sheet", "hidden"));

    const auto look = [&] { return now = testing::ProgramReport::read(folder + QStringLiteral("/report.txt")); };
    // Makes a check that the driver can call later. The condition is captured by value because the
    // parameter is gone once this returns; look is a local of the test and outlives the presses,
    // so a reference is enough.
    const auto lookHolds = [&](const std::function<bool(const testing::ProgramReport&)>& condition) {
        return [&look, condition] {
            const testing::ProgramReport report = look();
            return report.isComplete() && condition(report);
        };
    };
    // Lets the driver notice that the program has exited, so a press need not go on waiting for a
    // window that will not change.
    const testing::XDisplayDriver::Press once{.ended = [&] { return program.state() == QProcess::NotRunning; }};
    ASSERT_TRUE(display.press(look, testing::control("fileMenu"), *window, lookHolds([&](const auto& report) {
                                  return is(report, "menuOpen", "1") && report.rect(QStringLiteral("findNamesItem"));
                              }),
                              once))
        << now.text().toStdString() << programOutput();
    // Reads the report afresh, so the next press aims at the menu item's present rectangle while
    // the menu is still open.
    ASSERT_TRUE(reportHolds([&](const auto& report) {
        return is(report, "menuOpen", "1") && report.rect(QStringLiteral("findNamesItem"));
    })) << now.text().toStdString() << programOutput();
    EXPECT_TRUE(is(now, "findNamesEnabled", "1"));
    ASSERT_TRUE(display.press(look, testing::control("findNamesItem"), QString(),
                              lookHolds([&](const auto& report) { return is(report, "sheet", "shown"); }), once))
        << now.text().toStdString() << programOutput();
    EXPECT_TRUE(is(now, "sheetModal", "1"));
    EXPECT_TRUE(is(now, "sheetParent", "main"));
    EXPECT_TRUE(is(now, "sheetFocus", ""));
    // The count is waited for and not read once, because the sheet may be reported as shown before
    // its group is.
    ASSERT_TRUE(reportHolds([&](const auto& report) { return is(report, "sheetGroups", "1"); }))
        << now.text().toStdString();

    // The file's presence is the signal; nothing is written into it. The program is then expected
    // to exit by itself within the patience, which leaves the stopper nothing to kill.
    QFile finish(folder + QStringLiteral("/finish"));
    ASSERT_TRUE(finish.open(QIODevice::WriteOnly));
    finish.close();
    EXPECT_TRUE(program.waitForFinished(patienceMs)) << programOutput();
}

// A port on this computer where nothing listens: one the system just handed out, closed again.
int closedLoopbackPort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the structure leaves the port at 0, which asks the system to pick a free one when
    // binding.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The steps are chained, so a failed socket or bind skips the rest. After binding, getsockname
    // overwrites the address with the port actually given. The socket never listens.
    const bool bound = socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (socket >= 0) ::close(socket);
    // The port is stored in network byte order and must be converted before it goes into a URL. A
    // result of 0 means failure, and the caller asserts that it is greater than 0.
    return bound ? ntohs(address.sin_port) : 0;
}

// Find Names in the real program, light and dark, with a language model at a loopback address
// where nothing answers and the contacts folder switched on but never chosen: the start panel
// lists the model as staying on this computer, not under what leaves it; the pass ends with the
// contacts folder's place not run and the warning mark in the headline. Settings › Names, the
// start panel and the result go to the artefacts ("find-names-model-here-xvfb"). Needs Xvfb and
// xdotool; skipped without them.
TEST(RealProgramUnderXvfb, FindNamesWithAModelOnThisComputerAndAPlaceThatCannotRun) {
    if (const QStringList missing = testing::XDisplayDriver::missingPrograms(); !missing.isEmpty()) {
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString()
                     << " not installed (Debian packages xvfb and xdotool); Find Names is not driven";
    }
    const int port = closedLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    using testing::value;
    // Each appearance gets its own folders, archive, settings suite, display and program, so
    // nothing from the light round carries into the dark one. Only the port is shared.
    for (const char* appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        const testing::ProbeFolders folders(std::string("find-names-model-here-xvfb/") + appearance);
        testsupport::FixtureArchive fixture;
        fixture.defaultImportID();
        const auto dee = fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
        const auto chat = fixture.addChat(
            {.guid = "SMS;-;+14155550101", .chatIdentifier = "+14155550101", .service = "SMS", .handleIDs = {dee}});
        // The message gives no name and no suggestion is added to the archive, unlike in the first
        // test.
        fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = dee, .date = 1'700'000'000.0,
                            .sourceRowID = 1, .text = u"See you at the harbour at six"});
        fixture.rebuildStats();
        const QString suite = QStringLiteral("xvfb-model-here-") + QString::fromUtf8(appearance);
        // The file name must match the suite passed on the command line, for example
        // xvfb-model-here-dark.json in the dark round. Otherwise the program would not start with
        // these settings.
        const auto settingsFile = folders.home / ".config" / "Cobaltmere" / (suite.toStdString() + ".json");
        std::filesystem::create_directories(settingsFile.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the program starts. Address book and contact cards are off, while the contacts
        // folder and the model are on, which gives the places expected in the start panel.
        std::ofstream(settingsFile) << nlohmann::json{{"cobaltmere.appearance", appearance},
                                                      {"enrichment.source.addressbook", false},
                                                      {"enrichment.source.macos", true},
                                                      {"enrichment.source.vcard", false},
                                                      {"enrichment.source.llm", true},
                                                      {"enrichment.llm.url", address},
                                                      {"enrichment.llm.model", "llama3"}}
                                           .dump();

        testing::XDisplayDriver display;
        ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
        testing::ProbedProgram program(
            display, testing::pathText(folders.settingsProbe), folders.home,
            {QStringLiteral("-cobaltmere.defaultsSuite"), suite, QStringLiteral("-cobaltmere.archive"),
             testing::pathText(fixture.root()), QStringLiteral("-cobaltmere.openSettings"), QStringLiteral("names")},
            testing::withNamesProbe(folders, testing::FolderDialog::desktops));
        ASSERT_TRUE(program.started());
        testing::ProbedScreen screen(program, display, folders);
        // Waits for both windows, because the count of dark windows below is compared with 2 in
        // the dark round and would fall short if one were not yet open.
        ASSERT_TRUE(program.holds([](const auto& report) {
            return value(report, "state") == "open" && value(report, "pane") == "names" &&
                   value(report, "windows") == "2" && report.rect(QStringLiteral("findNow"));
        })) << screen.why();
        EXPECT_EQ(value(program.now, "darkWindows"), std::string(appearance) == "dark" ? "2" : "0") << screen.why();
        const QString settingsWindow = value(program.now, "settingsWindowID");
        // A fatal failure inside a helper only leaves the helper. The wrapper makes it end this
        // test too, so no picture is taken of the wrong window.
        ASSERT_NO_FATAL_FAILURE(screen.raise(settingsWindow));
        ASSERT_NO_FATAL_FAILURE(screen.shoot("01-names-pane.png"));

        // The button is found in the settings window's report, but the outcome is judged by the
        // names report, where the sheet and its panel appear. The later press on the start button
        // uses the names report for both.
        ASSERT_TRUE(testing::press(display, program, testing::control("findNow"), settingsWindow, screen, [](const auto& report) {
            return value(report, "sheet") == "shown" && value(report, "panel") == "start" &&
                   report.rect(QStringLiteral("start"));
        })) << screen.why();
        const QString startTexts = value(screen.names, "panelStartTexts");
        EXPECT_TRUE(startTexts.contains(QStringLiteral("Contacts folder | Message text | Language model")))
            << startTexts.toStdString();
        EXPECT_FALSE(startTexts.contains(QStringLiteral("What leaves this computer"))) << startTexts.toStdString();
        // Only the host is shown, without the port or path of the configured address, so the
        // expected text holds whichever port the system gave out.
        EXPECT_TRUE(startTexts.endsWith(
            QStringLiteral("Nothing leaves this computer. Every place above is read on this computer. | The language "
                           "model at \u2066127.0.0.1\u2069 is on this computer: up to the last 30 messages of each conversation "
                           "looked up stay here.")))
            << startTexts.toStdString();
        ASSERT_NO_FATAL_FAILURE(screen.raise(value(screen.names, "sheetWindowID")));
        ASSERT_NO_FATAL_FAILURE(screen.shoot("02-find-names-panel.png"));

        // The panel must reach its result even though nothing answers at the model's address and
        // no contacts folder is chosen; neither may leave the pass hanging.
        ASSERT_TRUE(testing::press(display, screen, testing::control("start"), value(screen.names, "sheetWindowID"),
                                   [](const auto& report) { return value(report, "panel") == "result"; }))
            << screen.why();
        EXPECT_EQ(value(screen.names, "panelMark").toStdString(), "exclamationmark.triangle.fill") << screen.why();
        // The comparison is exact, so it also requires that the contacts folder be the only
        // problem listed here.
        EXPECT_EQ(value(screen.names, "panelProblems"), QStringLiteral("No contacts folder is chosen (Settings \u203A Names)."))
            << screen.why();
        ASSERT_NO_FATAL_FAILURE(screen.shoot("03-find-names-result.png"));
        // Ends this round's program inside the loop, before the next appearance starts its own.
        ASSERT_TRUE(program.finish()) << screen.why();
    }
}

}  // namespace
}  // namespace cobaltmere::app
