#pragma once

#include <QString>

#include <string>

namespace cobaltmere::app {

// The design's texts name a few places and settings of the Mac that this desktop does not have
// ("Finder" as the program that makes iPhone backups, "Reveal in Finder", Full Disk Access).
// Every such text passes through here on its way to the screen, so the rewording lives in one
// table: each row replaces one phrase wherever it occurs, rows applied in order. Texts about the
// data ("this Mac's Messages") are left as they stand.
QString linuxWording(const QString& text);
std::string linuxWording(const std::string& text);

// Controls whose only purpose is a macOS place (Open System Settings for Full Disk Access) are
// not shown here.
inline constexpr bool kShowsSystemSettingsControls = false;

}  // namespace cobaltmere::app
