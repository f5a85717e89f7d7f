/*
 * Turns an attachment record into files on disk and words for the screen. The lookups resolve a
 * digest to a content-named file through storedFile, and the preview functions hand that file to
 * clone, which puts a copy with a readable name in a per-user folder. Folders are opened by
 * descriptor from the cache home down, and a copy is written under a temporary name and then
 * renamed. File names come from the transfer name, the type table and the kind, in that order of
 * preference. The map of preview folders is shared between threads and guarded by folderLock.
 */
#include "Views/Attachments/AttachmentFiles.h"

#include "Archive/ArchiveLayout.h"
#include "Archive/ContactCardName.h"
#include "MessageSource/Identifiers.h"

#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace cobaltmere::app::AttachmentFiles {

namespace {

using archive::AttachmentInfo;

// One row per type the Messages application sends: its identifier, its preferred extension
// (empty for abstract types that have none) and the MIME types that name it.
struct TypeRow {
    std::string_view identifier;
    std::string_view extension;
    // Unused slots stay empty views, so a lookup has to skip them.
    std::array<std::string_view, 3> mimeTypes;
};

// Both lookups scan from the top and stop at the first match, so the order of rows decides if an
// identifier or MIME type is ever listed twice.
constexpr TypeRow kTypes[] = {
    {"public.jpeg", "jpeg", {"image/jpeg", "image/jpg", "image/pjpeg"}},
    {"public.png", "png", {"image/png"}},
    {"public.heic", "heic", {"image/heic"}},
    {"public.heif", "heif", {"image/heif"}},
    {"com.compuserve.gif", "gif", {"image/gif"}},
    {"com.apple.private.auto-loop-gif", "gif", {}},
    {"public.tiff", "tiff", {"image/tiff"}},
    {"org.webmproject.webp", "webp", {"image/webp"}},
    {"com.microsoft.bmp", "bmp", {"image/bmp"}},
    {"public.svg-image", "svg", {"image/svg+xml"}},
    {"public.camera-raw-image", "", {}},
    {"public.image", "", {}},
    {"com.apple.quicktime-movie", "mov", {"video/quicktime"}},
    {"public.mpeg-4", "mp4", {"video/mp4"}},
    {"com.apple.m4v-video", "m4v", {"video/x-m4v"}},
    {"public.avi", "avi", {"video/avi", "video/x-msvideo"}},
    {"public.3gpp", "3gp", {"video/3gpp", "audio/3gpp"}},
    {"public.movie", "", {}},
    {"public.video", "", {}},
    {"com.apple.coreaudio-format", "caf", {"audio/x-caf"}},
    {"com.apple.m4a-audio", "m4a", {"audio/x-m4a", "audio/m4a"}},
    {"public.mpeg-4-audio", "m4a", {"audio/mp4"}},
    {"public.mp3", "mp3", {"audio/mpeg", "audio/mp3"}},
    {"public.aiff-audio", "aiff", {"audio/aiff", "audio/x-aiff"}},
    {"com.microsoft.waveform-audio", "wav", {"audio/wav", "audio/x-wav", "audio/vnd.wave"}},
    {"org.3gpp.adaptive-multi-rate-audio", "amr", {"audio/amr"}},
    {"public.audio", "", {}},
    {"com.adobe.pdf", "pdf", {"application/pdf"}},
    {"public.vcard", "vcf", {"text/vcard", "text/x-vcard", "text/directory"}},
    {"public.plain-text", "txt", {"text/plain"}},
    {"public.html", "html", {"text/html"}},
    {"public.rtf", "rtf", {"text/rtf", "application/rtf"}},
    {"public.json", "json", {"application/json"}},
    {"com.apple.property-list", "plist", {}},
    {"public.zip-archive", "zip", {"application/zip"}},
    {"com.apple.pkpass", "pkpass", {"application/vnd.apple.pkpass"}},
    {"com.microsoft.word.doc", "doc", {"application/msword"}},
    {"org.openxmlformats.wordprocessingml.document", "docx",
     {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
    {"com.microsoft.excel.xls", "xls", {"application/vnd.ms-excel"}},
    {"org.openxmlformats.spreadsheetml.sheet", "xlsx",
     {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
    {"org.openxmlformats.presentationml.presentation", "pptx",
     {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
    {"public.text", "", {}},
    {"public.data", "", {"application/octet-stream"}},
    {"public.content", "", {}},
    {"public.item", "", {}},
};

// Folds only A to Z, independent of the locale; other bytes, UTF-8 ones included, must match
// exactly. "Image/JPEG" equals "image/jpeg".
bool equalsIgnoringASCIICase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        char a = left[index];
        char b = right[index];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Makes a row without an extension look like no match, which is what lets preferredExtension move
// on from "public.image" to the MIME type.
std::optional<std::string_view> nonEmpty(std::string_view extension) {
    if (extension.empty()) return std::nullopt;
    return extension;
}

// Foundation's path extension: the text after the last "." of a name that does not begin with it.
std::string_view pathExtension(std::string_view name) {
    // "a.tar.gz" gives "gz"; "README", ".profile" and "photo." all give an empty view. The result
    // points into the caller's text and must not outlive it.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Uses the same dot rule as pathExtension, so the two halves always fit together: "a.tar.gz" gives
// "a.tar" and ".profile" stays whole.
std::string_view withoutPathExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Remembers the last piece that is not empty, so trailing and doubled slashes do no harm: "a/b//"
// yields "a", "b" and two empty pieces, and returns "b". Text of slashes alone returns an empty
// string.
std::string lastPathPiece(std::string_view text) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::string_view piece =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) last = piece;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(last);
}

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string_view prefixOnCharacterBoundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // The text is longer than the limit here, so text[end] is in range. Bytes of the form 10xxxxxx
    // continue a character, and the cut moves back to its first byte: with "abcdé" plus more text
    // and a limit of 5, byte 5 is the second half of "é", so the cut falls at 4 and "abcd"
    // remains.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Counted in bytes, as Linux does, not in characters. fileName shortens to this limit and clone
// refuses anything above it.
constexpr std::size_t kFileNameByteLimit = 255;

std::string fittedToFileNameLimit(const std::string& name) {
    if (name.size() <= kFileNameByteLimit) return name;
    const std::string_view extension = pathExtension(name);
    // An extension of 126 bytes or more would leave too little for the stem (126 + 2 > 127), so
    // such a name is cut as plain text and loses its ending.
    if (extension.empty() || extension.size() + 2 > kFileNameByteLimit / 2) {
        return std::string(prefixOnCharacterBoundary(name, kFileNameByteLimit));
    }
    const std::string_view stem = withoutPathExtension(name);
    // One byte is kept back for the dot. A 300-byte name ending in ".jpeg" keeps at most 255 - 4 -
    // 1 = 250 bytes of stem, so the result is at most 255.
    std::string fitted(prefixOnCharacterBoundary(stem, kFileNameByteLimit - extension.size() - 1));
    fitted.push_back('.');
    fitted.append(extension);
    return fitted;
}

// The digest text is parsed before a path is built from it, so malformed text ends here. An error
// while looking for the file counts as the file being absent.
std::optional<std::filesystem::path> storedFile(const std::string& digestText, const std::filesystem::path& root) {
    const std::optional<messagesource::SHA256Digest> digest = messagesource::SHA256Digest::fromHex(digestText);
    if (!digest) return std::nullopt;
    const std::filesystem::path path = archive::ArchiveLayout(root.lexically_normal()).blob(*digest);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return path;
}

// Sole owner of a descriptor, closing it on every early return. It can be moved but not copied,
// since two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // The source is set to -1 so that its destructor leaves the moved descriptor open.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    // A negative value means that nothing is owned.
    int fd_;
};

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPreviewFileMode = 0400;

// Opens (creating when needed) the folder `name` inside `parent` without following a link, and
// makes sure it is ours with mode 0700. A link where the folder belongs is removed once when
// `replaceLink` allows; anything else that is not our folder is refused.
FileDescriptor openPrivateFolder(int parent, const char* name, bool replaceLink) {
    // The second pass exists for the case where the first one removed a link: it then creates the
    // real folder in its place.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // EEXIST is no failure, because the folder is usually there from an earlier run; what
        // actually stands there is checked next.
        if (::mkdirat(parent, name, kPrivateFolderMode) != 0 && errno != EEXIST) return FileDescriptor();
        FileDescriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder) {
            // Owner and mode are read from the open descriptor, not the path, so they describe the
            // very folder that is returned.
            struct stat attributes {};
            if (::fstat(folder.get(), &attributes) != 0 || attributes.st_uid != ::geteuid()) return FileDescriptor();
            // The mask also covers the set-ID and sticky bits, so a folder with mode 02700 is
            // brought back to 0700 too.
            if ((attributes.st_mode & 07777) != kPrivateFolderMode && ::fchmod(folder.get(), kPrivateFolderMode) != 0) {
                return FileDescriptor();
            }
            return folder;
        }
        // The open failed. lstat-like flags tell a link from a plain file or a missing entry, and
        // just a link with `replaceLink` set leads to another attempt.
        struct stat attributes {};
        const bool isLink = ::fstatat(parent, name, &attributes, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(attributes.st_mode);
        if (!isLink || !replaceLink || ::unlinkat(parent, name, 0) != 0) return FileDescriptor();
    }
    return FileDescriptor();
}

// A relative XDG_CACHE_HOME is ignored, as the XDG rules ask. With neither variable usable, the
// user ID in the name keeps users apart in the shared temporary folder, for example
// "cobaltmere-cache-1000".
std::filesystem::path cacheHome() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home) / ".cache";
    }
    return std::filesystem::temp_directory_path() / ("cobaltmere-cache-" + std::to_string(::geteuid()));
}

// The preview folder, opened: the cache home must exist (it is the owner's); "Cobaltmere" and
// "Preview" below it are made private and never followed through a link.
FileDescriptor openPreviewFolder(const std::filesystem::path& folder) {
    const std::filesystem::path cobaltmere = folder.parent_path();
    // The error can be ignored because the open that follows fails if the cache home is still
    // missing.
    std::error_code ignored;
    std::filesystem::create_directories(cobaltmere.parent_path(), ignored);
    // No O_NOFOLLOW here: the owner may have made the cache home itself a link.
    FileDescriptor home(::open(cobaltmere.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home) return FileDescriptor();
    FileDescriptor ours = openPrivateFolder(home.get(), cobaltmere.filename().c_str(), false);
    if (!ours) return FileDescriptor();
    // Opened relative to the parent's descriptor, so renaming the parent path in the meantime
    // cannot lead elsewhere.
    return openPrivateFolder(ours.get(), folder.filename().c_str(), false);
}

// Gives ".partial-" and 16 hex digits. removeAbandonedCopies and isOneFileName look for the same
// prefix, so a change here must be made in all three.
std::string temporaryName() {
    std::array<unsigned char, 8> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        // Without random bytes, a counter mixed with the process ID keeps names within this
        // process apart. Should a name still be taken, O_EXCL in clone makes the creation fail
        // instead of overwriting.
        static std::atomic<unsigned> counter{0};
        const unsigned value = counter.fetch_add(1) ^ static_cast<unsigned>(::getpid());
        std::memcpy(random.data(), &value, sizeof value);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = ".partial-";
    for (const unsigned char byte : random) {
        name.push_back(kHex[byte >> 4]);
        name.push_back(kHex[byte & 0x0F]);
    }
    return name;
}

// Both descriptors must stand at offset 0, and `to` must be open for writing. Tries a reflink,
// then a copy inside the kernel, then reads and writes, each step continuing from what the one
// before has done.
bool copyContents(int from, int to, off_t size) {
    // A reflink shares the stored file's blocks where the file system can.
    if (::ioctl(to, FICLONE, from) == 0) return true;
    off_t copied = 0;
    while (copied < size) {
        // Null offsets make the call advance both file positions, so `to` already stands at
        // `copied` if the loop below has to take over.
        const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - copied), 0);
        if (moved > 0) {
            copied += moved;
            continue;
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved == 0) return false;  // the source shrank under us
        break;
    }
    if (copied == size) return true;
    // Some file systems refuse copy_file_range across devices: plain reads and writes then.
    if (::lseek(from, copied, SEEK_SET) < 0) return false;
    // Allocated just for the fallback. `copied` still holds what copy_file_range managed, so those
    // bytes are not copied again.
    std::vector<char> buffer(1 << 20);
    while (copied < size) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        ssize_t offset = 0;
        // A write may take fewer bytes than offered; the rest of the buffer goes out before the
        // next read.
        while (offset < got) {
            const ssize_t written = ::write(to, buffer.data() + offset, static_cast<std::size_t>(got - offset));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            offset += written;
        }
        copied += got;
    }
    return true;
}

// Copies cut short by a crash or a kill stay behind under their temporary names; one that has
// not changed for an hour is no copy in progress.
void removeAbandonedCopies(int folder) {
    // Opens "." anew instead of duplicating `folder`, because a duplicate would share its read
    // position.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    // On success the stream owns `listing` and closedir closes it; on failure it is still ours to
    // close.
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    const auto now = ::time(nullptr);
    while (const dirent* entry = ::readdir(entries)) {
        if (!std::string_view(entry->d_name).starts_with(".partial-")) continue;
        struct stat attributes {};
        if (::fstatat(folder, entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(attributes.st_mode) &&
            now - attributes.st_mtime > 3600) {
            ::unlinkat(folder, entry->d_name, 0);
        }
    }
    ::closedir(entries);
}

// Names with the temporary prefix are refused because the clean-up would later delete such a copy
// as abandoned. Lengths up to and including 255 bytes pass.
bool isOneFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.size() <= kFileNameByteLimit &&
           !name.starts_with(".partial-");
}

// Must be held while the map from previewFolders is read or changed.
std::mutex folderLock;
// Keeps the map inside the function, so it is built on first use whatever the order in which other
// globals start.
std::map<std::filesystem::path, std::filesystem::path>& previewFolders() {
    static std::map<std::filesystem::path, std::filesystem::path> folders;
    return folders;
}

}  // namespace

// A known identifier without an extension ends the search at once, so the answer for
// "public.movie" is absent. The view returned points into the constant table and stays valid.
std::optional<std::string_view> extensionForTypeIdentifier(std::string_view uti) {
    for (const TypeRow& row : kTypes) {
        if (equalsIgnoringASCIICase(row.identifier, uti)) return nonEmpty(row.extension);
    }
    return std::nullopt;
}

std::optional<std::string_view> extensionForMIMEType(std::string_view mimeType) {
    for (const TypeRow& row : kTypes) {
        for (const std::string_view candidate : row.mimeTypes) {
            // Without the empty check an empty MIME type would match the unused slots of the PNG
            // row and come back as "png".
            if (!candidate.empty() && equalsIgnoringASCIICase(candidate, mimeType)) return nonEmpty(row.extension);
        }
    }
    return std::nullopt;
}

// storedFile checks the digest's form; the verified flag is taken from the record, and the
// contents are not hashed again here.
std::optional<std::filesystem::path> blobURL(const AttachmentInfo& attachment,
                                             const std::optional<std::filesystem::path>& root) {
    if (!root || !attachment.sha256 || !attachment.isVerified) return std::nullopt;
    return storedFile(*attachment.sha256, *root);
}

// Returns a copy, so no reference into the map outlives the lock. Because the first answer is
// kept, later changes to the environment do not move a root's folder.
std::filesystem::path previewFolder(const std::filesystem::path& root) {
    const std::lock_guard lock(folderLock);
    auto& folders = previewFolders();
    if (const auto found = folders.find(root); found != folders.end()) return found->second;
    const std::filesystem::path folder = cacheHome() / "Cobaltmere" / "Preview";
    folders.emplace(root, folder);
    return folder;
}

// Name checks come first, before anything on disk is touched. The steps then are: open the source,
// open the private folders, reuse a fitting copy, or else write, seal and rename a new one.
std::optional<std::filesystem::path> clone(const std::filesystem::path& source, std::string_view sha256,
                                           std::string_view name, const std::filesystem::path& root) {
    if (sha256.size() < 16 || !isOneFileName(name)) return std::nullopt;
    const std::string subfolderName(sha256.substr(0, 16));
    // The digest text becomes a folder name here and is not parsed as hex in this function, so a
    // slash or a leading dot is ruled out by hand.
    if (subfolderName.find('/') != std::string::npos || subfolderName.starts_with('.')) return std::nullopt;
    const std::string fileName(name);
    const std::filesystem::path folder = previewFolder(root);

    FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) return std::nullopt;
    struct stat sourceAttributes {};
    // The size taken here drives both the reuse check and the copy, so it comes from the
    // descriptor that is read afterwards.
    if (::fstat(input.get(), &sourceAttributes) != 0 || !S_ISREG(sourceAttributes.st_mode)) return std::nullopt;

    const FileDescriptor preview = openPreviewFolder(folder);
    if (!preview) return std::nullopt;
    // A link in place of the subfolder is removed and replaced, unlike one in place of the preview
    // folder above it.
    const FileDescriptor subfolder = openPrivateFolder(preview.get(), subfolderName.c_str(), true);
    if (!subfolder) return std::nullopt;
    const std::filesystem::path target = folder / subfolderName / fileName;

    struct stat existing {};
    // The subfolder already stands for the content, so an equal size is enough and the bytes are
    // not compared. A file with a second hard link is not reused.
    if (::fstatat(subfolder.get(), fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode) &&
        existing.st_uid == ::geteuid() && existing.st_nlink == 1 && existing.st_size == sourceAttributes.st_size) {
        return target;
    }

    // Runs just before a new copy is made, so reusing an existing one costs no folder listing.
    removeAbandonedCopies(subfolder.get());
    const std::string partial = temporaryName();
    // Mode 0600 allows writing for now; O_EXCL guarantees a new file, so no other copy in progress
    // is shared.
    FileDescriptor output(::openat(subfolder.get(), partial.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output) return std::nullopt;
    // The mode is changed before the rename, so the final name appears already read-only.
    const bool copied = copyContents(input.get(), output.get(), sourceAttributes.st_size) &&
                        ::fchmod(output.get(), kPreviewFileMode) == 0;
    FileDescriptor closing(std::move(output));
    // Both names are in the same folder, so the rename replaces an earlier file in one step. After
    // any failure the temporary file is removed.
    if (!copied || ::renameat(subfolder.get(), partial.c_str(), subfolder.get(), fileName.c_str()) != 0) {
        ::unlinkat(subfolder.get(), partial.c_str(), 0);
        return std::nullopt;
    }
    return target;
}

// A result from blobURL implies that both the root and the digest are set, which is why they can
// be dereferenced without another check.
std::optional<std::filesystem::path> namedURL(const AttachmentInfo& attachment,
                                              const std::optional<std::filesystem::path>& root) {
    const std::optional<std::filesystem::path> blob = blobURL(attachment, root);
    if (!blob) return std::nullopt;
    return clone(*blob, *attachment.sha256, fileName(attachment), *root);
}

// Goes to storedFile directly, since the motion part has its own digest and blobURL would find the
// still. "IMG_1.HEIC" with a companion "clip.MOV" gives "IMG_1.MOV".
std::optional<std::filesystem::path> motionURL(const AttachmentInfo& attachment,
                                               const std::optional<std::filesystem::path>& root) {
    if (!root || !attachment.isVerified) return std::nullopt;
    const std::optional<archive::CompanionInfo> motion = attachment.livePhotoMotion();
    if (!motion || !motion->sha256) return std::nullopt;
    const std::optional<std::filesystem::path> blob = storedFile(*motion->sha256, *root);
    if (!blob) return std::nullopt;
    const std::string still = fileName(attachment);
    // Kept in a local because `extension` is a view into it.
    const std::string companionName = motion->fileName();
    std::string_view extension = pathExtension(companionName);
    if (extension.empty()) extension = "mov";
    std::string name(withoutPathExtension(still));
    name.push_back('.');
    name.append(extension);
    // Fitted again, as the motion's extension may be longer than the still's: a 251-byte stem fits
    // with ".jpg" but not with ".heic".
    return clone(*blob, *motion->sha256, fittedToFileNameLimit(name), *root);
}

// The result has no slash or NUL, does not begin with a dot and is at most 255 bytes, so it passes
// clone's name check.
std::string fileName(const AttachmentInfo& attachment) {
    std::string name = lastPathPiece(attachment.transferName.value_or(std::string()));
    for (char& character : name) {
        if (character == ':' || character == '\0') character = '-';
    }
    // The trip through QString also replaces invalid UTF-8, so the later shortening works on
    // well-formed characters.
    name = QString::fromStdString(name).trimmed().toStdString();
    // Must come before the extension test. ".profile" becomes "Attachment.profile", which then
    // counts as having an extension; an empty name becomes "Attachment" and gets the type's, such
    // as "Attachment.jpeg".
    if (name.empty() || name.starts_with('.')) name = "Attachment" + name;
    if (pathExtension(name).empty()) {
        if (const std::optional<std::string> extension = preferredExtension(attachment)) {
            name += "." + *extension;
        }
    }
    return fittedToFileNameLimit(name);
}

// A type that is unknown or has no extension falls through to the next source: "public.image" with
// "image/webp" gives "webp", and without a MIME type the kind "image" gives "png".
std::optional<std::string> preferredExtension(const AttachmentInfo& attachment) {
    if (attachment.uti) {
        if (const auto extension = extensionForTypeIdentifier(*attachment.uti)) return std::string(*extension);
    }
    if (attachment.mimeType) {
        if (const auto extension = extensionForMIMEType(*attachment.mimeType)) return std::string(*extension);
    }
    if (attachment.kind == "image") return "png";
    if (attachment.kind == "video") return "mov";
    if (attachment.kind == "audio") return "caf";
    if (attachment.kind == "pdf") return "pdf";
    if (attachment.kind == "contact") return "vcf";
    return std::nullopt;
}

std::string_view symbol(std::string_view kind) {
    if (kind == "image") return "photo";
    if (kind == "video") return "video";
    if (kind == "audio") return "waveform";
    if (kind == "pdf") return "doc.richtext";
    if (kind == "contact") return "person.crop.square";
    return "doc";
}

// Reads the stored file itself, not a preview copy, so asking for a name writes nothing to disk.
std::optional<std::string> contactName(const AttachmentInfo& attachment,
                                       const std::optional<std::filesystem::path>& root) {
    if (attachment.kind != "contact") return std::nullopt;
    const std::optional<std::filesystem::path> blob = blobURL(attachment, root);
    if (!blob) return std::nullopt;
    FileDescriptor file(::open(blob->c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat attributes {};
    // The size is tested before the buffer is allocated, so a large file costs no memory.
    if (::fstat(file.get(), &attributes) != 0 || !S_ISREG(attributes.st_mode) ||
        static_cast<std::uint64_t>(attributes.st_size) >= archive::kContactCardByteLimit) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(attributes.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        // The file ended before the size reported by fstat; the buffer is cut to what was read, so
        // no zero padding reaches the parser.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return archive::contactCardName(bytes);
}

}  // namespace cobaltmere::app::AttachmentFiles
