#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace cobaltmere::archive {

// A file or folder of an archive whose permission bits differ from the rule (0700 for a
// folder, 0600 for anything else). Reported, never a reason to refuse an archive.
struct PermissionDeviation {
    // Below the root, without a leading "/"; empty for the root itself.
    std::string relativePath;
    std::uint16_t expected;
    // The item's permission bits masked to 07777, so set-id and sticky bits count.
    std::uint16_t actual;

    // "attachments has mode 755, expected 700"; the root reads "archive folder".
    std::string description() const;

    friend bool operator==(const PermissionDeviation&, const PermissionDeviation&) = default;
};

std::ostream& operator<<(std::ostream& out, const PermissionDeviation& deviation);

}  // namespace cobaltmere::archive
