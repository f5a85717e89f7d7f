/*
 * Gives the app's tests a private environment and the tools to wait, render widgets, capture
 * messages and run the built program. Isolation has to come first, before any process-wide object
 * reads the environment. Waits go through waitFor, whose limit ends in a recorded failure and an
 * exception. Rendering yields a light and a dark picture, in which colours are counted within a
 * widget's area. A program run under a virtual display is watched by CrashRecords, which turns a
 * death by signal into a test failure with named frames.
 */
#include "AppTestEnvironment.h"

#include "Integrations/CrashCapture.h"
#include "Support/Palettes.h"

#include "Logging/Log.h"

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace cobaltmere::app::testing {

namespace detail {
// Records the failure at the place of the waiting test, then throws, since the lines after a wait
// rely on what it waited for. The failure stands even if somebody catches the exception.
void gaveUp(std::chrono::milliseconds limit, const std::source_location& where, const std::string& detail) {
    std::string what = "Gave up after " + std::to_string(limit.count()) + " ms waiting for what the test started";
    if (!detail.empty()) what += ": " + detail;
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << what;
    throw WaitGaveUp(what + " (" + where.file_name() + ":" + std::to_string(where.line()) + ")");
}
}  // namespace detail

// Sends the event straight to the widget, without going by pointer position or focus, and it is
// handled before the call returns. 120 is one notch of a usual wheel, negative for down.
void turnWheel(QWidget& widget, bool down) {
    const QPointF middle = QRectF(widget.rect()).center();
    QWheelEvent wheel(middle, QPointF(widget.mapToGlobal(middle.toPoint())), QPoint(), QPoint(0, down ? -120 : 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&widget, &wheel);
}

void deliverPosted(std::source_location where) {
    bool delivered = false;
    QObject marker;
    // Qt delivers a thread's posted events of equal priority in order, so once this marker has
    // run, what was posted before it has been delivered. Events posted by those handlers may still
    // be waiting.
    QMetaObject::invokeMethod(&marker, [&] { delivered = true; }, Qt::QueuedConnection);
    waitFor([&] { return delivered; }, patience, where);
}

void letTimersRun(std::chrono::milliseconds span, std::source_location where) {
    // Coarse timers may fire up to a twentieth late; the marker is precise and due after that.
    bool fired = false;
    QTimer marker;
    marker.setTimerType(Qt::PreciseTimer);
    marker.setSingleShot(true);
    QObject::connect(&marker, &QTimer::timeout, [&] { fired = true; });
    // A tenth and 5 ms more than the span: for 100 ms the marker is due at 115 ms, while a coarse
    // timer may fire as late as 105 ms. The fixed 5 ms matters for short spans, where a tenth of 7
    // ms is rounded down to 0.
    marker.start(span + span / 10 + std::chrono::milliseconds(5));
    waitFor([&] { return fired; }, patience, where);
}

// Points home, settings, data, state and runtime folders into a new scratch folder. It has to run
// before anything looks up these paths, as a value read earlier would still lead to the owner's
// files.
void isolateFromOwnersFiles() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/cobaltmere-app-tests-XXXXXX";
    const char* scratch = ::mkdtemp(pattern);
    // Going on without a scratch folder would mean writing to the real home folder, so the run
    // ends here.
    if (scratch == nullptr) std::abort();
    const std::filesystem::path root(scratch);
    for (const char* name : {"home", "config", "data", "state", "runtime"}) {
        std::filesystem::create_directories(root / name);
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    // The XDG specification asks for a runtime folder that its owner alone can enter, mode 0700.
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    // Test runs never reach the owner's desktop session or its portal. A child started for a
    // keyring test keeps the private session bus it was started in.
    if (std::getenv("COBALTMERE_SECRET_SERVICE_CHILD") == nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    logging::installSink(std::make_shared<logging::MemoryLogSink>());
    // Registered before anything else is made, so it runs after every process-wide object (the
    // settings store writes its file when destroyed) is gone.
    static std::filesystem::path scratchRoot;
    // Static, because a handler for atexit cannot capture anything. It is constructed before the
    // handler is registered, so it still exists when the handler runs.
    scratchRoot = root;
    std::atexit([] {
        // Errors are collected and dropped, since an exception out of an exit handler would end
        // the process with std::terminate.
        std::error_code ignored;
        std::filesystem::remove_all(scratchRoot, ignored);
    });
}

// Swaps the process-wide log sink for one in memory and remembers the one before. Captures may be
// nested, provided that the last one made is the first one destroyed.
CapturedLog::CapturedLog() : sink_(std::make_shared<logging::MemoryLogSink>()) {
    previous_ = logging::installSink(sink_);
}

CapturedLog::~CapturedLog() {
    logging::installSink(std::static_pointer_cast<logging::LogSink>(previous_));
}

std::string CapturedLog::text() const {
    std::ostringstream lines;
    for (const logging::LogRecord& record : sink_->records()) {
        lines << logging::toText(record.level) << " [" << record.category << "] " << record.rendered() << "\n";
    }
    return lines.str();
}

// The same lines as text(), but with redacted() in place of rendered(), so a test can compare what
// a record says in full with what its redacted form gives away.
std::string CapturedLog::publicText() const {
    std::ostringstream lines;
    for (const logging::LogRecord& record : sink_->records()) {
        lines << logging::toText(record.level) << " [" << record.category << "] " << record.redacted() << "\n";
    }
    return lines.str();
}

namespace {

// Shared by the Qt message handler and the CapturedQtWarnings objects. Qt may call the handler
// from any thread, hence the mutex.
struct QtWarningState {
    std::mutex mutex;
    QtMessageHandler underlying = nullptr;
    // Number of captures alive; warnings are collected while it is above zero.
    int captures = 0;
    std::string captured;
};

QtWarningState& qtWarnings() {
    static QtWarningState state;
    return state;
}

void handleQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    QtWarningState& state = qtWarnings();
    // Copied under the lock and called after it is released. The earlier handler could itself
    // cause a Qt message, which would come back here and block on the same mutex.
    QtMessageHandler underlying = nullptr;
    {
        const std::lock_guard lock(state.mutex);
        if (type == QtWarningMsg && state.captures > 0) state.captured += message.toStdString() + "\n";
        underlying = state.underlying;
    }
    if (type == QtWarningMsg && message.contains(QLatin1String("Negative sizes"))) {
        ADD_FAILURE() << "Qt: " << message.toStdString();
    }
    if (underlying != nullptr) underlying(type, context, message);
}

}  // namespace

// To be called once: a second call would store handleQtMessage as its own underlying handler, and
// it would then call itself without end. The lock makes messages from other threads wait until the
// earlier handler is stored.
void failOnNegativeWidgetSizes() {
    QtWarningState& state = qtWarnings();
    const std::lock_guard lock(state.mutex);
    state.underlying = qInstallMessageHandler(handleQtMessage);
}

CapturedQtWarnings::CapturedQtWarnings() {
    QtWarningState& state = qtWarnings();
    const std::lock_guard lock(state.mutex);
    // The first capture clears the buffer and nested ones share it, so an inner capture also sees
    // warnings from before it began.
    if (state.captures++ == 0) state.captured.clear();
}

CapturedQtWarnings::~CapturedQtWarnings() {
    QtWarningState& state = qtWarnings();
    const std::lock_guard lock(state.mutex);
    --state.captures;
}

std::string CapturedQtWarnings::text() const {
    QtWarningState& state = qtWarnings();
    const std::lock_guard lock(state.mutex);
    return state.captured;
}

// Takes the first candidate that can be written to, then a new temporary folder, and if even that
// fails the last candidate, so that the later write reports the error.
std::filesystem::path writableFolderAmong(const std::vector<std::filesystem::path>& candidates) {
    // Tried by writing, not by permission bits: a read-only mount or another user's build
    // folder says no here, as it would to the pictures.
    const auto writable = [](const std::filesystem::path& folder) {
        // The error is not looked at: if the folder could not be made, creating the probe file in
        // it fails next. mkstemp picks an unused name, so test programs running side by side do
        // not disturb each other.
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        std::string probe = (folder / ".writable-XXXXXX").string();
        const int fd = ::mkstemp(probe.data());
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    };
    for (const std::filesystem::path& folder : candidates) {
        if (!folder.empty() && writable(folder)) return folder;
    }
    std::error_code error;
    std::string fresh = (std::filesystem::temp_directory_path(error) / "cobaltmere-artifacts-XXXXXX").string();
    if (::mkdtemp(fresh.data()) == nullptr) return candidates.empty() ? std::filesystem::path() : candidates.back();
    return fresh;
}

std::filesystem::path artifactsFolder() {
    // Decided once for the process, so all pictures of a run land in one folder; a variable
    // changed later has no effect.
    static const std::filesystem::path folder = [] {
        const char* given = std::getenv("COBALTMERE_TEST_ARTIFACTS");
        const std::filesystem::path built(COBALTMERE_APP_ARTIFACTS);
        std::filesystem::path chosen = writableFolderAmong({given != nullptr ? given : "", built});
        // True when neither the given folder nor the built one was taken, which leaves the
        // temporary one. Its name is new each time, so it has to be printed for anybody to find
        // the pictures.
        if (chosen != built && (given == nullptr || chosen != given)) {
            std::fprintf(stderr, "Rendered pieces are written to %s: this user cannot write in %s\n", chosen.c_str(),
                         built.c_str());
        }
        return chosen;
    }();
    return folder;
}

QImage renderWidget(QWidget& widget, QSize size, bool dark) {
    // One fixed style, so that pixels do not depend on the desktop the tests run on.
    if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0) {
        QApplication::setStyle(QStringLiteral("Fusion"));
    }
    const QPalette before = QApplication::palette();
    // The palette belongs to the whole application. The earlier one is put back after the grab, or
    // the next widget would be built in this one's colours.
    QApplication::setPalette(applicationPalette(dark));
    // Shown for Qt, so layout and visibility are real, but without a window on the screen. The
    // widget stays shown at this size, which lets areaIn measure positions that fit the picture.
    widget.setAttribute(Qt::WA_DontShowOnScreen, true);
    widget.resize(size);
    widget.show();
    // Lets the palette change and the pending layout take effect before the picture is taken.
    QApplication::processEvents();
    QImage image = widget.grab(QRect(QPoint(0, 0), size)).toImage();
    QApplication::setPalette(before);
    QApplication::processEvents();
    return image;
}

// Renders light first, then dark, and saves both as name-light.png and name-dark.png. The pictures
// are returned too, so tests measure the very pixels that were written.
Snapshots writeSnapshots(QWidget& widget, QSize size, const std::string& name) {
    std::filesystem::create_directories(artifactsFolder());
    Snapshots snapshots;
    for (const bool dark : {false, true}) {
        const std::filesystem::path file = artifactsFolder() / (name + (dark ? "-dark.png" : "-light.png"));
        QImage image = renderWidget(widget, size, dark).convertToFormat(QImage::Format_RGB32);
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << "could not write " << file;
        (dark ? snapshots.dark : snapshots.light) = std::move(image);
    }
    return snapshots;
}

// Counts exact matches, with alpha left out. Smoothed edges of text and symbols have mixed colours
// and do not count, so callers ask for more than zero rather than for a certain number.
int pixelsOf(const QImage& image, const QRect& area, const QColor& color) {
    const QRgb wanted = color.rgb();
    int count = 0;
    // Cuts off what lies outside the picture. If nothing is left, the bottom is above the top and
    // the loops do not run.
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if ((image.pixel(x, y) & 0xFFFFFF) == (wanted & 0xFFFFFF)) ++count;
        }
    }
    return count;
}

// The widget must lie inside `top`, as mapTo works along the chain of parents.
QRect areaIn(const QWidget& widget, const QWidget& top) {
    return QRect(widget.mapTo(&top, QPoint(0, 0)), widget.size());
}

// Looks at each third pixel in both directions, a ninth of them all: 900 samples for 90 by 90. A
// detail smaller than that can be missed.
std::size_t distinctColours(const QImage& image) {
    std::set<QRgb> found;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) found.insert(image.pixel(x, y));
    }
    return found.size();
}

int emojiYellowPixels(const QImage& image) {
    int yellow = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // A warm yellow: 255, 200, 50 counts, while pure yellow 255, 255, 0 does not, because
            // its green is too high.
            if (pixel.red() > 200 && pixel.green() > 140 && pixel.green() < 215 && pixel.blue() < 90) ++yellow;
        }
    }
    return yellow;
}

// Both are needed, since xvfb-run is a script that starts Xvfb.
bool hasVirtualDisplay() {
    return !QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

// Gives the home folder together with the XDG folders at their usual places below it. Setting HOME
// alone would not do, as variables inherited from the test run would take precedence.
std::map<QString, std::optional<QString>> homeIn(const std::filesystem::path& home) {
    const QString path = QString::fromStdString(home.string());
    return {{QStringLiteral("HOME"), path},
            {QStringLiteral("XDG_CONFIG_HOME"), path + QStringLiteral("/.config")},
            {QStringLiteral("XDG_DATA_HOME"), path + QStringLiteral("/.local/share")},
            {QStringLiteral("XDG_STATE_HOME"), path + QStringLiteral("/.local/state")},
            {QStringLiteral("XDG_CACHE_HOME"), path + QStringLiteral("/.cache")}};
}

// If the folder cannot be made, folder_ stays empty and the destructor has nothing to remove.
CrashRecords::CrashRecords() {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "cobaltmere-crash-records-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
}

CrashRecords::~CrashRecords() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

std::pair<QString, QString> CrashRecords::variable() const {
    return {QStringLiteral("COBALTMERE_TEST_CRASH_RECORDS"), QString::fromStdString(folder_.string())};
}

// Adds the records folder to `environment`, so the caller must hand the environment to the program
// afterwards. The handler refers to this object, which has to exist when the program finishes.
void CrashRecords::watch(QProcess& program, QProcessEnvironment& environment, bool throughShell) {
    const auto [name, value] = variable();
    environment.insert(name, value);
    QObject::connect(&program, &QProcess::finished, &program,
                     [this, throughShell](int exitCode, QProcess::ExitStatus status) {
                         // After a crash Qt on Unix gives the signal number as the exit code. A
                         // shell in between exits normally with 128 plus the signal instead, so
                         // 139 stands for 11, SIGSEGV; 64 is the highest signal accepted.
                         if (status == QProcess::CrashExit) programEnded(exitCode);
                         else if (throughShell && exitCode > 128 && exitCode <= 128 + 64) programEnded(exitCode - 128);
                     });
}

namespace {

std::string signalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    // sigabbrev_np gives the name without its prefix, "SEGV" for 11, and null for a number it does
    // not know, which is then shown as it is.
    return abbreviation != nullptr ? "SIG" + std::string(abbreviation) : std::to_string(signal);
}

// The frames of `record`, innermost first, each as its module and offset in it and, where the
// module's file still matches, its function's name.
std::vector<std::string> namedFrames(const CrashCapture::Record& record) {
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < record.frames.size(); ++at) {
        const std::uint64_t address = record.frames[at];
        std::ostringstream line;
        // The frame number is written before std::hex takes effect and so stays decimal; the
        // address and the offset below are hexadecimal. A frame in no known module keeps its
        // address alone.
        line << "#" << at << " 0x" << std::hex << address;
        for (const CrashCapture::Record::Module& module : record.modules) {
            if (address < module.start || address >= module.end) continue;
            // A return address points after its call; the call names the caller.
            const std::string name = CrashCapture::functionName(module, at == 0 ? address : address - 1);
            line << " " << std::filesystem::path(module.path).filename().string() << "+0x" << (address - module.bias)
                 << " " << (name.empty() ? "?" : name);
            break;
        }
        frames.push_back(line.str());
    }
    return frames;
}

}  // namespace

// Keeps copies of the records, names their frames and fails the current test. SIGKILL is left out
// because a program cannot catch it to write a record, and because a run that is given up on is
// ended with it.
std::string CrashRecords::programEnded(int signal) {
    said_.clear();
    if (signal == 0 || signal == SIGKILL) return said_;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string testName =
        test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : std::string("outside-a-test");
    const std::filesystem::path into = artifactsFolder() / "crash-records";
    std::ostringstream text;
    text << "The program ended by signal " << signal << " (" << signalName(signal) << ")";
    std::error_code error;
    std::vector<std::filesystem::path> records;
    for (std::filesystem::directory_iterator entry(folder_, error), end; !error && entry != end; entry.increment(error)) {
        // A file without content holds no record, so it counts as none.
        if (entry->is_regular_file() && entry->file_size() > 0) records.push_back(entry->path());
    }
    // A folder is listed in no particular order; sorting makes the message the same each time.
    std::sort(records.begin(), records.end());
    if (records.empty()) text << " and left no crash record.";
    for (const std::filesystem::path& record : records) {
        std::filesystem::create_directories(into, error);
        // The test's name goes in front, so records of different tests do not overwrite each
        // other. The originals vanish with this object's folder.
        const std::filesystem::path copy = into / (testName + "-" + record.filename().string());
        std::filesystem::copy_file(record, copy, std::filesystem::copy_options::overwrite_existing, error);
        if (error) {
            text << "; its crash record " << record << " could not be kept in " << into << ": " << error.message();
            continue;
        }
        kept_.push_back(copy);
        text << "; its crash record is kept as " << copy.string();
        std::ifstream in(record, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::optional<CrashCapture::Record> parsed = CrashCapture::parse(bytes.str());
        if (!parsed) {
            // A record cut short is still kept as a copy, but there are no frames to name.
            text << " (not a whole record)";
            continue;
        }
        const std::vector<std::string> frames = namedFrames(*parsed);
        std::filesystem::path named = copy;
        named += ".txt";
        std::ofstream out(named);
        out << "signal " << parsed->signal << (parsed->terminate ? " (std::terminate)" : "") << "\n";
        for (const std::string& frame : frames) out << frame << "\n";
        text << ", its frames named in " << named.string() << ":";
        // The message shows up to 24 frames, while the text file beside the copy has them all.
        for (std::size_t at = 0; at < frames.size() && at < 24; ++at) text << "\n  " << frames[at];
    }
    said_ = text.str();
    // Raised here, so a crash fails the test even if it never looks at the result of the run.
    ADD_FAILURE() << said_;
    return said_;
}

ProgramRun runRealProgram(const QStringList& arguments, const std::map<QString, std::optional<QString>>& variables,
                          std::chrono::milliseconds patience) {
    return runUnderVirtualDisplay(QStringLiteral(COBALTMERE_EXECUTABLE), arguments, variables, patience);
}

ProgramRun runUnderVirtualDisplay(const QString& executable, const QStringList& arguments,
                                  const std::map<QString, std::optional<QString>>& variables,
                                  std::chrono::milliseconds patience) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The test program marks itself as a test run; the program it starts is not one.
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
    // Applied after the defaults above, so a caller can override the platform. A name without a
    // value is removed from the environment.
    for (const auto& [name, value] : variables) {
        if (value) environment.insert(name, *value);
        else environment.remove(name);
    }
    CrashRecords crashes;
    // True for throughShell, because xvfb-run is a shell script and reports a program's death as
    // an exit code. This must precede setProcessEnvironment, which takes its own copy.
    crashes.watch(program, environment, true);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    // A group of its own, so that a run given up on ends with the program and the display that
    // xvfb-run started rather than leave them running on.
    program.setChildProcessModifier([] { ::setpgid(0, 0); });
    // -a lets xvfb-run look for a free display number, so runs side by side do not collide, and -s
    // passes the screen size on to the server. The program and its arguments follow.
    QStringList all = {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1440x960x24"), executable};
    all += arguments;
    program.start(QStandardPaths::findExecutable(QStringLiteral("xvfb-run")), all);
    ProgramRun run;
    run.started = program.waitForStarted(30'000);
    if (!run.started) return run;
    run.ended = program.waitForFinished(static_cast<int>(patience.count()));
    if (!run.ended) {
        // A negative number addresses the whole process group. The check matters, since 0 would
        // mean the group of the test program itself.
        if (program.processId() > 0) ::kill(-static_cast<pid_t>(program.processId()), SIGKILL);
        // Also directly, in case the child had not yet formed its own group. The death by SIGKILL
        // is not reported as a crash, so a timeout shows as ended being false.
        program.kill();
        program.waitForFinished(10'000);
    }
    run.output = QString::fromUtf8(program.readAll()).toStdString();
    run.exitCode = program.exitCode();
    // Filled in by the finished signal, which arrived during waitForFinished.
    if (!crashes.said().empty()) run.output += "\n" + crashes.said();
    run.crashRecords = crashes.kept();
    return run;
}

// The second part opens the gate when it is destroyed, so a worker held at it is let go even if
// the test ends early. It shares ownership, so the gate exists for as long as it does.
WorkerGate::Made WorkerGate::make() {
    auto gate = std::make_shared<WorkerGate>();
    return {gate, std::shared_ptr<void>(nullptr, [gate](void*) { gate->open(); })};
}

// Called by the work under test. On the GUI thread it notes the fact and returns false at once,
// since the test that would open the gate runs there and would wait for itself.
bool WorkerGate::pass() {
    ++passes_;
    const QCoreApplication* application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() == application->thread()) {
        reachedOnGuiThread_ = true;
        return false;
    }
    waiting_ = true;
    std::unique_lock lock(mutex_);
    // Returns as soon as the gate is open, also if it was opened before. After two minutes it goes
    // on regardless, so pass() returning true does not prove that open() was called.
    opened_.wait_for(lock, std::chrono::minutes(2), [this] { return released_; });
    return true;
}

// The flag is set under the lock, so a worker between its check and its sleep cannot miss the
// wake-up. The gate stays open for later passes.
void WorkerGate::open() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    opened_.notify_all();
}

}  // namespace cobaltmere::app::testing
