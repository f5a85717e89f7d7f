#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::backupkit {

// The name under which a backup stores one file: 40 lowercase hexadecimal characters, the SHA-1
// digest of the file's domain, "-" and its path relative to that domain. Equality and hashing use
// the hex text alone.
class BackupFileID {
public:
    // Always succeeds. Neither part is normalised: case, slashes and Unicode form are hashed as
    // passed (as UTF-8).
    BackupFileID(std::string_view domain, std::string_view relativePath);

    // The identifier spelled by `hex`, lower-cased; nothing unless it is exactly 40 ASCII
    // hexadecimal digits (either case).
    static std::optional<BackupFileID> fromHex(std::string_view hex);

    // "HomeDomain" and "Library/SMS/sms.db": the phone's Messages database.
    static const BackupFileID& smsDatabase();
    // "HomeDomain" and "Library/AddressBook/AddressBook.sqlitedb": the phone's address book.
    static const BackupFileID& addressBook();

    const std::string& hex() const { return hex_; }
    const std::string& description() const { return hex_; }
    // Where the content file lies inside the backup folder: the first two characters, "/", then
    // all forty (43 characters in all).
    std::filesystem::path relativeLocation() const;

    friend bool operator==(const BackupFileID&, const BackupFileID&) = default;

private:
    explicit BackupFileID(std::string lowercaseHex) : hex_(std::move(lowercaseHex)) {}

    std::string hex_;
};

}  // namespace cobaltmere::backupkit

template <>
struct std::hash<cobaltmere::backupkit::BackupFileID> {
    std::size_t operator()(const cobaltmere::backupkit::BackupFileID& id) const noexcept {
        return std::hash<std::string>{}(id.hex());
    }
};
