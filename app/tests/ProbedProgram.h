#pragma once

#include "AppTestEnvironment.h"
#include "XDisplayDriver.h"

#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app::testing {

// The real program on a private X display in a probe launch whose Settings probe reports, every
// tenth of a second, what the Settings window shows into "report.txt" in `folder`; the test
// presses through it with xdotool and ends it with a file "finish" there.
class ProbedProgram {
public:
    // `variables` are set (or, as nullopt, removed) after the probe's own.
    ProbedProgram(XDisplayDriver& display, const QString& folder, const std::filesystem::path& home,
                  const QStringList& arguments, const std::map<QString, std::optional<QString>>& variables = {})
        : folder_(folder) {
        QFile::remove(folder + QStringLiteral("/finish"));
        QFile::remove(folder + QStringLiteral("/report.txt"));
        QProcessEnvironment environment = display.environment();
        for (const auto& [name, value] : homeIn(home)) {
            if (value) environment.insert(name, *value);
        }
        environment.insert(QStringLiteral("COBALTMERE_TEST_SETTINGS_PROBE"), folder);
        environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
        for (const auto& [name, value] : variables) {
            if (value) {
                environment.insert(name, *value);
            } else {
                environment.remove(name);
            }
        }
        crashes_.watch(program_, environment);
        program_.setProcessEnvironment(environment);
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.start(QStringLiteral(COBALTMERE_EXECUTABLE), arguments);
    }
    ~ProbedProgram() {
        if (program_.state() == QProcess::NotRunning) return;
        program_.kill();
        program_.waitForFinished(static_cast<int>(patience.count()));
    }
    bool started() { return program_.waitForStarted(static_cast<int>(patience.count())); }
    // Whether the program still runs (it has neither ended nor crashed).
    bool running() const { return program_.state() != QProcess::NotRunning; }
    qint64 processId() const { return program_.processId(); }
    // How the program ended, once it has.
    QProcess::ExitStatus exitStatus() const { return program_.exitStatus(); }
    int exitCode() const { return program_.exitCode(); }
    // The records of its crash kept among the artefacts, once a signal has ended it.
    const std::vector<std::filesystem::path>& crashRecords() const { return crashes_.kept(); }
    // Waits until the report holds `condition`, for at most `within`. A program that has ended
    // writes no more: the wait gives up at once rather than reading its last report for minutes.
    bool holds(const std::function<bool(const ProgramReport&)>& condition,
               std::chrono::milliseconds within = patience) {
        bool ended = false;
        const bool held = XDisplayDriver::waitUntil(
            [&] {
                if (!running()) ended = true;
                now = ProgramReport::read(folder_ + QStringLiteral("/report.txt"));
                return ended || (now.isComplete() && condition(now));
            },
            static_cast<int>(within.count()), 100);
        return held && !ended;
    }
    // Reads the report once, into `now`.
    const ProgramReport& look() {
        now = ProgramReport::read(folder_ + QStringLiteral("/report.txt"));
        return now;
    }
    // Whether the report read now holds `condition`.
    bool holdsNow(const std::function<bool(const ProgramReport&)>& condition) {
        look();
        return now.isComplete() && condition(now);
    }
    bool finish() {
        QFile finish(folder_ + QStringLiteral("/finish"));
        finish.open(QIODevice::WriteOnly);
        finish.close();
        return program_.waitForFinished(static_cast<int>(patience.count()));
    }
    std::string output() {
        output_ += QString::fromUtf8(program_.readAll());
        QString ending;
        if (!running()) {
            ending = program_.exitStatus() == QProcess::CrashExit
                         ? QStringLiteral("\nthe program crashed")
                         : QStringLiteral("\nthe program ended with code %1").arg(program_.exitCode());
        }
        if (!crashes_.said().empty()) ending += QStringLiteral("\n") + QString::fromStdString(crashes_.said());
        return output_.toStdString() + ending.toStdString() + "\nreport:\n" + now.text().toStdString();
    }

    ProgramReport now;

private:
    QString folder_;
    // Before the program, which it watches until the end.
    CrashRecords crashes_;
    QProcess program_;
    QString output_;
};

// A value of a report by a key written in code.
inline QString value(const ProgramReport& report, const char* key) { return report.value(QString::fromUtf8(key)); }

inline QString pathText(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Where a report places a control, and what a report holds.
using Place = std::function<std::optional<QRect>(const ProgramReport&)>;
using Condition = std::function<bool(const ProgramReport&)>;

// The control a report gives under `key` as "x,y,width,height".
inline Place control(const char* key) {
    return [key](const ProgramReport& report) { return report.rect(QString::fromUtf8(key)); };
}

// The one way a real-program test clicks a control its program's probe reports (see
// XDisplayDriver::press): `from` (a ProbedProgram or a ProbedScreen) reports where the control is,
// which is clicked in `window` once it has stayed there, and again where it is now until `until`'s
// report holds `done` (with no `done`, once). True when it came; every wait gives up at once when
// the program has ended.
template <class From, class Until>
bool press(XDisplayDriver& display, From& from, const Place& where, const QString& window, Until& until,
           const Condition& done, XDisplayDriver::Press how = {}) {
    how.ended = [&from] { return !from.running(); };
    std::function<bool()> came;
    if (done) came = [&until, &done] { return until.holdsNow(done); };
    return display.press([&from] { return from.look(); }, where, window, came, how);
}
// The same, with what the click brings read from the report that places the control.
template <class From>
bool press(XDisplayDriver& display, From& from, const Place& where, const QString& window, const Condition& done,
           XDisplayDriver::Press how = {}) {
    return press(display, from, where, window, from, done, how);
}

// Chooses `folder` in the open folder dialog as the owner types it, and closes the dialog with
// Return. Keys typed before the field had the keyboard are lost, and a Return then would take the
// folder the dialog opened at: the path is typed again until the field holds it whole.
inline void chooseInFolderDialog(XDisplayDriver& display, ProbedProgram& program, const std::filesystem::path& folder) {
    ASSERT_TRUE(program.holds([](const auto& report) { return !value(report, "dialogWindowID").isEmpty(); }))
        << program.output();
    ASSERT_TRUE(display.xdotool({QStringLiteral("windowraise"), value(program.now, "dialogWindowID")}).succeeded)
        << display.lastRun().toStdString();
    ASSERT_TRUE(display.focus(value(program.now, "dialogWindowID"))) << display.lastRun().toStdString();
    ASSERT_TRUE(display.type(pathText(folder))) << display.lastRun().toStdString();
    const auto typed = [&](const ProgramReport& report) {
        return report.values(QStringLiteral("dialogField")).empty() || value(report, "dialogField") == pathText(folder);
    };
    for (int again = 0; again < 3 && !program.holds(typed, std::chrono::seconds(20)); ++again) {
        ASSERT_TRUE(display.focus(value(program.now, "dialogWindowID"))) << display.lastRun().toStdString();
        ASSERT_TRUE(display.key(QStringLiteral("ctrl+a"))) << display.lastRun().toStdString();
        ASSERT_TRUE(display.type(pathText(folder))) << display.lastRun().toStdString();
    }
    ASSERT_TRUE(program.holds(typed)) << "the folder dialog's field never held " << folder << "\n" << program.output();
    // The first Return may only close the completion list under the field.
    for (int returns = 0; returns < 3 && !value(program.now, "dialogWindowID").isEmpty(); ++returns) {
        ASSERT_TRUE(display.key(QStringLiteral("Return"))) << display.lastRun().toStdString();
        program.holds([](const auto& report) { return value(report, "dialogWindowID").isEmpty(); },
                      std::chrono::seconds(20));
    }
    ASSERT_TRUE(program.holds([](const auto& report) { return value(report, "dialogWindowID").isEmpty(); }))
        << program.output();
}

// Presses Move Archive… in Settings › Storage, once the pane shows it, and chooses `into` in the
// folder dialog as the owner types it.
inline void chooseMoveFolder(XDisplayDriver& display, ProbedProgram& program, const std::filesystem::path& into) {
    ASSERT_TRUE(program.holds([](const auto& report) {
        return value(report, "state") == "open" && value(report, "pane") == "storage" && report.rect(QStringLiteral("move"));
    })) << program.output();
    const QString window = value(program.now, "settingsWindowID");
    const auto dialogOpen = [](const ProgramReport& report) { return !value(report, "dialogWindowID").isEmpty(); };
    ASSERT_TRUE(press(display, program, control("move"), window, dialogOpen)) << program.output();
    ASSERT_NO_FATAL_FAILURE(chooseInFolderDialog(display, program, into));
}

// The folders of one real-program test, made in a scratch folder of its own: a home, an empty
// folder for the archive, the report folders of the Settings and Names probes and, when
// `picturesName` is given, an emptied folder of that name among the artefacts for its pictures.
struct ProbeFolders {
    explicit ProbeFolders(const std::string& picturesName = {}) {
        for (const auto& folder : {home, archive, settingsProbe, namesProbe}) std::filesystem::create_directories(folder);
        if (picturesName.empty()) return;
        pictures = artifactsFolder() / picturesName;
        std::filesystem::remove_all(pictures);
        std::filesystem::create_directories(pictures);
    }
    // A generated backup without a password at `backup`.
    void writeBackup(int messages, int chats, int attachments) const {
        testsupport::GeneratedBackupPlan plan;
        plan.messages = messages;
        plan.chats = chats;
        plan.attachments = attachments;
        plan.password.reset();
        testsupport::GeneratedBackup::write(plan, backup, work);
    }

    const testsupport::TempDirectory scratch;
    const std::filesystem::path home = scratch.path() / "home";
    const std::filesystem::path archive = scratch.path() / "Archive";
    const std::filesystem::path backup = scratch.path() / "backup";
    const std::filesystem::path work = scratch.path() / "work";
    const std::filesystem::path settingsProbe = scratch.path() / "settings-probe";
    const std::filesystem::path namesProbe = scratch.path() / "names-probe";
    std::filesystem::path pictures;
};

// The arguments of a probe launch in the settings suite `suite` that opens the archive folder,
// imports the backup into it and opens Settings on `pane`.
inline QStringList importingLaunch(const QString& suite, const ProbeFolders& folders, const QString& pane) {
    return {QStringLiteral("-cobaltmere.defaultsSuite"), suite,
            QStringLiteral("-cobaltmere.archive"),       pathText(folders.archive),
            QStringLiteral("-cobaltmere.importOnLaunch"), pathText(folders.backup),
            QStringLiteral("-cobaltmere.openSettings"),  pane};
}

// Which folder dialog a launch shows: the desktop's, or Qt's own, a window of the program that
// the test can type into and close with Escape.
enum class FolderDialog { desktops, qtsOwn };

// The variables of a launch whose Names probe also reports, into `folders.namesProbe`. The
// program is no part of a sharded test run, whatever the test program is.
inline std::map<QString, std::optional<QString>> withNamesProbe(const ProbeFolders& folders, FolderDialog dialog) {
    std::map<QString, std::optional<QString>> variables{
        {QStringLiteral("COBALTMERE_TEST_NAMES_PROBE"), pathText(folders.namesProbe)},
        {QStringLiteral("GTEST_SHARD_INDEX"), std::nullopt},
        {QStringLiteral("GTEST_TOTAL_SHARDS"), std::nullopt},
        {QStringLiteral("GTEST_SHARD_STATUS_FILE"), std::nullopt}};
    if (dialog == FolderDialog::qtsOwn) {
        variables.emplace(QStringLiteral("QT_QPA_PLATFORMTHEME"), std::nullopt);
        variables.emplace(QStringLiteral("XDG_CURRENT_DESKTOP"), std::nullopt);
    }
    return variables;
}

// The Names probe's side of a probed program launched withNamesProbe, and the test's hands on
// the windows: the probe's report, pictures of the whole screen and windows brought forward.
// Every wait gives up at once when the program has ended.
class ProbedScreen {
public:
    ProbedScreen(ProbedProgram& program, XDisplayDriver& display, const ProbeFolders& folders)
        : program_(program), display_(display), report_(pathText(folders.namesProbe / "report.txt")),
          shootRequest_(folders.namesProbe / "shoot"), pictures_(folders.pictures) {}

    // Waits until the Names probe's report holds `condition`, for at most `within`.
    bool holds(const std::function<bool(const ProgramReport&)>& condition, std::chrono::milliseconds within = patience) {
        return XDisplayDriver::waitUntil(
                   [&] {
                       names = ProgramReport::read(report_);
                       return !program_.running() || (names.isComplete() && condition(names));
                   },
                   static_cast<int>(within.count()), 100) &&
               program_.running();
    }
    // Reads the Names probe's report once, into `names`.
    const ProgramReport& look() {
        names = ProgramReport::read(report_);
        return names;
    }
    // Whether the report read now holds `condition`.
    bool holdsNow(const std::function<bool(const ProgramReport&)>& condition) {
        look();
        return names.isComplete() && condition(names);
    }
    bool running() const { return program_.running(); }
    // The program's output and both reports, for a failure's message.
    std::string why() { return program_.output() + "\nnames report:\n" + names.text().toStdString(); }
    // A picture of the whole screen into the pictures folder, taken by the program once what it
    // shows has been drawn. Fails the test when none comes or it is nearly one colour.
    void shoot(const char* name) {
        const auto picture = pictures_ / name;
        // The request appears whole, by a rename: a probe that read it while it was being written
        // would find no name in it and take no picture.
        const auto writing = std::filesystem::path(shootRequest_).concat(".writing");
        std::ofstream(writing) << picture.string();
        std::filesystem::rename(writing, shootRequest_);
        ASSERT_TRUE(XDisplayDriver::waitUntil(
                        [&] {
                            return !program_.running() ||
                                   (!std::filesystem::exists(shootRequest_) && std::filesystem::exists(picture));
                        },
                        static_cast<int>(patience.count()), 100) &&
                    program_.running())
            << "no picture " << name << "\n" << why();
        EXPECT_GT(distinctColours(QImage(pathText(picture))), 20u) << name;
    }
    // Brings `window` forward and gives it the keyboard: no window manager runs on the display,
    // so a window lies on top only once raised.
    void raise(const QString& window) {
        ASSERT_FALSE(window.isEmpty()) << why();
        ASSERT_TRUE(display_.xdotool({QStringLiteral("windowraise"), window}).succeeded) << display_.lastRun().toStdString();
        ASSERT_TRUE(display_.focus(window)) << display_.lastRun().toStdString();
    }

    // The Names probe's last report read.
    ProgramReport names;

private:
    ProbedProgram& program_;
    XDisplayDriver& display_;
    const QString report_;
    const std::filesystem::path shootRequest_;
    const std::filesystem::path pictures_;
};

// Where the conversation list of the Names probe's report shows a row named `name`; with no
// name, its first row.
inline std::optional<QRect> conversationRow(const ProgramReport& report, const QString& name = {}) {
    for (const QString& line : report.values(QStringLiteral("conversation"))) {
        const QStringList parts = line.split(QLatin1Char('|'));
        if (parts.size() == 2 && (name.isEmpty() || parts[1] == name)) return ProgramReport::parseRect(parts[0]);
    }
    return std::nullopt;
}

// Where the context menu open now offers `item`.
inline std::optional<QRect> menuItem(const ProgramReport& report, const QString& item) {
    for (const QString& line : report.values(QStringLiteral("menuItem"))) {
        const QStringList parts = line.split(QLatin1Char('|'));
        if (parts.size() == 2 && parts[1] == item) return ProgramReport::parseRect(parts[0]);
    }
    return std::nullopt;
}

// Opens the context menu of the conversation row that `row` places in the main window and picks
// `item`, as the owner does with the mouse; returns once the menu has closed. A click a busy
// display loses is given again.
inline void pickFromConversationMenu(XDisplayDriver& display, ProbedScreen& screen, const Place& row, const QString& item) {
    ASSERT_TRUE(screen.holds([&](const auto& report) { return row(report).has_value(); })) << screen.why();
    const Place offered = [&](const ProgramReport& report) { return menuItem(report, item); };
    ASSERT_TRUE(press(display, screen, row, value(screen.names, "windowID"),
                      [&](const auto& report) { return offered(report).has_value(); }, {.button = 3}))
        << "no " << item.toStdString() << " in the conversation's menu\n" << screen.why();
    ASSERT_TRUE(press(display, screen, offered, QString(), [&](const auto& report) { return !offered(report).has_value(); }))
        << screen.why();
}

}  // namespace cobaltmere::app::testing
