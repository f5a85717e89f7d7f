#pragma once

#include <QPoint>
#include <QRect>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <vector>

// A private X display for one end-to-end test, and the owner's hands on it. Xvfb is started on
// a display number it picks itself among the free ones ("-displayfd"), so tests running side by
// side never share a display; xdotool then types, presses keys and clicks through the X server's
// test extension, as real input, into whichever window has the focus. Nothing here knows a
// screen of the program: where to click comes from the program under test. Every wait takes a
// limit and polls, so a slow machine only waits longer. Not thread-safe; one object per test.
namespace cobaltmere::app::testing {

class ProgramReport;

class XDisplayDriver {
public:
    // What is missing to run such a test ("Xvfb", "xdotool"), for a skip note; empty when all
    // are installed.
    static QStringList missingPrograms();

    // Starts Xvfb with one screen of `size` at 24 bits; waits up to `startLimitMs` (minutes: a
    // busy two-processor machine is slow to start it) for it to name its display. isRunning() tells whether it came up; error() says why not.
    explicit XDisplayDriver(QSize size = QSize(1440, 960), int startLimitMs = 120'000);
    // Ends the display (and with it every window still on it).
    ~XDisplayDriver();
    XDisplayDriver(const XDisplayDriver&) = delete;
    XDisplayDriver& operator=(const XDisplayDriver&) = delete;

    bool isRunning() const { return !display_.isEmpty(); }
    const QString& error() const { return error_; }
    // ":N".
    const QString& display() const { return display_; }
    // `base` with DISPLAY pointing here, no X authority file of the desktop, and Qt on xcb.
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;

    struct Outcome {
        bool succeeded = false;
        QString output;  // standard output and error together
    };
    // Runs xdotool with `arguments` on this display, waiting up to `limitMs`.
    Outcome xdotool(const QStringList& arguments, int limitMs = 120'000) const;
    // The arguments and output of the last xdotool run, for a failure's message.
    const QString& lastRun() const { return lastRun_; }

    // The first visible window of process `pid` whose class (WM_CLASS, which stays while titles
    // change) matches `classPattern` (a regular expression, as xdotool takes it), waiting up to
    // `limitMs` for it to be mapped.
    std::optional<QString> waitForWindow(qint64 pid, const QString& classPattern, int limitMs = 120'000) const;
    // Gives the keyboard focus to a window (no window manager runs here to do it).
    bool focus(const QString& window) const;
    // Types `text` as key presses, `delayMs` apart.
    bool type(const QString& text, int delayMs = 60) const;
    // Presses a key or a chord, in xdotool's names: "Escape", "ctrl+f", "Return".
    bool key(const QString& keys) const;
    // Moves the pointer to `point` (display coordinates) and clicks `button` there.
    bool click(QPoint point, int button = 1) const;
    // Raises `window`, gives it the keyboard and clicks `button` at `point` once the pointer there
    // is over that window: with no window manager, a window mapped late (a main window shown a
    // turn after it is built) lands on top and would take the click. Tries until `limitMs` have
    // passed.
    bool clickIn(const QString& window, QPoint point, int limitMs = 120'000, int button = 1) const;

    // How press() clicks: the button, how many clicks at most, how long each waits for what it
    // brings, and how many reports in a row the control's place must hold before a click: ten
    // of a probe's tenth-of-a-second reports, a second of the program's own time.
    struct Press {
        int button = 1;
        int clicks = 5;
        int waitMs = 30'000;
        int settleReports = 10;
        // Whether the program under test has ended: every wait gives up at once then.
        std::function<bool()> ended = {};
    };
    // Clicks, as the owner does, the control that the report `read` gives places at `where`, and
    // so every click of a real-program test goes: first the control's place must hold for
    // `settleReports` reports in a row (a window's layout takes a few passes, a busy machine
    // reports those between, and a click at such a place lands on the row beside), then it is
    // clicked there, in `window` (raised and given the keyboard first; empty: wherever the
    // pointer lands, as in a menu). While `done` has not come within the wait, the click was
    // lost or the control moved: it settles and is clicked again, where it is now. Nothing is
    // clicked once `done` holds. A report that carries its number ("report=N") counts reports by
    // it; one that does not, by each reading, a tenth of a second apart. True when `done` came.
    // With no `done` (nothing the program reports shows the click taken), the control is clicked
    // once, where it settled; true when it was.
    bool press(const std::function<ProgramReport()>& read,
               const std::function<std::optional<QRect>(const ProgramReport&)>& where, const QString& window,
               const std::function<bool()>& done, const Press& how) const;
    bool press(const std::function<ProgramReport()>& read,
               const std::function<std::optional<QRect>(const ProgramReport&)>& where, const QString& window,
               const std::function<bool()>& done) const {
        return press(read, where, window, done, Press{});
    }
    // Where the control lies once its place has held for `how.settleReports` reports in a row, as
    // press() clicks it; none when it did not within `how.waitMs`, or once `stop` holds.
    std::optional<QRect> settledPlace(const std::function<ProgramReport()>& read,
                                      const std::function<std::optional<QRect>(const ProgramReport&)>& where,
                                      const Press& how, const std::function<bool()>& stop = {}) const;

    // Asks `window` to close as a window manager's close button does (WM_DELETE_WINDOW): no
    // window manager runs on the display to do it.
    bool closeWindow(const QString& window) const;

    // Polls `done` every `pollMs` until it holds or `limitMs` have passed; true when it held.
    // The calling thread's Qt events are processed meanwhile.
    static bool waitUntil(const std::function<bool()>& done, int limitMs, int pollMs = 50);

private:
    QProcess server_;
    QString display_;
    QString error_;
    mutable QString lastRun_;
};

// A "key=value" report written by a program under test, one pair a line. A key may repeat (rows
// of a list); value() gives its last value, values() all of them in order.
class ProgramReport {
public:
    ProgramReport() = default;
    // Reads the file; an absent or unreadable file gives an empty report.
    static ProgramReport read(const QString& path);
    // Parses text; a report is complete only when its last line is "end".
    static ProgramReport parse(const QString& text);

    bool isComplete() const { return complete_; }
    const QString& text() const { return text_; }
    QString value(const QString& key) const;
    std::vector<QString> values(const QString& key) const;
    // A rectangle written as "x,y,width,height"; none when absent or malformed.
    std::optional<QRect> rect(const QString& key) const;
    static std::optional<QRect> parseRect(const QString& text);

private:
    QString text_;
    std::map<QString, std::vector<QString>> values_;
    bool complete_ = false;
};

}  // namespace cobaltmere::app::testing
