// The real program launched twice over the same imported archive (a generated backup of 20,000
// messages imported beforehand) on a virtual X display: the time from the start of its main to
// its main window's first paint (its own launch log line), and from the process's start to that
// line, for the first launch of a fresh home folder and for the launch after it, in the same
// run. Each turn starts a new home folder; the program quits as soon as it has painted (a probe
// launch's COBALTMERE_TEST_QUIT_WHEN_PAINTED). Target: the second launch at most 1.5 times the
// first. For scale, each turn also launches twice with X11's OpenGL integration on (GLX), as the
// program once started: the GL context the web engine asks for is most of a launch's time on a
// software-drawn display.
//
// Needs Xvfb. Run it inside a session bus (dbus-run-session) to include what a desktop adds: the
// program then meets the keyring and the portal as it does on the owner's desktop. The size can
// be made smaller for a quick look: COBALTMERE_BENCH_MESSAGES;
// COBALTMERE_BENCH_VERBOSE=1 prints the program's log after each launch.
#include "Archive/Archive.h"
#include "Importer/ImportEngine.h"
#include "TestSupport/GeneratedBackup.h"
#include "TestSupport/TempDirectory.h"
#include "GuiTicker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace cobaltmere;

std::int64_t sizeFromEnvironment(const char* name, std::int64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoll(value) : fallback;
}

// A virtual display for the whole run.
class VirtualDisplay {
public:
    VirtualDisplay() {
        server_.setProgram(QStringLiteral("Xvfb"));
        server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                              QStringLiteral("1440x960x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        server_.start();
        if (!server_.waitForStarted(10'000)) return;
        QElapsedTimer waited;
        waited.start();
        while (!server_.canReadLine() && waited.elapsed() < 30'000) server_.waitForReadyRead(1'000);
        const QString number = QString::fromUtf8(server_.readLine()).trimmed();
        if (!number.isEmpty()) name_ = QStringLiteral(":") + number;
    }
    ~VirtualDisplay() {
        server_.terminate();
        server_.waitForFinished(5'000);
    }
    const QString& name() const { return name_; }

private:
    QProcess server_;
    QString name_;
};

struct Launch {
    double reported = 0;   // start of main to the first paint, as the program logged it
    double fromStart = 0;  // process start to the first paint: the log line's time against the start here
    double toExit = 0;     // process start to its end, measured here
    bool painted = false;
    QString log;
};

struct Painted {
    double afterMain = 0;
    QDateTime at;
};

// The newest "main window painted" line of the program's log in `home`.
std::optional<Painted> paintedLine(const std::filesystem::path& home) {
    QFile file(QString::fromStdString((home / ".local/state/Cobaltmere/Cobaltmere.log").string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    std::optional<Painted> found;
    while (!file.atEnd()) {
        const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
        if (!line.value(QStringLiteral("format")).toString().startsWith(QStringLiteral("main window painted"))) continue;
        const QJsonArray arguments = line.value(QStringLiteral("arguments")).toArray();
        if (arguments.isEmpty()) continue;
        found = Painted{arguments.first().toObject().value(QStringLiteral("value")).toString().toDouble(),
                        QDateTime::fromString(line.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs)};
    }
    return found;
}

enum class GL { asTheProgramChooses, glxOn };

// Runs the program once in `home` over `archive` until it has painted and quit.
Launch launch(const VirtualDisplay& display, const std::filesystem::path& home, const std::filesystem::path& archive,
              GL gl) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString homeText = QString::fromStdString(home.string());
    environment.insert(QStringLiteral("HOME"), homeText);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), homeText + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), homeText + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), homeText + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), homeText + QStringLiteral("/.local/state"));
    environment.insert(QStringLiteral("DISPLAY"), display.name());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("COBALTMERE_TEST_QUIT_WHEN_PAINTED"), QStringLiteral("1"));
    environment.remove(QStringLiteral("QT_XCB_GL_INTEGRATION"));
    if (gl == GL::glxOn) environment.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("xcb_glx"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setProgram(QStringLiteral(COBALTMERE_PROGRAM));
    program.setArguments({QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("relaunch-bench"),
                          QStringLiteral("-cobaltmere.archive"), QString::fromStdString(archive.string())});
    Launch result;
    QElapsedTimer clock;
    const QDateTime started = QDateTime::currentDateTimeUtc();
    clock.start();
    program.start();
    if (!program.waitForFinished(120'000)) {
        program.kill();
        program.waitForFinished(5'000);
    }
    result.toExit = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    result.log = QString::fromUtf8(program.readAll());
    if (const auto painted = paintedLine(home)) {
        result.painted = true;
        result.reported = painted->afterMain;
        result.fromStart = static_cast<double>(started.msecsTo(painted->at));
    }
    return result;
}

double fastest(std::vector<double> values) { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        std::printf("Xvfb is not installed (Debian package xvfb); nothing measured\n");
        return 1;
    }
    const testsupport::TempDirectory folder("cobaltmere-bench-relaunch");
    testsupport::GeneratedBackupPlan plan;
    plan.messages = sizeFromEnvironment("COBALTMERE_BENCH_MESSAGES", 20'000);
    plan.chats = 200;
    plan.attachments = plan.messages / 100;
    plan.password.reset();
    std::printf("importing a generated backup of %lld messages...\n", static_cast<long long>(plan.messages));
    testsupport::GeneratedBackup::write(plan, folder.path() / "backup", folder.path() / "scratch");
    const std::filesystem::path archive = folder.path() / "Archive";
    {
        const auto opened =
            archive::Archive::open(archive, archive::Archive::Mode::readWrite, archive::Archive::currentAppVersion());
        importer::ImportEngine engine(*opened, importer::ImportOptions{});
        engine.run(backupkit::BackupDescriptor::read(folder.path() / "backup"), nullptr);
    }
    const VirtualDisplay display;
    if (display.name().isEmpty()) {
        std::printf("the virtual display did not start; nothing measured\n");
        return 1;
    }
    const bool verbose = std::getenv("COBALTMERE_BENCH_VERBOSE") != nullptr;
    const int turns = static_cast<int>(sizeFromEnvironment("COBALTMERE_BENCH_TURNS", 3));
    struct Series {
        std::vector<double> first, second, firstFromStart, secondFromStart;
    };
    Series chosen;
    Series glx;
    for (int turn = 0; turn < turns; ++turn) {
        // Taking turns, so that neither kind always runs on a machine less busy.
        for (const GL gl : turn % 2 == 0 ? std::vector{GL::asTheProgramChooses, GL::glxOn}
                                         : std::vector{GL::glxOn, GL::asTheProgramChooses}) {
            const char* const kind = gl == GL::glxOn ? "GLX on" : "as chosen";
            Series& series = gl == GL::glxOn ? glx : chosen;
            const std::filesystem::path home =
                folder.path() / ("home-" + std::to_string(turn) + (gl == GL::glxOn ? "-glx" : ""));
            std::filesystem::create_directories(home);
            for (int which = 0; which < 2; ++which) {
                const Launch measured = launch(display, home, archive, gl);
                if (verbose) {
                    std::printf("---- turn %d, %s, launch %d, its output:\n%s\n", turn, kind, which + 1,
                                qPrintable(measured.log));
                }
                if (!measured.painted) {
                    std::printf("launch %d of turn %d (%s) never painted its window:\n%s\n", which + 1, turn, kind,
                                qPrintable(measured.log));
                    return 1;
                }
                std::printf("turn %d, %s, launch %d: %.0f ms from main to the first paint, %.0f ms from the "
                            "process's start, %.0f ms to its end\n",
                            turn, kind, which + 1, measured.reported, measured.fromStart, measured.toExit);
                (which == 0 ? series.first : series.second).push_back(measured.reported);
                (which == 0 ? series.firstFromStart : series.secondFromStart).push_back(measured.fromStart);
            }
        }
    }
    std::printf("first painted window, fastest of %d, from main: first launch %.0f ms, second launch %.0f ms, "
                "%.2fx; target at most 1.5x\n",
                turns, fastest(chosen.first), fastest(chosen.second), fastest(chosen.second) / fastest(chosen.first));
    std::printf("  from the process's start: first launch %.0f ms, second launch %.0f ms, %.2fx\n",
                fastest(chosen.firstFromStart), fastest(chosen.secondFromStart),
                fastest(chosen.secondFromStart) / fastest(chosen.firstFromStart));
    std::printf("for scale, with X11's GL integration on (GLX): first launch %.0f ms, second launch %.0f ms from "
                "main, %.2fx; from the process's start %.0f ms and %.0f ms\n",
                fastest(glx.first), fastest(glx.second), fastest(glx.second) / fastest(glx.first),
                fastest(glx.firstFromStart), fastest(glx.secondFromStart));
    bench::printLoad();
    return 0;
}
