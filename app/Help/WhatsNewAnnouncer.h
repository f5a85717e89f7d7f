#pragma once

#include "Help/ReleaseNote.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace cobaltmere::app {

class SettingsStore;

// Whether this launch announces what is new: once, at the first launch of each version higher
// than any that ran before. GUI thread (it reads and writes the settings store).
namespace WhatsNewAnnouncer {

inline constexpr const char* kLastSeenVersionKey = "cobaltmere.whatsNew.lastSeenVersion";

// A version text as 1 to 4 non-negative numbers split at "."; nothing when a piece is empty,
// is not an optional sign and decimal digits, does not fit in 64 signed bits, or is negative.
std::optional<std::vector<std::int64_t>> components(const QString& version);
// Whether `candidate` is numerically higher than `reference` (missing places count as 0);
// false when either is unreadable.
bool isNewer(const QString& candidate, const QString& reference);
// The release to announce for the running version, or nothing. Stores the running version as
// the last seen one at a first launch (or over an unreadable stored value) and whenever it is
// newer than the stored one; never lowers it, and writes nothing when the running version is
// unreadable.
std::optional<ReleaseNote> releaseToAnnounce(const QString& currentVersion, SettingsStore& defaults,
                                             const std::vector<ReleaseNote>& notes);
// The check a launch runs when the main window's content comes on screen: nothing in a test
// run or a probe launch (no read, no write), nor without a running version.
std::optional<ReleaseNote> check(bool isTesting, bool isProbeLaunch, const std::optional<QString>& currentVersion,
                                 SettingsStore& defaults, const std::vector<ReleaseNote>& notes);

}  // namespace WhatsNewAnnouncer

}  // namespace cobaltmere::app
