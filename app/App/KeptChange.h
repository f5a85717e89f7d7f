#pragma once

#include "Archive/Reader/ReaderModels.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cobaltmere::app {

// A change of the owner's that an earlier launch kept and this one could not prove to be the
// archive's: it waits for the owner to save it into the archive open or to discard it. A plain
// value.
struct KeptChange {
    // Its id in the file of kept changes, for this launch.
    std::uint64_t id = 0;
    // What it is, in the program's words ("Name"); the name it gives or takes, as stored (from
    // outside: shown set apart), and for whom (an address, or the names of the conversations a
    // hiding is for), each empty when it has none.
    std::string what;
    std::string name;
    std::string whom;
    // When the owner made it; none when the file did not say.
    std::optional<archive::ArchiveDate> madeAt;
    bool operator==(const KeptChange&) const = default;
};

}  // namespace cobaltmere::app
