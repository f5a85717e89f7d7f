#pragma once

#include "Archive/BlobStore.h"
#include "BackupKit/BackupReader.h"
#include "BackupKit/ManifestDatabase.h"
#include "Importer/AttachmentJob.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The files that lie beside an attachment in its own folder of the phone's Messages
// attachments: the motion part of a Live Photo, the files of a ".pvt" bundle, others.
namespace cobaltmere::importer {

// A verified companion from an earlier run: digest and byte count.
using StoredCompanion = std::pair<messagesource::SHA256Digest, std::int64_t>;

// The regular files under the attachment's own folder (subfolders included), but not the
// attachment itself, with their names relative to that folder, in manifest order. Only a path
// of the shape "Library/SMS/Attachments/<a>/<b>/<folder>/<file>" without empty, "." or ".."
// pieces has companions. Throws the manifest's errors.
std::vector<std::pair<std::string, backupkit::ManifestEntry>> companionEntries(std::string_view path,
                                                                             const backupkit::Manifest& manifest);

// Which attachment folders of the media domain hold more than one manifest row, from one listing
// of "Library/SMS/Attachments/", so that planning lists only the folders that can hold a
// companion: a phone's backup has tens of thousands of attachment files, and the manifest cannot
// list one folder without reading every row of the domain.
class CompanionFolders {
public:
    // Lists the manifest once. A failed listing is not an error here: every folder then counts as
    // one that may hold companions, and companionEntries reports the failure folder by folder.
    explicit CompanionFolders(const backupkit::Manifest& manifest);

    // False only when the listing saw at most one row in the folder of `path` (the attachment's
    // own), where companionEntries finds nothing; true for every path after a failed listing.
    bool mayHoldCompanions(std::string_view path) const;

private:
    std::optional<std::map<std::string, int, std::less<>>> rowsByFolder_;
};

// The role of a companion named `name` beside an attachment that is (or is not) a video.
CompanionRole companionRole(std::string_view name, bool attachmentIsVideo);

// Plans one companion: its role, declared size and action. Adds the declared size of a file
// that was found to `expected`. Never throws.
CompanionJob planCompanion(const std::string& name, const backupkit::ManifestEntry& entry, bool attachmentIsVideo,
                           const backupkit::BackupReader& reader, const std::map<std::string, StoredCompanion>* stored,
                           std::int64_t& expected);

// The kind of a companion from its name's suffix, else its first bytes.
archive::BlobKind companionKind(std::string_view name, std::span<const std::uint8_t> header);

// Copies (or re-checks) one companion; never throws. With a reader, the planned file carries no
// key and is asked for again (see AttachmentJob::reader).
CompanionResult companion(const CompanionJob& job, const archive::BlobStore& store,
                          const backupkit::BackupReader* reader = nullptr);

}  // namespace cobaltmere::importer
