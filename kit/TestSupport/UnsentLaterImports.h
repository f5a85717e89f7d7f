#pragma once

#include "Archive/Archive.h"

#include <filesystem>

namespace cobaltmere::testsupport {

// A message archived with its text by one import and unsent on the phone before the next, put
// into an archive the way the owner's archive gets it: two backups, each imported by the real
// importer. The one-to-one chat with Ann holds her message and then the owner's, which is the
// one unsent later and the chat's newest message. The phone records the unsend on the row
// (text gone, a retraction date), but the archive's row keeps the first sighting's, so only
// the versions tell: the text first, then an empty latest version.
struct UnsentLaterImports {
    static constexpr const char* annAddress = "+14155550100";
    static constexpr const char* keptGUID = "kept-1";
    static constexpr const char* keptText = "Lunch at noon?";
    static constexpr const char* unsentGUID = "unsent-1";
    static constexpr const char* unsentText = "See you at the crag";

    // Builds both backups under `scratch` and imports them in turn; throws std::runtime_error
    // when an import does not complete.
    static void importInto(archive::Archive& archive, const std::filesystem::path& scratch);
};

}  // namespace cobaltmere::testsupport
