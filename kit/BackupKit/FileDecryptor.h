#pragma once

#include "BackupKit/DecryptOutcome.h"
#include "BackupKit/FileCipher.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace cobaltmere::backupkit {

// Decrypts (or, with the plain cipher, copies) one backup file chunk by chunk in bounded memory:
// one chunk of ciphertext, its plaintext and one held-back block, whatever the file's size.
// The file is AES-256-CBC with an all-zero initialisation vector and PKCS#7 padding.
//
// Integrity (bad padding, a size other than the declared one) is reported in the returned
// DecryptOutcome, never thrown. Only failures to open, read, write or decrypt are thrown, all as
// BackupKitError unless a sink throws something else. A value; each call owns its own stream and
// files, so several files may be decrypted at once on different threads.
class FileDecryptor {
public:
    static constexpr std::int64_t defaultChunkSize = 1'048'576;
    static constexpr std::int64_t blockSize = 16;

    // Receives plaintext in order, never empty; may throw, which ends the decryption.
    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    struct InMemoryResult {
        std::vector<std::uint8_t> plaintext;
        DecryptOutcome outcome;
    };

    // `chunkSize` must be positive and a multiple of 16 (std::invalid_argument otherwise: a
    // programming error, no backup can cause it).
    explicit FileDecryptor(FileCipher cipher, std::int64_t chunkSize = defaultChunkSize);

    const FileCipher& cipher() const { return cipher_; }
    std::int64_t chunkSize() const { return chunkSize_; }

    // Writes the plaintext of `contentsOf` into the new file `to`, created exclusively (an
    // existing file is never touched) with mode 0600 and synced to stable storage before return.
    // On any failure the new file is removed; an outcome that is not intact leaves it in place.
    // Throws BackupKitError::io: "cannot create a staged file (errno N)", "write failed (N)", and
    // the errors of the sink variant; a failed flush or close throws std::system_error.
    DecryptOutcome decrypt(const std::filesystem::path& contentsOf, std::optional<std::uint64_t> declaredSize,
                           const std::filesystem::path& to) const;

    // Hands the plaintext of `contentsOf` to `into` as it is released (a chunk's worth at a time).
    // On a failure the sink may already hold part of the plaintext; the failure says it is not the
    // whole file. Throws BackupKitError::io "cannot open a backup file for reading (N)",
    // "read failed (N)", the stream's errors, and whatever the sink throws.
    DecryptOutcome decrypt(const std::filesystem::path& contentsOf, std::optional<std::uint64_t> declaredSize,
                           const Sink& into) const;

    // The same for ciphertext in memory, fed in slices of chunkSize().
    InMemoryResult decrypt(std::span<const std::uint8_t> ciphertext, std::optional<std::uint64_t> declaredSize) const;

private:
    const FileCipher cipher_;
    const std::int64_t chunkSize_;
};

}  // namespace cobaltmere::backupkit
