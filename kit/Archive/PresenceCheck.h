#pragma once

#include "Archive/BlobIO.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cobaltmere::archive {

class Archive;

// Whether a set of archived messages is still in the archive whole: each message row with at
// least one stored version, every attachment that was once verified still linked to stored
// content, and every stored file of those attachments and their companion files on disk with
// the right digest and length. The cleanup advisor asks it before telling the owner that
// messages removed from the phone are safe.
struct PresenceReport {
    int messagesChecked = 0;                           // distinct ids examined
    int messagesPresent = 0;                           // row present with at least one version
    std::vector<std::int64_t> absentMessages;          // no message row, ascending
    std::vector<std::int64_t> messagesWithoutVersion;  // a row but no version, ascending
    std::vector<std::int64_t> attachmentsWithoutBlob;  // verified once, no content link now
    int blobsChecked = 0;                              // distinct digests examined
    int blobsOK = 0;                                   // present with digest and length right
    std::int64_t bytesChecked = 0;                     // bytes re-hashed
    std::vector<std::string> blobMismatches;           // wrong digest or length, or not a digest
    std::vector<std::string> blobsMissing;             // no file, ascending digest text

    // Every message present, the five lists empty, every digest good.
    bool isIntact() const;
    // The number of entries in the five lists.
    int problemCount() const;
    friend bool operator==(const PresenceReport&, const PresenceReport&) = default;
};

// Examines the given message ids (duplicates count once) of `archive`, opened in any mode,
// re-hashing each distinct stored file once through `io` with the page cache bypassed. Reads
// only. Throws the first sqlitekit::SQLiteError or BlobStoreError; a missing file is listed,
// not thrown.
PresenceReport verifyPresence(Archive& archive, std::span<const std::int64_t> messageIDs, BlobIO& io);

}  // namespace cobaltmere::archive
