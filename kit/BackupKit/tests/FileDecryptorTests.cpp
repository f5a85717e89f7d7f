/*
 * Checks what decryption delivers, how its outcome is judged and what a failure leaves behind. A
 * shared helper runs the same ciphertext through the in-memory, sink and file variants and
 * requires them to agree, so the cases built on it cover the three at once. An outcome holds the
 * plaintext length, the declared size and the padding verdict. Bad padding and a wrong size are
 * told through it, while misaligned ciphertext, unusable keys and I/O errors throw. The closing
 * cases test the key check, the stream and the outcome on their own.
 */
#include "BackupKit/FileDecryptor.h"

#include "BackupKit/BackupKitError.h"
#include "BackupKit/CBCDecryptor.h"
#include "BackupKit/DecryptingStream.h"
#include "TestSupport/BackupCrypto.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;
using testsupport::encryptBackupFile;
using testsupport::encryptBlocks;
using testsupport::patternBytes;
using testsupport::TempDirectory;
using testsupport::thrown;
using Padding = DecryptOutcome::Padding;

const Bytes kFileKey = patternBytes(32, 42);

// Makes a new secure buffer for each cipher, so the shared test key is not handed out itself.
FileCipher encrypted() { return FileCipher::aes256CBC(SecureBytes::copyOf(kFileKey)); }

// Built from a range, so zero bytes in the data are kept.
std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Decrypts `ciphertext` in memory, from a file into a sink and from a file into a new file, checks
// that all three agree, and gives the in-memory result.
FileDecryptor::InMemoryResult decryptAllWays(const FileCipher& cipher, const Bytes& ciphertext,
                                             std::optional<std::uint64_t> declaredSize,
                                             std::int64_t chunkSize = FileDecryptor::defaultChunkSize) {
    // One decryptor serves the three runs, so a run that left state behind would show up as a
    // difference.
    const FileDecryptor decryptor(cipher, chunkSize);
    FileDecryptor::InMemoryResult inMemory = decryptor.decrypt(ciphertext, declaredSize);

    TempDirectory folder;
    testsupport::writeFile(folder / "source", asText(ciphertext));
    Bytes sunk;
    std::size_t sinkCalls = 0;
    const DecryptOutcome sinkOutcome =
        decryptor.decrypt(folder / "source", declaredSize, [&](std::span<const std::uint8_t> plaintext) {
            // The sink must not be called with nothing to deliver.
            EXPECT_FALSE(plaintext.empty());
            ++sinkCalls;
            sunk.insert(sunk.end(), plaintext.begin(), plaintext.end());
        });
    // The target has to be a new path, because an existing file is refused; the fresh folder sees
    // to that.
    const DecryptOutcome fileOutcome = decryptor.decrypt(folder / "source", declaredSize, folder / "plain");

    EXPECT_EQ(sinkOutcome, inMemory.outcome);
    EXPECT_EQ(fileOutcome, inMemory.outcome);
    EXPECT_EQ(sunk, inMemory.plaintext);
    EXPECT_EQ(testsupport::readFile(folder / "plain"), asText(inMemory.plaintext));
    EXPECT_EQ(inMemory.outcome.plaintextLength, inMemory.plaintext.size());
    // The per-call check cannot tell that the sink stayed silent, so an empty result is counted
    // here.
    if (inMemory.plaintext.empty()) {
        EXPECT_EQ(sinkCalls, 0u);
    }
    return inMemory;
}

TEST(FileDecryptor, DecryptsAFileOfManyChunksExactly) {
    const Bytes plaintext = patternBytes(3 * 1048576 + 7, 1);
    const auto result = decryptAllWays(encrypted(), encryptBackupFile(plaintext, kFileKey), plaintext.size());
    EXPECT_EQ(result.plaintext, plaintext);
    // The length is 7 more than a multiple of 16, so 9 bytes of padding fill the last block.
    EXPECT_EQ(result.outcome, (DecryptOutcome{plaintext.size(), plaintext.size(), Padding::valid(9)}));
    EXPECT_TRUE(result.outcome.isIntact());
}

TEST(FileDecryptor, GivesTheSamePlaintextWhateverTheChunkSize) {
    const Bytes plaintext = patternBytes(1000, 2);
    const Bytes ciphertext = encryptBackupFile(plaintext, kFileKey);
    // 1000 bytes encrypt to 1008, so these sizes cover one block at a time, several blocks,
    // exactly the whole file and more than the file. The sizes are multiples of the 16-byte block.
    for (std::int64_t chunkSize : {16, 32, 48, 1008, 1024, 4096}) {
        EXPECT_EQ(decryptAllWays(encrypted(), ciphertext, 1000, chunkSize).plaintext, plaintext) << chunkSize;
    }
}

TEST(FileDecryptor, EmptyEncryptedFileIsEmptyAndJudgedByItsDeclaredSize) {
    // Without ciphertext there is no last block to check, so the padding gets a verdict of its
    // own, which counts as intact when the declared size is 0 too.
    const auto intact = decryptAllWays(encrypted(), {}, 0);
    EXPECT_EQ(intact.outcome, (DecryptOutcome{0, 0, Padding::emptyCiphertext()}));
    EXPECT_TRUE(intact.outcome.isIntact());

    const auto shorter = decryptAllWays(encrypted(), {}, 5);
    EXPECT_EQ(shorter.outcome.problemReason(), "size_mismatch");
}

// The last block is encrypted as it stands, with no padding added, so a case can end in bytes that
// a proper encryptor would not write. The expected plaintext is what should remain of that block
// alone.
struct PaddingCase {
    const char* name;
    Bytes lastBlock;
    Bytes expectedPlaintext;
    Padding expectedPadding;
};

// Found by GoogleTest through the argument's namespace, so a failure names the case and does not
// dump its bytes.
void PrintTo(const PaddingCase& padding, std::ostream* out) { *out << padding.name; }

class LastBlockPadding : public testing::TestWithParam<PaddingCase> {};

TEST_P(LastBlockPadding, IsCheckedAndRemovedOnlyWhenValid) {
    Bytes plaintext = patternBytes(16, 3);
    plaintext.insert(plaintext.end(), GetParam().lastBlock.begin(), GetParam().lastBlock.end());
    // Declares the size that should come out, so a size mismatch cannot hide the padding verdict.
    // ThreeBytes gives 16 + 13 = 29, while EndsInZero keeps its whole block and gives 32.
    const std::uint64_t expectedLength = 16 + GetParam().expectedPlaintext.size();
    const auto result = decryptAllWays(encrypted(), encryptBlocks(plaintext, kFileKey), expectedLength);

    Bytes expected = patternBytes(16, 3);
    expected.insert(expected.end(), GetParam().expectedPlaintext.begin(), GetParam().expectedPlaintext.end());
    EXPECT_EQ(result.plaintext, expected);
    EXPECT_EQ(result.outcome.padding, GetParam().expectedPadding);
    // Padding is judged first, even when the size matches.
    EXPECT_EQ(result.outcome.problemReason(),
              GetParam().expectedPadding == Padding::invalid() ? std::optional<std::string>("padding_invalid")
                                                               : std::nullopt);
}

// Builds a 16-byte block from the head, filler 'x' and tailCount copies of fill. For example,
// block({}, 3, 3) is 13 times 'x' followed by three bytes of 3. Head and tail together must not
// exceed 16, or the block comes out longer.
Bytes block(std::initializer_list<std::uint8_t> head, std::uint8_t fill, std::size_t tailCount) {
    Bytes bytes(head);
    while (bytes.size() < 16 - tailCount) bytes.push_back('x');
    bytes.insert(bytes.end(), tailCount, fill);
    return bytes;
}

// Valid padding is removed; an invalid block is expected back whole. The invalid cases cover a
// last byte of 0, one above 16, a 3 not preceded by two more, and a 16 whose block starts with 15.
INSTANTIATE_TEST_SUITE_P(
    FileDecryptor, LastBlockPadding,
    testing::Values(PaddingCase{"WholeBlockOfPadding", Bytes(16, 16), {}, Padding::valid(16)},
                    PaddingCase{"OneByte", block({}, 1, 1), Bytes(15, 'x'), Padding::valid(1)},
                    PaddingCase{"ThreeBytes", block({}, 3, 3), Bytes(13, 'x'), Padding::valid(3)},
                    PaddingCase{"EndsInZero", block({}, 0, 1), block({}, 0, 1), Padding::invalid()},
                    PaddingCase{"EndsAboveSixteen", block({}, 17, 1), block({}, 17, 1), Padding::invalid()},
                    PaddingCase{"ThreeAfterAnotherByte", block({}, 3, 1), block({}, 3, 1), Padding::invalid()},
                    PaddingCase{"SixteenNotAllSixteen", [] { Bytes b(16, 16); b[0] = 15; return b; }(),
                                [] { Bytes b(16, 16); b[0] = 15; return b; }(), Padding::invalid()}),
    [](const testing::TestParamInfo<PaddingCase>& info) { return std::string(info.param.name); });

TEST(FileDecryptor, PlainCipherCopiesAndChecksTheSize) {
    const Bytes contents = patternBytes(100, 4);
    // 100 is no multiple of 16, which matters only for encrypted files. With chunks of 32 the last
    // read is a short one of 4 bytes.
    const auto same = decryptAllWays(FileCipher::plain(), contents, 100, 32);
    EXPECT_EQ(same.plaintext, contents);
    EXPECT_EQ(same.outcome, (DecryptOutcome{100, 100, Padding::notEncrypted()}));

    const auto grown = decryptAllWays(FileCipher::plain(), contents, 99, 32);
    EXPECT_EQ(grown.outcome.problemReason(), "size_mismatch");
    // Without a declared size there is nothing to compare, so the length cannot be at fault.
    EXPECT_TRUE(decryptAllWays(FileCipher::plain(), contents, std::nullopt).outcome.isIntact());
}

TEST(FileDecryptor, UnalignedCiphertextFailsAfterTheWholeBlocksBeforeIt) {
    const Bytes ciphertext = encryptBlocks(patternBytes(32, 5), kFileKey);
    // With chunks of 16, a whole block is held back until another whole one follows, as it might
    // be the last. At 17 bytes the first block is still held when the odd byte ends the input, so
    // nothing was delivered. At 33 bytes the second block has released the first, so 16 bytes
    // were.
    struct {
        std::size_t length;
        std::size_t deliveredBeforeFailure;
    } cases[] = {{17, 0}, {33, 16}};
    for (const auto& c : cases) {
        Bytes input(ciphertext.begin(), ciphertext.begin() + 16);
        input.insert(input.end(), ciphertext.begin() + 16, ciphertext.end());
        input.push_back(0xEE);
        // Cuts the 33 bytes to 17 for the first case, which leaves one byte of the second block;
        // the second case keeps them whole.
        input.resize(c.length);
        TempDirectory folder;
        testsupport::writeFile(folder / "source", asText(input));
        const FileDecryptor decryptor(encrypted(), 16);
        std::size_t delivered = 0;
        EXPECT_EQ(thrown<BackupKitError>([&] {
                      decryptor.decrypt(folder / "source", std::nullopt,
                                        [&](std::span<const std::uint8_t> bytes) { delivered += bytes.size(); });
                  }),
                  BackupKitError::ciphertextNotBlockAligned(c.length));
        EXPECT_EQ(delivered, c.deliveredBeforeFailure);

        // The file variant leaves nothing behind.
        EXPECT_EQ(thrown<BackupKitError>([&] { decryptor.decrypt(folder / "source", std::nullopt, folder / "plain"); }),
                  BackupKitError::ciphertextNotBlockAligned(c.length));
        EXPECT_FALSE(std::filesystem::exists(folder / "plain"));
    }
}

TEST(FileDecryptor, StagedFileIsNewAndPrivate) {
    TempDirectory folder;
    testsupport::writeFile(folder / "source", asText(encryptBackupFile(patternBytes(40, 6), kFileKey)));
    testsupport::writeFile(folder / "existing", "keep me");
    const FileDecryptor decryptor(encrypted());

    // 17 is EEXIST: an existing file is refused, not overwritten, and its content must survive the
    // attempt.
    EXPECT_EQ(thrown<BackupKitError>([&] {
                  decryptor.decrypt(folder / "source", std::nullopt, folder / "existing");
              }).description(),
              "I/O error: cannot create a staged file (errno 17)");
    EXPECT_EQ(testsupport::readFile(folder / "existing"), "keep me");

    ::umask(0);
    // With a umask of 0 the process takes no permission bits away, so the mode of 0600 has to come
    // from the decryptor itself.
    decryptor.decrypt(folder / "source", std::nullopt, folder / "staged");
    ::umask(022);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "staged").c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(FileDecryptor, ReportsUnreadableSourcesWithTheirErrorCodes) {
    TempDirectory folder;
    const FileDecryptor decryptor(encrypted());
    const auto ignore = [](std::span<const std::uint8_t>) {};
    EXPECT_EQ(
        thrown<BackupKitError>([&] { decryptor.decrypt(folder / "missing", std::nullopt, ignore); }).description(),
        "I/O error: cannot open a backup file for reading (2)");
    // A directory can be opened for reading, so the failure comes one step later, from the read,
    // with 21 for EISDIR.
    EXPECT_EQ(thrown<BackupKitError>([&] { decryptor.decrypt(folder.path(), std::nullopt, ignore); }).description(),
              "I/O error: read failed (21)");
    EXPECT_EQ(thrown<BackupKitError>([&] {
                  decryptor.decrypt(folder / "missing", std::nullopt, folder / "plain");
              }).description(),
              "I/O error: cannot open a backup file for reading (2)");
    // A source that cannot be opened must not leave an empty target behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "plain"));
}

TEST(FileDecryptor, SinkErrorsPassUnchanged) {
    TempDirectory folder;
    testsupport::writeFile(folder / "source", asText(encryptBackupFile(patternBytes(40, 6), kFileKey)));
    const FileDecryptor decryptor(encrypted());
    // The sink throws a type unrelated to BackupKitError, so wrapping or swallowing it on the way
    // out would fail the test.
    EXPECT_THROW(decryptor.decrypt(folder / "source", std::nullopt,
                                   [](std::span<const std::uint8_t>) { throw std::out_of_range("sink full"); }),
                 std::out_of_range);
}

TEST(FileDecryptor, FailedWriteRemovesThePartialStagedFile) {
    TempDirectory folder;
    // Written before the fork, so the limit set in the child does not apply to the source.
    testsupport::writeFile(folder / "source", asText(encryptBackupFile(patternBytes(4096, 7), kFileKey)));
    // A file size limit makes the write fail with EFBIG; it is set in a child so the test run
    // itself keeps no limit.
    const pid_t child = ::fork();
    if (child == 0) {
        // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // leaves the write to fail with errno 27.
        std::signal(SIGXFSZ, SIG_IGN);
        // 1000 bytes is less than the 4096 of plaintext, so part of the output can be on disk when
        // the write fails.
        const rlimit limit{1000, 1000};
        // The child reports through its exit code: 0 for the expected error, 1 for another
        // BackupKitError, 2 for no failure and 100 when the limit could not be set. _exit skips
        // destructors and exit handlers, so the child does not clean up the folder the parent
        // still uses.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
        try {
            FileDecryptor(encrypted(), 1024).decrypt(folder / "source", std::nullopt, folder / "plain");
        } catch (const BackupKitError& error) {
            ::_exit(error == BackupKitError::io("write failed (27)") ? 0 : 1);
        }
        ::_exit(2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code has a meaning only if the child ended by exiting and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(folder / "plain"));
}

TEST(FileDecryptor, RefusesAFileKeyOfAnotherLength) {
    // The cipher and the decryptor accept a key of 16 bytes; its length is refused when decryption
    // is asked for.
    const FileDecryptor decryptor(FileCipher::aes256CBC(SecureBytes::copyOf(Bytes(16, 1))));
    EXPECT_EQ(thrown<BackupKitError>([&] { decryptor.decrypt(Bytes(32, 0), std::nullopt); }),
              BackupKitError::wrappedKeyMalformed("file key is 16 bytes, expected 32"));
}

// A key wiped before decryption starts is a caller's mistake; it is refused without leaking the
// cipher set up for it (the sanitizer build's leak check watches this one).
TEST(CBCDecryptor, RefusesAWipedKeyAndKeepsNothing) {
    const auto key = SecureBytes::copyOf(Bytes(32, 1));
    key->wipe();
    EXPECT_THROW(CBCDecryptor decryptor(*key), std::logic_error);
}

TEST(DecryptingStream, HoldsBackTheLastBlockUntilTheEnd) {
    const Bytes plaintext = patternBytes(40, 8);
    const Bytes ciphertext = encryptBackupFile(plaintext, kFileKey);  // 48 bytes
    DecryptingStream stream(encrypted());
    EXPECT_TRUE(stream.update(std::span(ciphertext).first(16)).empty());
    // 23 bytes are in and still nothing comes out: the 7 extra bytes do not complete a second
    // block.
    EXPECT_TRUE(stream.update(std::span(ciphertext).subspan(16, 7)).empty());
    // These 9 bytes bring the total to 32 and complete the second block, which releases the first.
    const auto second = stream.update(std::span(ciphertext).subspan(23, 9));
    EXPECT_EQ(Bytes(second.begin(), second.end()), Bytes(plaintext.begin(), plaintext.begin() + 16));
    // The third block releases the second in the same way, so 32 bytes are out and one block is
    // held.
    const auto third = stream.update(std::span(ciphertext).subspan(32));
    EXPECT_EQ(Bytes(third.begin(), third.end()), Bytes(plaintext.begin() + 16, plaintext.begin() + 32));
    EXPECT_EQ(stream.emitted(), 32u);
    const DecryptingStream::Finish finish = stream.finish();
    // The held block is 8 bytes of data and 8 of padding; stripping the padding brings the total
    // emitted to 40.
    EXPECT_EQ(finish.tail, Bytes(plaintext.begin() + 32, plaintext.end()));
    EXPECT_EQ(finish.padding, Padding::valid(8));
    EXPECT_EQ(stream.emitted(), 40u);
}

TEST(DecryptingStream, ValidPaddingLengthFollowsPKCS7) {
    // The last byte names the length, and that many bytes at the end must hold the same value. {2}
    // asks for more bytes than there are, {5, 3, 2} has a 3 where a second 2 belongs, and
    // seventeen times 17 is consistent but above the limit of 16. Blocks shorter than 16 are
    // accepted.
    const struct {
        Bytes block;
        std::optional<int> expected;
    } cases[] = {
        {{}, std::nullopt},          {{1}, 1},          {{2}, std::nullopt}, {{0}, std::nullopt},
        {{5, 2, 2}, 2},              {{5, 3, 2}, std::nullopt}, {Bytes(16, 16), 16}, {Bytes(17, 17), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DecryptingStream::validPaddingLength(c.block), c.expected);
}

TEST(DecryptOutcome, JudgesPaddingBeforeSize) {
    // Each outcome is plaintext length, declared size and padding. The one with 16, 3 and invalid
    // padding has both problems and must name the padding; the one with no declared size has no
    // size to be judged by.
    const struct {
        DecryptOutcome outcome;
        bool intact;
        std::optional<std::string> reason;
    } cases[] = {
        {{10, std::nullopt, Padding::valid(6)}, true, std::nullopt},
        {{10, 10, Padding::notEncrypted()}, true, std::nullopt},
        {{10, 11, Padding::valid(6)}, false, "size_mismatch"},
        {{16, 16, Padding::invalid()}, false, "padding_invalid"},
        {{16, 3, Padding::invalid()}, false, "padding_invalid"},
        {{0, 0, Padding::emptyCiphertext()}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.outcome.isIntact(), c.intact);
        EXPECT_EQ(c.outcome.problemReason(), c.reason);
    }
}

}  // namespace
}  // namespace cobaltmere::backupkit
