#include "App/LoginItem.h"

#include "Archive/AtomicFile.h"
#include "Support/CobaltmereStorage.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cobaltmere::app {

LoginItem::LoginItem(std::filesystem::path folder, std::filesystem::path executable)
    : file_(std::move(folder) / kFileName), executable_(std::move(executable)) {}

LoginItem LoginItem::current() {
    std::filesystem::path config;
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') {
        config = value;
    } else {
        config = CobaltmereStorage::homeFolder() / ".config";
    }
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return LoginItem(config / "autostart", executable);
}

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

std::string LoginItem::execArgument(const std::string& path) {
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

void LoginItem::setEnabled(bool enabled) const {
    if (!enabled) {
        std::error_code error;
        std::filesystem::remove(file_, error);
        if (error) throw std::system_error(error, "the autostart entry could not be removed");
        return;
    }
    if (executable_.empty()) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "the program's own path is unknown");
    }
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) throw std::system_error(error, "the autostart folder could not be made");
    archive::writeFileAtomically(file_, desktopEntry(executable_), 0644);
}

}  // namespace cobaltmere::app
