// Info.plist, Status.plist and Manifest.plist come from the backup folder, in XML or binary;
// any bytes must give a value or nothing, never a crash, and the same bytes the same answer.
#include "BackupKit/PropertyListFile.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto first = cobaltmere::backupkit::parsePropertyList(bytes);
    const auto second = cobaltmere::backupkit::parsePropertyList(bytes);
    if (first.has_value() != second.has_value()) std::abort();
    return 0;
}
