#pragma once

#include "BackupKit/BackupDescriptor.h"
#include "BackupKit/BackupKitError.h"
#include "BackupKit/DecryptOutcome.h"
#include "BackupKit/DecryptingStream.h"
#include "BackupKit/FileCipher.h"
#include "BackupKit/FileDecryptor.h"
#include "BackupKit/ManifestDatabase.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace cobaltmere::backupkit {

class ClassKeys;
class DecryptedChunks;

// One manifest entry's content file, ready to be read: where it lies, how it is enciphered and
// the size its record declares. A value; its operations may run on several threads at once and
// repeatedly, each reading the content file from its start.
//
// Integrity (bad padding, a size other than the declared one) is returned, not thrown, by
// stage() and read(): the caller judges the DecryptOutcome. Only failures to open, read, write or
// decrypt are thrown (BackupKitError, or whatever a sink throws).
struct BackupFile {
    ManifestEntry entry;
    // The content file inside the backup folder.
    std::filesystem::path url;
    // AES-256-CBC with the file's own key, or plain.
    FileCipher cipher;
    // The record's size; absent when the entry has no record.
    std::optional<std::uint64_t> declaredSize;

    bool isEncrypted() const { return cipher.isEncrypted(); }

    // Writes the plaintext into the new file `to` (created exclusively, mode 0600, synced),
    // 1 MiB at a time. FileDecryptor's errors.
    DecryptOutcome stage(const std::filesystem::path& to) const;

    // Hands the plaintext to `into` in pieces of about `chunkSize` bytes (positive and a
    // multiple of 16: a precondition, std::invalid_argument otherwise).
    DecryptOutcome read(std::int64_t chunkSize, const FileDecryptor::Sink& into) const;

    // The plaintext as a pull sequence; nothing is opened until the first chunk is asked for.
    DecryptedChunks open(std::int64_t chunkSize) const;
};

// A backup file's plaintext as a sequence of chunks that the consumer pulls one at a time, so no
// file is ever held whole. Integrity failures are thrown after every good byte was handed out.
// A value: each iterator made from it reads the content file again from its start.
class DecryptedChunks {
public:
    DecryptedChunks(std::filesystem::path url, FileCipher cipher, std::optional<std::uint64_t> declaredSize,
                    std::int64_t chunkSize);

    // One pass over the file. Belongs to one consumer at a time; movable, not copyable. The file
    // is closed at the end of the sequence, after any error, or when the iterator goes.
    class Iterator {
    public:
        Iterator(Iterator&& other) noexcept;
        Iterator& operator=(Iterator&& other) noexcept;
        Iterator(const Iterator&) = delete;
        Iterator& operator=(const Iterator&) = delete;
        ~Iterator();

        // The next non-empty piece of plaintext (at most a chunk and a block), or nothing at the
        // end. Blocks on file I/O and decryption: call it off any thread that must stay
        // responsive. Throws BackupKitError: io "cannot open a backup file for reading (ERRNO)" or
        // "read failed (ERRNO)"; the decrypting stream's errors; fileNotIntact with
        // "padding_invalid" or "size_mismatch", the plaintext length and the declared size, raised
        // after the last good chunk. Once it has thrown, the sequence is over.
        std::optional<std::vector<std::uint8_t>> next();

    private:
        friend class DecryptedChunks;
        explicit Iterator(const DecryptedChunks& chunks);
        void closeFile() noexcept;
        std::optional<std::vector<std::uint8_t>> step();

        std::filesystem::path url_;
        FileCipher cipher_;
        std::optional<std::uint64_t> declaredSize_;
        std::int64_t chunkSize_;
        int descriptor_ = -1;
        std::optional<DecryptingStream> stream_;
        std::optional<BackupKitError> pendingError_;
        std::vector<std::uint8_t> readBuffer_;
        bool done_ = false;
    };

    // A fresh pass. The chunk size must be positive and a multiple of 16 (a precondition:
    // std::invalid_argument otherwise).
    Iterator makeIterator() const;

    const std::filesystem::path& url() const { return url_; }
    const FileCipher& cipher() const { return cipher_; }
    const std::optional<std::uint64_t>& declaredSize() const { return declaredSize_; }
    std::int64_t chunkSize() const { return chunkSize_; }

private:
    std::filesystem::path url_;
    FileCipher cipher_;
    std::optional<std::uint64_t> declaredSize_;
    std::int64_t chunkSize_;
};

// An opened local iPhone backup: a finished backup whose keybag, when it is encrypted, has been
// unlocked with the backup password. It stages the manifest database and hands out any file the
// manifest lists. Holds the class keys (wiped when the reader goes), never the password. Nothing
// changes after open(), so every operation may run on several threads at once.
class BackupReader {
public:
    BackupReader(const BackupReader&) = delete;
    BackupReader& operator=(const BackupReader&) = delete;

    // Opens the backup. `password` may be null; when given it is wiped before open() returns or
    // throws, on every path (an unencrypted backup too): keep a copy if you need it again.
    // Throws BackupKitError: backupInProgress with the snapshot state's text, "missing" or
    // "no Manifest.db yet"; backupLocked (encrypted, no password); backupPlistInvalid
    // ("Manifest.plist", "encrypted but has no BackupKeyBag"); the keybag's and the unlock's
    // errors unchanged, among them wrongPassword.
    static std::shared_ptr<const BackupReader> open(BackupDescriptor descriptor, SecureBytes* password);

    const BackupDescriptor& descriptor() const { return descriptor_; }
    bool isUnlocked() const { return classKeys_ != nullptr; }

    // Decrypts (or copies) the backup's Manifest.db to "Manifest.db" in the existing folder
    // `stagingFolder` and opens it. Throws the key unwrap's, the decryptor's and the manifest's
    // errors; manifestPaddingInvalid when the decrypted database does not end in valid padding,
    // in which case no "Manifest.db" is left in the staging folder.
    std::unique_ptr<Manifest> stageManifest(const std::filesystem::path& stagingFolder) const;

    // The content file of a manifest entry with its cipher and declared size. Throws
    // BackupKitError: notARegularFile (flags other than 1, before anything else is looked at);
    // the record's parse errors; contentFileMissing (the 40-character file ID); fileRecordMalformed
    // "a non-empty file in an encrypted backup has no EncryptionKey"; the file key's errors. An
    // unencrypted backup always gives plain files; so does an encrypted one for an entry without
    // a record, or a record of size 0 without a key.
    BackupFile file(const ManifestEntry& entry) const;

private:
    BackupReader(BackupDescriptor descriptor, std::shared_ptr<const ClassKeys> classKeys);

    const BackupDescriptor descriptor_;
    const std::shared_ptr<const ClassKeys> classKeys_;
};

}  // namespace cobaltmere::backupkit
