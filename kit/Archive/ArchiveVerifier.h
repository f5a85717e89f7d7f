#pragma once

#include "Archive/BlobIO.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cobaltmere::archive {

class Archive;

// The full audit of one archive: every stored attachment the database knows is read back
// from the disk (page cache bypassed) and compared with its recorded digest and length, every
// other file in attachments/sha256 is listed, and SQLite's integrity check runs over the
// database. Changes nothing.
struct ArchiveVerifier {
    ArchiveVerifier() = delete;

    // A stored file that exists but re-hashes to another digest or has another length.
    struct Mismatch {
        std::string sha256;           // the digest the database records
        std::string found;            // the digest of the file as read now
        std::int64_t expectedBytes;   // the recorded byte_count, or -1 when it is null
        std::int64_t foundBytes;      // the file's length as read now
        friend bool operator==(const Mismatch&, const Mismatch&) = default;
    };

    struct Report {
        int blobsChecked = 0;            // attachment_blob rows with a valid digest
        int blobsOK = 0;                 // of those, files present with digest and length right
        std::int64_t bytesChecked = 0;   // bytes re-hashed, matching or not
        std::vector<Mismatch> mismatched;     // in digest order
        std::vector<std::string> missing;     // digests without a file, in digest order
        std::vector<std::string> orphans;     // well-placed files no row names, sorted
        std::vector<std::string> foreign;     // "grandparent/parent/name" of other files, sorted
        std::vector<std::string> integrity;   // the rows of "PRAGMA integrity_check"
        double seconds = 0;

        // No mismatch, nothing missing, integrity exactly {"ok"}. Orphans and foreign files
        // do not make an archive unclean.
        bool isClean() const;
        friend bool operator==(const Report&, const Report&) = default;
    };

    // Rows done and rows in total; rows whose digest text is unusable are counted in the
    // total but not reported, so the last call may stay below the total.
    using Progress = std::function<void(int done, int total)>;

    // Audits `archive` (any open mode) through `io`, calling `progress` synchronously on this
    // thread after each examined row, and `checking` once as the database check begins and then
    // every few thousand of SQLite's steps while it runs. Throws the first database error
    // (sqlitekit::SQLiteError) or file error (BlobStoreError: a file that cannot be opened or
    // read, or reads that cannot bypass the page cache); a missing file is reported, not thrown.
    // An exception thrown by either callback ends the audit and propagates (the database check
    // is interrupted for it).
    static Report verify(Archive& archive, BlobIO& io, const Progress& progress = {},
                         const std::function<void()>& checking = {});
};

// JSON form: objects with exactly the field names as keys, all required when reading.
void to_json(nlohmann::json& json, const ArchiveVerifier::Mismatch& mismatch);
void from_json(const nlohmann::json& json, ArchiveVerifier::Mismatch& mismatch);
void to_json(nlohmann::json& json, const ArchiveVerifier::Report& report);
void from_json(const nlohmann::json& json, ArchiveVerifier::Report& report);

}  // namespace cobaltmere::archive
