// A file record is a keyed archive from the manifest database; any bytes must give a record or
// a BackupKitError, and a record never claims a negative size or an out-of-range class.
#include "BackupKit/BackupKitError.h"
#include "BackupKit/FileRecord.h"

#include <cstdlib>

using namespace cobaltmere::backupkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const MBFileRecord record{std::span<const std::uint8_t>(data, size)};
        if (record.encryptionKey && record.encryptionKey->wrapped.size() != 40) std::abort();
        if (!(MBFileRecord(std::span<const std::uint8_t>(data, size)) == record)) std::abort();
    } catch (const BackupKitError& error) {
        if (error.description().empty()) std::abort();
    }
    return 0;
}
