/*
 * Tests how attachments and their companion files are copied from a backup into a store that names
 * blobs by digest. A small file is written, wrapped as a backup file with a declared size that may
 * disagree with it, and handed to copyAttachment, still or companion. The result's state, detail
 * sentence and problems are checked, and then what is left on disk. The store writes through a
 * fake I/O layer, which can refuse to start a copy or spoil what is read back. Several tests end
 * by checking that the temporary folder is empty.
 */
#include "Archive/ArchiveLayout.h"
#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "BackupKit/BackupFileID.h"
#include "BackupKit/FileCipher.h"
#include "BackupKit/SecureBytes.h"
#include "Importer/AttachmentCopy.h"
#include "Importer/CompanionFiles.h"
#include "FakeBlobIO.h"
#include "TestSupport/BackupCrypto.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace cobaltmere::importer {
namespace {

namespace fs = std::filesystem;
using cobaltmere::importer::testing::FakeBlobIO;
using testsupport::TempDirectory;

// The declared size is given apart from the bytes on disk, so a test can make the two disagree or
// leave the size unknown. The file ID is forty hex digits, which fromHex accepts; its result is
// dereferenced unchecked.
backupkit::BackupFile plainFile(const fs::path& url, std::optional<std::uint64_t> declared) {
    backupkit::ManifestEntry entry{.fileID = *backupkit::BackupFileID::fromHex(std::string(40, 'a')),
                                   .domain = "MediaDomain",
                                   .relativePath = "Library/SMS/Attachments/ab/01/X/photo.jpg",
                                   .flags = 1,
                                   .recordData = std::nullopt};
    return backupkit::BackupFile{entry, url, backupkit::FileCipher::plain(), declared};
}

// The MIME type is what gives these attachments the kind image, whatever their bytes are.
AttachmentWork workNamed(const std::string& guid, bool hidden = false) {
    AttachmentWork work;
    work.attachmentID = 7;
    work.source.guid = messagesource::AttachmentGUID(guid);
    work.source.hideAttachment = hidden;
    work.source.mimeType = "image/jpeg";
    return work;
}

// The order of the members matters: the store is built from the root's path and the I/O layer, so
// both must be declared before it. Source files live in a folder of their own and cannot be
// mistaken for something the store wrote.
class CopyTest : public ::testing::Test {
protected:
    TempDirectory root;
    TempDirectory sources;
    FakeBlobIO io;
    archive::BlobStore store{archive::ArchiveLayout(root.path()), io};

    // The store lives in an archive, whose folders exist.
    void SetUp() override { fs::create_directories(root.path() / "attachments" / "sha256"); }

    fs::path source(const std::string& name, std::string_view bytes) {
        const auto path = sources / name;
        testsupport::writeFile(path, bytes);
        return path;
    }
    // Names of the good copies set aside in the temporary folder, told from other files there by
    // their prefix. A find from the end limited to position 0 is a prefix test.
    std::vector<std::string> keptCopies() const {
        std::vector<std::string> names;
        const auto tmp = root.path() / "attachments" / ".tmp";
        if (!fs::exists(tmp)) return names;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            const auto name = entry.path().filename().string();
            if (name.rfind("keep-", 0) == 0) names.push_back(name);
        }
        return names;
    }
    // Counts the kept copies too, so a zero means that neither an unfinished nor a kept copy
    // remains. A folder that was never created counts as empty.
    std::size_t temporaryFiles() const {
        const auto tmp = root.path() / "attachments" / ".tmp";
        if (!fs::exists(tmp)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
    }
};

TEST_F(CopyTest, ACleanCopyIsStoredUnderItsDigestAndProvedOnDisk) {
    const auto url = source("a", "hello attachment");
    // The declared 16 is the length of "hello attachment", so the size check passes and the copy
    // can go on to be verified.
    const auto result = copyAttachment(workNamed("A"), plainFile(url, 16), store);
    EXPECT_EQ(result.state, AttachmentResult::State::verified);
    EXPECT_EQ(result.detail, std::nullopt);
    ASSERT_TRUE(result.blob);
    EXPECT_EQ(result.blob->byteCount, 16);
    EXPECT_EQ(result.blob->kind, archive::BlobKind::image);  // from the MIME type
    EXPECT_EQ(result.bytesCopied, 16);
    EXPECT_TRUE(result.problems.empty());
    // The path is worked out from the digest alone; no name from the backup is needed to find the
    // content again.
    EXPECT_EQ(testsupport::readFile(store.layout().blob(result.blob->digest)), "hello attachment");
    EXPECT_EQ(temporaryFiles(), 0u);

    // The same content again is found already stored; hidden attachments say so.
    const auto again = copyAttachment(workNamed("B", true), plainFile(url, 16), store);
    // Hidden replaces verified as the state of a successful copy. The content was still compared
    // with the store, as the deduplicated flag shows.
    EXPECT_EQ(again.state, AttachmentResult::State::hidden);
    EXPECT_TRUE(again.deduplicated);
    EXPECT_EQ(again.detail, "same content as a blob already in the store (re-checked)");
}

// A copy is read back from disk and its digest compared with the source's. One mismatch is retried
// from the start, and a second ends the attempt with nothing stored.
TEST_F(CopyTest, OneDifferingReadBackIsRetriedAndTwoEndAsACopyFailure) {
    const auto url = source("a", "0123456789");
    io.corruptReadBacks = 1;
    const auto once = copyAttachment(workNamed("A"), plainFile(url, 10), store);
    EXPECT_EQ(once.state, AttachmentResult::State::verified);
    EXPECT_EQ(once.detail, "verified on the second attempt");
    // Both attempts count: twice the 10 bytes of the source.
    EXPECT_EQ(once.bytesCopied, 20);
    ASSERT_EQ(once.problems.size(), 1u);
    // Only a warning, since the retry succeeded and the attachment is stored. The problem keeps
    // both digests, so the mismatch can still be looked into.
    EXPECT_EQ(once.problems[0].first, ProblemSeverity::warning);
    EXPECT_EQ(once.problems[0].second.rfind("hash_mismatch on attempt 1: the source gave ", 0), 0u);
    EXPECT_NE(once.problems[0].second.find(" (10 bytes), the disk gave "), std::string::npos);

    const auto url2 = source("b", "abcdefghij");
    // Spoils the read-back of both attempts. The content is new as well, so the blob stored above
    // cannot be found in its place.
    io.corruptReadBacks = 2;
    const auto twice = copyAttachment(workNamed("B"), plainFile(url2, 10), store);
    EXPECT_EQ(twice.state, AttachmentResult::State::copyFailed);
    EXPECT_EQ(twice.detail,
              "hash_mismatch twice: the copy read back from disk differed from the source; nothing stored");
    EXPECT_FALSE(twice.blob);
    // One problem for each attempt, in order, so the second entry is the one that names attempt 2.
    ASSERT_EQ(twice.problems.size(), 2u);
    EXPECT_EQ(twice.problems[1].second.rfind("hash_mismatch on attempt 2: ", 0), 0u);
    EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(CopyTest, ADamagedStoredFileIsLeftAloneAndItsGoodCopyKeptOnlyOnce) {
    const auto url = source("a", "precious bytes");
    const auto first = copyAttachment(workNamed("A"), plainFile(url, 14), store);
    ASSERT_TRUE(first.blob);
    const auto stored = store.layout().blob(first.blob->digest);
    // Owner write permission is set first, so that the overwrite below cannot fail on the
    // permissions the blob was stored with.
    fs::permissions(stored, fs::perms::owner_read | fs::perms::owner_write);
    // Fourteen bytes, like the original, so the damage cannot be seen from the size and only
    // reading the content reveals it.
    testsupport::writeFile(stored, "rotten bytes!!");

    // Repeated runs meet the same damage. Each one reports it, but only one good copy may be kept;
    // otherwise the temporary folder would grow with every import.
    for (int run = 0; run < 3; ++run) {
        const auto result = copyAttachment(workNamed("A"), plainFile(url, 14), store);
        EXPECT_EQ(result.state, AttachmentResult::State::hashMismatch);
        ASSERT_TRUE(result.detail);
        EXPECT_EQ(result.detail->rfind("the stored blob " + first.blob->digest.hex() + " now reads as ", 0), 0u);
        ASSERT_EQ(result.problems.size(), 1u);
        EXPECT_EQ(result.problems[0].first, ProblemSeverity::error);
        // No blob is handed back, so the caller cannot link the attachment to content that does
        // not match its digest.
        EXPECT_FALSE(result.blob);
    }
    // The damaged file is not repaired or overwritten. The good bytes sit beside it under a name
    // that starts with the digest they belong to.
    EXPECT_EQ(testsupport::readFile(stored), "rotten bytes!!");
    const auto kept = keptCopies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind("keep-" + first.blob->digest.hex() + "-", 0), 0u);
    EXPECT_EQ(testsupport::readFile(root.path() / "attachments" / ".tmp" / kept[0]), "precious bytes");
}

TEST_F(CopyTest, FailuresBecomeCopyFailedWithTheirSentence) {
    const auto url = source("a", "0123456789");
    // Fails before a byte is read. The store's own message, errno included, is carried into the
    // detail after the words that say which step failed.
    io.failBegin = true;
    const auto noBegin = copyAttachment(workNamed("A"), plainFile(url, 10), store);
    EXPECT_EQ(noBegin.state, AttachmentResult::State::copyFailed);
    EXPECT_EQ(noBegin.detail, "cannot start a copy: attachment store I/O: cannot create a temporary blob (errno 28)");
    ASSERT_EQ(noBegin.problems.size(), 1u);
    io.failBegin = false;

    struct Case {
        std::string bytes;
        std::optional<std::uint64_t> declared;
        AttachmentResult::State state;
        std::string detail;
    };
    // The size is compared before emptiness is considered. No bytes with 3 declared is a mismatch,
    // while no bytes with 0 declared or with no size at all is an empty file.
    const std::vector<Case> cases = {
        {"0123456789", 12, AttachmentResult::State::copyFailed, "size_mismatch: read 10 bytes, the manifest says 12"},
        // Never read far past the declared size: one byte more proves the file is too long, and
        // its length is the file's size, not the count read.
        {std::string(5000, 'x'), 10, AttachmentResult::State::copyFailed,
         "size_mismatch: read 5000 bytes, the manifest says 10"},
        {"", std::nullopt, AttachmentResult::State::zeroBytes, "the backup's file is empty"},
        {"", 0, AttachmentResult::State::zeroBytes, "the backup's file is empty"},
        {"", 3, AttachmentResult::State::copyFailed, "size_mismatch: read 0 bytes, the manifest says 3"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name for each case, so that no case reads the file of the one before.
        const auto path = source("case" + std::to_string(n++), c.bytes);
        const auto result = copyAttachment(workNamed("C"), plainFile(path, c.declared), store);
        EXPECT_EQ(result.state, c.state) << c.detail;
        EXPECT_EQ(result.detail, c.detail);
        // An empty file in the backup is a finding about the source and not a failure of the copy,
        // so it raises no problem. Each failed case raises exactly one.
        EXPECT_EQ(result.problems.size(), c.state == AttachmentResult::State::zeroBytes ? 0u : 1u) << c.detail;
    }
    EXPECT_EQ(temporaryFiles(), 0u);
}

// For a plain file the real length can be taken from its size on disk. An encrypted one is stored
// in whole 16-byte blocks, so 5000 bytes take at least 5008, and the message can only give a lower
// bound.
TEST_F(CopyTest, AnEncryptedFileLongerThanDeclaredIsToldAsLongerThanWhatWasRead) {
    const testsupport::Bytes key(32, 7);
    const std::string text(5000, 'x');
    const auto encrypted = testsupport::encryptBackupFile(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), key);
    const auto url = source("long", std::string(encrypted.begin(), encrypted.end()));
    backupkit::BackupFile file = plainFile(url, 10);
    // Only the cipher changes. The declared size stays 10 and refers to the decrypted bytes.
    file.cipher = backupkit::FileCipher::aes256CBC(backupkit::SecureBytes::copyOf(key));

    const auto result = copyAttachment(workNamed("E"), file, store);
    EXPECT_EQ(result.state, AttachmentResult::State::copyFailed);
    // Two blocks past the declared size were read; the rest of the file was not.
    EXPECT_EQ(result.detail, "size_mismatch: read more than 32 bytes, the manifest says 10");

    // A declared size at the top of the range is no limit that wraps around: the file is read whole.
    file.declaredSize = std::numeric_limits<std::uint64_t>::max();
    // The largest 64-bit value. Adding a margin to it would wrap round to a small limit and cut
    // the reading short; the 5000 in the message shows that this does not happen.
    EXPECT_EQ(copyAttachment(workNamed("F"), file, store).detail,
              "size_mismatch: read 5000 bytes, the manifest says 18446744073709551615");
    EXPECT_EQ(temporaryFiles(), 0u);
}

// Only a regular file reached without a symbolic link is read. Opening a FIFO that has no writer
// would normally block, and a device such as /dev/zero has no end.
TEST_F(CopyTest, AFifoDeviceSocketOrLinkAsSourceFailsAtOnce) {
    const auto fifo = sources / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = sources / "link";
    fs::create_symlink(fifo, link);
    const auto regular = source("regular", "abc");
    // This link leads to a readable regular file and is refused all the same: it is the link
    // itself that counts, not its target.
    const auto linkToRegular = sources / "link2";
    fs::create_symlink(regular, linkToRegular);

    struct Case {
        fs::path path;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {fifo, "copy failed: the backup's file is not a regular file"},
        {link, "copy failed: the backup's file is a symbolic link"},
        {linkToRegular, "copy failed: the backup's file is a symbolic link"},
        {"/dev/zero", "copy failed: the backup's file is not a regular file"},
        {sources / "absent", "copy failed: cannot open the backup's file (errno 2)"},
    };
    for (const auto& c : cases) {
        // The time is taken around each call, so that a source which makes the copy wait shows as
        // a failure even if the copy ends with the right sentence.
        const auto started = std::chrono::steady_clock::now();
        const auto result = copyAttachment(workNamed("F"), plainFile(c.path, 10), store);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.path;
        EXPECT_EQ(result.state, AttachmentResult::State::copyFailed) << c.path;
        EXPECT_EQ(result.detail, c.detail);
    }
    EXPECT_EQ(temporaryFiles(), 0u);
}

// A recheck reads the stored blob first and goes back to the backup only if that blob is gone or
// differs.
TEST_F(CopyTest, ARecheckCopiesAgainOnlyWhenTheStoredFileNoLongerMatches) {
    const auto url = source("a", "0123456789");
    const auto first = copyAttachment(workNamed("A"), plainFile(url, 10), store);
    ASSERT_TRUE(first.blob);
    // The kind is pdf on purpose. The MIME type would give image, so the kind in the result shows
    // which of the two was used.
    const AttachmentJob job{.work = workNamed("A"),
                            .still = AttachmentJob::Recheck{plainFile(url, 10), first.blob->digest, 10,
                                                            archive::BlobKind::pdf},
                            .companions = {}};
    const auto rechecked = still(job, store);
    EXPECT_EQ(rechecked.state, AttachmentResult::State::verified);
    EXPECT_TRUE(rechecked.alreadyArchived);
    // Reading the stored copy again is not copying, so it adds nothing to the count.
    EXPECT_EQ(rechecked.bytesCopied, 0);
    EXPECT_EQ(rechecked.blob->kind, archive::BlobKind::pdf);  // the stored kind, not detected again
    EXPECT_EQ(rechecked.detail, "already archived; the stored copy re-read and matched");

    // Removing the blob forces the other path: the same job now falls back to the backup file it
    // carries and copies the 10 bytes afresh.
    fs::permissions(store.layout().blob(first.blob->digest), fs::perms::owner_all);
    fs::remove(store.layout().blob(first.blob->digest));
    const auto copied = still(job, store);
    EXPECT_EQ(copied.state, AttachmentResult::State::verified);
    EXPECT_FALSE(copied.alreadyArchived);
    EXPECT_EQ(copied.bytesCopied, 10);
    EXPECT_TRUE(fs::exists(store.layout().blob(first.blob->digest)));
}

// A .pvt folder in the path decides first, even for a movie inside it. After that a movie
// extension means the motion part of a Live Photo, unless the attachment is itself a video. Both
// tests ignore case, as the .PVT and .mp4 examples show.
TEST(CompanionRoles, ByFolderSuffixAndMovieExtension) {
    struct Case {
        std::string name;
        bool attachmentIsVideo;
        CompanionRole role;
    };
    const std::vector<Case> cases = {
        {"IMG_0001.MOV", false, CompanionRole::livePhotoMotion},
        {"IMG_0001.mp4", false, CompanionRole::livePhotoMotion},
        {"clip.m4v", false, CompanionRole::livePhotoMotion},
        {"IMG_0001.MOV", true, CompanionRole::other},
        {"IMG_0001.pvt/Info.plist", false, CompanionRole::pvt},
        {"IMG_0001.PVT/IMG_0001.MOV", true, CompanionRole::pvt},
        {"folder/IMG_0001.MOV", false, CompanionRole::livePhotoMotion},
        {"notes.txt", false, CompanionRole::other},
        {"noextension", false, CompanionRole::other},
    };
    for (const auto& c : cases) EXPECT_EQ(companionRole(c.name, c.attachmentIsVideo), c.role) << c.name;
    // Two spellings with two uses: toText gives an identifier in snake case, while label gives the
    // words for a reader.
    EXPECT_EQ(toText(CompanionRole::livePhotoMotion), "live_photo_motion");
    EXPECT_EQ(label(CompanionRole::pvt), "Live Photo bundle file");
}

TEST_F(CopyTest, ACompanionCopyEndsItsProblemsWithItsRole) {
    // A settled job carries its outcome with it, so there is no file to read. The failure still
    // becomes a problem, and the role's label is added in brackets to say which file it concerns.
    const CompanionJob settled{.name = "IMG_0001.MOV",
                               .role = CompanionRole::livePhotoMotion,
                               .declaredBytes = 10,
                               .action = CompanionJob::Settled{CompanionResult::State::copyFailed, "cannot read: boom"}};
    const auto failed = companion(settled, store);
    EXPECT_EQ(failed.state, CompanionResult::State::copyFailed);
    ASSERT_EQ(failed.problems.size(), 1u);
    EXPECT_EQ(failed.problems[0].second, "cannot read: boom (Live Photo motion)");

    const CompanionJob missing{.name = "IMG_0001.MOV",
                               .role = CompanionRole::livePhotoMotion,
                               .declaredBytes = std::nullopt,
                               .action = CompanionJob::Settled{CompanionResult::State::missing, "gone"}};
    // A companion that is missing keeps its state but raises no problem, unlike one that could not
    // be copied.
    EXPECT_TRUE(companion(missing, store).problems.empty());

    const auto fifo = sources / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The same refusal as for an attachment, arriving this time from a real copy. It gets the
    // role's label at its end just as the settled failure does.
    const CompanionJob unsafe{.name = "IMG_0001.MOV", .role = CompanionRole::livePhotoMotion, .declaredBytes = 10,
                              .action = CompanionJob::Copy{plainFile(fifo, 10)}};
    const auto copied = companion(unsafe, store);
    EXPECT_EQ(copied.state, CompanionResult::State::copyFailed);
    ASSERT_EQ(copied.problems.size(), 1u);
    EXPECT_EQ(copied.problems[0].second,
              "copy failed: the backup's file is not a regular file (Live Photo motion)");

    // The length has to be given, since the bytes start with zeros and a plain C string would end
    // at once: 4 bytes and then 8 make 12. The literal is split because the f of ftyp is a hex
    // digit and would otherwise be taken into the \x18 escape.
    const auto movie = source("movie", std::string("\0\0\0\x18" "ftypqt  ", 12));
    const CompanionJob good{.name = "IMG_0001.MOV", .role = CompanionRole::livePhotoMotion, .declaredBytes = 12,
                            .action = CompanionJob::Copy{plainFile(movie, 12)}};
    const auto stored = companion(good, store);
    EXPECT_EQ(stored.state, CompanionResult::State::verified);
    ASSERT_TRUE(stored.blob);
    EXPECT_EQ(stored.blob->kind, archive::BlobKind::video);
}

}  // namespace
}  // namespace cobaltmere::importer
