#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cobaltmere::app {

// Opening the application at login, through the desktop's own record: an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/app.cobaltmere.Cobaltmere.desktop". The file is the only truth;
// nothing else about it is kept. GUI thread or any other; each call reads or writes the disk.
class LoginItem {
public:
    // `folder` is the autostart folder; `executable` the program the entry starts.
    LoginItem(std::filesystem::path folder, std::filesystem::path executable);
    // The user's autostart folder ($XDG_CONFIG_HOME, else ~/.config) and the running program.
    static LoginItem current();

    static constexpr const char* kFileName = "app.cobaltmere.Cobaltmere.desktop";

    const std::filesystem::path& file() const { return file_; }
    // The entry is there and not hidden.
    bool isEnabled() const;
    // Writes the entry atomically (a temporary file synced and renamed into place), or removes
    // it; removing one that is not there succeeds. Throws std::system_error with the reason.
    void setEnabled(bool enabled) const;

    // What the program was started as, for an entry that must still start it after an upgrade:
    // the AppImage file when `appImage` names one; else `argument0` made absolute (against
    // `workingFolder` when it has a slash, else the first executable of that name on `searchPath`);
    // else `processImage` (the link /proc/self/exe, which names the file that was mapped and reads
    // "... (deleted)" once a package upgrade has replaced it) without that suffix. The path is not
    // resolved further: a link the package keeps (/usr/bin/cobaltmere) is what stays stable.
    static std::filesystem::path stableExecutable(
        const std::optional<std::string>& appImage, const std::string& argument0, const std::string& searchPath,
        const std::filesystem::path& workingFolder, const std::filesystem::path& processImage,
        const std::function<bool(const std::filesystem::path&)>& isExecutable);

    // The entry's text for `executable`.
    static std::string desktopEntry(const std::filesystem::path& executable);
    // `path` as one argument of an Exec line: quoted when it holds anything but plain characters,
    // with the characters the desktop entry format reserves escaped.
    static std::string execArgument(const std::string& path);

private:
    const std::filesystem::path file_;
    const std::filesystem::path executable_;
};

}  // namespace cobaltmere::app
