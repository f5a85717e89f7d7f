#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace cobaltmere::app {

class ReadExecutor;


// Prints an exported web page into a PDF: the page is loaded into a web engine page that is
// never shown (scripts off, a profile that keeps nothing, every request outside `readAccess`
// refused, no navigation away from local files), printed at the paper's width with 54 points
// at the top and 40 at the bottom, then every page is stamped with the header and "i of N"
// (PDFStamp.h) and written to the destination through a temporary file and a rename.
//
// GUI thread: the web engine lives there. The stamping runs on `executor`. The printer needs a
// QApplication made with Qt::AA_ShareOpenGLContexts; as root the engine also needs its sandbox
// off (QTWEBENGINE_DISABLE_SANDBOX=1).
class PDFPrinter {
public:
    // The error of a print; what() is the sentence the export shows after "The export did not
    // finish: ".
    class Failure : public std::runtime_error {
    public:
        enum class Kind { load, print, timedOut };
        // "the page could not be laid out (<reason>)".
        static Failure load(const std::string& reason);
        // "the PDF could not be written".
        static Failure print();
        // "the page could not be printed within <n> seconds".
        static Failure timedOut(std::chrono::seconds limit);
        Kind kind() const { return kind_; }

    private:
        Failure(Kind kind, const std::string& sentence) : std::runtime_error(sentence), kind_(kind) {}
        Kind kind_;
    };

    // The page count of the written PDF (at least 1), or the Failure.
    using Outcome = std::variant<int, Failure>;

    struct Options {
        // The whole print, load and printing, must end within this; a page that never loads
        // ends with Failure::timedOut and leaves no file behind.
        std::chrono::milliseconds timeLimit = std::chrono::minutes(5);
        // Rest after the load before printing, so late layout settles.
        std::chrono::milliseconds settle = std::chrono::milliseconds(300);
        // Folders besides `readAccess` the page may read from: its attachments, staged apart.
        std::vector<std::filesystem::path> alsoReadable = {};
    };

    // Run before the QApplication is made. The web engine refuses to start its sandbox as root,
    // and a print would then end the program: as root, and only then, the sandbox is turned off
    // (QTWEBENGINE_DISABLE_SANDBOX=1), for pages that are ours, with scripts off and every read
    // outside their folder refused. Does nothing for any other user.
    static void prepareProcess();
    // The same decision for a given effective user id and environment value, for tests.
    static bool needsSandboxOff(unsigned userID, const char* sandboxSetting);

    // Whether the page may read `url`: a local file inside `folder` (after "." and ".." are
    // resolved). Every other request is refused.
    static bool mayRead(const QUrl& url, const std::filesystem::path& folder);

    // Starts printing `html` to `destination`; `done` runs once on the GUI thread with the
    // outcome. The printed file and the page stamps are staged in a private folder of their own
    // (archive::StagingFolder: 0700, files 0600), gone before `done` runs, whatever the outcome.
    // A print that timed out or whose `context` went is never placed at `destination` later:
    // only a print still running renames its file into place. `context` bounds the job: when it
    // is destroyed first, the job ends without calling `done` (its staged files still removed).
    static void print(const std::filesystem::path& html, const std::filesystem::path& readAccess,
                      const std::filesystem::path& destination, const QString& header,
                      std::function<void(Outcome)> done, QObject* context, ReadExecutor& executor,
                      Options options);
    static void print(const std::filesystem::path& html, const std::filesystem::path& readAccess,
                      const std::filesystem::path& destination, const QString& header,
                      std::function<void(Outcome)> done, QObject* context);
};

}  // namespace cobaltmere::app
