/*
 * Works out which path a login entry should name, and reads, writes or removes that entry in the
 * autostart folder. current() gathers the environment, working folder and process image and passes
 * them to stableExecutable(), which touches the disk only through its isExecutable callback. To
 * switch the entry on, setEnabled() takes its text from desktopEntry(), which escapes the path
 * through execArgument(). isEnabled() reads the file anew at each call, so a change made by the
 * desktop's own settings shows at once.
 */
#include "App/LoginItem.h"

#include "Archive/AtomicFile.h"
#include "Support/CobaltmereStorage.h"

#include <QCoreApplication>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cobaltmere::app {

// file_ is the whole path from here on; setEnabled() gets the folder back through parent_path().
LoginItem::LoginItem(std::filesystem::path folder, std::filesystem::path executable)
    : file_(std::move(folder) / kFileName), executable_(std::move(executable)) {}

LoginItem LoginItem::current() {
    std::filesystem::path config;
    // A relative or empty value counts as unset, as the XDG base directory rules ask.
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') {
        config = value;
    } else {
        config = CobaltmereStorage::homeFolder() / ".config";
    }
    // `error` only keeps these lookups from throwing. A failed one yields an empty path, and an
    // empty image in the end makes setEnabled(true) refuse.
    std::error_code error;
    const std::filesystem::path image = std::filesystem::read_symlink("/proc/self/exe", error);
    const char* appImage = std::getenv("APPIMAGE");
    const char* path = std::getenv("PATH");
    const QStringList arguments = QCoreApplication::arguments();
    const std::filesystem::path working = std::filesystem::current_path(error);
    return LoginItem(config / "autostart",
                     stableExecutable(appImage != nullptr ? std::optional<std::string>(appImage) : std::nullopt,
                                      arguments.isEmpty() ? std::string() : arguments.first().toStdString(),
                                      path != nullptr ? path : "", working, image,
                                      [](const std::filesystem::path& file) {
                                          // X_OK also holds for a folder one may enter, so the
                                          // test for a regular file is needed too.
                                          return ::access(file.c_str(), X_OK) == 0 &&
                                                 std::filesystem::is_regular_file(file);
                                      }));
}

// The candidates run from the most lasting path to the least, and the first that passes
// isExecutable wins. The process image comes last and is returned untested, so the result can be
// empty or name a file that is gone.
std::filesystem::path LoginItem::stableExecutable(const std::optional<std::string>& appImage,
                                                  const std::string& argument0, const std::string& searchPath,
                                                  const std::filesystem::path& workingFolder,
                                                  const std::filesystem::path& processImage,
                                                  const std::function<bool(const std::filesystem::path&)>& isExecutable) {
    // An AppImage runs from a mount that goes when it quits; the file the owner keeps is this.
    if (appImage && !appImage->empty() && appImage->front() == '/' && isExecutable(*appImage)) return *appImage;
    if (!argument0.empty()) {
        // A slash means the program was started by path, so the search path played no part, just
        // as in a shell.
        if (argument0.find('/') != std::string::npos) {
            std::filesystem::path started(argument0);
            if (started.is_relative()) started = workingFolder / started;
            // Folds "." and ".." by text alone: "/home/u/./bin/../app" becomes "/home/u/app".
            // Links are left as they are.
            started = started.lexically_normal();
            if (isExecutable(started)) return started;
        } else {
            std::size_t begin = 0;
            while (begin <= searchPath.size()) {
                // The last part has no colon after it, so npos is cut to the size. For "/a:/b" the
                // parts are 0 to 2 and 3 to 5; `begin` then becomes 6, past the size of 5, and the
                // loop ends.
                const std::size_t end = std::min(searchPath.find(':', begin), searchPath.size());
                const std::string folder = searchPath.substr(begin, end - begin);
                // An empty part or a relative one names the working folder at the time, which
                // nothing at login shares.
                if (!folder.empty() && folder.front() == '/') {
                    const std::filesystem::path candidate = std::filesystem::path(folder) / argument0;
                    if (isExecutable(candidate)) return candidate;
                }
                begin = end + 1;
            }
        }
    }
    std::string image = processImage.string();
    constexpr std::string_view deleted = " (deleted)";
    // "/usr/bin/cobaltmere (deleted)" becomes "/usr/bin/cobaltmere", where an upgrade has put the
    // new file.
    if (image.ends_with(deleted)) image.erase(image.size() - deleted.size());
    return image;
}

// A file that can't be opened counts as off. The lines are compared whole, so one with other case
// or spacing doesn't turn the entry off.
bool LoginItem::isEnabled() const {
    std::ifstream in(file_);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // The desktop's own way of turning an entry off without deleting it.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

// Escapes in two layers, the quoted argument first and the file's string value over it; the order
// matters, as the second must double the backslashes the first adds. A "$" in the path becomes
// "\$" and then "\\$", and one backslash ends as four.
std::string LoginItem::execArgument(const std::string& path) {
    // An empty path isn't plain, so it comes out as a pair of quotes and remains an argument.
    bool plain = !path.empty();
    for (const char character : path) {
        const bool safe = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
                          (character >= '0' && character <= '9') || character == '/' || character == '.' ||
                          character == '-' || character == '_' || character == '+';
        plain = plain && safe;
    }
    std::string argument;
    if (plain) return path;
    argument += '"';
    for (const char character : path) {
        if (character == '"' || character == '`' || character == '$' || character == '\\') argument += '\\';
        // A percent sign starts a field code, so a literal one is doubled.
        if (character == '%') argument += '%';
        argument += character;
    }
    argument += '"';
    // The file's own escape rule applies to the whole value as well: a backslash is written twice.
    std::string escaped;
    for (const char character : argument) {
        if (character == '\\') escaped += '\\';
        escaped += character;
    }
    return escaped;
}

std::string LoginItem::desktopEntry(const std::filesystem::path& executable) {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Cobaltmere\n"
         << "Comment=Keeps your archive of Messages current\n"
         << "Exec=" << execArgument(executable.string()) << "\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

// Switching on replaces the whole file, so a "Hidden=true" line in it goes too and isEnabled()
// turns true.
void LoginItem::setEnabled(bool enabled) const {
    if (!enabled) {
        std::error_code error;
        std::filesystem::remove(file_, error);
        if (error) throw std::system_error(error, "the autostart entry could not be removed");
        return;
    }
    // Checked before the disk is touched, so a refused call leaves no folder behind.
    if (executable_.empty()) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "the program's own path is unknown");
    }
    std::error_code error;
    // Folders that already exist are no error; the temporary file of the next step needs this one
    // in place.
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) throw std::system_error(error, "the autostart folder could not be made");
    archive::writeFileAtomically(file_, desktopEntry(executable_), 0644);
}

}  // namespace cobaltmere::app
