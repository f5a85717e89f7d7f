#include "BackupKit/BackupDescriptor.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/PropertyListFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace cobaltmere::backupkit {

namespace {

using messagesource::PropertyListValue;
using Dictionary = PropertyListValue::Dictionary;

constexpr const char* kInfoPlist = "Info.plist";
constexpr const char* kManifestPlist = "Manifest.plist";
constexpr const char* kStatusPlist = "Status.plist";

bool entryExists(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The largest property list a backup folder is trusted to hold. Real ones are kilobytes to a
// few megabytes; a sparse file of gigabytes would otherwise be read whole into memory.
constexpr std::uint64_t kLargestPropertyList = 256u << 20;

// The whole file, or the errno of the first call that failed.
// Files larger than kLargestPropertyList come back empty, unread, and so fail to parse.
// So do FIFOs and devices: a copied backup folder may hold them, and reading one could block
// forever or never end. Opening never waits for a FIFO's writer; a folder still fails its read.
std::variant<std::vector<std::uint8_t>, int> readWholeFile(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return errno;
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        const int failure = errno;
        ::close(descriptor);
        return failure;
    }
    if ((!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) ||
        (S_ISREG(status.st_mode) &&
         static_cast<std::uint64_t>(status.st_size) > kLargestPropertyList)) {
        ::close(descriptor);
        return bytes;
    }
    std::uint8_t buffer[65536];
    int failure = 0;
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (count == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    ::close(descriptor);
    if (failure != 0) return failure;
    return bytes;
}

std::optional<Dictionary> plist(const std::filesystem::path& folder, const char* name, bool required) {
    auto contents = readWholeFile(folder / name);
    if (const int* failure = std::get_if<int>(&contents)) {
        if (*failure == ENOENT) {
            if (required) throw BackupKitError::backupFileMissing(name);
            return std::nullopt;
        }
        throw BackupKitError::io(std::string("cannot read ") + name + " (" + std::to_string(*failure) + ")");
    }
    const auto parsed = parsePropertyList(std::get<std::vector<std::uint8_t>>(contents));
    const Dictionary* dictionary = parsed ? parsed->dictionaryValue() : nullptr;
    if (!dictionary) throw BackupKitError::backupPlistInvalid(name, "not a property list dictionary");
    return *dictionary;
}

const PropertyListValue* valueFor(const Dictionary& dictionary, const std::string& key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

std::optional<std::string> text(const Dictionary& dictionary, const std::string& key) {
    const PropertyListValue* value = valueFor(dictionary, key);
    const std::string* string = value ? value->stringValue() : nullptr;
    return string ? std::optional<std::string>(*string) : std::nullopt;
}

std::optional<bool> boolean(const Dictionary& dictionary, const std::string& key) {
    const PropertyListValue* value = valueFor(dictionary, key);
    return value ? value->boolValue() : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> data(const Dictionary& dictionary, const std::string& key) {
    const PropertyListValue* value = valueFor(dictionary, key);
    const PropertyListValue::Bytes* bytes = value ? value->dataValue() : nullptr;
    return bytes ? std::optional<std::vector<std::uint8_t>>(*bytes) : std::nullopt;
}

// A property-list date counts seconds from 2001. One that no date of ours can hold (not
// finite, or beyond hundreds of thousands of years) is a wrong kind of value: absent.
std::optional<Date> date(const Dictionary& dictionary, const std::string& key) {
    const PropertyListValue* value = valueFor(dictionary, key);
    const std::optional<double> seconds = value ? value->dateValue() : std::nullopt;
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    const double microseconds = std::round(*seconds * 1e6);
    // Leaves room for the offset from 1970 within 64-bit microseconds.
    constexpr double limit = 9.0e18;
    if (std::fabs(microseconds) > limit) return std::nullopt;
    const auto sinceReference = std::chrono::microseconds(static_cast<std::int64_t>(microseconds));
    const auto reference = std::chrono::seconds(messagesource::AppleDate::referenceOffset);
    return Date(reference + sinceReference);
}

// The shortest decimal text of a number: 9 for the integer 9, 9.1 for the real 9.1.
std::optional<std::string> numberText(const PropertyListValue& value) {
    if (const auto integer = value.intValue()) return std::to_string(*integer);
    if (const auto real = value.realValue()) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *real);
        if (result.ec != std::errc()) return std::nullopt;
        return std::string(buffer, result.ptr);
    }
    return std::nullopt;
}

std::optional<double> decimalNumber(const std::string& text) {
    // from_chars takes no plus sign, but "+9" is as much the number 9 as "9" is.
    std::string_view digits = text;
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '+' && digits[1] != '-') digits.remove_prefix(1);
    double number = 0;
    const char* end = digits.data() + digits.size();
    const auto result = std::from_chars(digits.data(), end, number);
    if (result.ptr != end) return std::nullopt;
    if (result.ec == std::errc::result_out_of_range) {
        // Still a number, only beyond a double ("1e-400", "-1e400"); strtod gives its sign and
        // an infinite or tiny value, which is all the comparison with 10 needs.
        static const locale_t plain = ::newlocale(LC_ALL_MASK, "C", nullptr);
        if (plain == nullptr) return std::nullopt;
        return ::strtod_l(std::string(digits).c_str(), nullptr, plain);
    }
    if (result.ec != std::errc()) return std::nullopt;
    return number;
}

}  // namespace

std::string SnapshotState::description() const {
    switch (kind_) {
    case Kind::inProgress:
        return state_;
    case Kind::finished:
        return "finished";
    case Kind::missing:
        return "missing";
    }
    return "missing";
}

BackupDescriptor BackupDescriptor::read(const std::filesystem::path& folder) {
    BackupDescriptor descriptor;
    descriptor.folder = folder;
    descriptor.hasManifestDatabase = entryExists(folder / "Manifest.db");
    if (!descriptor.hasManifestDatabase && entryExists(folder / "Manifest.mbdb")) {
        throw BackupKitError::manifestFormatUnsupported("Manifest.mbdb (a backup from iOS 9 or earlier)");
    }

    const Dictionary info = *plist(folder, kInfoPlist, true);
    const Dictionary manifest = *plist(folder, kManifestPlist, true);
    const std::optional<Dictionary> status = plist(folder, kStatusPlist, false);

    if (const PropertyListValue* version = valueFor(manifest, "Version")) {
        if (const std::string* string = version->stringValue()) {
            descriptor.manifestVersion = *string;
        } else {
            descriptor.manifestVersion = numberText(*version);
        }
    }
    if (descriptor.manifestVersion) {
        const auto number = decimalNumber(*descriptor.manifestVersion);
        if (number && *number < minimumManifestVersion) {
            throw BackupKitError::manifestFormatUnsupported("manifest version " + *descriptor.manifestVersion +
                                                            " (before iOS 10)");
        }
    }

    descriptor.isEncrypted = boolean(manifest, "IsEncrypted").value_or(false);
    std::optional<std::vector<std::uint8_t>> keybag = data(manifest, "BackupKeyBag");
    std::optional<WrappedKey> manifestKey;
    if (const auto keyBytes = data(manifest, "ManifestKey")) {
        try {
            manifestKey = WrappedKey(std::span<const std::uint8_t>(*keyBytes));
        } catch (const BackupKitError& error) {
            throw BackupKitError::backupPlistInvalid(kManifestPlist, "ManifestKey: " + error.description());
        }
    }
    if (descriptor.isEncrypted && !keybag) {
        throw BackupKitError::backupPlistInvalid(kManifestPlist, "encrypted but has no BackupKeyBag");
    }

    const std::optional<std::string> uniqueIdentifier = text(info, "Unique Identifier");
    descriptor.udid = uniqueIdentifier && !uniqueIdentifier->empty() ? *uniqueIdentifier
                                                                     : folder.filename().string();
    if (descriptor.udid.empty()) descriptor.udid = folder.parent_path().filename().string();
    descriptor.deviceName = text(info, "Device Name");
    descriptor.productType = text(info, "Product Type");
    descriptor.productVersion = text(info, "Product Version");
    descriptor.buildVersion = text(info, "Build Version");
    descriptor.lastBackupDate = date(info, "Last Backup Date");

    if (status) {
        const std::optional<std::string> state = text(*status, "SnapshotState");
        if (!state) {
            descriptor.snapshotState = SnapshotState::missing();
        } else if (*state == "finished") {
            descriptor.snapshotState = SnapshotState::finished();
        } else {
            descriptor.snapshotState = SnapshotState::inProgress(*state);
        }
        descriptor.isFullBackup = boolean(*status, "IsFullBackup");
        descriptor.statusDate = date(*status, "Date");
        descriptor.statusVersion = text(*status, "Version");
    }

    if (descriptor.isEncrypted) {
        descriptor.keybag = std::move(keybag);
        descriptor.manifestKey = std::move(manifestKey);
    }
    return descriptor;
}

}  // namespace cobaltmere::backupkit
