#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cobaltmere::messagesource {

// The folder in which a Mac's Messages application keeps "chat.db" (with "-wal" and "-shm")
// and its "Attachments". The database is never opened here beyond a test that it can be read;
// copies are taken by MacMessagesSnapshot. A plain value, safe to share between threads.
class MacMessagesFolder {
public:
    // Whether the database can be read: yes, not without Full Disk Access, or not there at all.
    enum class Access { readable, needsFullDiskAccess, noDatabase };

    static constexpr std::string_view databaseName = "chat.db";

    // Keeps the lexically normalised form of `url` (no "." or ".." pieces, no trailing slash).
    explicit MacMessagesFolder(const std::filesystem::path& url);

    // "Library/Messages" in the current user's home folder ($HOME, else the password database).
    static MacMessagesFolder standard();

    const std::filesystem::path& url() const { return url_; }
    std::filesystem::path database() const { return url_ / databaseName; }

    // Opens the database read-only and closes it again. A refusal by permission is
    // needsFullDiskAccess; a missing database is noDatabase unless the folder exists but cannot
    // be listed, which is needsFullDiskAccess too.
    Access access() const;

    // Where an attachment path as the database records it ("~/Library/Messages/..." or any
    // absolute path through a "/Library/Messages/" folder) lies inside this folder. Absent for
    // an absent or empty path, any other form, and any path with an empty, "." or ".." piece, so
    // the result never leaves the folder. Never fails.
    std::optional<std::filesystem::path> attachmentURL(const std::optional<std::string>& filename) const;

    friend bool operator==(const MacMessagesFolder&, const MacMessagesFolder&) = default;

private:
    std::filesystem::path url_;
};

}  // namespace cobaltmere::messagesource
