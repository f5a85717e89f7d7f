#pragma once

#include "Archive/ArchiveLayout.h"
#include "Archive/Reader/AttachmentModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cobaltmere::archive {
class ArchiveReader;
}

// Copies archived attachments out of the attachment store into an ordinary folder under human
// file names, and proves every copy by reading it back from the disk and hashing it again. A
// copy that does not match is removed and reported, never left behind as if it were good; an
// existing file is never overwritten (copies are created exclusively, a taken name gets " 2",
// " 3"…). The motion half of a Live Photo follows its still under the same stem.
namespace cobaltmere::archive::AttachmentExport {

// One file written and proven.
struct Exported {
    // The attachment the file belongs to; a Live Photo's motion file carries its still's id.
    std::int64_t attachmentID = 0;
    std::filesystem::path url;
    // The stored file's digest; the copy's own digest equals it.
    std::string sha256;
    // As read back from the copy.
    std::int64_t byteCount = 0;
    // Absent for an attachment's own file; the companion's recorded name for a motion file.
    std::optional<std::string> companionName;

    friend bool operator==(const Exported&, const Exported&) = default;
};

// One attachment (or motion file) that was not exported. `name` is the file name it was meant
// to get, before any duplicate suffix.
struct Failure {
    enum class Kind { notInArchive, hashMismatch, io };

    Kind kind = Kind::io;
    std::string name;
    // The file system's own wording; empty for the other kinds.
    std::string reason;

    static Failure notInArchive(std::string name) { return {Kind::notInArchive, std::move(name), {}}; }
    static Failure hashMismatch(std::string name) { return {Kind::hashMismatch, std::move(name), {}}; }
    static Failure io(std::string name, std::string reason) { return {Kind::io, std::move(name), std::move(reason)}; }

    // What the owner is shown: "<name> is not in the archive", "<name> did not copy intact",
    // "<name> could not be copied: <reason>".
    std::string description() const;

    friend bool operator==(const Failure&, const Failure&) = default;
};

// Both lists keep the order of the attachments given; a motion file follows its still.
struct Result {
    std::vector<Exported> exported;
    std::vector<Failure> failures;

    friend bool operator==(const Result&, const Result&) = default;
};

using FileNamer = std::function<std::string(const AttachmentInfo&)>;

// Who may read what an export writes: everyone the owner's file mode allows (a folder the owner
// chose), or the owner alone (folders 0700, files 0600: a staging folder a print reads from).
enum class FileAccess { everyone, ownerOnly };

// The file name an exported copy gets: the last "/"-separated piece of the transfer name, ":"
// made "-", white space trimmed, leading dots dropped; "Attachment" when nothing is left. No
// extension is added. Pure; any thread.
std::string defaultFileName(const AttachmentInfo& attachment);

// `name` when it is not taken, else the first free "<stem> <n>.<extension>" from n = 2 ("notes
// 2" without an extension). The name returned is added to `taken`; names compare as exact text.
std::string unique(const std::string& name, std::set<std::string>& taken);

// Copies the verified attachments from the store of `layout` into `folder` (created with its
// parents when missing) and proves each copy. Never fails as a whole: every problem is a
// Failure in the result and the copy goes on; only a folder that cannot be created ends it, and
// then every attachment is reported with that reason. `fileName` is called exactly once per
// attachment. Blocking file work; any thread (callers keep it off the GUI thread). Two calls
// writing into one folder at once are not coordinated: a file the other made in between makes
// that copy fail, it is never overwritten.
Result copy(const std::vector<AttachmentInfo>& attachments, const ArchiveLayout& layout,
            const std::filesystem::path& folder, const FileNamer& fileName = defaultFileName,
            FileAccess access = FileAccess::everyone);

// When the stored file of `sha256` was last verified; absent for a digest the store does not
// hold or a file never verified. One operation of the reader; throws its SQLiteError.
std::optional<ArchiveDate> verifiedDate(ArchiveReader& reader, std::string_view sha256);

}  // namespace cobaltmere::archive::AttachmentExport
