#pragma once

#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

namespace cobaltmere::app {

class ReadExecutor;
class ToastCenter;

// Hands web links to the desktop. One implementation over GIO, one that tests set by hand.
class LinkLauncher {
public:
    virtual ~LinkLauncher() = default;
    // The name of the program that opens web links by default (GIO's handler for "https"), or
    // absent when the desktop names none. May read the disk; called on executor().
    virtual std::optional<QString> browserName() const = 0;
    // Hands the link to its program, which may take a while to start; true only when a program
    // took it. Called on executor().
    virtual bool open(const QUrl& url) = 0;
    // Where the two calls above run: a worker, or none to run them at once on the caller's
    // thread (for a launcher that never waits).
    virtual ReadExecutor* executor() const = 0;
    // The desktop's own: its calls run on a worker, one link after the other.
    static LinkLauncher& system();
};

// A desktop whose browser and outcome are set by hand; records what it was handed. Its calls
// run at once unless the test gives it an executor.
class RecordingLinkLauncher final : public LinkLauncher {
public:
    std::optional<QString> browserName() const override { return browser; }
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return opens;
    }
    ReadExecutor* executor() const override { return runsOn; }
    std::optional<QString> browser = QStringLiteral("Firefox");
    bool opens = true;
    std::vector<QUrl> opened;
    ReadExecutor* runsOn = nullptr;
};

// The one place a link text is opened or copied, with the toast that says how it went.
// GUI thread only.
namespace LinkOpener {

// The text as an "http" or "https" address with a host (the scheme in any case); else absent.
std::optional<QUrl> webURL(const QString& text);
// Opens a web address in the browser: "Opened in …" once a program has taken it, "No
// application could open this link." when none did, "Only web links can be opened." (nothing
// opened) for any other text. The launcher works on its executor; the toast is posted on the
// GUI thread when it is done (never when `toasts` has gone by then).
void open(const QString& text, ToastCenter& toasts, LinkLauncher& launcher = LinkLauncher::system());
// Puts the text, unchanged, on the clipboard as plain text and says "Link copied".
void copy(const QString& text, ToastCenter& toasts);

}  // namespace LinkOpener

}  // namespace cobaltmere::app
