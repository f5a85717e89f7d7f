/*
 * Exports a list of attachments by working through them one at a time, with a shared set of used
 * names and one result that gathers successes and failures. The folder is prepared and its present
 * entries noted before the first copy. Each file then takes the same path: a digest from the
 * attachment's record, a free name, an exclusive copy, a second hash of what was written, and an
 * entry in the result. A motion file is tried only after its still succeeded, because its name
 * derives from the name the still received. The query for a verification date stands apart from
 * this.
 */
#include "Archive/Export/AttachmentExport.h"

#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Reader/ReaderText.h"
#include "MessageSource/Identifiers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace cobaltmere::archive::AttachmentExport {

namespace fs = std::filesystem;

// The io case leaves the switch so that its wording is also the final return. A kind added to the
// enum without its own case would get that wording too, with whatever reason it carries.
std::string Failure::description() const {
    switch (kind) {
    case Kind::notInArchive:
        return name + " is not in the archive";
    case Kind::hashMismatch:
        return name + " did not copy intact";
    case Kind::io:
        break;
    }
    return name + " could not be copied: " + reason;
}

std::string defaultFileName(const AttachmentInfo& attachment) {
    const std::string transferName = attachment.transferName.value_or("");
    std::string last;
    std::size_t start = 0;
    // Empty pieces never replace the last one found, so "a/b.jpg/" still gives "b.jpg". The bound
    // is <= because start may equal the size after a trailing slash; that pass finds nothing and
    // ends the loop.
    while (start <= transferName.size()) {
        const std::size_t slash = transferName.find('/', start);
        const std::size_t end = slash == std::string::npos ? transferName.size() : slash;
        if (end > start) last = transferName.substr(start, end - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    for (char& character : last) {
        if (character == ':') character = '-';
    }
    std::string name = ReaderText::trimmedWhitespace(last);
    // Runs after trimming, so that dots behind leading white space are found as well: " ..note"
    // becomes "note". A name of dots alone is erased whole and falls back to "Attachment".
    const std::size_t firstKept = name.find_first_not_of('.');
    name.erase(0, firstKept == std::string::npos ? name.size() : firstKept);
    return name.empty() ? std::string("Attachment") : name;
}

namespace {

// The stem and extension as path functions split a file name: "photo.jpg" gives "photo" and
// "jpg"; ".profile" and "notes" have no extension.
std::pair<std::string, std::string> stemAndExtension(const std::string& name) {
    const fs::path path(name);
    std::string extension = path.extension().string();
    // Drops the dot, which callers put back only for an extension that is not empty; "photo."
    // therefore counts as having none.
    if (!extension.empty()) extension.erase(0, 1);
    return {path.stem().string(), extension};
}

std::string errnoText(int code) { return std::generic_category().message(code); }

// Copies `source` into a new file `destination`, refusing to replace anything there. Returns
// 0, or the errno of the failing step (a partly written new file is removed then).
int copyExclusively(const fs::path& source, const fs::path& destination, FileAccess access) {
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return errno;
    // O_EXCL makes the open fail with EEXIST when the name exists, even if it appeared after the
    // folder was listed. The umask still narrows 0666, so the usual 022 gives 0644.
    const int to = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          access == FileAccess::ownerOnly ? 0600 : 0666);
    if (to < 0) {
        // Saved first, because close may overwrite errno.
        const int code = errno;
        ::close(from);
        return code;
    }
    int code = 0;
    bool plainCopy = false;
    for (;;) {
        ssize_t moved = 0;
        if (!plainCopy) {
            // Null offsets make the kernel advance both descriptors' own positions. A call may
            // move less than the 1 GiB asked for, so the loop goes on until one moves 0 bytes.
            moved = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            // These errors mean that this pair of files or this kernel cannot use the call, not
            // that the copy is lost. Reading and writing then continue from the current positions,
            // so bytes already moved are not copied twice.
            if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plainCopy = true;
                continue;
            }
        } else {
            char buffer[1 << 16];
            moved = ::read(from, buffer, sizeof buffer);
            for (ssize_t written = 0; moved > 0 && written < moved;) {
                const ssize_t step = ::write(to, buffer + written, static_cast<std::size_t>(moved - written));
                if (step < 0) {
                    if (errno == EINTR) continue;
                    // Hands the write's error to the check below the loop, which reads errno;
                    // nothing may change errno in between.
                    moved = -1;
                    break;
                }
                written += step;
            }
        }
        if (moved == 0) break;
        if (moved < 0) {
            if (errno == EINTR) continue;
            code = errno;
            break;
        }
    }
    ::close(from);
    // A delayed write error can surface only at close, so it counts as a failed copy, but it does
    // not replace an earlier error.
    if (::close(to) != 0 && code == 0) code = errno;
    if (code != 0) ::unlink(destination.c_str());
    return code;
}

struct Copier {
    const BlobStore& store;
    const fs::path& folder;
    std::set<std::string>& taken;
    Result& result;
    const FileAccess access;

    // Copies one stored file under a free form of `name`; records the outcome. Returns the file
    // name used when the copy was exported and proven.
    std::optional<std::string> copyOne(const messagesource::SHA256Digest& digest, const std::string& name,
                                       std::int64_t attachmentID, const std::optional<std::string>& companionName) {
        // The name is reserved before the copy and stays reserved if the copy fails. Failures
        // below report the wished name, while the exported entry has the path with the free one.
        const std::string freeName = unique(name, taken);
        const fs::path destination = folder / freeName;
        if (const int code = copyExclusively(store.layout().blob(digest), destination, access); code != 0) {
            result.failures.push_back(Failure::io(name, errnoText(code)));
            return std::nullopt;
        }
        BlobStore::Rehash proof{digest, 0};
        try {
            proof = store.rehash(destination);
        } catch (const std::exception& error) {
            result.failures.push_back(Failure::io(name, error.what()));
            return std::nullopt;
        }
        if (proof.digest != digest) {
            std::error_code ignored;
            fs::remove(destination, ignored);
            result.failures.push_back(Failure::hashMismatch(name));
            return std::nullopt;
        }
        result.exported.push_back(Exported{attachmentID, destination, digest.hex(), proof.byteCount, companionName});
        return freeName;
    }
};

}  // namespace

std::string unique(const std::string& name, std::set<std::string>& taken) {
    if (taken.insert(name).second) return name;
    const auto [stem, extension] = stemAndExtension(name);
    // With "photo.jpg" and "photo 2.jpg" taken, the result is "photo 3.jpg". Only the last
    // extension is split off, so "a.tar.gz" becomes "a.tar 2.gz".
    for (long n = 2;; ++n) {
        std::string candidate = stem + " " + std::to_string(n);
        if (!extension.empty()) candidate += "." + extension;
        if (taken.insert(candidate).second) return candidate;
    }
}

Result copy(const std::vector<AttachmentInfo>& attachments, const ArchiveLayout& layout, const fs::path& folder,
            const FileNamer& fileName, FileAccess access) {
    Result result;
    std::error_code created;
    if (access == FileAccess::ownerOnly) {
        // Made private before anything is copied into it; it lives in a private folder already.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) created = std::error_code(errno, std::generic_category());
    } else {
        fs::create_directories(folder, created);
    }
    // Both branches can pass over an existing entry, and mkdir's EEXIST does not tell a folder
    // from a file. This check turns a plain file at that path into an error before any copy
    // starts.
    if (!created && !fs::is_directory(folder, created)) created = std::make_error_code(std::errc::not_a_directory);
    if (created) {
        for (const AttachmentInfo& attachment : attachments)
            result.failures.push_back(Failure::io(fileName(attachment), created.message()));
        return result;
    }

    std::set<std::string> taken;
    // A listing that fails ends the loop early without ending the export. Names it did not reach
    // are still protected by the exclusive open, but a clash then becomes a failure instead of
    // getting a suffix.
    std::error_code listing;
    for (fs::directory_iterator entry(folder, listing), end; !listing && entry != end; entry.increment(listing))
        taken.insert(entry->path().filename().string());

    FileBlobIO io;
    const BlobStore store(layout, io);
    Copier copier{store, folder, taken, result, access};
    for (const AttachmentInfo& attachment : attachments) {
        const std::string name = fileName(attachment);
        // Needs the verified flag as well as a digest that can be read from its hex text;
        // otherwise nothing is looked up in the store.
        const std::optional<messagesource::SHA256Digest> digest =
            attachment.isVerified && attachment.sha256 ? messagesource::SHA256Digest::fromHex(*attachment.sha256)
                                                       : std::nullopt;
        if (!digest) {
            result.failures.push_back(Failure::notInArchive(name));
            continue;
        }
        const std::optional<std::string> savedName = copier.copyOne(*digest, name, attachment.id, std::nullopt);
        if (!savedName) continue;

        const std::optional<CompanionInfo> motion = attachment.livePhotoMotion();
        if (!motion) continue;
        const std::string motionExtension = fs::path(motion->fileName()).extension().string();
        // Built from the saved name, not the wished one: a still stored as "IMG_1 2.JPG" gives
        // "IMG_1 2.MOV" for a motion file ending in ".MOV", so the pair keeps one stem. The name
        // still goes through unique, which may add a number of its own.
        std::string motionName = stemAndExtension(*savedName).first;
        if (motionExtension.size() > 1) motionName += motionExtension;
        const std::optional<messagesource::SHA256Digest> motionDigest =
            motion->sha256 ? messagesource::SHA256Digest::fromHex(*motion->sha256) : std::nullopt;
        if (!motionDigest) {
            result.failures.push_back(Failure::notInArchive(motionName));
            continue;
        }
        // The returned name is not needed. A failure is already recorded, and the still's copy
        // stands either way.
        copier.copyOne(*motionDigest, motionName, attachment.id, motion->name);
    }
    return result;
}

std::optional<ArchiveDate> verifiedDate(ArchiveReader& reader, std::string_view sha256) {
    const sqlitekit::SQLiteValue value = reader.withConnection([&](sqlitekit::Connection& connection) {
        return connection.scalar("SELECT verified_at FROM attachment_blob WHERE sha256 = ?", std::string(sha256));
    });
    if (const std::optional<double> seconds = value.asReal()) return archiveDate(*seconds);
    // A whole number of seconds may have been stored as an integer.
    if (const std::optional<std::int64_t> seconds = value.asInteger()) return archiveDate(static_cast<double>(*seconds));
    return std::nullopt;
}

}  // namespace cobaltmere::archive::AttachmentExport
