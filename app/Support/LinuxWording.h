#pragma once

#include <QString>
#include <QStringList>

#include <string>

namespace cobaltmere::app {

// The design's texts name places, programs and settings of the Mac that this desktop does not
// have (Finder, the Keychain, Quick Look, Full Disk Access, "this Mac" for the computer the owner
// sits at). Every such text passes through here on its way to the screen, so the rewording lives
// in one table of whole sentences; a text the table has no row for comes back as it was. A Mac
// named as where data came from ("Messages copied from a Mac") stays.
QString linuxWording(const QString& text);
std::string linuxWording(const std::string& text);

// The words that name something of the Mac an owner here cannot act on. No text a screen shows
// holds one of them, unless `keepsMacWords` says the table keeps it on purpose.
const QStringList& macOnlyWords();
bool keepsMacWords(const QString& shownText);

// Controls whose only purpose is a macOS place (Open System Settings for Full Disk Access) are
// not shown here.
inline constexpr bool kShowsSystemSettingsControls = false;

}  // namespace cobaltmere::app
