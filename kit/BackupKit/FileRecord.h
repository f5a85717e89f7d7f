#pragma once

#include "BackupKit/SecureBytes.h"
#include "BackupKit/WrappedKey.h"
#include "MessageSource/AppleDate.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace cobaltmere::backupkit {

class ClassKeys;

// A backup's record of one file (the MBFile keyed archive in a Files row): its plaintext size,
// data-protection class, mode, times, flags and, in an encrypted backup, its own key wrapped
// under its class key. A plain value, equal when every field is.
struct MBFileRecord {
    // The plaintext length in bytes.
    std::uint64_t size = 0;
    std::optional<std::uint32_t> protectionClass;
    std::optional<std::uint32_t> mode;
    // Seconds since 1970 as stored; a time no date of ours can hold is left absent rather than
    // refusing the file over its metadata.
    std::optional<messagesource::Date> lastModified;
    std::optional<messagesource::Date> birth;
    std::optional<std::int64_t> flags;
    std::optional<std::string> relativePath;
    std::optional<WrappedKey> encryptionKey;

    MBFileRecord() = default;
    MBFileRecord(std::uint64_t size, std::optional<std::uint32_t> protectionClass, std::optional<std::uint32_t> mode,
                 std::optional<messagesource::Date> lastModified, std::optional<messagesource::Date> birth,
                 std::optional<std::int64_t> flags, std::optional<std::string> relativePath,
                 std::optional<WrappedKey> encryptionKey);

    // Parses the `file` column of a Files row. Throws BackupKitError::fileRecordMalformed with
    // the first defect: the property-list error's description when the bytes are not a keyed
    // archive, "root is not a dictionary", "no Size", "negative Size", "KEY is not an integer",
    // "KEY N is out of range" (ProtectionClass, Mode outside 32 unsigned bits),
    // "RelativePath is not a string", "EncryptionKey is neither data nor NS.data",
    // "EncryptionKey: " and the wrapped key's parse error; or propertyListMalformed when a
    // reference inside the archive leads nowhere.
    explicit MBFileRecord(std::span<const std::uint8_t> archive);

    // The unwrapped file key, owned by the caller; null when the record has no encryptionKey.
    // When the key's own class has no key or fails its check while the record names another
    // class, the same wrapped bytes are tried once under the record's class, and that outcome is
    // final. Throws ClassKeys::unwrap's errors.
    std::shared_ptr<SecureBytes> fileKey(const ClassKeys& classKeys) const;

    friend bool operator==(const MBFileRecord&, const MBFileRecord&) = default;
};

}  // namespace cobaltmere::backupkit
