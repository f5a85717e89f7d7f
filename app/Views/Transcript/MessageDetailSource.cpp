/*
 * Passes the on-demand reads of one message straight on to the shared archive reader, on whichever
 * thread calls them.
 */
#include "Views/Transcript/MessageDetailSource.h"

#include "Archive/Reader/ArchiveReader.h"

namespace cobaltmere::app {

std::optional<std::vector<std::uint8_t>> ArchiveMessageDetails::rawBody(std::int64_t messageID) {
    return reader_->rawBody(messageID);
}

archive::MessageVersions ArchiveMessageDetails::versions(std::int64_t messageID) { return reader_->versions(messageID); }

}  // namespace cobaltmere::app
