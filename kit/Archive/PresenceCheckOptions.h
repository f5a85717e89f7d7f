#pragma once

#include "Archive/PresenceCheck.h"

#include <cstdint>
#include <functional>
#include <span>

namespace cobaltmere::archive {

// How closely a presence check examines the stored files.
struct PresenceCheckOptions {
    enum class Depth {
        // Each file read again whole and its digest and length compared.
        rehash,
        // Each file's presence and length from the file system alone; no contents are read, so
        // a file damaged in place at its own length passes. For looks that run often and over
        // much; never for the check made before anything is deleted.
        sizeOnly,
    };
    Depth depth = Depth::rehash;
    // Called on the calling thread after each stored file with the bytes examined so far and
    // the bytes of every file to examine (the recorded lengths).
    std::function<void(std::int64_t done, std::int64_t total)> progress;
};

// verifyPresence (PresenceCheck.h) as deep as `options` say. With sizeOnly, `io` is not used and
// bytesChecked stays 0; a file of another length, or anything but a regular file, is a mismatch.
PresenceReport verifyPresence(Archive& archive, std::span<const std::int64_t> messageIDs, BlobIO& io,
                              const PresenceCheckOptions& options);

}  // namespace cobaltmere::archive
