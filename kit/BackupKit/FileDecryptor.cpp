/*
 * Drives a DecryptingStream over a file or a buffer and reports how the plaintext came out. The
 * overload taking a sink holds the read loop; the one writing a new file calls it with a sink that
 * writes there, and the in-memory one loops over slices itself. Both loops feed all input through
 * update(), call finish() once for the held-back tail and only then build the outcome.
 */
#include "BackupKit/FileDecryptor.h"
#include "MessageSource/FileDescriptor.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/DecryptingStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace cobaltmere::backupkit {

namespace {

using messagesource::FileDescriptor;

BackupKitError ioError(const std::string& what, int code) {
    return BackupKitError::io(what + " (" + std::to_string(code) + ")");
}

// write() may take fewer bytes than offered: if 60 of 100 are taken, the next round offers the
// remaining 40.
void writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            throw ioError("write failed", errno);
        }
        written += static_cast<std::size_t>(result);
    }
}

// Call this only after finish(), because emitted() does not count the tail before then. cutShort
// stays empty, as the loops here read to the end of the input.
DecryptOutcome outcomeOf(const DecryptingStream& stream, std::optional<std::uint64_t> declaredSize,
                         DecryptOutcome::Padding padding) {
    return DecryptOutcome{stream.emitted(), declaredSize, padding};
}

}  // namespace

FileDecryptor::FileDecryptor(FileCipher cipher, std::int64_t chunkSize)
    : cipher_(std::move(cipher)), chunkSize_(chunkSize) {
    // A chunk of zero would make read() return 0, which passes for the end of the file, and would
    // keep the in-memory loop from advancing.
    if (chunkSize_ <= 0 || chunkSize_ % blockSize != 0) {
        throw std::invalid_argument("the chunk size must be a positive multiple of 16");
    }
}

DecryptOutcome FileDecryptor::decrypt(const std::filesystem::path& contentsOf, std::optional<std::uint64_t> declaredSize,
                                      const Sink& into) const {
    // Opened before the stream is built, so a file that cannot be opened is reported ahead of an
    // unusable key.
    FileDescriptor source(::open(contentsOf.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) throw ioError("cannot open a backup file for reading", errno);
    DecryptingStream stream(cipher_);

    const auto chunkSize = static_cast<std::size_t>(chunkSize_);
    // One buffer serves every read. With the plain cipher the sink receives a view of this very
    // buffer, so it must use or copy the bytes before it returns.
    const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[chunkSize]);
    for (;;) {
        // A read may stop at any byte, not just at a block boundary; the stream keeps the odd
        // bytes for the next round.
        const ssize_t count = ::read(source.get(), chunk.get(), chunkSize);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw ioError("read failed", errno);
        }
        if (count == 0) break;
        const std::span<const std::uint8_t> plaintext =
            stream.update(std::span<const std::uint8_t>(chunk.get(), static_cast<std::size_t>(count)));
        // An encrypted file's first 16 bytes release nothing, since their block is held back.
        if (!plaintext.empty()) into(plaintext);
    }
    DecryptingStream::Finish finish = stream.finish();
    if (!finish.tail.empty()) into(finish.tail);
    return outcomeOf(stream, declaredSize, finish.padding);
}

DecryptOutcome FileDecryptor::decrypt(const std::filesystem::path& contentsOf, std::optional<std::uint64_t> declaredSize,
                                      const std::filesystem::path& to) const {
    // Creation stays outside the try block: when the path already exists, the cleanup below must
    // not run, or it would delete a file this call did not make.
    FileDescriptor destination(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (destination.get() < 0) {
        throw BackupKitError::io("cannot create a staged file (errno " + std::to_string(errno) + ")");
    }
    try {
        // The source is opened in here, after the destination exists, so a source that cannot be
        // opened also leads to the new file's removal.
        const DecryptOutcome outcome = decrypt(contentsOf, declaredSize, [&](std::span<const std::uint8_t> plaintext) {
            writeAll(destination.get(), plaintext);
        });
        // Flush and close failures pass as the platform's own error.
        if (::fsync(destination.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        // Linux releases the descriptor even when close reports EINTR; only a real error counts.
        if (destination.close() != 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "close");
        }
        return outcome;
    } catch (...) {
        // A failed close() above lands here as well, hence the test before closing.
        if (destination.get() >= 0) destination.close();
        ::unlink(to.c_str());
        throw;
    }
}

FileDecryptor::InMemoryResult FileDecryptor::decrypt(std::span<const std::uint8_t> ciphertext,
                                                     std::optional<std::uint64_t> declaredSize) const {
    DecryptingStream stream(cipher_);
    InMemoryResult result;
    // Plaintext is never longer than the ciphertext, so this one reservation is enough.
    result.plaintext.reserve(ciphertext.size());
    const auto chunkSize = static_cast<std::size_t>(chunkSize_);
    for (std::size_t offset = 0; offset < ciphertext.size(); offset += chunkSize) {
        const std::span<const std::uint8_t> plaintext =
            stream.update(ciphertext.subspan(offset, std::min(chunkSize, ciphertext.size() - offset)));
        // The view is only good until the next update(), so its bytes are copied at once.
        result.plaintext.insert(result.plaintext.end(), plaintext.begin(), plaintext.end());
    }
    DecryptingStream::Finish finish = stream.finish();
    result.plaintext.insert(result.plaintext.end(), finish.tail.begin(), finish.tail.end());
    result.outcome = outcomeOf(stream, declaredSize, finish.padding);
    return result;
}

}  // namespace cobaltmere::backupkit
