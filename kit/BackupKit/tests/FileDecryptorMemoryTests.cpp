/*
 * Checks that memory use does not grow with the size of the file being decrypted. A second thread
 * encrypts a repeated pattern into a named pipe while the test decrypts from it, and the sink
 * compares the plaintext and samples resident memory as it arrives. The pipe must exist before
 * either side opens it, and the writer is joined before the results are judged.
 */
#include "BackupKit/FileDecryptor.h"

#include "TestSupport/BackupCrypto.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;

// The second number in statm is the resident size in pages, hence the multiplication by the page
// size.
long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A write may take fewer bytes than it was offered, so this goes on from where the last one
// stopped.
void writeAll(int descriptor, const Bytes& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (result <= 0) return;  // the reader went away; the test reports why
        written += static_cast<std::size_t>(result);
    }
}

// The encrypted file is produced on the fly into a named pipe, so neither side ever holds it
// whole and no disk space is needed; what grows with the file is only what the decryptor keeps.
TEST(FileDecryptor, MemoryStaysFlatWhileAFileOfHundredsOfMebibytesDecrypts) {
    constexpr std::size_t kPatternSize = 1 << 20;
    // 512 MiB and 5 bytes: the last piece is 5 bytes long, so the final block carries 11 bytes of
    // padding.
    constexpr std::uint64_t kFileSize = 512ull * kPatternSize + 5;
    const Bytes fileKey = testsupport::patternBytes(32, 42);
    const Bytes pattern = testsupport::patternBytes(kPatternSize, 9);
    testsupport::TempDirectory folder;
    const std::filesystem::path pipe = folder / "encrypted";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // If the decryptor stops early, writing to the pipe would otherwise kill the test process.
    // Ignored, the signal becomes a failed write, which ends writeAll.
    std::signal(SIGPIPE, SIG_IGN);

    std::thread writer([&] {
        const int descriptor = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (descriptor < 0) return;
        (void)::fcntl(descriptor, F_SETPIPE_SZ, 1 << 20);
        testsupport::BackupFileEncryptor encryptor(fileKey);
        Bytes ciphertext;
        // Reserved once and kept by clear(), so the writer's buffer does not add to the measured
        // growth.
        ciphertext.reserve(kPatternSize + 32);
        for (std::uint64_t left = kFileSize; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPatternSize));
            ciphertext.clear();
            encryptor.update(std::span(pattern).first(piece), ciphertext);
            writeAll(descriptor, ciphertext);
            left -= piece;
        }
        ciphertext.clear();
        // Adds the padded last block; closing the pipe after it gives the decryptor its end of
        // file.
        encryptor.finish(ciphertext);
        writeAll(descriptor, ciphertext);
        ::close(descriptor);
    });

    std::uint64_t position = 0;
    bool plaintextMatches = true;
    long baseline = -1;
    long peak = 0;
    const FileDecryptor decryptor(FileCipher::aes256CBC(SecureBytes::copyOf(fileKey)));
    const DecryptOutcome outcome = decryptor.decrypt(pipe, kFileSize, [&](std::span<const std::uint8_t> plaintext) {
        while (!plaintext.empty()) {
            // A delivery may cross the end of the pattern. At position 1048560, 32 bytes are
            // compared as 16 at the end of the pattern and 16 at its start.
            const std::size_t offset = static_cast<std::size_t>(position % kPatternSize);
            const std::size_t run = std::min(plaintext.size(), kPatternSize - offset);
            plaintextMatches = plaintextMatches && std::memcmp(plaintext.data(), pattern.data() + offset, run) == 0;
            plaintext = plaintext.subspan(run);
            position += run;
        }
        // Measured from the first delivery on, when both sides have made their buffers.
        const long resident = residentBytes();
        if (baseline < 0) baseline = resident;
        peak = std::max(peak, resident);
    });
    writer.join();

    EXPECT_TRUE(outcome.isIntact());
    EXPECT_EQ(outcome.plaintextLength, kFileSize);
    EXPECT_EQ(position, kFileSize);
    EXPECT_TRUE(plaintextMatches);
    // The allowance of 16 MiB is small beside the file of 512 MiB, so keeping the file in memory
    // would fail here.
    EXPECT_LT(peak - baseline, 16L << 20) << "resident memory grew from " << baseline << " to " << peak << " bytes";
}

}  // namespace
}  // namespace cobaltmere::backupkit
