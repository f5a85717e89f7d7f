#pragma once

#include "Archive/UUID.h"
#include "MessageSource/AppleDate.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cobaltmere::archive {

using messagesource::Date;

// The identity of an archive, kept in the database's archive_meta rows and, as
// "ARCHIVE_INFO.json", beside it. The two must name the same archive.
struct ArchiveInfo {
    // 1 for every file this program writes; any value is read.
    std::int64_t formatVersion;
    // The archive's identity; equals archive_meta's "archive_id".
    UUID archiveID;
    // When the archive was created (archive_meta's "created_at").
    Date createdAt;
    // The application version that created the archive (archive_meta's "app_version_created").
    std::string appVersion;

    friend bool operator==(const ArchiveInfo&, const ArchiveInfo&) = default;

    // The identity file's text: one JSON object with the keys "appVersion", "archiveID",
    // "createdAt" and "formatVersion", sorted and pretty-printed; the UUID in upper case and
    // the date in ISO-8601 UTC without fractional seconds ("2025-03-01T09:30:00Z").
    std::string encodeJSON() const;

    // Reads the identity file's text: any valid JSON object with all four keys, an integer
    // formatVersion, a UUID and an ISO-8601 date. Throws ArchiveInfoDecodingError otherwise.
    static ArchiveInfo decodeJSON(std::string_view text);

    // Writes the identity file atomically (a synced temporary file renamed over it) with mode
    // 0600. Throws std::system_error when the file system refuses.
    void write(const std::filesystem::path& file) const;

    // Reads and decodes the identity file. Throws std::system_error when it cannot be read and
    // ArchiveInfoDecodingError when it is not an identity.
    static ArchiveInfo read(const std::filesystem::path& file);
};

// An identity file that is not one; what() says why, in a plain phrase ("the key
// \"appVersion\" is missing").
class ArchiveInfoDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a date lies in the years 0000 to 9999 (UTC), the dates ISO-8601 text can hold.
bool isWithinFourDigitYears(Date date);

// ISO-8601 in UTC without fractional seconds, for instance "2025-03-01T09:30:00Z"; a date
// with a fraction of a second is written with the second it falls in. Throws
// std::out_of_range for a date outside the years 0000 to 9999.
std::string formatISO8601(Date date);

// Reads "YYYY-MM-DDTHH:MM:SS", optionally with a fraction of a second, followed by "Z" or an
// offset "+HH:MM" / "-HH:MM"; anything else gives nothing.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace cobaltmere::archive
