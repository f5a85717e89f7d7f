#pragma once

#include "Archive/BlobStore.h"
#include "BackupKit/BackupReader.h"
#include "BackupKit/ManifestDatabase.h"
#include "Importer/AttachmentJob.h"

#include <cstdint>
#include <map>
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
