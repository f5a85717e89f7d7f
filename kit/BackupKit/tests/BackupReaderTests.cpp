/*
 * Runs the whole reading path against synthetic backups built on disk: a descriptor is read from
 * the folder, a reader is opened with or without a password, the manifest is staged to a working
 * folder, and entries looked up there become readable files. Contents are then read in three ways,
 * by staging to disk, by pushing pieces to a callback and by pulling chunks, and the results
 * compared with the known plaintext. Other tests damage one part of the backup and expect an exact
 * error sentence. The order matters, because lookups need the staged manifest and reading
 * encrypted files needs an unlocked reader.
 */
#include "BackupKit/BackupReader.h"

#include "BackupKit/BackupKitError.h"
#include "TestSupport/BackupCrypto.h"
#include "TestSupport/PropertyListWriter.h"
#include "TestSupport/SyntheticBackup.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace cobaltmere::backupkit {
namespace {

using testsupport::Bytes;
using testsupport::SyntheticBackup;
using testsupport::TempDirectory;
using testsupport::thrownText;

// Used both to encrypt the synthetic backups and as the default password in openBackup, so the two
// match unless a test chooses otherwise.
constexpr const char* kPassword = "correct horse";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes readAll(const std::filesystem::path& path) { return bytesOf(testsupport::readFile(path)); }

// Everything a chunk sequence yields, and the sentence of the error that ended it, if any.
struct Drained {
    Bytes bytes;
    // Counted apart from the bytes so that a test can tell a sequence with no chunks from one that
    // yields an empty chunk.
    std::size_t chunks = 0;
    std::string error;
};

// Pulls chunks until next() returns nullopt or throws, and keeps the bytes received before an
// error. Only BackupKitError is turned into text; another exception type leaves this function. The
// iterator is made outside the try block, so errors are expected from next() and not from
// makeIterator().
Drained drain(const DecryptedChunks& chunks) {
    Drained drained;
    DecryptedChunks::Iterator iterator = chunks.makeIterator();
    try {
        while (const auto chunk = iterator.next()) {
            // An empty chunk would look like data to a caller that counts chunks, so the sequence
            // must end instead of yielding one.
            EXPECT_FALSE(chunk->empty());
            drained.bytes.insert(drained.bytes.end(), chunk->begin(), chunk->end());
            ++drained.chunks;
        }
    } catch (const BackupKitError& error) {
        drained.error = error.what();
    }
    // Checked after a normal end and after an error alike: once next() has thrown, a further call
    // returns nullopt and neither throws again nor resumes.
    EXPECT_EQ(iterator.next(), std::nullopt) << "a finished sequence stays finished";
    return drained;
}

// A built backup, opened, with its manifest staged.
struct Opened {
    std::shared_ptr<const BackupReader> reader;
    std::unique_ptr<Manifest> manifest;

    // A path that is not in the manifest throws std::runtime_error, a different type from the
    // BackupKitError refusals under test, so a mistyped path in a test is not taken for one of
    // them.
    BackupFile file(const std::string& domain, const std::string& path) const {
        const auto entry = manifest->lookup(domain, path);
        if (!entry) throw std::runtime_error("no entry for " + path);
        return reader->file(*entry);
    }
};

// Builds the backup under temp/backup and stages its manifest under temp/staging; tests rely on
// both names. Call it once per TempDirectory, since staging refuses to replace an existing
// manifest copy. The password is passed on only if the backup has one, so an unencrypted backup is
// opened with a null pointer.
Opened openBackup(const SyntheticBackup& backup, const TempDirectory& temp, const char* password = kPassword) {
    const auto folder = backup.build(temp / "backup");
    std::filesystem::create_directories(temp / "staging");
    const auto secret = SecureBytes::utf8(password);
    Opened opened;
    opened.reader = BackupReader::open(BackupDescriptor::read(folder), backup.password ? secret.get() : nullptr);
    opened.manifest = opened.reader->stageManifest(temp / "staging");
    return opened;
}

// Each row changes one thing in a default backup, which is unencrypted and finished. The state
// rows show that a missing Status.plist, a missing Manifest.db and a state spelled with a capital
// F are all reported as a backup still being written.
TEST(BackupReader, RefusesBackupsItCannotOpenWithTheExactSentence) {
    struct Case {
        const char* name;
        std::function<void(SyntheticBackup&)> configure;
        bool givePassword;
        std::string sentence;
    } cases[] = {
        {"no Status.plist", [](SyntheticBackup& backup) { backup.writeStatusPlist = false; }, false,
         "the backup is still being written (SnapshotState missing)"},
        {"still uploading", [](SyntheticBackup& backup) { backup.snapshotState = "uploading"; }, true,
         "the backup is still being written (SnapshotState uploading)"},
        {"capitalised state", [](SyntheticBackup& backup) { backup.snapshotState = "Finished"; }, false,
         "the backup is still being written (SnapshotState Finished)"},
        {"no Manifest.db", [](SyntheticBackup& backup) { backup.writeManifestDatabase = false; }, true,
         "the backup is still being written (SnapshotState no Manifest.db yet)"},
        {"no password", [](SyntheticBackup& backup) { backup.encryptWith(kPassword); }, false,
         "the backup is encrypted and has not been unlocked"},
        {"wrong password", [](SyntheticBackup& backup) { backup.encryptWith("another password"); }, true,
         "the backup password is not correct"},
        {"damaged keybag",
         [](SyntheticBackup& backup) {
             backup.encryptWith(kPassword);
             // Replaces the real keybag with three bytes, too few for a record, so the parser
             // counts all 3 as stray. The backup stays marked as encrypted, which is what makes
             // the reader look at the keybag.
             backup.manifestOverrides["BackupKeyBag"] = messagesource::PropertyListValue::data({1, 2, 3});
         },
         true, "keybag malformed: 3 stray bytes after the last record"},
    };
    // Folder, backup and password are made anew for each row, because open wipes the password it
    // is given even when it fails.
    for (const Case& test : cases) {
        TempDirectory temp;
        SyntheticBackup backup;
        test.configure(backup);
        const BackupDescriptor descriptor = BackupDescriptor::read(backup.build(temp / "backup"));
        const auto password = SecureBytes::utf8(kPassword);
        EXPECT_EQ(thrownText<BackupKitError>(
                      [&] { BackupReader::open(descriptor, test.givePassword ? password.get() : nullptr); }),
                  test.sentence)
            << test.name;
        // The password is wiped exactly when it was handed over, also where the refusal had
        // nothing to do with the password, as with a backup still uploading.
        EXPECT_EQ(password->isWiped(), test.givePassword) << test.name;
    }
}

TEST(BackupReader, RefusesAnEncryptedDescriptorWithoutKeybag) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    BackupDescriptor descriptor = BackupDescriptor::read(backup.build(temp / "backup"));
    // Taken out of the descriptor in memory, after the plist was read with its keybag in place, so
    // the refusal must come from open itself.
    descriptor.keybag.reset();
    const auto password = SecureBytes::utf8(kPassword);
    EXPECT_EQ(thrownText<BackupKitError>([&] { BackupReader::open(descriptor, password.get()); }),
              "Manifest.plist is not valid: encrypted but has no BackupKeyBag");
    // The password is wiped although no key could be derived without a keybag.
    EXPECT_TRUE(password->isWiped());
}

TEST(BackupReader, WipesAPasswordGivenForAnUnencryptedBackup) {
    TempDirectory temp;
    SyntheticBackup backup;
    const auto password = SecureBytes::utf8(kPassword);
    // A password that is not needed is no error: open succeeds, the reader stays not unlocked, and
    // the password is wiped all the same.
    const auto reader = BackupReader::open(BackupDescriptor::read(backup.build(temp / "backup")), password.get());
    EXPECT_TRUE(password->isWiped());
    EXPECT_FALSE(reader->isUnlocked());
}

// Every file of a backup comes back byte for byte through each of the three ways of reading it.
class BackupReaderRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(BackupReaderRoundTrip, ReadsEveryFileBackByteForByte) {
    const bool encrypted = GetParam();
    TempDirectory temp;
    SyntheticBackup backup;
    if (encrypted) backup.encryptWith(kPassword);
    // The sizes cover the padding cases of a 16-byte block cipher. 100,000 and 16 are whole
    // multiples of 16, so a full block of padding follows them; 1,048,579 leaves 3 bytes over and
    // takes 13 of padding; "hello" takes 11. The WAL file has no content at all.
    backup.addFile("HomeDomain", "Library/SMS/sms.db", testsupport::patternBytes(100'000, 1));
    backup.addFile("HomeDomain", "Library/SMS/sms.db-wal", Bytes{});
    backup.addFile("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", testsupport::patternBytes(16, 2));
    backup.addDirectory("MediaDomain", "Library/SMS/Attachments");
    // addFile returns a reference to the stored file, so the protection class is set on the
    // backup's own entry. Different classes make the reader pick different class keys.
    backup.addFile("MediaDomain", "Library/SMS/Attachments/0a/10/Caf\xC3\xA9 photo.jpg",
                   testsupport::patternBytes(1'048'576 + 3, 3))
        .protectionClass = 2;
    backup.addFile("MediaDomain", "Library/SMS/Attachments/0b/11/note.txt", std::string_view("hello"))
        .protectionClass = 1;
    const Opened opened = openBackup(backup, temp);
    EXPECT_EQ(opened.reader->isUnlocked(), encrypted);
    // Five files and one directory: the count covers manifest entries of both kinds.
    EXPECT_EQ(opened.manifest->fileCount(), 6);

    int index = 0;
    for (const SyntheticBackup::File& expected : backup.files()) {
        // Only entries with flags 1 are regular files; the reader refuses to open the directory.
        if (expected.flags != 1) continue;
        const BackupFile file = opened.file(expected.domain, expected.relativePath);
        const Bytes plaintext = expected.plaintext();
        SCOPED_TRACE(expected.relativePath);
        EXPECT_EQ(file.isEncrypted(), encrypted);
        EXPECT_EQ(file.declaredSize, plaintext.size());

        // A running number gives each staged copy its own name directly under temp, whatever
        // slashes the relative path contains.
        const auto staged = temp / ("staged-" + std::to_string(index++));
        EXPECT_TRUE(file.stage(staged).isIntact());
        EXPECT_EQ(readAll(staged), plaintext);

        Bytes sunk;
        const DecryptOutcome outcome = file.read(4096, [&](std::span<const std::uint8_t> piece) {
            // A piece may be larger than the 4096 bytes asked for, but by no more than one cipher
            // block of 16, so a sink must not assume a buffer of exactly the requested size.
            EXPECT_LE(piece.size(), 4096u + 16u);
            sunk.insert(sunk.end(), piece.begin(), piece.end());
        });
        EXPECT_TRUE(outcome.isIntact());
        EXPECT_EQ(outcome.plaintextLength, plaintext.size());
        EXPECT_EQ(sunk, plaintext);

        const Drained drained = drain(file.open(65536));
        EXPECT_EQ(drained.error, "");
        EXPECT_EQ(drained.bytes, plaintext);
        // An empty file yields no chunk at all, in plain and encrypted backups alike.
        if (plaintext.empty()) {
            EXPECT_EQ(drained.chunks, 0u);
        }
    }
}

// Bool() supplies false and true; the lambda turns them into readable test name suffixes.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, BackupReaderRoundTrip, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// Lookups happen on the main thread, and the workers then read at the same time from files that
// came from one shared reader. Each file has its own length and pattern, so bytes mixed up between
// threads would not match.
TEST(BackupReader, ReadsTheFilesOfOneBackupOnSeveralThreadsAtOnce) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    for (std::uint32_t number = 0; number < 8; ++number) {
        backup.addFile("MediaDomain", "Library/SMS/Attachments/" + std::to_string(number),
                       testsupport::patternBytes(200'000 + number, number));
    }
    const Opened opened = openBackup(backup, temp);
    std::vector<BackupFile> files;
    for (const SyntheticBackup::File& file : backup.files()) files.push_back(opened.file(file.domain, file.relativePath));

    // Sized before the threads start, and each worker writes only its own element, so no lock is
    // needed. With vector<bool>, neighbouring elements could share a byte and the writes would
    // race.
    std::vector<int> matches(files.size(), 0);
    std::vector<std::thread> workers;
    for (std::size_t index = 0; index < files.size(); ++index) {
        // index is captured by value because the loop changes it while workers run. The rest is
        // captured by reference and outlives them, since the threads are joined below.
        workers.emplace_back([&, index] {
            for (int round = 0; round < 3; ++round) {
                // A match adds 1, so three good rounds leave 3 in the element.
                matches[index] += drain(files[index].open(16384)).bytes == backup.files()[index].plaintext();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(matches, std::vector<int>(files.size(), 3));
}

// The sound parts of this backup open normally; the refusals come from file(), before any content
// is read. A missing content file and a missing key are therefore found when the entry is turned
// into a BackupFile.
TEST(BackupReader, RefusesEntriesItCannotReadWithTheExactSentence) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    backup.addDirectory("HomeDomain", "Library/SMS");
    backup.addFile("HomeDomain", "Library/SMS/link", Bytes{}).flags = 4;
    auto& missing = backup.addFile("HomeDomain", "Library/SMS/missing", std::string_view("gone"));
    // The manifest still lists the file, but nothing is written at its content location.
    missing.writeContent = false;
    backup.addFile("HomeDomain", "Library/SMS/keyless", std::string_view("x")).withoutEncryptionKey = true;
    const Opened opened = openBackup(backup, temp);

    EXPECT_EQ(thrownText<BackupKitError>([&] { opened.file("HomeDomain", "Library/SMS"); }),
              "manifest entry is not a regular file (flags 2)");
    EXPECT_EQ(thrownText<BackupKitError>([&] { opened.file("HomeDomain", "Library/SMS/link"); }),
              "manifest entry is not a regular file (flags 4)");
    EXPECT_EQ(thrownText<BackupKitError>([&] { opened.file("HomeDomain", "Library/SMS/missing"); }),
              "content file " + SyntheticBackup::fileIDOf(missing) + " is missing from the backup");
    EXPECT_EQ(thrownText<BackupKitError>([&] { opened.file("HomeDomain", "Library/SMS/keyless"); }),
              "file record malformed: a non-empty file in an encrypted backup has no EncryptionKey");

    // lookup's result is copied, so only this entry gets the broken record and the manifest stays
    // as it was. The expected sentence nests the property list error inside the file record error.
    ManifestEntry damaged = *opened.manifest->lookup("HomeDomain", "Library/SMS/keyless");
    damaged.recordData = bytesOf("not a record");
    EXPECT_EQ(thrownText<BackupKitError>([&] { opened.reader->file(damaged); }),
              "file record malformed: property list malformed: not a binary property list");
}

// Marks the limits of the refusal above: an entry without a key is still accepted if its declared
// size is 0 or if it has no record at all. Both are then read as plain.
TEST(BackupReader, ReadsKeylessFilesOfAnEncryptedBackupPlainWhereTheyCannotHoldAnything) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    backup.addFile("HomeDomain", "empty", Bytes{}).withoutEncryptionKey = true;
    auto& unrecorded = backup.addFile("HomeDomain", "unrecorded", std::string_view("plain text"));
    unrecorded.hasRecord = false;
    unrecorded.withoutEncryptionKey = true;
    const Opened opened = openBackup(backup, temp);

    const BackupFile empty = opened.file("HomeDomain", "empty");
    EXPECT_FALSE(empty.isEncrypted());
    EXPECT_EQ(empty.declaredSize, 0u);
    const BackupFile noRecord = opened.file("HomeDomain", "unrecorded");
    EXPECT_FALSE(noRecord.isEncrypted());
    // Without a record there is no size to compare with, which is nullopt and not 0; a declared 0
    // would turn this text into a size mismatch.
    EXPECT_EQ(noRecord.declaredSize, std::nullopt);
    EXPECT_EQ(drain(noRecord.open(16)).bytes, bytesOf("plain text"));
}

TEST(BackupReader, ReadsEveryFileOfAnUnencryptedBackupPlainEvenWithAKeyInItsRecord) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.addFile("HomeDomain", "Library/SMS/sms.db", std::string_view("database"));
    const Opened opened = openBackup(backup, temp);
    ManifestEntry entry = *opened.manifest->lookup("HomeDomain", "Library/SMS/sms.db");
    // Writes a record with Size 8, the length of "database", and a 44-byte EncryptionKey, the
    // length that the wrapped key errors call expected. The reader must go by whether the backup
    // is encrypted and not by the key it finds here.
    testsupport::KeyedArchiveWriter archive;
    entry.recordData = archive.finish(archive.addObject(
        {"MBFile", "NSObject"}, {{"Size", messagesource::PropertyListValue::integer(8)},
                                 {"EncryptionKey", messagesource::PropertyListValue::data(Bytes(44, 9))}}));
    const BackupFile file = opened.reader->file(entry);
    EXPECT_FALSE(file.isEncrypted());
    EXPECT_EQ(drain(file.open(16)).bytes, bytesOf("database"));
}

// Integrity is known only at the end of a file, so the bytes come first and the failure last.
// Callers must not treat received bytes as complete until the sequence ends without an error.
TEST(BackupReader, HandsOutEveryGoodByteBeforeReportingAnIntegrityFailure) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    backup.addFile("HomeDomain", "bad-padding", testsupport::patternBytes(40, 1)).invalidPadding = true;
    backup.addFile("HomeDomain", "short", testsupport::patternBytes(99, 2)).declaredSize = 100;
    backup.addFile("HomeDomain", "long", testsupport::patternBytes(32, 3)).declaredSize = 31;
    const Opened opened = openBackup(backup, temp);

    // With bad padding nothing is stripped: 40 bytes fill three blocks and all 48 come out. The
    // other two have good padding and only a wrong declared size: 99 bytes need 13 of padding to
    // reach 112, and 32 bytes get a full block of 16.
    struct Case {
        const char* path;
        std::size_t plaintextLength;
        std::string sentence;
        DecryptOutcome::Padding padding;
    } cases[] = {
        {"bad-padding", 48, "padding_invalid: read 48 bytes, manifest says 40", DecryptOutcome::Padding::invalid()},
        {"short", 99, "size_mismatch: read 99 bytes, manifest says 100", DecryptOutcome::Padding::valid(13)},
        {"long", 32, "size_mismatch: read 32 bytes, manifest says 31", DecryptOutcome::Padding::valid(16)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        const BackupFile file = opened.file("HomeDomain", test.path);
        const Drained drained = drain(file.open(16));
        EXPECT_EQ(drained.error, test.sentence);
        EXPECT_EQ(drained.bytes.size(), test.plaintextLength);
        const auto staged = temp / test.path;
        // Unlike the chunk sequence, stage does not throw on an integrity failure. It returns the
        // outcome and leaves the bytes on disk, so its caller has to check isIntact().
        const DecryptOutcome outcome = file.stage(staged);
        EXPECT_EQ(outcome.padding, test.padding);
        EXPECT_FALSE(outcome.isIntact());
        EXPECT_EQ(readAll(staged), drained.bytes);
    }
    // The loop compares the two ways of reading with each other; this compares one of them with
    // the original plaintext.
    const Bytes expected = testsupport::patternBytes(99, 2);
    EXPECT_EQ(drain(opened.file("HomeDomain", "short").open(16)).bytes, expected);
}

// Plain files have no padding to check, so the declared size is the only measure: 3 bytes read
// against 4 declared.
TEST(BackupReader, EndsAPlainSequenceWithAShortFileInASizeMismatch) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.addFile("HomeDomain", "short", std::string_view("abc")).declaredSize = 4;
    backup.addFile("HomeDomain", "empty", Bytes{});
    const Opened opened = openBackup(backup, temp);
    const Drained shortFile = drain(opened.file("HomeDomain", "short").open(16));
    EXPECT_EQ(shortFile.bytes, bytesOf("abc"));
    EXPECT_EQ(shortFile.error, "size_mismatch: read 3 bytes, manifest says 4");
    const Drained empty = drain(opened.file("HomeDomain", "empty").open(16));
    EXPECT_EQ(empty.chunks, 0u);
    EXPECT_EQ(empty.error, "");
}

TEST(BackupReader, ReportsAContentFileThatVanishesBeforeItIsRead) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.addFile("HomeDomain", "soon-gone", std::string_view("abc"));
    const Opened opened = openBackup(backup, temp);
    const BackupFile file = opened.file("HomeDomain", "soon-gone");
    const DecryptedChunks chunks = file.open(16);
    // Removed after file(), which itself refuses a missing content file, and after open(). The
    // error appears only while draining, which shows that open() does not yet need the content.
    // The 2 is ENOENT.
    std::filesystem::remove(file.url);
    EXPECT_EQ(drain(chunks).error, "I/O error: cannot open a backup file for reading (2)");
}

TEST(BackupReader, ReadsTheSameSequenceAgainFromItsStart) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    backup.addFile("HomeDomain", "twice", testsupport::patternBytes(1000, 4));
    const Opened opened = openBackup(backup, temp);
    // The BackupFile is a temporary that ends with this statement, so the sequence must hold
    // whatever it needs for reading. Each drain makes a new iterator, which starts again at the
    // first byte with fresh decryption state.
    const DecryptedChunks chunks = opened.file("HomeDomain", "twice").open(64);
    EXPECT_EQ(drain(chunks).bytes, testsupport::patternBytes(1000, 4));
    EXPECT_EQ(drain(chunks).bytes, testsupport::patternBytes(1000, 4));
}

// Stricter than for ordinary files: a manifest with bad padding throws instead of returning an
// outcome, and the target is gone afterwards. A copy left behind would also block the next
// attempt, as staging does not overwrite.
TEST(BackupReader, RefusesAManifestDatabaseThatDoesNotDecryptCleanlyAndLeavesNoCopy) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    backup.manifestDatabaseInvalidPadding = true;
    const auto folder = backup.build(temp / "backup");
    std::filesystem::create_directory(temp / "staging");
    const auto password = SecureBytes::utf8(kPassword);
    const auto reader = BackupReader::open(BackupDescriptor::read(folder), password.get());
    EXPECT_EQ(thrownText<BackupKitError>([&] { reader->stageManifest(temp / "staging"); }),
              "manifest_padding_invalid: Manifest.db did not decrypt cleanly");
    EXPECT_FALSE(std::filesystem::exists(temp / "staging" / "Manifest.db"));
}

// Without a manifest key the database is taken as plain and copied byte for byte, while the files
// stay encrypted under their own keys. Reading sms.db afterwards shows that the keybag was still
// unlocked.
TEST(BackupReader, CopiesTheManifestDatabaseOfAnEncryptedBackupWithoutManifestKeyUnchanged) {
    TempDirectory temp;
    SyntheticBackup backup;
    backup.encryptWith(kPassword);
    backup.writeManifestKey = false;
    backup.addFile("HomeDomain", "Library/SMS/sms.db", std::string_view("sms"));
    const Opened opened = openBackup(backup, temp);
    EXPECT_EQ(readAll(temp / "staging" / "Manifest.db"), readAll(temp / "backup" / "Manifest.db"));
    EXPECT_EQ(drain(opened.file("HomeDomain", "Library/SMS/sms.db").open(16)).bytes, bytesOf("sms"));
}

TEST(BackupReader, RefusesToStageOverAnExistingManifestCopy) {
    TempDirectory temp;
    SyntheticBackup backup;
    const Opened opened = openBackup(backup, temp);
    // openBackup has already staged a copy into this folder, and opened.manifest came from it. The
    // second call must fail with errno 17, EEXIST, instead of replacing that copy.
    EXPECT_EQ(thrownText<BackupKitError>([&] { opened.reader->stageManifest(temp / "staging"); }),
              "I/O error: cannot create a staged file (errno 17)");
}

}  // namespace
}  // namespace cobaltmere::backupkit
