/*
 * Starts a private Xvfb server and drives it through short xdotool runs, plus one direct xcb
 * message for closing a window. The constructor sets the display name on which the later calls
 * depend. The waits for windows, settled controls and click results go through waitUntil(), which
 * polls a condition against a limit. press() joins the parts: it reads the program's report, lets
 * settledPlace() wait for a steady rectangle, clicks its centre and polls for the result.
 * ProgramReport turns the report's text into the values and rectangles those steps read.
 */
#include "XDisplayDriver.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRect>
#include <QStandardPaths>
#include <QThread>

namespace cobaltmere::app::testing {

QStringList XDisplayDriver::missingPrograms() {
    QStringList missing;
    for (const char* program : {"Xvfb", "xdotool"}) {
        if (QStandardPaths::findExecutable(QString::fromUtf8(program)).isEmpty()) missing << QString::fromUtf8(program);
    }
    return missing;
}

XDisplayDriver::XDisplayDriver(QSize size, int startLimitMs) {
    // Xvfb writes the number of the display it took to the descriptor named, here its own
    // standard output, once it accepts clients; its messages go to standard error.
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    server_.start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp")});
    // This covers only the launch of the process. The wait for the display number below has the
    // same limit again, so a start may take up to twice `startLimitMs`.
    if (!server_.waitForStarted(startLimitMs)) {
        error_ = QStringLiteral("Xvfb did not start: ") + server_.errorString();
        return;
    }
    QByteArray named;
    const bool came = waitUntil(
        [&] {
            // Each read drains the pipe and the number may come in pieces, so the bytes are
            // gathered until the newline: "1" and then "2\n" must give 12, not 1. A server that
            // has exited ends the wait early.
            named += server_.readAllStandardOutput();
            return named.contains('\n') || server_.state() == QProcess::NotRunning;
        },
        startLimitMs);
    const QByteArray number = named.trimmed();
    if (!came || number.isEmpty()) {
        error_ = QStringLiteral("Xvfb named no display: ") + QString::fromLocal8Bit(server_.readAllStandardError());
        return;
    }
    // Set on this path alone, so isRunning() stays false after either failure above.
    display_ = QStringLiteral(":") + QString::fromLatin1(number);
}

XDisplayDriver::~XDisplayDriver() {
    // Also covers a server that never started. Otherwise it is asked to end first, and killed only
    // after ten seconds, so it is normally gone before its QProcess is destroyed.
    if (server_.state() == QProcess::NotRunning) return;
    server_.terminate();
    if (!server_.waitForFinished(10'000)) {
        server_.kill();
        server_.waitForFinished(10'000);
    }
}

// `base` is a copy, so the caller's environment is unchanged. Values already set for DISPLAY and
// QT_QPA_PLATFORM are replaced.
QProcessEnvironment XDisplayDriver::environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("DISPLAY"), display_);
    base.remove(QStringLiteral("XAUTHORITY"));
    base.remove(QStringLiteral("WAYLAND_DISPLAY"));
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return base;
}

XDisplayDriver::Outcome XDisplayDriver::xdotool(const QStringList& arguments, int limitMs) const {
    QProcess tool;
    // xdotool reads typed text in its locale's encoding: without UTF-8 it refuses any letter
    // beyond ASCII ("Invalid multi-byte sequence").
    QProcessEnvironment toolEnvironment = environment();
    toolEnvironment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    tool.setProcessEnvironment(toolEnvironment);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("xdotool"), arguments);
    Outcome outcome;
    // `limitMs` applies to the start and to the finish separately. Both failures return with
    // `succeeded` still false and the reason in `output`.
    if (!tool.waitForStarted(limitMs)) {
        outcome.output = tool.errorString();
        return outcome;
    }
    if (!tool.waitForFinished(limitMs)) {
        tool.kill();
        tool.waitForFinished(5'000);
        outcome.output = QString::fromLocal8Bit(tool.readAll()) + QStringLiteral("(xdotool did not finish in time)");
        return outcome;
    }
    outcome.output = QString::fromLocal8Bit(tool.readAll());
    // The exit code means something only after a normal exit, so a crashed run is ruled out first.
    outcome.succeeded = tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    lastRun_ = QStringLiteral("xdotool ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(" (exit ") +
               QString::number(tool.exitCode()) + QStringLiteral("): ") + outcome.output;
    return outcome;
}

std::optional<QString> XDisplayDriver::waitForWindow(qint64 pid, const QString& classPattern, int limitMs) const {
    // One search at a time, each short, rather than "--sync", which would wait without limit.
    std::optional<QString> found;
    waitUntil(
        [&] {
            const Outcome outcome = xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--class"),
                                             classPattern},
                                            30'000);
            // Several windows may match, one id a line, and the first is taken. Error text is
            // merged into the same output, so the line must also parse as a number before it
            // counts as a window.
            const QString first = outcome.output.section(QLatin1Char('\n'), 0, 0).trimmed();
            bool isNumber = false;
            first.toULongLong(&isNumber);
            if (outcome.succeeded && isNumber) found = first;
            return found.has_value();
        },
        limitMs, 200);
    return found;
}

bool XDisplayDriver::focus(const QString& window) const {
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}).succeeded;
}

bool XDisplayDriver::type(const QString& text, int delayMs) const {
    // The "--" ends xdotool's options, so text such as "-5" is typed rather than read as an
    // option.
    return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QString::number(delayMs), QStringLiteral("--"), text})
        .succeeded;
}

bool XDisplayDriver::closeWindow(const QString& window) const {
    bool ok = false;
    // Window ids travel through this class as the decimal text xdotool prints. Anything else is
    // refused before a connection is opened.
    const xcb_window_t id = window.toUInt(&ok);
    if (!ok) return false;
    xcb_connection_t* connection = xcb_connect(display_.toLocal8Bit().constData(), nullptr);
    // Asks the server for the atom of a name, creating it if no client has yet (the 0 argument).
    // The reply belongs to the caller and is freed here; freeing a null one does nothing.
    const auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t found = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    };
    bool sent = false;
    if (xcb_connection_has_error(connection) == 0) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        // Format 32 makes the data an array of 32-bit values: the protocol's atom first, then the
        // time.
        message.format = 32;
        message.window = id;
        message.type = atom("WM_PROTOCOLS");
        message.data.data32[0] = atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the X server delivers the event to the client that created the
        // window. The checked form lets the next call wait for the server's verdict, so a window
        // that is gone shows up as an error, and the request has reached the server before the
        // disconnect.
        const xcb_void_cookie_t cookie =
            xcb_send_event_checked(connection, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        xcb_generic_error_t* error = xcb_request_check(connection, cookie);
        sent = error == nullptr && message.type != static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(error);
    }
    // Outside the condition because xcb_connect() returns an object to be released even when
    // connecting failed.
    xcb_disconnect(connection);
    lastRun_ = QStringLiteral("WM_DELETE_WINDOW to ") + window + (sent ? QStringLiteral(": sent") : QStringLiteral(": failed"));
    return sent;
}

bool XDisplayDriver::key(const QString& keys) const {
    return xdotool({QStringLiteral("key"), QStringLiteral("--"), keys}).succeeded;
}

bool XDisplayDriver::click(QPoint point, int button) const {
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
                    QString::number(point.y()), QStringLiteral("click"), QString::number(button)})
        .succeeded;
}

bool XDisplayDriver::clickIn(const QString& window, QPoint point, int limitMs, int button) const {
    const QString x = QString::number(point.x());
    const QString y = QString::number(point.y());
    bool ready = false;
    // Raising, focusing and pointing are repeated until all hold in the same turn, since another
    // window may be mapped on top between two turns. The click stays outside the loop, so it is
    // given at most once.
    waitUntil(
        [&] {
            xdotool({QStringLiteral("windowraise"), window});
            const bool focused = focus(window);
            const Outcome where = xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), x, y,
                                           QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
            // The newline belongs to the match: without it, window 123 would also match
            // "WINDOW=1234".
            ready = focused && where.succeeded && where.output.contains(QStringLiteral("WINDOW=") + window + QLatin1Char('\n'));
            return ready;
        },
        limitMs, 100);
    return ready && xdotool({QStringLiteral("click"), QString::number(button)}).succeeded;
}

// Remembers the last place seen and the report number at which it first appeared, and starts over
// whenever the place changes or is absent. With `settleReports` at 10, a place first seen at
// report 40 is accepted at report 50 at the earliest.
std::optional<QRect> XDisplayDriver::settledPlace(const std::function<ProgramReport()>& read,
                                                 const std::function<std::optional<QRect>(const ProgramReport&)>& where,
                                                 const Press& how, const std::function<bool()>& stop) const {
    std::optional<QRect> last;
    std::optional<QRect> settled;
    qint64 readings = 0;
    qint64 since = 0;
    waitUntil(
        [&] {
            // Returning true only stops the polling; `settled` is still empty, so the caller gets
            // none.
            if ((how.ended && how.ended()) || (stop && stop())) return true;
            const ProgramReport report = read();
            ++readings;
            // A report caught half-written says nothing about the place: it neither confirms it
            // nor starts the count again.
            if (!report.isComplete()) return false;
            const QString number = report.value(QStringLiteral("report"));
            // Reading the same numbered report twice leaves `at` unchanged, so a program that has
            // stopped reporting cannot make a place look settled.
            const qint64 at = number.isEmpty() ? readings : number.toLongLong();
            const std::optional<QRect> now = where(report);
            if (now != last || !now) {
                last = now;
                since = at;
                return false;
            }
            if (at - since < how.settleReports) return false;
            settled = now;
            return true;
        },
        how.waitMs, 100);
    return settled;
}

bool XDisplayDriver::press(const std::function<ProgramReport()>& read,
                           const std::function<std::optional<QRect>(const ProgramReport&)>& where, const QString& window,
                           const std::function<bool()>& done, const Press& how) const {
    const auto ended = [&] { return how.ended && how.ended(); };
    // Without a sign of what the click brings, it is given once, where the control settled.
    const bool once = !done;
    bool clicked = false;
    const std::function<bool()> came = once ? std::function<bool()>([&] { return clicked; }) : done;
    // Each turn settles, clicks and waits, and `done` is looked at again before clicking, so a
    // late result of an earlier click prevents another one. A turn that finds no settled place
    // still uses up one of `how.clicks`.
    for (int click = 0; click < (once ? 1 : how.clicks); ++click) {
        if (ended()) return false;
        if (came()) return true;
        const std::optional<QRect> settled = settledPlace(read, where, how, came);
        if (ended()) return false;
        if (came()) return true;
        // Not in one place within the wait (or not shown): an earlier click may still bring what
        // it should, so the next turn looks again before it clicks.
        if (!settled) continue;
        // A rectangle of 10,20,300,40 is clicked at 159,39, as QRect rounds its centre down here.
        const QPoint at = settled->center();
        // `this->` is needed because the loop counter `click` hides the method of that name.
        clicked = window.isEmpty() ? this->click(at, how.button) : clickIn(window, at, how.waitMs, how.button);
        if (once) return clicked;
        if (!clicked) continue;
        bool brought = false;
        // The wait ends on either event, and `brought` tells them apart: it stays false when the
        // program ended. After a timeout the next turn starts.
        if (waitUntil([&] { return ended() || (brought = came()); }, how.waitMs, 50)) return brought;
    }
    // A last look, for a result that came after the final turn's wait. An ended program gives
    // false even if `done` holds.
    return !ended() && came();
}

// The condition is tested before the limit, so it is tried at least once, even with a limit of 0,
// and again after the last sleep. A slow `done` can overrun the limit, as it is never interrupted.
bool XDisplayDriver::waitUntil(const std::function<bool()>& done, int limitMs, int pollMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs) return false;
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, pollMs);
        QThread::msleep(static_cast<unsigned long>(pollMs));
    }
    return true;
}

ProgramReport ProgramReport::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return parse(QString::fromUtf8(file.readAll()));
}

ProgramReport ProgramReport::parse(const QString& text) {
    ProgramReport report;
    report.text_ = text;
    // Skipping empty parts keeps the newline after "end" from hiding it as the last line.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const auto equals = line.indexOf(QLatin1Char('='));
        // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". Lines without a key,
        // and the closing "end", are left out.
        if (equals > 0) report.values_[line.left(equals)].push_back(line.mid(equals + 1));
    }
    report.complete_ = !lines.isEmpty() && lines.back() == QStringLiteral("end");
    return report;
}

QString ProgramReport::value(const QString& key) const {
    const auto found = values_.find(key);
    // back() is valid because parse() creates an entry only while adding a value to it.
    return found == values_.end() ? QString() : found->second.back();
}

std::vector<QString> ProgramReport::values(const QString& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? std::vector<QString>{} : found->second;
}

std::optional<QRect> ProgramReport::rect(const QString& key) const {
    // An absent key gives empty text, which has no four parts and so yields none.
    return parseRect(value(key));
}

std::optional<QRect> ProgramReport::parseRect(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4) return std::nullopt;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = parts[i].trimmed().toInt(&ok);
        if (!ok) return std::nullopt;
    }
    // The position may be negative, but an empty size is no place to click: "10,20,0,40" gives
    // none.
    if (numbers[2] <= 0 || numbers[3] <= 0) return std::nullopt;
    return QRect(numbers[0], numbers[1], numbers[2], numbers[3]);
}

}  // namespace cobaltmere::app::testing
