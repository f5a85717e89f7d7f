#pragma once

#include "MessageSource/Identifiers.h"

#include <filesystem>

namespace cobaltmere::archive {

// Where everything of an archive lies, computed from its root folder. Nothing here touches
// the disk. A plain value; safe to share between threads.
//
//   archive.sqlite            the database (with "-wal" and "-shm" beside it)
//   ARCHIVE_INFO.json         the identity file
//   attachments/sha256/ab/cd/abcd…   one file per stored content, by SHA-256 digest
//   attachments/.tmp          files being written, and verified copies set aside ("keep-…")
//   staging                   per-import working copies
//   imports                   one JSON report per import
//   thumbnails                the thumbnail cache (excluded from backups)
//   .import.lock              the archive-wide lock of imports and maintenance
class ArchiveLayout {
public:
    // The root is stored as given; Archive::open passes it standardized.
    explicit ArchiveLayout(std::filesystem::path root) : root_(std::move(root)) {}

    // The formatVersion this program writes into the identity file.
    static constexpr int formatVersion = 1;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path database() const { return root_ / "archive.sqlite"; }
    std::filesystem::path info() const { return root_ / "ARCHIVE_INFO.json"; }
    std::filesystem::path attachments() const { return root_ / "attachments"; }
    std::filesystem::path blobStore() const { return attachments() / "sha256"; }
    std::filesystem::path inFlight() const { return attachments() / ".tmp"; }
    std::filesystem::path staging() const { return root_ / "staging"; }
    std::filesystem::path imports() const { return root_ / "imports"; }
    std::filesystem::path thumbnails() const { return root_ / "thumbnails"; }
    std::filesystem::path importLock() const { return root_ / ".import.lock"; }

    // The stored file of a content: attachments/sha256/, the digest's first two hex
    // characters, the next two, then the whole 64-character digest.
    std::filesystem::path blob(const messagesource::SHA256Digest& digest) const;

    // "archive.sqlite.pre-v" + version + ".bak": the copy taken before migrating to `version`.
    std::filesystem::path preMigrationCopy(int version) const;

    friend bool operator==(const ArchiveLayout&, const ArchiveLayout&) = default;

private:
    std::filesystem::path root_;
};

}  // namespace cobaltmere::archive
