#pragma once

#include "TestSupport/MessagesDatabaseBuilder.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace cobaltmere::testsupport {

// A Mac's Messages folder as Messages keeps it, inside a test's home folder:
// "<home>/Library/Messages" with "chat.db" and attachment files under "Attachments". The
// database is written through one MessagesDatabaseBuilder that stays open (rollback journal),
// so tests add rows between capture passes.
class MacMessagesFolderBuilder {
public:
    // Creates "<home>/Library/Messages"; the database only on first use of database().
    explicit MacMessagesFolderBuilder(const std::filesystem::path& home);

    const std::filesystem::path& folder() const { return folder_; }

    // The folder's chat.db, created with every table on first use.
    MessagesDatabaseBuilder& database();

    // Writes "Attachments/<relative>" (folders made as needed) with `content`, last modified at
    // `modified`, and gives the name Messages records for it: "~/Library/Messages/Attachments/"
    // followed by `relative`.
    std::string addFile(std::string_view relative, std::string_view content,
                        std::chrono::system_clock::time_point modified);
    // The file's place in the folder for the name addFile gave.
    std::filesystem::path fileFor(std::string_view relative) const;

    // A modification time well in the past: a file that Messages finished writing long ago.
    static std::chrono::system_clock::time_point longAgo();

private:
    const std::filesystem::path folder_;
    std::unique_ptr<MessagesDatabaseBuilder> database_;
};

// Sets a file's modification time (never following a link).
void setModified(const std::filesystem::path& file, std::chrono::system_clock::time_point modified);

}  // namespace cobaltmere::testsupport
