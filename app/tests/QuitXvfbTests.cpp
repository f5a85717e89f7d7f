// Quitting the real program on a virtual X display while it is busy: making pictures (the owner
// opens a conversation of many large photos and quits with Ctrl+Q before they are drawn; the
// program ends cleanly and, built with the sanitizers, reports nothing), and moving the archive
// (Quit Anyway during the move's final check leaves the archive where it was; a name accepted
// during a move and then the last window closed asks the same question and the name is in the
// archive the next launch opens; the desktop session ending meanwhile ends the program without
// asking, through a session manager of the tests' own). Needs Xvfb and xdotool.
#include "AppTestEnvironment.h"
#include "HeldFiles.h"
#include "MediaFixtures.h"
#include "ProbedProgram.h"
#include "SessionManagerStandIn.h"
#include "XDisplayDriver.h"

#include "Archive/Archive.h"
#include "Archive/ArchiveLayout.h"
#include "Support/ArchiveLocation.h"
#include "Support/SettingsStore.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QElapsedTimer>

#include <openssl/evp.h>

#include <X11/SM/SM.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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
    testing::CrashRecords crashes;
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
    crashes.watch(program, environment);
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
    const auto look = [&] { return now = testing::ProgramReport::read(folder + QStringLiteral("/report.txt")); };
    ASSERT_TRUE(display.press(
        look, conversationRow, *window, [&] { return look().value(QStringLiteral("shownConversation")) == chatID; },
        {.ended = [&] { return program.state() == QProcess::NotRunning; }}))
        << now.text().toStdString() << programOutput();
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

// Makes the archive large in a moment: `files` attachment files of `bytes` each, all zeros but for
// their last eight bytes (their number), written as sparse files. Copying and checking them
// still reads every byte.
void growArchive(testsupport::FixtureArchive& fixture, int files, std::int64_t bytes) {
    const std::string zeros(1 << 20, '\0');
    EVP_MD_CTX* prefix = EVP_MD_CTX_new();
    EVP_DigestInit_ex(prefix, EVP_sha256(), nullptr);
    for (std::int64_t left = bytes - 8; left > 0; left -= static_cast<std::int64_t>(zeros.size())) {
        EVP_DigestUpdate(prefix, zeros.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, zeros.size())));
    }
    const archive::ArchiveLayout layout(fixture.root());
    for (int file = 0; file < files; ++file) {
        unsigned char suffix[8] = {};
        suffix[7] = static_cast<unsigned char>(file + 1);
        EVP_MD_CTX* each = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(each, prefix);
        EVP_DigestUpdate(each, suffix, sizeof suffix);
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(each, digest, &length);
        EVP_MD_CTX_free(each);
        static const char* hexDigits = "0123456789abcdef";
        std::string hex;
        for (const unsigned char byte : digest) {
            hex += hexDigits[byte >> 4];
            hex += hexDigits[byte & 15];
        }
        const std::filesystem::path folder = layout.blobStore() / hex.substr(0, 2) / hex.substr(2, 2);
        std::filesystem::create_directories(folder);
        const std::filesystem::path path = folder / hex;
        const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::ftruncate(descriptor, bytes - 8), 0);
        ASSERT_EQ(::pwrite(descriptor, suffix, sizeof suffix, bytes - 8), 8);
        ::close(descriptor);
        fixture.addBlob(hex, bytes, "other");
    }
    EVP_MD_CTX_free(prefix);
}

// Makes `fixture` large and closes it, then makes it the chosen archive folder in the settings of
// the probe suite `suite`, as a move or the first-run window leaves it; gives the arguments of a
// launch in that suite, without "-cobaltmere.archive", that opens Settings › Storage over it.
QStringList launchOverALargeArchive(testsupport::FixtureArchive& fixture, const std::filesystem::path& home,
                                    const QString& suite) {
    growArchive(fixture, 6, std::int64_t(512) << 20);
    fixture.rebuildStats();
    fixture.close();
    SettingsStore settings(home / ".config" / "Cobaltmere" / (suite.toStdString() + ".json"));
    ArchiveLocation::storeChosenRoot(settings, fixture.root());
    return {QStringLiteral("-cobaltmere.defaultsSuite"), suite, QStringLiteral("-cobaltmere.openSettings"),
            QStringLiteral("storage")};
}

// Presses Move Archive… in Settings › Storage, types `into` in the folder dialog, and waits for
// the move to begin.
void startMove(testing::XDisplayDriver& display, testing::ProbedProgram& program, const std::filesystem::path& into) {
    using testing::value;
    ASSERT_NO_FATAL_FAILURE(testing::chooseMoveFolder(display, program, into));
    ASSERT_TRUE(program.holds([](const auto& report) { return value(report, "moving") == "1"; })) << program.output();
}

// Clicks Quit Anyway in the question the program asks, runs `stopAsked` once the question says the
// move is being stopped (it has asked the move to stop by then), and answers how long the program
// took to end after the click.
std::optional<std::chrono::milliseconds> quitAnyway(testing::XDisplayDriver& display, testing::ProbedProgram& program,
                                                    const std::function<void()>& stopAsked = {}) {
    using testing::value;
    const bool asked = program.holds([](const auto& report) { return report.rect(QStringLiteral("quitAnyway")).has_value(); });
    EXPECT_TRUE(asked) << "the program did not ask\n" << program.output();
    if (!asked) return std::nullopt;
    // Counted from when the owner comes to the button, which is clicked once it has settled.
    QElapsedTimer sinceClicked;
    sinceClicked.start();
    const bool clicked = testing::press(display, program, testing::control("quitAnyway"),
                                        value(program.now, "quitQuestionWindowID"),
                                        [](const auto& report) { return !report.rect(QStringLiteral("quitAnyway")); });
    EXPECT_TRUE(clicked || !program.running()) << "Quit Anyway was not taken\n" << program.output();
    if (stopAsked) {
        const bool stopping = program.holds([](const auto& report) {
            return value(report, "quitQuestionText") == QStringLiteral("Stopping the move and removing the copy\u2026");
        });
        stopAsked();
        EXPECT_TRUE(stopping) << "the question never said the move was stopping\n" << program.output();
        if (!stopping) return std::nullopt;
    }
    if (!testing::XDisplayDriver::waitUntil([&] { return !program.running(); },
                                            static_cast<int>(testing::patience.count()), 50)) {
        ADD_FAILURE() << "the program did not end after Quit Anyway\n" << program.output();
        return std::nullopt;
    }
    return std::chrono::milliseconds(sinceClicked.elapsed());
}

// A conversation in which Dee Lane gives her name, and the suggestion it made.
void addDeeLane(testsupport::FixtureArchive& fixture) {
    fixture.defaultImportID();
    const auto dee = fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    const auto chat = fixture.addChat(
        {.guid = "SMS;-;+14155550101", .chatIdentifier = "+14155550101", .service = "SMS", .handleIDs = {dee}});
    fixture.addMessage({.guid = "m1", .chatID = chat, .senderHandleID = dee, .date = 1'700'000'000.0, .sourceRowID = 1,
                        .text = u"Hi, it's Dee Lane, this is my new number"});
    fixture.addSuggestion({.normalizedValue = "14155550101", .displayName = "Dee Lane", .source = "text",
                           .evidence = "\u201CHi, it's Dee Lane, this is my new number\u201D", .confidence = 0.6});
}

// What every quit-during-a-move test starts from: a probe launch over a large archive holding one
// conversation (Dee Lane's, with the suggestion of her name, or a plain one), Settings › Storage
// open over it, a folder to move it into, and the display the owner works in.
struct MoveScene {
    enum class Conversation { plain, deeLane };
    MoveScene(const std::string& picturesName, const QString& suite, Conversation conversation)
        : folders(picturesName) {
        if (conversation == Conversation::deeLane) {
            addDeeLane(fixture);
        } else {
            fixture.defaultImportID();
            const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
            fixture.addMessage({.guid = "m1", .chatID = chat, .date = 1'700'000'000.0, .text = u"hello"});
        }
        launch = launchOverALargeArchive(fixture, folders.home, suite);
        old = fixture.root();
        elsewhere = folders.scratch.path() / "Elsewhere";
        std::filesystem::create_directories(elsewhere);
    }
    testing::ProbeFolders folders;
    testsupport::FixtureArchive fixture;
    QStringList launch;
    std::filesystem::path old;
    std::filesystem::path elsewhere;
    testing::XDisplayDriver display;
};

// The attachment files of the archive at `root` in the order a move copies them, and then
// checks them in its copy: by path, which is by digest.
std::vector<std::filesystem::path> attachmentFiles(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive::ArchiveLayout(root).blobStore())) {
        if (entry.is_regular_file()) files.push_back(entry.path().lexically_normal());
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
    return files;
}

// The files a move waits at while the test holds them: every attachment file after the first two
// (the second is where a test holds the move's check of its copy). A move that comes to them has
// copied the first two, and goes on only once the test lets them go, however fast the machine.
std::vector<std::filesystem::path> heldWhileCopying(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files = attachmentFiles(root);
    files.erase(files.begin(), files.begin() + std::min<std::size_t>(2, files.size()));
    return files;
}

// Waits until the move waits to copy one of the files `copying` holds.
void waitUntilTheCopyIsHeld(testing::ProbedProgram& program, const testing::HeldFiles& copying) {
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return copying.waitedFor() || !program.running(); },
                                                   static_cast<int>(testing::patience.count()), 20) &&
                program.running())
        << "the move never came to the files the test holds\n" << program.output();
    ASSERT_TRUE(program.holds([](const auto& report) {
        return testing::value(report, "runningTitle") == QStringLiteral("Copying the attachment files\u2026");
    })) << program.output();
}

// Whether the program, ending, has written in its log in `home` that it stops the running move:
// it asks the move to stop right after, without a turn of its loop between.
bool saidItStopsTheMove(const std::filesystem::path& home) {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator entry(home / ".local" / "state", error), end;
         !error && entry != end; entry.increment(error)) {
        if (!entry->is_regular_file()) continue;
        std::ifstream log(entry->path());
        const std::string text{std::istreambuf_iterator<char>(log), {}};
        if (text.find("the move is stopped and its copy undone") != std::string::npos) return true;
    }
    return false;
}

// Waits until the program has ended, letting the files `copying` holds go once the program has
// asked the move to stop; answers whether it ended.
bool endsOnceItStopsTheMove(testing::ProbedProgram& program, const std::filesystem::path& home,
                            testing::HeldFiles& copying) {
    return testing::XDisplayDriver::waitUntil(
        [&] {
            if (saidItStopsTheMove(home)) copying.letGo();
            return !program.running();
        },
        static_cast<int>(testing::patience.count()), 50);
}

// The names overridden in the archive at `root`, in the order written.
std::vector<std::string> namesWrittenIn(const std::filesystem::path& root) {
    const auto archive = archive::Archive::open(root, archive::Archive::Mode::readOnly, "0.0.0-test");
    std::vector<std::string> named;
    for (const auto& row : archive->connection.query("SELECT display_name FROM contact_override ORDER BY id")) {
        named.push_back(row.string("display_name").value_or(""));
    }
    archive->close();
    return named;
}

// While the archive is being moved: File › Find Names…, and Accept on the suggestion for Dee
// Lane; the row pressed says its name waits for the move, which still runs. Answers the main
// window.
void acceptTheSuggestionDuringTheMove(testing::XDisplayDriver& display, testing::ProbedProgram& program,
                                      testing::ProbedScreen& screen, QString& mainWindow) {
    testing::ProgramReport& names = screen.names;
    // While the archive is being moved: File › Find Names…, and Accept on the suggestion.
    ASSERT_TRUE(screen.holds([](const auto& report) { return report.rect(QStringLiteral("fileMenu")).has_value(); }))
        << screen.why();
    mainWindow = testing::value(names, "windowID");
    ASSERT_TRUE(testing::press(display, screen, testing::control("fileMenu"), mainWindow, [](const auto& report) {
        return report.rect(QStringLiteral("findNamesItem")).has_value();
    })) << screen.why();
    ASSERT_TRUE(testing::press(display, screen, testing::control("findNamesItem"), QString(), [](const auto& report) {
        return !report.values(QStringLiteral("row")).empty();
    })) << screen.why();
    const QStringList row = names.values(QStringLiteral("row")).front().split(QLatin1Char('|'));
    ASSERT_EQ(row.size(), 3) << screen.why();
    EXPECT_EQ(row[2].toStdString(), "Dee Lane");
    // The row pressed says its name waits for the move; the move still runs.
    const auto accept = [](const testing::ProgramReport& report) -> std::optional<QRect> {
        const auto rows = report.values(QStringLiteral("row"));
        if (rows.empty()) return std::nullopt;
        return testing::ProgramReport::parseRect(rows.front().section(QLatin1Char('|'), 0, 0));
    };
    ASSERT_TRUE(testing::press(display, screen, accept, testing::value(names, "sheetWindowID"), [](const auto& report) {
        return testing::value(report, "pendingText") == QStringLiteral("Saved when the move ends");
    })) << screen.why();
    EXPECT_FALSE(testing::value(names, "pendingRow").isEmpty());
    ASSERT_TRUE(program.holds([](const auto& report) { return testing::value(report, "moving") == "1"; }))
        << "the move ended before the windows were closed\n" << screen.why();
}

TEST(RealProgramUnderXvfb, QuitAnywayDuringTheMovesFinalCheckLeavesTheArchiveWhereItWas) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    MoveScene scene("", QStringLiteral("xvfb-quit-during-check"),
                    MoveScene::Conversation::plain);
    ASSERT_FALSE(HasFatalFailure());
    auto& [folders, fixture, launch, old, elsewhere, display] = scene;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    // The move's check of its copy waits at the copy's second attachment file for as long as the
    // test holds it, so the owner quits during the check however fast the machine checks. The test
    // takes that file once it is copied, while the copy waits at the files after it.
    const std::vector<std::filesystem::path> files = attachmentFiles(old);
    ASSERT_GE(files.size(), 3u);
    const std::filesystem::path checkedSecond =
        elsewhere / "Cobaltmere Archive" / files[1].lexically_relative(old);
    {
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, launch);
        ASSERT_TRUE(program.started());
        testing::HeldFiles copying(heldWhileCopying(old));
        ASSERT_TRUE(copying.held()) << copying.error();
        ASSERT_NO_FATAL_FAILURE(startMove(display, program, elsewhere));
        ASSERT_NO_FATAL_FAILURE(waitUntilTheCopyIsHeld(program, copying));
        testing::HeldFiles checking({checkedSecond});
        ASSERT_TRUE(checking.held()) << checking.error();
        copying.letGo();
        // The copy is made; the move checks every attachment of it, and waits at the one held.
        ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return checking.waitedFor() || !program.running(); },
                                                       static_cast<int>(testing::patience.count()), 20) &&
                    program.running())
            << "the move's check never came to the file the test holds\n" << program.output();
        ASSERT_TRUE(program.holds([](const auto& report) {
            return testing::value(report, "runningTitle") == QStringLiteral("Checking every attachment in the copy\u2026");
        })) << program.output();
        ASSERT_TRUE(program.holds([](const auto& report) { return !testing::value(report, "mainWindowID").isEmpty(); }))
            << program.output();
        // The owner quits then.
        ASSERT_TRUE(display.focus(testing::value(program.now, "mainWindowID"))) << display.lastRun().toStdString();
        ASSERT_TRUE(display.key(QStringLiteral("ctrl+q"))) << display.lastRun().toStdString();
        // Once the move is asked to stop, its check goes on.
        const auto took = quitAnyway(display, program, [&] { checking.letGo(); });
        ASSERT_TRUE(took);
        RecordProperty("quit_anyway_ms", static_cast<int>(took->count()));
        EXPECT_FALSE(std::filesystem::exists(elsewhere / "Cobaltmere Archive")) << program.output();
    }

    // The next launch opens the archive where it was; the copy is gone.
    testing::ProbedProgram relaunch(display, testing::pathText(folders.settingsProbe), folders.home, launch);
    ASSERT_TRUE(relaunch.started());
    ASSERT_TRUE(relaunch.holds([](const auto& report) { return testing::value(report, "state") == "open"; }))
        << relaunch.output();
    EXPECT_EQ(testing::value(relaunch.now, "root").toStdString(), old.string());
    EXPECT_GT(testing::value(relaunch.now, "messages").toInt(), 0);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "Cobaltmere Archive"));
    ASSERT_TRUE(relaunch.finish()) << relaunch.output();
}

// The owner quits during a move and leaves the question unanswered: when the move ends, the
// question goes and the program quits, as asked, with the archive in its new place. Nothing is
// left asking about a copy that no longer can be stopped.
TEST(RealProgramUnderXvfb, AQuitQuestionLeftOpenGoesWhenTheMoveEndsAndTheProgramQuits) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    MoveScene scene("quit-question-move-ends-xvfb", QStringLiteral("xvfb-question-move-ends"),
                    MoveScene::Conversation::plain);
    ASSERT_FALSE(HasFatalFailure());
    auto& [folders, fixture, launch, old, elsewhere, display] = scene;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    {
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, launch,
                                       testing::withNamesProbe(folders, testing::FolderDialog::desktops));
        ASSERT_TRUE(program.started());
        testing::ProbedScreen screen(program, display, folders);
        // The move waits at a file the test holds until the question is up.
        testing::HeldFiles copying(heldWhileCopying(old));
        ASSERT_TRUE(copying.held()) << copying.error();
        ASSERT_NO_FATAL_FAILURE(startMove(display, program, elsewhere));
        ASSERT_NO_FATAL_FAILURE(waitUntilTheCopyIsHeld(program, copying));
        ASSERT_TRUE(program.holds([](const auto& report) { return !testing::value(report, "mainWindowID").isEmpty(); }))
            << program.output();
        ASSERT_NO_FATAL_FAILURE(screen.raise(testing::value(program.now, "mainWindowID")));
        ASSERT_TRUE(display.key(QStringLiteral("ctrl+q"))) << display.lastRun().toStdString();
        ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("quitAnyway")).has_value(); }))
            << "the program did not ask\n" << program.output();
        EXPECT_EQ(testing::value(program.now, "moving"), "1");
        ASSERT_NO_FATAL_FAILURE(screen.shoot("01-quit-asked-during-the-move.png"));
        // Nobody answers. The move goes on and ends; the program quits by itself.
        copying.letGo();
        ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return !program.running(); },
                                                       static_cast<int>(2 * testing::patience.count()), 100))
            << "the question outlived the move\n" << program.output();
        const std::string said = program.output();
        EXPECT_TRUE(said.find("the program ended with code 0") != std::string::npos) << said;
    }

    // The next launch opens the archive in its new place.
    testing::ProbedProgram relaunch(display, testing::pathText(folders.settingsProbe), folders.home, launch);
    ASSERT_TRUE(relaunch.started());
    ASSERT_TRUE(relaunch.holds([](const auto& report) { return testing::value(report, "state") == "open"; }))
        << relaunch.output();
    EXPECT_EQ(testing::value(relaunch.now, "root").toStdString(), (elsewhere / "Cobaltmere Archive").string());
    EXPECT_GT(testing::value(relaunch.now, "messages").toInt(), 0);
    ASSERT_TRUE(relaunch.finish()) << relaunch.output();
}

// Quit Anyway with Settings closed: the question stays where the owner is looking, without its
// buttons, saying that the move is being stopped and its copy removed, until the program ends.
TEST(RealProgramUnderXvfb, QuitAnywayWithSettingsClosedSaysTheMoveIsStoppingUntilTheEnd) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    MoveScene scene("quit-anyway-settings-closed-xvfb", QStringLiteral("xvfb-quit-settings-closed"),
                    MoveScene::Conversation::plain);
    ASSERT_FALSE(HasFatalFailure());
    auto& [folders, fixture, launch, old, elsewhere, display] = scene;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    {
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, launch,
                                       testing::withNamesProbe(folders, testing::FolderDialog::desktops));
        ASSERT_TRUE(program.started());
        testing::ProbedScreen screen(program, display, folders);
        // The move waits at a file the test holds until it has been asked to stop.
        testing::HeldFiles copying(heldWhileCopying(old));
        ASSERT_TRUE(copying.held()) << copying.error();
        ASSERT_NO_FATAL_FAILURE(startMove(display, program, elsewhere));
        ASSERT_NO_FATAL_FAILURE(waitUntilTheCopyIsHeld(program, copying));
        ASSERT_TRUE(display.closeWindow(testing::value(program.now, "settingsWindowID"))) << display.lastRun().toStdString();
        ASSERT_TRUE(program.holds([](const auto& report) {
            return testing::value(report, "windows") == "1" && !testing::value(report, "mainWindowID").isEmpty();
        })) << program.output();
        ASSERT_NO_FATAL_FAILURE(screen.raise(testing::value(program.now, "mainWindowID")));
        ASSERT_TRUE(display.key(QStringLiteral("ctrl+q"))) << display.lastRun().toStdString();
        ASSERT_TRUE(program.holds([](const auto& report) { return report.rect(QStringLiteral("quitAnyway")).has_value(); }))
            << "the program did not ask\n" << program.output();
        ASSERT_NO_FATAL_FAILURE(screen.shoot("01-quit-asked-with-settings-closed.png"));
        // Until the program has ended, whenever it is looked at after the click, the question is on
        // screen and says so.
        int looks = 0;
        bool truthful = true;
        std::string seen;
        const auto lookedAt = [&](const testing::ProgramReport& report) {
            if (report.rect(QStringLiteral("quitAnyway"))) return false;
            ++looks;
            if (testing::value(report, "quitQuestionText") != QStringLiteral("Stopping the move and removing the copy\u2026")) {
                truthful = false;
                seen = report.text().toStdString();
            } else {
                // The move has been asked to stop: it may go on to do so.
                copying.letGo();
            }
            return true;
        };
        ASSERT_TRUE(testing::press(display, program, testing::control("quitAnyway"),
                                   testing::value(program.now, "quitQuestionWindowID"), lookedAt) ||
                    !program.running())
            << "Quit Anyway was not taken\n" << program.output();
        testing::XDisplayDriver::waitUntil(
            [&] {
                if (!program.running()) return true;
                program.now = testing::ProgramReport::read(testing::pathText(folders.settingsProbe / "report.txt"));
                if (program.now.isComplete()) lookedAt(program.now);
                return false;
            },
            static_cast<int>(testing::patience.count()), 20);
        ASSERT_FALSE(program.running()) << "the program did not end after Quit Anyway\n" << program.output();
        EXPECT_TRUE(truthful) << "the question was not on screen, or said something else:\n" << seen;
        RecordProperty("reports_while_stopping", looks);
        const std::string said = program.output();
        EXPECT_TRUE(said.find("the program ended with code 0") != std::string::npos) << said;
        const std::filesystem::path picture = folders.settingsProbe / "quit-stopping.png";
        if (std::filesystem::exists(picture)) {
            std::filesystem::copy_file(picture, folders.pictures / "02-quit-anyway-stopping.png",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        if (looks > 0) {
            EXPECT_TRUE(std::filesystem::exists(picture)) << "the question was not drawn while stopping";
        }
        EXPECT_FALSE(std::filesystem::exists(elsewhere / "Cobaltmere Archive")) << program.output();
    }
    ASSERT_TRUE(std::filesystem::exists(old / "archive.sqlite"));
}

TEST(RealProgramUnderXvfb, ANameAcceptedDuringAMoveIsKeptWhenTheLastWindowIsClosed) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    MoveScene scene("quit-name-during-move-xvfb", QStringLiteral("xvfb-name-during-move"),
                    MoveScene::Conversation::deeLane);
    ASSERT_FALSE(HasFatalFailure());
    auto& [folders, fixture, launch, old, elsewhere, display] = scene;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    {
        testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, launch,
                                       testing::withNamesProbe(folders, testing::FolderDialog::desktops));
        ASSERT_TRUE(program.started());
        testing::ProbedScreen screen(program, display, folders);
        // The move waits at a file the test holds until it has been asked to stop.
        testing::HeldFiles copying(heldWhileCopying(old));
        ASSERT_TRUE(copying.held()) << copying.error();
        ASSERT_NO_FATAL_FAILURE(startMove(display, program, elsewhere));
        const QString settingsWindow = testing::value(program.now, "settingsWindowID");
        ASSERT_NO_FATAL_FAILURE(waitUntilTheCopyIsHeld(program, copying));

        QString mainWindow;
        ASSERT_NO_FATAL_FAILURE(acceptTheSuggestionDuringTheMove(display, program, screen, mainWindow));
        ASSERT_NO_FATAL_FAILURE(screen.shoot("01-name-waits-for-the-move.png"));

        // Done closes the sheet; the owner closes Settings, then the main window, the last one.
        ASSERT_TRUE(display.key(QStringLiteral("Escape"))) << display.lastRun().toStdString();
        ASSERT_TRUE(screen.holds([](const auto& report) { return testing::value(report, "sheet") == "hidden"; }))
            << screen.why();
        ASSERT_TRUE(display.closeWindow(settingsWindow)) << display.lastRun().toStdString();
        ASSERT_TRUE(program.holds([](const auto& report) { return testing::value(report, "windows") == "1"; }))
            << program.output();
        EXPECT_FALSE(program.now.rect(QStringLiteral("quitAnyway"))) << "closing a window that is not the last asked";
        ASSERT_TRUE(display.closeWindow(mainWindow)) << display.lastRun().toStdString();
        // Closing the last window asks as Quit does; Quit Anyway stops the move.
        const auto took = quitAnyway(display, program, [&] { copying.letGo(); });
        ASSERT_TRUE(took) << "closing the last window during a move did not ask, or the program did not end";
        EXPECT_EQ(program.exitCode(), 0) << program.output();
    }

    // The name is in the archive the next launch opens, where it was; no unfinished copy is left.
    testing::ProbedProgram relaunch(display, testing::pathText(folders.settingsProbe), folders.home, launch);
    ASSERT_TRUE(relaunch.started());
    ASSERT_TRUE(relaunch.holds([](const auto& report) { return testing::value(report, "state") == "open"; }))
        << relaunch.output();
    EXPECT_EQ(testing::value(relaunch.now, "root").toStdString(), old.string());
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "Cobaltmere Archive"));
    ASSERT_TRUE(relaunch.finish()) << relaunch.output();
    EXPECT_EQ(namesWrittenIn(old), std::vector<std::string>{"Dee Lane"});
}

// The desktop's session, or the owner at a terminal, ends the program with SIGTERM while the
// archive is being moved and a name accepted meanwhile waits for it: the move is stopped and
// its copy removed, the name is written into the archive where it was, and the program ends
// with 0.
TEST(RealProgramUnderXvfb, SigtermDuringAMoveRemovesTheCopyAndWritesTheDecisions) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    MoveScene scene("", QStringLiteral("xvfb-sigterm-during-move"),
                    MoveScene::Conversation::deeLane);
    ASSERT_FALSE(HasFatalFailure());
    auto& [folders, fixture, launch, old, elsewhere, display] = scene;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, launch,
                                   testing::withNamesProbe(folders, testing::FolderDialog::desktops));
    ASSERT_TRUE(program.started());
    testing::ProbedScreen screen(program, display, folders);
    // The move waits at a file the test holds until it has been asked to stop.
    testing::HeldFiles copying(heldWhileCopying(old));
    ASSERT_TRUE(copying.held()) << copying.error();
    ASSERT_NO_FATAL_FAILURE(startMove(display, program, elsewhere));
    ASSERT_NO_FATAL_FAILURE(waitUntilTheCopyIsHeld(program, copying));
    QString mainWindow;
    ASSERT_NO_FATAL_FAILURE(acceptTheSuggestionDuringTheMove(display, program, screen, mainWindow));
    // The copy is under way in the new place.
    ASSERT_TRUE(std::filesystem::exists(elsewhere / "Cobaltmere Archive")) << program.output();

    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(endsOnceItStopsTheMove(program, folders.home, copying)) << "the program did not end after SIGTERM\n" << program.output();
    const std::string said = program.output();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(program.exitCode(), 0) << said;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "Cobaltmere Archive")) << said;
    EXPECT_EQ(namesWrittenIn(old), std::vector<std::string>{"Dee Lane"}) << said;
}

// X's own session manager on the test's display, its one startup command writing where it listens;
// answers that address, or nothing when it did not start.
std::optional<QString> startSessionManager(QProcess& manager, testing::XDisplayDriver& display,
                                           const std::filesystem::path& home) {
    const std::filesystem::path said = home / "session-manager-address";
    const std::filesystem::path script = home / "say-session-manager";
    std::ofstream(script) << "#!/bin/sh\necho \"$SESSION_MANAGER\" > '" << said.string() << "'\nexec sleep 120\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(home / ".xsmstartup") << script.string() << "\n";
    QProcessEnvironment environment = display.environment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    manager.setProcessEnvironment(environment);
    manager.setProcessChannelMode(QProcess::MergedChannels);
    manager.start(QStringLiteral("xsm"), {});
    if (!manager.waitForStarted(10'000)) return std::nullopt;
    QString address;
    testing::XDisplayDriver::waitUntil(
        [&] {
            std::ifstream in(said);
            std::string line;
            std::getline(in, line);
            address = QString::fromStdString(line).trimmed();
            return !address.isEmpty() || manager.state() == QProcess::NotRunning;
        },
        static_cast<int>(testing::patience.count()), 50);
    if (address.isEmpty()) return std::nullopt;
    return address;
}

// The desktop's session manager goes away (it crashed, or the session broke) while the archive
// is being moved and a name accepted meanwhile waits: the program does not end at once, as the
// session library's own handler would have it, but through its orderly exit: the copy is
// removed, the name is written where the archive was, and the program ends with 0.
TEST(RealProgramUnderXvfb, LosingTheSessionManagerDuringAMoveEndsThroughTheOrderlyExit) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    if (QStandardPaths::findExecutable(QStringLiteral("xsm")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("iceauth")).isEmpty()) {
        GTEST_SKIP() << "xsm or iceauth not installed (Debian packages x11-session-utils, x11-xserver-utils)";
    }
    MoveScene scene("", QStringLiteral("xvfb-session-lost-during-move"), MoveScene::Conversation::deeLane);
    ASSERT_FALSE(HasFatalFailure());
    auto& [folders, fixture, launch, old, elsewhere, display] = scene;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    QProcess manager;
    const std::optional<QString> address = startSessionManager(manager, display, folders.home);
    ASSERT_TRUE(address) << manager.readAll().toStdString();
    auto variables = testing::withNamesProbe(folders, testing::FolderDialog::desktops);
    variables[QStringLiteral("SESSION_MANAGER")] = *address;
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, launch, variables);
    ASSERT_TRUE(program.started());
    testing::ProbedScreen screen(program, display, folders);
    // The move waits at a file the test holds until it has been asked to stop.
    testing::HeldFiles copying(heldWhileCopying(old));
    ASSERT_TRUE(copying.held()) << copying.error();
    ASSERT_NO_FATAL_FAILURE(startMove(display, program, elsewhere));
    ASSERT_NO_FATAL_FAILURE(waitUntilTheCopyIsHeld(program, copying));
    QString mainWindow;
    ASSERT_NO_FATAL_FAILURE(acceptTheSuggestionDuringTheMove(display, program, screen, mainWindow));
    ASSERT_TRUE(std::filesystem::exists(elsewhere / "Cobaltmere Archive")) << program.output();

    manager.kill();
    ASSERT_TRUE(manager.waitForFinished(10'000));
    ASSERT_TRUE(endsOnceItStopsTheMove(program, folders.home, copying))
        << "the program did not end after its session manager went\n" << program.output();
    const std::string said = program.output();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(program.exitCode(), 0) << said;
    EXPECT_EQ(said.find("ICE default IO error handler"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "Cobaltmere Archive")) << said;
    EXPECT_EQ(namesWrittenIn(old), std::vector<std::string>{"Dee Lane"}) << said;
}

// The desktop's session ends (a logout, a shutdown) while the archive is being moved and a name
// accepted meanwhile waits. The session's manager, the tests' own, asks the program to save
// before a shutdown that lets it ask nobody, then tells it to die. The program ends by itself,
// without the quit question nobody is there to answer: the move is stopped and its copy removed
// (or, past the move's limit, remembered for the next launch), the name is written where the
// archive was (or kept for the next launch), and it ends with 0. Qt asks for the owner's data
// (commitDataRequest) only when the save is of the data too (Both, not Local); the end is the
// same either way.
struct SessionEnd {
    const char* name;
    int saveType;
};

void PrintTo(const SessionEnd& end, std::ostream* out) { *out << "save type " << end.name; }

class RealProgramUnderASessionManager : public ::testing::TestWithParam<SessionEnd> {};

TEST_P(RealProgramUnderASessionManager, TheSessionsEndDuringAMoveEndsTheProgramThroughTheOrderlyExitWithoutAsking) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    const QString suite = QStringLiteral("xvfb-session-ends-during-move-") + QString::fromUtf8(GetParam().name);
    MoveScene scene("", suite, MoveScene::Conversation::deeLane);
    ASSERT_FALSE(HasFatalFailure());
    auto& [folders, fixture, launch, old, elsewhere, display] = scene;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::SessionManagerStandIn manager;
    ASSERT_TRUE(manager.isListening()) << manager.error().toStdString();
    const auto sessionLog = [&manager] { return manager.seen().log.join(QLatin1Char('\n')).toStdString(); };
    auto variables = testing::withNamesProbe(folders, testing::FolderDialog::desktops);
    variables[QStringLiteral("SESSION_MANAGER")] = manager.address();
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, launch, variables);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return manager.seen().registered || !program.running(); },
                                                   static_cast<int>(testing::patience.count()), 50) &&
                manager.seen().registered)
        << "the program did not register with the session manager\n" << sessionLog() << "\n" << program.output();
    testing::ProbedScreen screen(program, display, folders);
    // The move waits at a file the test holds until it has been asked to stop.
    testing::HeldFiles copying(heldWhileCopying(old));
    ASSERT_TRUE(copying.held()) << copying.error();
    ASSERT_NO_FATAL_FAILURE(startMove(display, program, elsewhere));
    ASSERT_NO_FATAL_FAILURE(waitUntilTheCopyIsHeld(program, copying));
    QString mainWindow;
    ASSERT_NO_FATAL_FAILURE(acceptTheSuggestionDuringTheMove(display, program, screen, mainWindow));
    ASSERT_TRUE(std::filesystem::exists(elsewhere / "Cobaltmere Archive")) << program.output();

    manager.endSession(GetParam().saveType, testing::patience);
    // Until the program has ended, the quit question must never be up: nobody would answer it,
    // and the program would wait for ever.
    bool asked = false;
    testing::XDisplayDriver::waitUntil(
        [&] {
            if (saidItStopsTheMove(folders.home)) copying.letGo();
            if (!program.running()) return true;
            program.now = testing::ProgramReport::read(testing::pathText(folders.settingsProbe / "report.txt"));
            asked = program.now.isComplete() && program.now.rect(QStringLiteral("quitAnyway")).has_value();
            return asked;
        },
        static_cast<int>(testing::patience.count()), 50);
    EXPECT_FALSE(asked) << "the program asked whether to quit, with nobody there to answer\n" << sessionLog() << "\n"
                        << program.output();
    ASSERT_FALSE(program.running()) << "the program did not end when its session ended\n" << sessionLog() << "\n"
                                    << program.output();
    testing::XDisplayDriver::waitUntil([&] { return manager.seen().closed; }, static_cast<int>(testing::patience.count()), 50);
    const testing::SessionManagerStandIn::Seen seen = manager.seen();
    const std::string said = program.output() + "\nsession:\n" + sessionLog();
    EXPECT_EQ(seen.shutdownSaveSucceeded, std::optional<bool>(true)) << said;
    EXPECT_TRUE(seen.dieSent) << said;
    EXPECT_FALSE(seen.interactionAsked) << said;
    EXPECT_TRUE(seen.closed) << said;
    RecordProperty("save_answered_ms", static_cast<int>(seen.shutdownSaveTook.count()));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << said;
    EXPECT_EQ(program.exitCode(), 0) << said;
    EXPECT_EQ(said.find("ICE default IO error handler"), std::string::npos) << said;
    EXPECT_FALSE(hasSanitizerReport(QString::fromStdString(said))) << said;

    // The copy is gone, or remembered to be removed at the next launch.
    const std::filesystem::path copy = elsewhere / "Cobaltmere Archive";
    const std::filesystem::path settingsFolder = folders.home / ".config" / "Cobaltmere";
    RecordProperty("copy_remembered", std::filesystem::exists(copy) ? 1 : 0);
    if (std::filesystem::exists(copy)) {
        const SettingsStore settings(settingsFolder / (suite.toStdString() + ".json"));
        const auto left = settings.value("storage.leftCopy");
        ASSERT_TRUE(left && left->is_string()) << "a copy is left and not remembered\n" << said;
        const std::filesystem::path remembered = left->get<std::string>();
        EXPECT_TRUE(remembered == copy || remembered == elsewhere) << remembered << "\n" << said;
    }
    // The name is in the archive where it was, or kept for the next launch; not both, or the
    // next launch would write it again.
    const std::vector<std::string> written = namesWrittenIn(old);
    std::string kept;
    if (std::ifstream journal(settingsFolder / (suite.toStdString() + ".unwritten-decisions.json")); journal) {
        kept.assign(std::istreambuf_iterator<char>(journal), {});
    }
    const bool isKept = kept.find("Dee Lane") != std::string::npos;
    RecordProperty("name_kept_for_the_next_launch", isKept ? 1 : 0);
    if (isKept) {
        EXPECT_TRUE(written.empty()) << "the name was written and is still kept\n" << said;
    } else {
        EXPECT_EQ(written, std::vector<std::string>{"Dee Lane"}) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(SaveTypes, RealProgramUnderASessionManager,
                         ::testing::Values(SessionEnd{"Both", SmSaveBoth}, SessionEnd{"Local", SmSaveLocal}),
                         [](const auto& info) { return std::string(info.param.name); });

// An end that takes longer than a moment: the owner quits, the session ends or a signal comes
// while Verify Now reads an archive larger than the program's limit for background work lets it
// finish. From a moment after the end began until the process has gone, a window says
// "Quitting Cobaltmere"; without it the program would look gone while it still runs.
enum class WayToEnd { quitKey, sigterm, session };

// Whether the process `pid` still runs: it exists and has not exited (a zombie has; so has one
// whose exit is under way, which is when its windows go).
bool stillRuns(qint64 pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) return false;
    const char state = line[end + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

struct EndingWay {
    const char* name;
    WayToEnd way;
};

void PrintTo(const EndingWay& way, std::ostream* out) { *out << way.name; }

class AnEndThatTakesLongerThanAMoment : public ::testing::TestWithParam<EndingWay> {};

TEST_P(AnEndThatTakesLongerThanAMoment, SaysQuittingCobaltmereUntilTheProgramHasGone) {
    if (!testing::XDisplayDriver::missingPrograms().isEmpty()) {
        GTEST_SKIP() << "missing " << testing::XDisplayDriver::missingPrograms().join(QStringLiteral(", ")).toStdString();
    }
    testing::ProbeFolders folders;
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001"});
    fixture.addMessage({.guid = "m1", .chatID = chat, .date = 1'700'000'000.0, .text = u"hello"});
    // Reading and checking 16 GiB takes far longer than the 10 s the end waits for it.
    growArchive(fixture, 16, std::int64_t(1) << 30);
    ASSERT_FALSE(HasFatalFailure());
    fixture.rebuildStats();
    fixture.close();
    const QString suite = QStringLiteral("xvfb-quitting-notice-") + QString::fromUtf8(GetParam().name);
    {
        SettingsStore settings(folders.home / ".config" / "Cobaltmere" / (suite.toStdString() + ".json"));
        ArchiveLocation::storeChosenRoot(settings, fixture.root());
    }
    const QStringList launch = {QStringLiteral("-cobaltmere.defaultsSuite"), suite, QStringLiteral("-cobaltmere.openSettings"),
                                QStringLiteral("storage")};
    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testing::SessionManagerStandIn manager;
    auto variables = testing::withNamesProbe(folders, testing::FolderDialog::desktops);
    if (GetParam().way == WayToEnd::session) {
        ASSERT_TRUE(manager.isListening()) << manager.error().toStdString();
        variables[QStringLiteral("SESSION_MANAGER")] = manager.address();
    }
    testing::ProbedProgram program(display, testing::pathText(folders.settingsProbe), folders.home, launch, variables);
    ASSERT_TRUE(program.started());
    using testing::value;
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "pane") == "storage" &&
               report.rect(QStringLiteral("verify"));
    })) << program.output();
    if (GetParam().way == WayToEnd::session) {
        ASSERT_TRUE(testing::XDisplayDriver::waitUntil([&] { return manager.seen().registered; },
                                                       static_cast<int>(testing::patience.count()), 50))
            << "the program did not register with the session manager\n" << program.output();
    }
    const QString settingsWindow = value(program.now, "settingsWindowID");
    // The verify runs once its button is off; a first click may only bring the window forward.
    const auto verifying = [](const auto& report) { return value(report, "running") == "1"; };
    ASSERT_TRUE(testing::press(display, program, testing::control("verify"), settingsWindow, verifying)) << program.output();

    const qint64 pid = program.processId();
    QElapsedTimer sinceTheEnd;
    switch (GetParam().way) {
    case WayToEnd::quitKey:
        ASSERT_TRUE(display.focus(settingsWindow)) << display.lastRun().toStdString();
        sinceTheEnd.start();
        ASSERT_TRUE(display.key(QStringLiteral("ctrl+q"))) << display.lastRun().toStdString();
        break;
    case WayToEnd::sigterm:
        sinceTheEnd.start();
        ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
        break;
    case WayToEnd::session:
        sinceTheEnd.start();
        manager.endSession(SmSaveBoth, testing::patience);
        break;
    }
    // Looked at again and again until the process has gone: when the notice first shows, and
    // whether it is ever missing after that while the program still runs.
    // How soon is counted from when the program began to end, as the owner sees it: its windows
    // closed. How long a busy machine takes to hear the end asked for (a session's manager
    // speaks with the program a few times first) is no part of it.
    std::optional<qint64> firstSeenMs;
    std::optional<qint64> missingAtMs;
    std::optional<qint64> lastRunningMs;
    std::optional<qint64> windowsClosedMs;
    testing::XDisplayDriver::waitUntil(
        [&] {
            if (!windowsClosedMs) {
                const auto shown = display.xdotool(
                    {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral(".")},
                    10'000);
                if (!shown.output.split(QLatin1Char('\n')).contains(settingsWindow)) windowsClosedMs = sinceTheEnd.elapsed();
            }
            const auto found = display.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--name"), QStringLiteral("^Quitting Cobaltmere$")},
                                               10'000);
            const bool seen = found.succeeded && !found.output.trimmed().isEmpty();
            const qint64 at = sinceTheEnd.elapsed();
            if (!program.running()) return true;
            if (stillRuns(pid)) lastRunningMs = sinceTheEnd.elapsed();
            if (seen && !firstSeenMs) firstSeenMs = at;
            if (!seen && firstSeenMs && !missingAtMs) missingAtMs = at;
            return false;
        },
        static_cast<int>(testing::patience.count()), 50);
    const qint64 tookMs = sinceTheEnd.elapsed();
    ASSERT_FALSE(program.running()) << "the program did not end\n" << program.output();
    RecordProperty("end_took_ms", static_cast<int>(tookMs));
    ASSERT_GT(tookMs, 3'000) << "the end was too quick to show anything\n" << program.output();
    ASSERT_TRUE(firstSeenMs) << "nothing said the program was quitting for the " << tookMs << " ms it took\n"
                             << program.output();
    RecordProperty("notice_seen_after_ms", static_cast<int>(*firstSeenMs));
    const qint64 endBeganMs = std::min(windowsClosedMs.value_or(*firstSeenMs), *firstSeenMs);
    RecordProperty("windows_closed_after_ms", static_cast<int>(endBeganMs));
    EXPECT_LT(*firstSeenMs - endBeganMs, 3'000) << "said late: the windows closed at " << endBeganMs << " ms";
    // The window goes with the process, as its exit closes the connection to the display.
    EXPECT_TRUE(!missingAtMs || !lastRunningMs || *lastRunningMs - *missingAtMs < 500)
        << "the notice went " << missingAtMs.value_or(0) << " ms after the end began; the program still ran at "
        << lastRunningMs.value_or(0) << " ms";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Ways, AnEndThatTakesLongerThanAMoment,
                         ::testing::Values(EndingWay{"QuitKey", WayToEnd::quitKey}, EndingWay{"Sigterm", WayToEnd::sigterm},
                                           EndingWay{"SessionsEnd", WayToEnd::session}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cobaltmere::app
