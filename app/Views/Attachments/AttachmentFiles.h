#pragma once

#include "Archive/Reader/AttachmentModels.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The files and words of one attachment: its verified stored file, human-named preview copies to
// hand to other programs, the display file name and extension, the kind's symbol and the name
// inside a contact card. Every operation is safe from any thread, reports failure as an absent
// result and logs nothing.
namespace cobaltmere::app::AttachmentFiles {

// The verified stored file (attachments/sha256/ab/cd/<digest> under the standardized root):
// absent without a root, without a valid digest, when the attachment is not verified, or when
// the file is not on disk.
std::optional<std::filesystem::path> blobURL(const archive::AttachmentInfo& attachment,
                                             const std::optional<std::filesystem::path>& root);

// Where preview copies of an archive's attachments go: "$XDG_CACHE_HOME/Cobaltmere/Preview"
// (or "~/.cache/…"), one per-user folder of mode 0700 shared by every archive, since its
// subfolders are named by content. Chosen on first use for a root and kept for the process.
std::filesystem::path previewFolder(const std::filesystem::path& root);

// A copy of `source` named `name` in the subfolder of the preview folder named by the first 16
// characters of `sha256`. An existing copy is kept only when it is a regular file (not a link)
// owned by this user with the source's size; anything else under that name is replaced. A new
// copy is written to a fresh temporary name (created exclusively, never through a link), made
// read-only and renamed into place, so a copy cut short never appears under `name`. Folders are
// made with mode 0700; a preview folder or subfolder that is a link or belongs to another user
// is refused (absent). Absent too when the name is not one file name or the copy fails.
std::optional<std::filesystem::path> clone(const std::filesystem::path& source, std::string_view sha256,
                                           std::string_view name, const std::filesystem::path& root);

// The human-named copy of the verified stored file, named fileName(attachment).
std::optional<std::filesystem::path> namedURL(const archive::AttachmentInfo& attachment,
                                              const std::optional<std::filesystem::path>& root);

// The human-named copy of a verified Live Photo still's motion part: the still's name with the
// motion file's extension ("mov" when it has none), in the subfolder of the motion's digest.
std::optional<std::filesystem::path> motionURL(const archive::AttachmentInfo& attachment,
                                               const std::optional<std::filesystem::path>& root);

// The display file name, never empty: the last "/" piece of the transfer name, ":" made "-",
// trimmed of white space; "Attachment" in front of an empty name or one that begins with ".";
// preferredExtension appended when the name has no extension. Shortened, keeping its extension,
// to fit the 255 bytes a file name may take.
std::string fileName(const archive::AttachmentInfo& attachment);

// The extension (without the dot) of the attachment's type: the UTI's, else the MIME type's,
// else the kind's ("png", "mov", "caf", "pdf", "vcf"); absent for the kind "other" with neither.
std::optional<std::string> preferredExtension(const archive::AttachmentInfo& attachment);

// The symbol of a kind word: "photo", "video", "waveform", "doc.richtext", "person.crop.square",
// "doc" for any other.
std::string_view symbol(std::string_view kind);

// The person's name in a verified contact card, read from the stored file; absent for other
// kinds, unreadable files and cards of a million bytes or more.
std::optional<std::string> contactName(const archive::AttachmentInfo& attachment,
                                       const std::optional<std::filesystem::path>& root);

// The preferred extension of a type identifier known to the type table, compared without
// ASCII case; absent for an unknown identifier or a known one without an extension.
std::optional<std::string_view> extensionForTypeIdentifier(std::string_view uti);
// Likewise for a MIME type.
std::optional<std::string_view> extensionForMIMEType(std::string_view mimeType);

}  // namespace cobaltmere::app::AttachmentFiles
