#pragma once

#include "MessageSource/AppleDate.h"
#include "MessageSource/PropertyList/PropertyListValue.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::testsupport {

using Bytes = std::vector<std::uint8_t>;

// Writes a complete local iPhone backup folder from the formats alone: "Info.plist",
// "Status.plist", "Manifest.plist" (with "BackupKeyBag" and "ManifestKey" when encrypted),
// "Manifest.db" with its Files table and a keyed-archive MBFile record per row, and each content
// file under its two first hex digits and its file ID, encrypted when the backup is.
//
//     SyntheticBackup backup;
//     backup.addFile("HomeDomain", "Library/SMS/sms.db", smsBytes);
//     backup.encryptWith("secret");            // leave out for a plain backup
//     const auto folder = backup.build(temp / "backup");
//
// Every field below is a knob with the value a healthy Finder backup would have; tests change
// one to make the refusal they want. Encryption uses small iteration counts (10 and 20), the
// protection classes 1 to 4 wrapped with the password and 5 with the device only.
class SyntheticBackup {
public:
    enum class PlistFormat { xml, binary };

    struct File {
        std::string domain;
        std::string relativePath;
        Bytes contents;
        // When set, `contents` is ignored and the file holds that many bytes of
        // patternBytes(1 MiB, patternSeed) repeated, written piece by piece (for large files).
        std::optional<std::uint64_t> patternSize;
        std::uint32_t patternSeed = 0;
        // When set, `contents` is ignored and the file holds the bytes of this file on disk, read
        // piece by piece when the backup is built (a large database made elsewhere).
        std::optional<std::filesystem::path> sourceFile;
        // 1 a regular file, 2 a directory, 4 a symbolic link; directories and links get no
        // content file.
        std::int64_t flags = 1;
        std::uint32_t protectionClass = 3;
        // Whether the row has a record in its `file` column.
        bool hasRecord = true;
        // The record's "Size"; by default the plaintext length.
        std::optional<std::uint64_t> declaredSize;
        // Whether the content file is written at all.
        bool writeContent = true;
        // Encrypted backups: whether the last block ends in invalid padding (zeros).
        bool invalidPadding = false;
        // Encrypted backups: the record carries no "EncryptionKey" (the file is then stored plain).
        bool withoutEncryptionKey = false;
        // Encrypted backups: the class number written into the stored key when it should differ
        // from the class the key is really wrapped under (protectionClass, which the record names).
        std::optional<std::uint32_t> keyClass;
        // The row's fileID; by default the SHA-1 of domain, "-" and path.
        std::optional<std::string> fileID;
        // The file's own key (32 bytes); chosen from its position by default.
        std::optional<Bytes> key;

        // The bytes a reader should get back.
        Bytes plaintext() const;
        std::uint64_t plaintextSize() const;
    };

    // Info.plist
    std::string udid = "00008101-000A1B2C3D4E5F60";
    std::optional<std::string> deviceName = "Test iPhone";
    std::optional<std::string> productType = "iPhone13,2";
    std::optional<std::string> productVersion = "17.5";
    std::optional<std::string> buildVersion = "21F79";
    std::optional<messagesource::Date> lastBackupDate = messagesource::Date(std::chrono::seconds(1717236000));
    PlistFormat infoFormat = PlistFormat::xml;

    // Status.plist; without a snapshot state the key is left out.
    bool writeStatusPlist = true;
    std::optional<std::string> snapshotState = "finished";
    std::optional<bool> isFullBackup = false;
    std::optional<messagesource::Date> statusDate = messagesource::Date(std::chrono::seconds(1717235990));
    std::optional<std::string> statusVersion = "3.3";
    PlistFormat statusFormat = PlistFormat::binary;

    // Manifest.plist; "Version" may be text or a number, or left out.
    std::optional<messagesource::PropertyListValue> manifestVersion =
        messagesource::PropertyListValue::string("10.0");
    PlistFormat manifestFormat = PlistFormat::binary;

    // Keys to set (or, with nothing, to remove) after the ones above, per property list.
    std::map<std::string, std::optional<messagesource::PropertyListValue>> infoOverrides;
    std::map<std::string, std::optional<messagesource::PropertyListValue>> statusOverrides;
    std::map<std::string, std::optional<messagesource::PropertyListValue>> manifestOverrides;

    // "Manifest.db" and the pre-iOS 10 "Manifest.mbdb" (a stub).
    bool writeManifestDatabase = true;
    bool writeManifestMbdb = false;

    // Encryption (see encryptWith).
    std::optional<std::string> password;
    std::uint32_t manifestKeyClass = 4;
    bool writeManifestKey = true;
    // The encrypted Manifest.db ends in invalid padding.
    bool manifestDatabaseInvalidPadding = false;

    // A regular file. The reference stays valid while the builder lives; change its knobs freely.
    File& addFile(std::string domain, std::string relativePath, Bytes contents);
    File& addFile(std::string domain, std::string relativePath, std::string_view text);
    // `size` bytes of the repeated pattern, never held whole.
    File& addPatternFile(std::string domain, std::string relativePath, std::uint64_t size, std::uint32_t seed);
    // The bytes of the file at `source`, read when the backup is built; it must stay until then.
    File& addFileFrom(std::string domain, std::string relativePath, std::filesystem::path source);
    File& addDirectory(std::string domain, std::string relativePath);

    // Makes the backup encrypted with this password.
    SyntheticBackup& encryptWith(std::string password);

    const std::deque<File>& files() const { return files_; }

    // Writes the backup into `folder` (created when missing; files already there are replaced)
    // and returns it. Throws std::runtime_error when something cannot be written.
    std::filesystem::path build(const std::filesystem::path& folder) const;

    // The file ID of a file as the manifest lists it.
    static std::string fileIDOf(const File& file);
    // The property list bytes in either format (for tests of odd property lists).
    static Bytes propertyListBytes(const messagesource::PropertyListValue& value, PlistFormat format);

private:
    std::deque<File> files_;
};

}  // namespace cobaltmere::testsupport
