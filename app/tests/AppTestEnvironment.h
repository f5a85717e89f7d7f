#pragma once

#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>

#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

class QWidget;

namespace cobaltmere::logging {
class MemoryLogSink;
}

namespace cobaltmere::app::testing {

// How long a test waits for what it started before it gives up. Minutes, not seconds: a busy
// two-processor machine may take many seconds over a screen's first read or a program's start,
// and the wait ends as soon as what it waits for has come, so patience costs nothing when all is
// well.
inline constexpr std::chrono::milliseconds patience = std::chrono::minutes(2);

// What waitFor throws when it gave up: GoogleTest ends the test with it as a failure.
class WaitGaveUp : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
// Fails the test at `where` and throws WaitGaveUp.
[[noreturn]] void gaveUp(std::chrono::milliseconds limit, const std::source_location& where, const std::string& detail);
// Runs the event loop until `done` holds or `limit` has passed; says whether it held. Sleeps a
// millisecond between rounds so a wait on another thread's work does not spin.
template <typename Predicate>
bool pumpUntil(Predicate& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace detail

// Runs the event loop until `done` holds. When it has not held within `limit`, the test fails at
// the caller's line and ends there (WaitGaveUp is thrown), so nothing after a wait ever uses what
// never came, even when the wait is inside a helper. Not for destructors, which cannot throw.
template <typename Predicate>
void waitFor(Predicate done, std::chrono::milliseconds limit = patience,
             std::source_location where = std::source_location::current()) {
    if (!detail::pumpUntil(done, limit)) detail::gaveUp(limit, where, {});
}

// The same, with `explain()` (a std::string) added to the failure: the state the test saw when it
// gave up.
template <typename Predicate, typename Explain>
    requires std::is_invocable_r_v<std::string, Explain>
void waitFor(Predicate done, std::chrono::milliseconds limit, Explain explain,
             std::source_location where = std::source_location::current()) {
    if (!detail::pumpUntil(done, limit)) detail::gaveUp(limit, where, explain());
}

// Runs the event loop until every timer of this thread due within `span` from now has had its
// turn: for a check that something did NOT follow a delay. It waits for a timer of its own, due
// just after those (timers fire in the order they fall due), not for a span of the clock, so a
// slow machine only makes it later.
void letTimersRun(std::chrono::milliseconds span, std::source_location where = std::source_location::current());

// Runs the event loop until everything posted to this thread before the call has been delivered
// (a marker posted now comes after it: posted events keep their order).
void deliverPosted(std::source_location where = std::source_location::current());

// One notch of the mouse wheel over the middle of `widget`, given to it as to the widget under
// the pointer; `down` turns towards the end. Synthesized, so Qt itself hands it to no parent.
void turnWheel(QWidget& widget, bool down);

// A gate that work on a worker waits at until the test opens it, for the tests that show work
// runs off the GUI thread: reached on the GUI thread it does not wait but remembers it was reached
// there, so a test whose work moved back fails instead of hanging. Shared with the worker, which
// may still wait at it when a failed test ends: make() gives it with a handle that opens it when
// the test's scope ends.
class WorkerGate {
public:
    struct Made {
        std::shared_ptr<WorkerGate> gate;
        std::shared_ptr<void> openAtTheEnd;
    };
    static Made make();

    // Waits until open() (two minutes at most) on any thread but the GUI thread; says whether it
    // was reached on a worker.
    bool pass();
    void open();
    // Whether a worker waits at the gate now, or did.
    bool isWaiting() const { return waiting_; }
    bool wasReachedOnGuiThread() const { return reachedOnGuiThread_; }
    int passes() const { return passes_; }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool released_ = false;
    std::atomic<bool> waiting_ = false;
    std::atomic<bool> reachedOnGuiThread_ = false;
    std::atomic<int> passes_ = 0;
};

// Points $HOME and the XDG folders at a scratch folder for the whole test program, so no test
// reads or writes the settings, archive or log of whoever runs it. Called once, from main.
void isolateFromOwnersFiles();

// A fresh in-memory log for the calling test; the previous sink comes back when it is destroyed.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every rendered line so far, one per line.
    std::string text() const;
    // The same lines as a diagnostics export shows them: private arguments as "<private>".
    std::string publicText() const;

private:
    std::shared_ptr<logging::MemoryLogSink> sink_;
    std::shared_ptr<void> previous_;
};

// Qt's own warnings while it lives (the handler before it still sees them), for a test that
// checks what Qt said of its widgets.
class CapturedQtWarnings {
public:
    CapturedQtWarnings();
    ~CapturedQtWarnings();
    CapturedQtWarnings(const CapturedQtWarnings&) = delete;
    CapturedQtWarnings& operator=(const CapturedQtWarnings&) = delete;

    // Every warning so far, one per line.
    std::string text() const;
};

// Makes every Qt warning of a widget given a negative size ("QWidget::setMinimumSize: Negative
// sizes …") a failure of the test that caused it, in every test. Called once, from main.
void failOnNegativeWidgetSizes();

// The folder where rendered pieces are written, chosen once for the run: the first that this
// user can write in of the folder COBALTMERE_TEST_ARTIFACTS names and the build tree's
// app/artifacts (where CI collects them), else a fresh folder under the system's temporary
// folder, named on stderr.
std::filesystem::path artifactsFolder();
// The first of `candidates` this user can make and write files in, else a fresh folder of its
// own under the system's temporary folder.
std::filesystem::path writableFolderAmong(const std::vector<std::filesystem::path>& candidates);

// Draws `widget` at `size` with the application's light or dark palette and the Fusion style,
// offscreen, and returns the image. The widget's own palette is restored afterwards.
QImage renderWidget(QWidget& widget, QSize size, bool dark);
// The two pictures of a rendered piece, for the test to check what they show.
struct Snapshots {
    QImage light;
    QImage dark;
    const QImage& of(bool dark) const { return dark ? this->dark : light; }
};

// Renders `widget` light and dark, writes "<name>-light.png" and "<name>-dark.png" into
// artifactsFolder(), and returns both pictures. Fails the calling test when a file cannot be
// written.
Snapshots writeSnapshots(QWidget& widget, QSize size, const std::string& name);

// The pixels of `area` in `image` that have exactly the colour `color` (opaque).
int pixelsOf(const QImage& image, const QRect& area, const QColor& color);
// `widget`'s rectangle in the coordinates of `top`, which holds it.
QRect areaIn(const QWidget& widget, const QWidget& top);

// How many colours a sample of the picture's pixels holds: a drawn window has many, a blank one
// few.
std::size_t distinctColours(const QImage& image);

// The pixels in the yellow of the colour emoji font's faces: a smiling face drawn in colour
// gives many, the text font's black outline none (the search mark is paler).
int emojiYellowPixels(const QImage& image);

// Whether the real program can be run on a virtual X display here (xvfb-run and Xvfb).
bool hasVirtualDisplay();

// What a real program a test starts leaves when it ends by a signal: its probe launch writes a
// record of its own crash into a folder of this object's, which is removed with it. When the
// program is seen to end by a signal other than SIGKILL (which only a test or the kernel sends,
// and nothing can record), every record it left is copied into the artefacts ("crash-records",
// named after the test, with the frames' function names beside it in a ".txt") and the test
// fails naming them, whatever else it checks. Outlives the QProcess it watches.
class CrashRecords {
public:
    CrashRecords();
    ~CrashRecords();
    CrashRecords(const CrashRecords&) = delete;
    CrashRecords& operator=(const CrashRecords&) = delete;

    // Points the program's capture at the folder through `environment`, which `program` is then
    // started with, and looks at how it ended once it has. `throughShell`: the program runs under
    // a shell (xvfb-run), which gives its death by signal N as the exit status 128 + N.
    void watch(QProcess& program, QProcessEnvironment& environment, bool throughShell = false);
    // The variable and value that point the capture at the folder, for a launcher of its own.
    std::pair<QString, QString> variable() const;
    // The program ended: by `signal`, or 0 when it exited. Keeps and names what a crash left, as
    // said above, and answers the failure's text; empty when no signal ended it.
    std::string programEnded(int signal);
    // What the last programEnded said.
    const std::string& said() const { return said_; }
    // The copies in the artefacts so far.
    const std::vector<std::filesystem::path>& kept() const { return kept_; }

private:
    std::filesystem::path folder_;
    std::string said_;
    std::vector<std::filesystem::path> kept_;
};

// How one run of the real program ended.
struct ProgramRun {
    bool started = false;
    bool ended = false;
    int exitCode = -1;
    // Its standard output and error, merged, and, when a signal ended it, what CrashRecords said.
    std::string output;
    // The records of its crash kept in the artefacts.
    std::vector<std::filesystem::path> crashRecords;
};

// Runs the real program once under "xvfb-run -a" on a 1440×960 screen, with `arguments` after
// the executable, QT_QPA_PLATFORM=xcb and the test's own environment, changed by `variables`
// (a value of nullopt removes the variable). Waits up to `patience`, which is long: a busy
// two-processor machine may be slow to start it, and the probes inside give up by themselves.
ProgramRun runRealProgram(const QStringList& arguments,
                          const std::map<QString, std::optional<QString>>& variables = {},
                          std::chrono::milliseconds patience = std::chrono::minutes(5));

// The same for another program of ours (the test program itself, say) at `executable`.
ProgramRun runUnderVirtualDisplay(const QString& executable, const QStringList& arguments,
                                  const std::map<QString, std::optional<QString>>& variables = {},
                                  std::chrono::milliseconds patience = std::chrono::minutes(5));

// HOME and the XDG folders inside `home`, as variables for runRealProgram: a run that reads
// and writes there and nowhere else.
std::map<QString, std::optional<QString>> homeIn(const std::filesystem::path& home);

}  // namespace cobaltmere::app::testing
