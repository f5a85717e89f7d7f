// The program's early modes, run as a process with no display, and the launch sequence of a
// probe launch, which must leave the owner's own settings and archive exactly as they were.
#include "AppTestEnvironment.h"
#include "App/AppDelegate.h"
#include "App/ArchiveHost.h"
#include "App/CobaltmereApp.h"
#include "App/LaunchWarmup.h"
#include "Archive/Archive.h"
#include "Support/ArchiveLocation.h"
#include "Support/CobaltmereStorage.h"
#include "Support/SettingsStore.h"

#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <map>
#include <sstream>

namespace cobaltmere::app {
namespace {

// Runs the built program as a child process in a throwaway home and checks its exit status, its
// output and the files it leaves. The remaining tests drive AppDelegate and CobaltmereApp inside
// the test process, telling the owner's data from the probe's by file bytes, archive root and
// message count. Archive opening, figures and the main window arrive later than the launch call,
// so these tests wait for them before asserting. Settings and archives have to be in place before
// a launch, since the launch is what reads them.
std::string readLaunchFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::stringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    // Keyed by full path, so an added, removed, renamed or altered file makes two snapshots
    // unequal.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().string()] = readLaunchFile(entry.path());
    }
    return files;
}

// The status is the program's exit code, or -1 when it crashed or had to be killed, so a crash
// cannot pass for an ordinary exit code.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with no display at all, in a home folder of its own.
Finished launchProgram(const QStringList& arguments, const std::filesystem::path& home,
                    const std::vector<std::pair<QString, QString>>& extraEnvironment = {},
                    const QStringList& wrapper = {}) {
    // Starts from the test's own environment, which keeps PATH and the like for the program and
    // its wrapper.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without the display variables the child has no screen to connect to, and without the test
    // runner's variable it does not take itself for a program under test.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XCTestConfigurationFilePath"}) {
        environment.remove(QString::fromLatin1(name));
    }
    // Home and the XDG folders all point below the temporary folder, so whatever the child creates
    // can be found there, and a missing "config" or "data" shows that it created none.
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_STATE_HOME", QString::fromStdString((home / "state").string()));
    // Applied last, so a test's own values replace those set above.
    for (const auto& [name, value] : extraEnvironment) environment.insert(name, value);
    // Declared before the process so that it is destroyed after it.
    testing::CrashRecords crashes;
    QProcess process;
    crashes.watch(process, environment);
    // QProcess takes a copy here, so the environment has to be complete by this line; later
    // changes would not reach the child.
    process.setProcessEnvironment(environment);
    if (wrapper.isEmpty()) {
        process.start(QStringLiteral(COBALTMERE_EXECUTABLE), arguments);
    } else {
        // The wrapper's first word is the program to start; its other words come next, then the
        // executable and its arguments. A wrapper of `a b` with argument `c` runs as `a b
        // <executable> c`.
        process.start(wrapper.front(), wrapper.mid(1) + QStringList{QStringLiteral(COBALTMERE_EXECUTABLE)} + arguments);
    }
    // Closes the child's standard input, so a mode that reads from it sees the end of input
    // instead of waiting for more.
    process.closeWriteChannel();
    // On a timeout the child is killed and waited for again, so no process outlives the test. The
    // failure is recorded without leaving the function, and the output gathered so far is still
    // returned with status -1.
    if (!process.waitForFinished(static_cast<int>(testing::patience.count()))) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "the program did not end";
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

TEST(ProgramModes, TheBridgeStartsWithoutADisplayAndAsksForItsToken) {
    const testsupport::TempDirectory home;
    const Finished finished = launchProgram({"--mcp-stdio"}, home.path());
    EXPECT_EQ(finished.status, 64);
    // The whole error text is compared, so an extra log line or a complaint about the missing
    // display would fail the test too.
    EXPECT_EQ(finished.err, "cobaltmere: set COBALTMERE_MCP_TOKEN to the token from Settings › Agents\n");
    // No settings were read into being, and no archive folder was made.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
}

TEST(ProgramModes, TheKeychainProbeFailsWithoutASecretService) {
    const testsupport::TempDirectory home;
    const std::filesystem::path output = home.path() / "probe.txt";
    // A session bus address where nothing listens: no keyring can answer.
    const Finished finished = launchProgram({"-cobaltmere.defaultsSuite", "probe-modes", "-cobaltmere.keychainProbe",
                                          QString::fromStdString(output.string())},
                                         home.path(),
                                         {{"DBUS_SESSION_BUS_ADDRESS", QString::fromStdString("unix:path=" + (home.path() / "no-bus").string())}});
    EXPECT_EQ(finished.status, 1);
    // The save fails first, so load and delete are reported as not run and nothing can match.
    EXPECT_EQ(finished.out,
              "keychain probe FAIL: data protection keychain, access group default; save -25291, load not run, matched false, "
              "delete not run\n");
    // The file holds the same bytes as standard output, closing line feed included.
    EXPECT_EQ(readLaunchFile(output), finished.out);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
}

TEST(ProgramModes, TheKeychainProbePassesOnARealSecretService) {
    // A missing tool is a failure here, not a skip, and FAIL leaves the test at once.
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty()) FAIL() << program << " is missing; ./dev installs it";
    }
    const testsupport::TempDirectory home;
    std::filesystem::create_directories(home.path() / "run");
    // The XDG runtime folder is meant to be accessible to its owner only, and it must exist before
    // the bus and the daemon use it.
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    const std::filesystem::path output = home.path() / "probe.txt";
    // A private session bus with a keyring daemon of its own, unlocked with an empty password.
    const Finished finished = launchProgram(
        {"-cobaltmere.defaultsSuite", "probe-modes", "-cobaltmere.keychainProbe", QString::fromStdString(output.string())}, home.path(),
        {{"XDG_RUNTIME_DIR", QString::fromStdString((home.path() / "run").string())}},
        {"dbus-run-session", "--", "sh", "-c",
         "echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; exec \"$@\"", "sh"});
    // The wrapper's script exits with 77 when the daemon cannot be unlocked, which sets that case
    // apart from a failed probe. Otherwise `exec` replaces the shell with the program, whose own
    // status is then returned; the last "sh" only fills `$0`, so `"$@"` begins with the
    // executable.
    if (finished.status == 77) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out,
              "keychain probe PASS: data protection keychain, access group default; save 0, load 0, matched true, delete 0\n");
    EXPECT_EQ(readLaunchFile(output), finished.out);
}

// Waits until the host has left both its initial and its opening state. It does not require
// success: the caller still has to assert which state was reached.
void hostSettled(const ArchiveHost& host) {
    testing::waitFor([&] {
        return host.state().kind() != ArchiveHost::State::Kind::opening &&
               host.state().kind() != ArchiveHost::State::Kind::unconfigured;
    });
}

// The figures may come after the archive is open, so tests wait here before dereferencing stats(),
// which is empty until then.
void waitForStats(const ArchiveHost& host) {
    testing::waitFor([&] { return host.stats().has_value(); });
}

TEST(ProbeLaunch, LeavesTheOwnersSettingsAndArchiveByteIdentical) {
    // The owner's own settings and archive, where a normal launch finds them.
    const std::filesystem::path settingsFile = CobaltmereStorage::suiteFile(std::nullopt);
    const std::filesystem::path realArchive = CobaltmereStorage::archiveRoot(CobaltmereStorage::Redirect::none());
    std::filesystem::create_directories(settingsFile.parent_path());
    {
        // The owner's appearance is dark while the probes below pass light, so a probe value
        // written to the wrong file would change these bytes.
        std::ofstream(settingsFile) << R"({"cobaltmere.appearance": "dark", "import.autoImport": true})";
        // The returned archive is dropped at the end of this statement, before the snapshot is
        // taken.
        archive::Archive::open(realArchive, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
    }
    // Both records are taken after the owner's data is complete and before the first probe launch,
    // so a later difference comes from the launches.
    const auto settingsBefore = readLaunchFile(settingsFile);
    const auto archiveBefore = snapshot(realArchive);

    // One probe with a usable suite, one whose suite file is damaged.
    std::ofstream(CobaltmereStorage::suiteFile(std::string("probe-damaged"))) << "[1, 2";
    for (const std::string suite : {"probe-identical", "probe-damaged"}) {
        const std::vector<std::string> arguments = {"/bin/cobaltmere", "-cobaltmere.defaultsSuite", suite,
                                                    "-cobaltmere.appearance", "light"};
        const auto redirect = CobaltmereStorage::redirect(arguments, "app.cobaltmere.Cobaltmere");
        // Stops the test before a delegate is launched if the arguments were not read as a probe,
        // since that launch would work on the owner's own data.
        ASSERT_TRUE(redirect.isProbeLaunch());
        // A new delegate for each suite, destroyed at the end of the round, so the second launch
        // takes over nothing from the first.
        AppDelegate delegate;
        delegate.applicationDidFinishLaunching(redirect, arguments, false);
        ArchiveHost& host = delegate.archiveHost();
        hostSettled(host);
        EXPECT_TRUE(host.isProbe());
        ASSERT_TRUE(host.root());
        EXPECT_EQ(*host.root(), CobaltmereStorage::archiveRoot(redirect)) << suite;
        EXPECT_NE(*host.root(), realArchive);
        // The probe's own folder holds no archive yet, so the host asks for setup instead of
        // opening the owner's.
        EXPECT_EQ(host.state(), ArchiveHost::State::needsSetup()) << suite;
        // Flushes the probe's settings before the owner's files are compared below, so that a
        // misdirected write would be on disk by then.
        CobaltmereStorage::resolvedDefaults(redirect, arguments)->flush();
    }
    EXPECT_EQ(readLaunchFile(settingsFile), settingsBefore);
    EXPECT_EQ(snapshot(realArchive), archiveBefore);
}

// Gives an archive `messages` messages, so which archive a launch opened can be told from its
// figures.
void addMessages(testsupport::FixtureArchive& fixture, int messages) {
    // The chat comes first because each message refers to its identifier. With `messages` at 2 the
    // messages are m0 and m1 with source rows 1 and 2, so neither key repeats.
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    for (int index = 0; index < messages; ++index) {
        fixture.addMessage({.guid = "m" + std::to_string(index), .chatID = chat, .sourceRowID = index + 1,
                            .text = u"hello"});
    }
}

TEST(ProbeLaunch, OpensItsOwnArchiveFolderEvenWhenTheOwnerChoseAnother) {
    // The two archives differ in size, 2 messages against 1, so the figure at the end shows which
    // one was opened.
    testsupport::FixtureArchive owners, probes;
    addMessages(owners, 2);
    addMessages(probes, 1);
    const std::filesystem::path ownersChoice = owners.root();
    // Resolved up front because the redirect and the host are compared with this exact path, and a
    // temporary folder may be reached through a symbolic link.
    const std::filesystem::path probeArchive = std::filesystem::canonical(probes.root());
    const std::vector<std::string> arguments = {"/bin/cobaltmere", "-cobaltmere.defaultsSuite", "probe-own-folder",
                                                "-cobaltmere.archive", probeArchive.string()};
    const auto redirect = CobaltmereStorage::redirect(arguments, "app.cobaltmere.Cobaltmere");
    ASSERT_EQ(redirect.archiveRoot, probeArchive);
    // The owner's choice is in the owner's settings, and even in the probe's own suite.
    ArchiveLocation::storeChosenRoot(*CobaltmereStorage::resolvedDefaults(CobaltmereStorage::Redirect::none(), {}),
                                     ownersChoice);
    // Planting the owner's folder in the probe's suite as well shows that the folder named on the
    // command line outranks a stored choice from either place.
    ArchiveLocation::storeChosenRoot(*CobaltmereStorage::resolvedDefaults(redirect, arguments), ownersChoice);

    AppDelegate delegate;
    delegate.applicationDidFinishLaunching(redirect, arguments, false);
    ArchiveHost& host = delegate.archiveHost();
    hostSettled(host);
    EXPECT_EQ(host.root(), probeArchive);
    EXPECT_EQ(host.state(), ArchiveHost::State::open());
    waitForStats(host);
    // A count of 2 here would mean that the owner's archive was opened.
    EXPECT_EQ(host.stats()->messages, 1);
}

TEST(ProbeLaunch, WithoutAnArchiveFolderTheProbesOwnChoiceCountsNotTheOwners) {
    testsupport::FixtureArchive owners, probes;
    addMessages(owners, 2);
    addMessages(probes, 3);
    const std::filesystem::path ownersChoice = owners.root();
    const std::filesystem::path probesChoice = probes.root();
    // No archive folder is named this time, so the choice stored in the probe's suite has to
    // decide.
    const std::vector<std::string> arguments = {"/bin/cobaltmere", "-cobaltmere.defaultsSuite", "probe-chosen-folder"};
    const auto redirect = CobaltmereStorage::redirect(arguments, "app.cobaltmere.Cobaltmere");
    ArchiveLocation::storeChosenRoot(*CobaltmereStorage::resolvedDefaults(CobaltmereStorage::Redirect::none(), {}),
                                     ownersChoice);
    // Both choices are stored before the launch and differ, so the root found afterwards tells
    // which settings were read.
    ArchiveLocation::storeChosenRoot(*CobaltmereStorage::resolvedDefaults(redirect, arguments), probesChoice);

    AppDelegate delegate;
    delegate.applicationDidFinishLaunching(redirect, arguments, false);
    ArchiveHost& host = delegate.archiveHost();
    hostSettled(host);
    // The stored path is given as the fixture has it, while the host reports it resolved, hence
    // the canonical form on this side.
    EXPECT_EQ(host.root(), std::filesystem::canonical(probesChoice));
    waitForStats(host);
    EXPECT_EQ(host.stats()->messages, 3);
}

TEST(ProbeLaunch, UnderATestRunnerNoArchiveIsConfiguredButTheWarmupStarts) {
    AppDelegate delegate;
    // The last argument says that a test runner is present. It is passed directly, so the result
    // does not depend on this process's environment.
    delegate.applicationDidFinishLaunching(CobaltmereStorage::Redirect::none(), {"/bin/cobaltmere"}, true);
    // Gives work posted by the launch a turn, so the state below is not unconfigured merely
    // because nothing has run yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate.archiveHost().state(), ArchiveHost::State::unconfigured());
    EXPECT_EQ(delegate.archiveHost().root(), std::nullopt);
    EXPECT_TRUE(LaunchWarmup::report().startMilliseconds);
}

// The main window of a launch is built after the worker's pass, never on the GUI thread before
// the event loop turns: while the pass waits at a gate, there is no window and the loop ticks.
TEST(MainWindowLaunch, TheWindowIsBuiltOnceTheWorkersPassHasEnded) {
    const auto [gate, openAtTheEnd] = testing::WorkerGate::make();
    AppDelegate delegate;
    SettingsStore settings{std::filesystem::path()};
    CobaltmereApp::Options options;
    // The callback holds its own copy of the gate instead of a reference to this test's local, as
    // it is called on another thread.
    options.beforeMainWindow = [gate = gate] { gate->pass(); };
    CobaltmereApp app(delegate, settings, options);
    app.launch();
    ASSERT_FALSE(gate->wasReachedOnGuiThread()) << "the pass ran on the GUI thread";
    // No events have been handled since launch() returned, so a window at this point could only
    // have been built inside that call.
    EXPECT_EQ(app.window(ApplicationWindow::main), nullptr) << "the window was built before the pass ended";
    // From here on the pass is known to be held at the gate, which the checks up to gate->open()
    // rely on.
    testing::waitFor([&] { return gate->isWaiting(); });
    int ticks = 0;
    QTimer timer;
    // The handler refers to `ticks`, which is declared before the timer and so outlives it.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    // Five ticks of a 10 ms timer prove that the GUI thread keeps handling events while the worker
    // is held, and give a window built too early about 50 ms to appear.
    testing::waitFor([&] { return ticks >= 5; });
    EXPECT_EQ(app.window(ApplicationWindow::main), nullptr);
    // The window has been asked for twice by now; asking must neither build it nor mark the launch
    // as settled while the pass is still held.
    EXPECT_FALSE(app.isSettled()) << "asking built the window";
    EXPECT_EQ(app.window(ApplicationWindow::main), nullptr);

    gate->open();
    // Opening the gate does not build the window at once: the worker has to finish and the GUI
    // thread has to handle the news, so the test waits until the window exists and is visible.
    testing::waitFor([&] {
        const QWidget* window = app.window(ApplicationWindow::main);
        return window != nullptr && window->isVisible();
    });
    // Lets the worker finish and then delivers what it posted while the app, its settings and the
    // delegate still exist, so nothing is left to arrive after they are destroyed.
    LaunchWarmup::waitForFontsAndSymbols();
    testing::deliverPosted();
}

}  // namespace
}  // namespace cobaltmere::app
