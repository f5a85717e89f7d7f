/*
 * Turns an attachment's stored path into one inside the backup's media domain by matching text
 * alone, without touching the file system.
 */
#include "MessageSource/SourceRecords.h"

#include <string_view>

namespace cobaltmere::messagesource {

std::optional<std::string> SourceAttachment::mediaDomainRelativePath() const {
    if (!filename) {
        return std::nullopt;
    }
    const std::string_view path = *filename;
    constexpr std::string_view kHomePrefix = "~/";
    constexpr std::string_view kMessagesFolder = "/Library/SMS/";
    // Tested first, so "~/a/Library/SMS/b" gives "a/Library/SMS/b" and not "Library/SMS/b".
    if (path.starts_with(kHomePrefix)) {
        return std::string(path.substr(kHomePrefix.size()));
    }
    if (const std::size_t found = path.find(kMessagesFolder); found != std::string_view::npos) {
        return "Library/SMS/" + std::string(path.substr(found + kMessagesFolder.size()));
    }
    return std::nullopt;
}

}  // namespace cobaltmere::messagesource
