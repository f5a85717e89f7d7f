/*
 * Tests file access for blobs against real files in temporary folders: exclusive creation, reads
 * for verification, and renames that refuse to replace. Failures of handles are checked by their
 * full message with errno, while the rename function returns the errno as its result. The read
 * cases run through one parameterized test that varies direct reading, file size, request size and
 * the way bytes leave the handle, and compares the result with a known pattern.
 */
#include "Archive/FileBlobIO.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <vector>

namespace cobaltmere::archive {
namespace {

using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::thrownText;
using testsupport::writeFile;

// Without the i / 7 term the bytes would repeat every 256 positions, and a block returned twice or
// out of place could go unnoticed. With it, byte 0 is 0 but byte 4096 is 585 & 0xff = 73.
std::string patternBytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An empty result marks the end of the file, so the chunk must not be 0. Short reads are fine, as
// each piece is appended at its own length.
std::string readAll(BlobReadHandle& handle, std::size_t chunk) {
    std::string all;
    for (;;) {
        const auto bytes = handle.read(chunk);
        if (bytes.empty()) return all;
        all.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
}

// Also false when the path does not exist, which lets the tmpfs test skip itself on systems
// without that folder.
bool isTmpfs(const std::filesystem::path& path) {
    struct statfs info;
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == 0x01021994;  // TMPFS_MAGIC
}

TEST(FileBlobIO, CreatesTemporaryFilesExclusivelyWithOwnerOnlyMode) {
    TempDirectory folder;
    FileBlobIO io;
    const auto path = folder / "blob";
    auto handle = io.createTemporary(path);
    handle->write(asBytes("abc"));
    handle->synchronize();
    handle->close();
    handle->close();  // closing twice does nothing
    EXPECT_EQ(readFile(path), "abc");
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second creation must fail and leave the first file's bytes alone, not truncate it.
    EXPECT_EQ(thrownText([&] { io.createTemporary(path); }),
              "attachment store I/O: cannot create a temporary blob (errno " + std::to_string(EEXIST) + ")");
    EXPECT_EQ(readFile(path), "abc");
}

TEST(FileBlobIO, ReportsFailuresWithTheirErrno) {
    TempDirectory folder;
    FileBlobIO io;
    EXPECT_EQ(thrownText([&] { io.openForVerification(folder / "absent"); }),
              "attachment store I/O: cannot open a blob for verification (errno " + std::to_string(ENOENT) + ")");
    EXPECT_EQ(thrownText([&] { io.createTemporary(folder / "no-such-folder" / "blob"); }),
              "attachment store I/O: cannot create a temporary blob (errno " + std::to_string(ENOENT) + ")");

    // After close, each operation must report EBADF itself; a closed handle may not appear to
    // write or sync.
    auto handle = io.createTemporary(folder / "blob");
    handle->close();
    EXPECT_EQ(thrownText([&] { handle->write(asBytes("x")); }),
              "attachment store I/O: write failed (errno " + std::to_string(EBADF) + ")");
    EXPECT_EQ(thrownText([&] { handle->synchronize(); }),
              "attachment store I/O: fsync failed (errno " + std::to_string(EBADF) + ")");

    auto reader = io.openForVerification(folder / "blob");
    reader->close();
    reader->close();
    EXPECT_EQ(thrownText([&] { reader->read(10); }),
              "attachment store I/O: read failed (errno " + std::to_string(EBADF) + ")");
}

// How a test takes the bytes out of a handle.
enum class Via { read, alignedBuffer, unalignedBuffer, alternating };

// Owns its memory and frees it once, so keep it as a single object: a copy would free the same
// block again. A size of 5000 gives (1 + 2) * 4096 = 12288 bytes, enough for 5000 bytes starting
// one byte in.
struct AlignedBuffer {
    // aligned_alloc wants a size that is a multiple of the alignment; one spare block leaves
    // room for the deliberately misaligned start.
    explicit AlignedBuffer(std::size_t size)
        : memory(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size / 4096 + 2) * 4096))) {}
    ~AlignedBuffer() { std::free(memory); }
    std::uint8_t* memory;
};

std::string readAllVia(BlobReadHandle& handle, std::size_t chunk, Via via) {
    if (via == Via::read) return readAll(handle, chunk);
    AlignedBuffer storage(chunk);
    // Starting one byte after a 4096-byte boundary makes the buffer unaligned for certain.
    const std::span<std::uint8_t> buffer(storage.memory + (via == Via::unalignedBuffer ? 1 : 0), chunk);
    std::string all;
    // The alternating way begins with readInto and then switches on each turn. Both calls must
    // advance one shared position, or bytes would be lost or repeated.
    for (bool useRead = false;; useRead = !useRead) {
        if (via == Via::alternating && useRead) {
            const auto bytes = handle.read(chunk);
            if (bytes.empty()) return all;
            all.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            continue;
        }
        const std::size_t got = handle.readInto(buffer);
        if (got == 0) return all;
        EXPECT_LE(got, chunk);
        all.append(reinterpret_cast<const char*>(buffer.data()), got);
    }
}

// The request size is separate from the file size, so requests can be smaller than a block, larger
// than the file, or end in the middle of a block.
struct ReadCase {
    const char* name;
    bool directReads;
    std::size_t fileSize;
    std::size_t chunk;
    Via via = Via::read;
};

class FileBlobIOReads : public ::testing::TestWithParam<ReadCase> {};

// Direct reads work in whole blocks; every size around a block edge and every request size
// must still hand back exactly the file's bytes.
TEST_P(FileBlobIOReads, ReturnExactlyTheFileBytes) {
    const ReadCase& c = GetParam();
    TempDirectory folder;
    const std::string content = patternBytes(c.fileSize);
    writeFile(folder / "file", content);
    FileBlobIO io(FileBlobIO::Options{.directReads = c.directReads});
    auto handle = io.openForVerification(folder / "file");
    // Expected with and without direct reads: both ways have to keep verification from being
    // served by cached pages.
    EXPECT_TRUE(handle->noCacheEnabled());
    EXPECT_EQ(readAllVia(*handle, c.chunk, c.via), content);
    // Reading on after the end must keep giving nothing.
    EXPECT_TRUE(handle->read(c.chunk).empty());
}

// A size of (2u << 20) + 3 makes two full requests of 1 << 20 bytes and a tail of 3. The names
// become part of the test names, so they have to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FileBlobIOReads,
    ::testing::Values(ReadCase{"DirectEmpty", true, 0, 1 << 20}, ReadCase{"DirectOneByte", true, 1, 1 << 20},
                      ReadCase{"DirectBlockLess1", true, 4095, 1 << 20}, ReadCase{"DirectBlock", true, 4096, 1 << 20},
                      ReadCase{"DirectBlockPlus1", true, 4097, 1 << 20},
                      ReadCase{"DirectTwoChunksPlus3", true, (2u << 20) + 3, 1 << 20},
                      ReadCase{"DirectOddRequests", true, 10'000, 1000}, ReadCase{"DirectTinyRequests", true, 5000, 7},
                      ReadCase{"FlushAndDropEmpty", false, 0, 1 << 20},
                      ReadCase{"FlushAndDropTwoChunksPlus3", false, (2u << 20) + 3, 1 << 20},
                      ReadCase{"FlushAndDropOddRequests", false, 10'000, 1000},
                      // Reading into the caller's buffer: straight in when aligned, through the
                      // handle's own buffer otherwise, and both mixed on one handle.
                      ReadCase{"DirectIntoAlignedBuffer", true, (2u << 20) + 3, 1 << 20, Via::alignedBuffer},
                      ReadCase{"DirectIntoAlignedBufferBlock", true, 4096, 4096, Via::alignedBuffer},
                      ReadCase{"DirectIntoAlignedBufferEmpty", true, 0, 1 << 20, Via::alignedBuffer},
                      ReadCase{"DirectIntoUnalignedBuffer", true, 70'001, 1 << 20, Via::unalignedBuffer},
                      ReadCase{"DirectIntoOddSizedBuffer", true, 70'001, 5000, Via::alignedBuffer},
                      ReadCase{"DirectAlternatingReads", true, 300'007, 8192, Via::alternating},
                      ReadCase{"FlushAndDropIntoBuffer", false, (2u << 20) + 3, 1 << 20, Via::unalignedBuffer},
                      ReadCase{"FlushAndDropAlternatingReads", false, 300'007, 8192, Via::alternating}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileBlobIO, UsesDirectReadsWhereTheFileSystemAllowsThem) {
    TempDirectory folder;
    if (isTmpfs(folder.path())) GTEST_SKIP() << "the temporary folder is tmpfs, which refuses O_DIRECT";
    writeFile(folder / "file", patternBytes(8192));
    auto handle = FileBlobIO().openForVerification(folder / "file");
    // The cast reaches the concrete reader, which can tell whether direct reading is really in
    // use; a silent fallback would still return the right bytes.
    const auto* reader = dynamic_cast<FileBlobIO::DescriptorReader*>(handle.get());
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->direct());
    EXPECT_TRUE(reader->noCacheEnabled());
}

// Older kernels' tmpfs refuses O_DIRECT at open (newer ones accept it); either way an archive
// kept there must still verify.
TEST(FileBlobIO, VerificationReadsWorkOnTmpfs) {
    const std::filesystem::path shm = "/dev/shm";
    if (!isTmpfs(shm)) GTEST_SKIP() << "no tmpfs at /dev/shm";
    // The process id keeps test processes running at the same time from sharing a file.
    const auto path = shm / ("cobaltmere-fileblobio-" + std::to_string(::getpid()));
    const std::string content = patternBytes(70'000);
    writeFile(path, content);
    auto handle = FileBlobIO().openForVerification(path);
    const auto* reader = dynamic_cast<FileBlobIO::DescriptorReader*>(handle.get());
    ASSERT_NE(reader, nullptr);
    // Whether the reader is direct is not checked, since that depends on the kernel.
    EXPECT_TRUE(reader->noCacheEnabled());
    EXPECT_EQ(readAll(*handle, 1 << 20), content);
    // Closes the file before it is removed.
    handle.reset();
    std::filesystem::remove(path);
}

class ExclusiveRenames : public ::testing::TestWithParam<ExclusiveRename> {};

TEST_P(ExclusiveRenames, MoveButNeverReplace) {
    TempDirectory folder;
    writeFile(folder / "a", "first");
    writeFile(folder / "b", "second");
    writeFile(folder / "taken", "already here");

    EXPECT_EQ(renameWithoutReplacing(folder / "a", folder / "placed", GetParam()), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "a"));
    EXPECT_EQ(readFile(folder / "placed"), "first");

    // A refused rename must leave both files as they were, the source included.
    EXPECT_EQ(renameWithoutReplacing(folder / "b", folder / "taken", GetParam()), EEXIST);
    EXPECT_EQ(readFile(folder / "b"), "second");
    EXPECT_EQ(readFile(folder / "taken"), "already here");

    EXPECT_EQ(renameWithoutReplacing(folder / "absent", folder / "elsewhere", GetParam()), ENOENT);
}

// Runs the same checks on both ways, so linking and unlinking is held to the same results as the
// preferred atomic rename.
INSTANTIATE_TEST_SUITE_P(BothWays, ExclusiveRenames,
                         ::testing::Values(ExclusiveRename::preferAtomic, ExclusiveRename::linkAndUnlink),
                         [](const auto& info) {
                             return info.param == ExclusiveRename::preferAtomic ? "Atomic" : "LinkAndUnlink";
                         });

}  // namespace
}  // namespace cobaltmere::archive
