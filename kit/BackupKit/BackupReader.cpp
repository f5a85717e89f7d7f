/*
 * Turns a described backup folder into plaintext. BackupReader::open() admits only finished
 * backups and unlocks the class keys of encrypted ones; stageManifest() then opens the manifest,
 * and file() turns one of its entries into a BackupFile. From there plaintext leaves by two roads:
 * stage() and read() pass the work to FileDecryptor and return its outcome, while open() gives a
 * DecryptedChunks whose iterators run their own read loop and throw when the padding or size is
 * wrong. Each iterator has its own descriptor and stream, so passes over one file do not disturb
 * each other.
 */
#include "BackupKit/BackupReader.h"

#include "BackupKit/ClassKeys.h"
#include "BackupKit/FileRecord.h"
#include "BackupKit/Keybag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace cobaltmere::backupkit {

namespace {

constexpr const char* kManifestDatabase = "Manifest.db";

// With the block size of 16, 4096 passes (256 blocks) while 0, -16 and 100 (remainder 4) are
// refused.
void requireChunkSize(std::int64_t chunkSize) {
    if (chunkSize <= 0 || chunkSize % FileDecryptor::blockSize != 0) {
        throw std::invalid_argument("a chunk size must be positive and a multiple of 16");
    }
}

// Wipes the password on every way out of open(), whatever happens in between.
class PasswordWipe {
public:
    // The pointer is borrowed and may be null; the password must outlive this object.
    explicit PasswordWipe(SecureBytes* password) : password_(password) {}
    ~PasswordWipe() {
        if (password_) password_->wipe();
    }
    // A copy would wipe the password as soon as the copy died, while the original was still
    // guarding it.
    PasswordWipe(const PasswordWipe&) = delete;
    PasswordWipe& operator=(const PasswordWipe&) = delete;

private:
    SecureBytes* const password_;
};

}  // namespace

DecryptOutcome BackupFile::stage(const std::filesystem::path& to) const {
    return FileDecryptor(cipher, FileDecryptor::defaultChunkSize).decrypt(url, declaredSize, to);
}

DecryptOutcome BackupFile::read(std::int64_t chunkSize, const FileDecryptor::Sink& into) const {
    requireChunkSize(chunkSize);
    return FileDecryptor(cipher, chunkSize).decrypt(url, declaredSize, into);
}

// The chunk size is not checked here but in makeIterator(), so a bad one surfaces only when a pass
// is started.
DecryptedChunks BackupFile::open(std::int64_t chunkSize) const {
    return DecryptedChunks(url, cipher, declaredSize, chunkSize);
}

DecryptedChunks::DecryptedChunks(std::filesystem::path url, FileCipher cipher,
                                 std::optional<std::uint64_t> declaredSize, std::int64_t chunkSize)
    : url_(std::move(url)), cipher_(std::move(cipher)), declaredSize_(declaredSize), chunkSize_(chunkSize) {}

DecryptedChunks::Iterator DecryptedChunks::makeIterator() const {
    // step() sizes its buffer from this value. A buffer of 0 bytes would make read() return 0,
    // which looks just like the end of the file.
    requireChunkSize(chunkSize_);
    return Iterator(*this);
}

DecryptedChunks::Iterator::Iterator(const DecryptedChunks& chunks)
    : url_(chunks.url_), cipher_(chunks.cipher_), declaredSize_(chunks.declaredSize_), chunkSize_(chunks.chunkSize_) {}

// The source gives up its descriptor, so exactly one of the two iterators closes the file.
DecryptedChunks::Iterator::Iterator(Iterator&& other) noexcept
    : url_(std::move(other.url_)),
      cipher_(other.cipher_),
      declaredSize_(other.declaredSize_),
      chunkSize_(other.chunkSize_),
      descriptor_(std::exchange(other.descriptor_, -1)),
      stream_(std::move(other.stream_)),
      pendingError_(std::move(other.pendingError_)),
      readBuffer_(std::move(other.readBuffer_)),
      done_(std::exchange(other.done_, true)) {}

DecryptedChunks::Iterator& DecryptedChunks::Iterator::operator=(Iterator&& other) noexcept {
    if (this != &other) {
        // The file this iterator still has open must be closed before its descriptor is
        // overwritten, or it would leak. The self-assignment test keeps this from closing the very
        // file being kept.
        closeFile();
        url_ = std::move(other.url_);
        cipher_ = other.cipher_;
        declaredSize_ = other.declaredSize_;
        chunkSize_ = other.chunkSize_;
        descriptor_ = std::exchange(other.descriptor_, -1);
        stream_ = std::move(other.stream_);
        pendingError_ = std::move(other.pendingError_);
        readBuffer_ = std::move(other.readBuffer_);
        done_ = std::exchange(other.done_, true);
    }
    return *this;
}

DecryptedChunks::Iterator::~Iterator() { closeFile(); }

// Resetting to -1 makes repeated calls harmless: step(), the handler in next() and the destructor
// may all come here in one pass. Closing the same number twice could hit a file that another
// thread has opened since.
void DecryptedChunks::Iterator::closeFile() noexcept {
    if (descriptor_ >= 0) {
        // A failed close of a file only read from loses nothing.
        (void)::close(descriptor_);
        descriptor_ = -1;
    }
}

std::optional<std::vector<std::uint8_t>> DecryptedChunks::Iterator::next() {
    // This must come before the done_ test: step() sets done_ in the same call that parks an
    // error, so the other order would turn a damaged file into a normal end. Clearing the error
    // first means it is thrown once, and later calls return nothing.
    if (pendingError_) {
        const BackupKitError error = std::move(*pendingError_);
        pendingError_.reset();
        done_ = true;
        throw error;
    }
    if (done_) return std::nullopt;
    try {
        return step();
    } catch (...) {
        // Whatever went wrong, the stream is abandoned and the sequence is over.
        done_ = true;
        closeFile();
        stream_.reset();
        throw;
    }
}

// Gives the plaintext of the first read that yields any, or, at the end of the file, what finish()
// still holds. It relies on next() for cleanup when it throws and for not being called again after
// the end.
std::optional<std::vector<std::uint8_t>> DecryptedChunks::Iterator::step() {
    // An empty stream_ means that the pass has not begun. It is emptied again at the end, where
    // done_ keeps next() from coming back here and reopening the file.
    if (!stream_) {
        descriptor_ = ::open(url_.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor_ < 0) {
            throw BackupKitError::io("cannot open a backup file for reading (" + std::to_string(errno) + ")");
        }
        stream_.emplace(cipher_);
        readBuffer_.resize(static_cast<std::size_t>(chunkSize_));
    }
    while (descriptor_ >= 0) {
        const ssize_t count = ::read(descriptor_, readBuffer_.data(), readBuffer_.size());
        if (count < 0) {
            // A signal interrupted the call before any byte was read, so it is simply repeated.
            if (errno == EINTR) continue;
            throw BackupKitError::io("read failed (" + std::to_string(errno) + ")");
        }
        if (count == 0) break;
        const std::span<const std::uint8_t> plaintext =
            stream_->update(std::span<const std::uint8_t>(readBuffer_.data(), static_cast<std::size_t>(count)));
        // A read that yields no plaintext is not the end, so the loop goes on; callers are
        // promised non-empty pieces.
        if (!plaintext.empty()) return std::vector<std::uint8_t>(plaintext.begin(), plaintext.end());
    }

    closeFile();
    DecryptingStream::Finish finish = stream_->finish();
    // Taken after finish() and before the stream is dropped, because the size check and the error
    // both need the final count.
    const std::uint64_t plaintextLength = stream_->emitted();
    stream_.reset();
    done_ = true;
    std::optional<std::string> reason;
    // Padding is judged first, so a file that fails both checks reports padding_invalid. Without a
    // declared size only the padding counts.
    if (finish.padding.kind == DecryptOutcome::Padding::Kind::invalid) {
        reason = "padding_invalid";
    } else if (declaredSize_ && *declaredSize_ != plaintextLength) {
        reason = "size_mismatch";
    }
    if (reason) {
        BackupKitError error = BackupKitError::fileNotIntact(*reason, plaintextLength, declaredSize_);
        // Good bytes go out before the error. With 30 bytes emitted, 20 declared and a tail of 14,
        // this call returns the 14 bytes, the next throws size_mismatch and the one after returns
        // nothing. With no tail there is nothing to deliver, so the error is thrown at once.
        if (finish.tail.empty()) throw error;
        pendingError_ = std::move(error);
        return std::move(finish.tail);
    }
    if (finish.tail.empty()) return std::nullopt;
    return std::move(finish.tail);
}

BackupReader::BackupReader(BackupDescriptor descriptor, std::shared_ptr<const ClassKeys> classKeys)
    : descriptor_(std::move(descriptor)), classKeys_(std::move(classKeys)) {}

std::shared_ptr<const BackupReader> BackupReader::open(BackupDescriptor descriptor, SecureBytes* password) {
    // Declared before any check, so that each refusal below wipes the password too.
    const PasswordWipe wipe(password);
    // State is checked before the password, so an unfinished encrypted backup reports
    // backupInProgress even when no password was given.
    switch (descriptor.snapshotState.kind()) {
    case SnapshotState::Kind::finished:
        break;
    case SnapshotState::Kind::missing:
    case SnapshotState::Kind::inProgress:
        throw BackupKitError::backupInProgress(descriptor.snapshotState.description());
    }
    if (!descriptor.hasManifestDatabase) throw BackupKitError::backupInProgress("no Manifest.db yet");
    if (!descriptor.isEncrypted) {
        // Null class keys mark an unencrypted backup; stageManifest() and file() then choose the
        // plain cipher. The constructor is private, which rules out std::make_shared.
        return std::shared_ptr<const BackupReader>(new BackupReader(std::move(descriptor), nullptr));
    }
    if (!password) throw BackupKitError::backupLocked();
    if (!descriptor.keybag) {
        throw BackupKitError::backupPlistInvalid("Manifest.plist", "encrypted but has no BackupKeyBag");
    }
    std::shared_ptr<const ClassKeys> classKeys;
    {
        // The keybag is built over bytes owned by the descriptor, so the descriptor may be moved
        // into the reader only after this block.
        const Keybag keybag{std::span<const std::uint8_t>(*descriptor.keybag)};
        classKeys = ClassKeys::unlock(keybag, *password);
    }
    return std::shared_ptr<const BackupReader>(new BackupReader(std::move(descriptor), std::move(classKeys)));
}

std::unique_ptr<Manifest> BackupReader::stageManifest(const std::filesystem::path& stagingFolder) const {
    const std::filesystem::path source = descriptor_.folder / kManifestDatabase;
    const std::filesystem::path destination = stagingFolder / kManifestDatabase;
    FileCipher cipher = FileCipher::plain();
    if (classKeys_ && descriptor_.manifestKey) cipher = FileCipher::aes256CBC(classKeys_->unwrap(*descriptor_.manifestKey));
    // No declared size is passed, so padding is the only integrity check made on the database
    // here.
    const DecryptOutcome outcome =
        FileDecryptor(std::move(cipher), FileDecryptor::defaultChunkSize).decrypt(source, std::nullopt, destination);
    if (!outcome.paddingIsValid()) {
        // A failed removal is ignored so that the caller still gets the padding error.
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw BackupKitError::manifestPaddingInvalid();
    }
    return std::make_unique<Manifest>(destination);
}

BackupFile BackupReader::file(const ManifestEntry& entry) const {
    if (entry.flags != 1) throw BackupKitError::notARegularFile(entry.flags);
    const std::optional<MBFileRecord> record = entry.record();
    std::filesystem::path url = descriptor_.folder / entry.fileID.relativeLocation();
    struct stat status {};
    // Any lstat failure is reported as a missing file, not just absence. A symbolic link counts as
    // present without its target being looked at.
    if (::lstat(url.c_str(), &status) != 0) throw BackupKitError::contentFileMissing(entry.fileID.hex());

    FileCipher cipher = FileCipher::plain();
    if (classKeys_ && record) {
        // A non-empty file without a key is refused, since reading it as plain would pass its
        // stored bytes off as plaintext. An empty one has nothing to decipher and stays plain.
        if (record->encryptionKey) {
            cipher = FileCipher::aes256CBC(record->fileKey(*classKeys_));
        } else if (record->size != 0) {
            throw BackupKitError::fileRecordMalformed("a non-empty file in an encrypted backup has no EncryptionKey");
        }
    }
    // An entry without a record has no declared size, which turns off the size check in a later
    // pass.
    return BackupFile{entry, std::move(url), std::move(cipher),
                      record ? std::optional<std::uint64_t>(record->size) : std::nullopt};
}

}  // namespace cobaltmere::backupkit
