// How much memory reading a large file costs: seen only without AddressSanitizer, which keeps
// freed chunks in quarantine, so resident memory says nothing there.
#include "BackupKit/BackupReader.h"

#include "TestSupport/BackupCrypto.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;
using testsupport::SyntheticBackup;
using testsupport::TempDirectory;

constexpr const char* kPassword = "correct horse";

// A built backup, opened, with its manifest staged.
struct Opened {
    std::shared_ptr<const BackupReader> reader;
    std::unique_ptr<Manifest> manifest;

    BackupFile file(const std::string& domain, const std::string& path) const {
        const auto entry = manifest->lookup(domain, path);
        // Throws so that a mistyped path ends the test, instead of dereferencing an empty entry.
        if (!entry) throw std::runtime_error("no entry for " + path);
        return reader->file(*entry);
    }
};

// Builds the backup, then opens it with the password and stages its manifest. Both folders lie
// under temp, so temp has to outlive the returned value. The secret is handed over as a raw
// pointer that is good only until this function returns.
Opened openBackup(const SyntheticBackup& backup, const TempDirectory& temp) {
    const auto folder = backup.build(temp / "backup");
    std::filesystem::create_directories(temp / "staging");
    const auto secret = SecureBytes::utf8(kPassword);
    Opened opened;
    opened.reader = BackupReader::open(BackupDescriptor::read(folder), secret.get());
    opened.manifest = opened.reader->stageManifest(temp / "staging");
    return opened;
}

// Returns one field of the process status in bytes; the kernel prints it in kilobytes. field
// includes its colon, and one more character, the tab, is skipped. A line with 5120 kB gives
// 5242880. The result is -1 when no line starts with field.
long memoryStatus(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1)) * 1024;
    }
    return -1;
}

// The child succeeds only if it read every byte, all of them matched and the peak grew by less
// than 16 MiB, where holding the file whole would take 256 MiB. It leaves through std::_Exit,
// which runs no destructors, so the temporary folder is left for the parent to remove.
TEST(BackupReader, KeepsMemoryBoundedWhileReadingALargeEncryptedFile) {
    constexpr std::uint64_t kSize = 256ull << 20;
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    // The 7 extra bytes make the length, 268435463, a multiple of neither the chunk size nor the
    // cipher block, so the padded end of the file is read too.
    backup.addPatternFile("MediaDomain", "Library/SMS/Attachments/ab/12/movie.mov", kSize + 7, 11);
    const Opened opened = openBackup(backup, temp);
    const BackupFile file = opened.file("MediaDomain", "Library/SMS/Attachments/ab/12/movie.mov");
    // The file is compared with this 1 MiB pattern repeated, so the expected content never takes
    // 256 MiB itself. It is made before the baseline is measured and does not count as growth.
    const Bytes pattern = testsupport::patternBytes(1 << 20, 11);

    // In a child process, with its peak resident size reset first, so the peak measured is what
    // reading this one file cost.
    EXPECT_EXIT(
        {
            std::ofstream("/proc/self/clear_refs") << "5";
            const long baseline = memoryStatus("VmRSS:");
            std::uint64_t position = 0;
            bool matches = true;
            DecryptedChunks::Iterator iterator = file.open(1 << 20).makeIterator();
            while (const auto chunk = iterator.next()) {
                for (std::size_t offset = 0; offset < chunk->size();) {
                    const std::size_t inPattern = static_cast<std::size_t>(position % pattern.size());
                    // A chunk need not line up with the pattern, so each comparison stops where
                    // the first of the two ends. At position 1048570 the pattern has 6 bytes left:
                    // a chunk with 100 bytes to go compares 6, then 94 from the pattern's start.
                    const std::size_t run = std::min(chunk->size() - offset, pattern.size() - inPattern);
                    matches = matches && std::memcmp(chunk->data() + offset, pattern.data() + inPattern, run) == 0;
                    offset += run;
                    position += run;
                }
            }
            const long growth = memoryStatus("VmHWM:") - baseline;
            std::fprintf(stderr, "read %llu bytes, matching %d, peak grew by %ld bytes\n",
                         static_cast<unsigned long long>(position), matches ? 1 : 0, growth);
            std::_Exit(position == kSize + 7 && matches && growth < (16L << 20) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "read 268435463 bytes, matching 1");
}

}  // namespace
}  // namespace cobaltmere::backupkit
