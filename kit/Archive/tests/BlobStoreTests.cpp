/*
 * Drives BlobStore from the first temporary byte to the placed file, checking both the returned
 * outcome and what is left on disk. StoreFixture ties a temporary folder, a layout and a store to
 * a ScriptedBlobIO, and its helpers run the required order: begin, write, finish, then
 * verifyAndPlace. Placement answers with Stored, AlreadyStored, ExistingCorrupt or Mismatch, while
 * I/O failures and misuse arrive as exceptions whose text is compared. The parameterised tests
 * repeat the main outcomes over three I/O configurations; the plain ones set the double's public
 * fields to script a fault, or follow which folders DeferredFolderSyncs still holds.
 */
#include "Archive/BlobStore.h"
#include "Archive/FileBlobIO.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace cobaltmere::archive {
namespace {

using testsupport::modeOf;
using testsupport::namesIn;
using testsupport::thrownText;
using messagesource::SHA256Digest;
using testsupport::readFile;
using testsupport::TempDirectory;
using testsupport::writeFile;
namespace fs = std::filesystem;

// Computes the expected digest straight from OpenSSL, so the tests do not compare the store's
// hashing with itself. SHA-256 fills all 32 bytes of the buffer and sets length to 32, the size
// handed on to fromBytes.
SHA256Digest digestOf(std::string_view bytes) {
    std::uint8_t out[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
    return *SHA256Digest::fromBytes(std::span<const std::uint8_t>(out, length));
}

// The span borrows the text's storage and copies nothing, so it must not outlive the string behind
// it. The calls here use it within the same expression.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// FileBlobIO with faults that cannot be provoked on a real disk as root.
class ScriptedBlobIO : public BlobIO {
public:
    explicit ScriptedBlobIO(FileBlobIO::Options options = {}) : real(options) {}

    // A nonzero createErrno throws before the real I/O is reached, so no file is made. The number
    // is only put into the message; errno itself is not set.
    std::unique_ptr<BlobWriteHandle> createTemporary(const fs::path& path) override {
        if (createErrno != 0) throw BlobStoreError::io("cannot create a temporary blob (errno " + std::to_string(createErrno) + ")");
        return real.createTemporary(path);
    }
    // Whether to wrap is decided when the file is opened. A flag raised later does not affect a
    // handle that was returned unwrapped, so tests set their flags before the call that opens the
    // reader.
    std::unique_ptr<BlobReadHandle> openForVerification(const fs::path& path) override {
        auto handle = real.openForVerification(path);
        if (!refuseCacheBypass && !failReads) return handle;
        return std::make_unique<FaultyReader>(std::move(handle), *this);
    }
    // Counts the attempt before consulting the hook, so scripted failures are counted too. The
    // result is an errno value rather than an exception. The method is noexcept, so a hook that
    // throws would end the process.
    int moveWithoutReplacing(const fs::path& from, const fs::path& to) noexcept override {
        ++moves;
        if (moveHook) return moveHook(from, to);
        return real.moveWithoutReplacing(from, to);
    }

    // Wraps a real reader and looks its flags up in the owning ScriptedBlobIO at each call, so
    // that object must outlive the reader. Closes are counted there as well, because the store
    // destroys its handle before a test could ask it.
    class FaultyReader : public BlobReadHandle {
    public:
        FaultyReader(std::unique_ptr<BlobReadHandle> inner, ScriptedBlobIO& io) : inner_(std::move(inner)), io_(io) {}
        bool noCacheEnabled() const override { return !io_.refuseCacheBypass; }
        std::span<const std::uint8_t> read(std::size_t count) override {
            // Throws in place of the first read, so the store gets no bytes at all, although the
            // file was really opened.
            if (io_.failReads) throw BlobStoreError::io("read failed (errno " + std::to_string(EIO) + ")");
            return inner_->read(count);
        }
        void close() noexcept override {
            // Only wrapped readers reach this counter. With both fault flags off,
            // openForVerification returns the real handle and readerCloses stays unchanged.
            ++io_.readerCloses;
            inner_->close();
        }

    private:
        std::unique_ptr<BlobReadHandle> inner_;
        ScriptedBlobIO& io_;
    };

    FileBlobIO real;
    int createErrno = 0;
    bool refuseCacheBypass = false;
    bool failReads = false;
    // When set, replaces the real move entirely. A hook that still wants the file moved has to
    // call real itself.
    std::function<int(const fs::path&, const fs::path&)> moveHook;
    // Atomic because the concurrent tests call moveWithoutReplacing from eight threads on one
    // shared object.
    std::atomic<int> moves = 0;
    std::atomic<int> readerCloses = 0;
};

// The smallest archive folder the store works in: the opener makes attachments/sha256.
struct StoreFixture {
    // The members are built in the order they are declared, not the order written here: folder,
    // io, layout, store. The layout needs the folder's path and the store needs both layout and
    // io, so reordering the declarations would hand over objects not yet built.
    explicit StoreFixture(FileBlobIO::Options options = {}) : io(options), layout(folder.path()), store(layout, io) {
        fs::create_directories(layout.blobStore());
    }

    // begin, write in one chunk, finish.
    std::unique_ptr<BlobStore::TemporaryBlob> streamed(std::string_view bytes) const {
        auto blob = store.begin();
        blob->write(asBytes(bytes));
        blob->finish();
        return blob;
    }
    // Passes a digest computed apart from the blob, as a source that knows its content's digest
    // would. The blob is destroyed on return, so tests that need its path afterwards call streamed
    // and verifyAndPlace themselves.
    BlobStore::Placement place(std::string_view bytes) const {
        auto blob = streamed(bytes);
        return store.verifyAndPlace(*blob, digestOf(bytes));
    }

    TempDirectory folder;
    ScriptedBlobIO io;
    ArchiveLayout layout;
    BlobStore store;
};

struct IOCase {
    const char* name;
    FileBlobIO::Options options;
};

// Placement must hold on every path the platform may force on us: direct reads or the
// flush-and-drop fallback, and the atomic rename or link and unlink.
class BlobStorePlacement : public ::testing::TestWithParam<IOCase> {};

TEST_P(BlobStorePlacement, StoresNewContentUnderItsDigestWithOwnerOnlyModes) {
    StoreFixture fixture(GetParam().options);
    const std::string content = "a photo's bytes";
    auto blob = fixture.streamed(content);
    // The path is copied before placement so that its disappearance can be checked afterwards.
    const fs::path temporary = blob->url();
    EXPECT_EQ(temporary.parent_path(), fixture.layout.inFlight());
    EXPECT_EQ(temporary.filename().string().size(), 36u);

    const auto digest = digestOf(content);
    EXPECT_EQ(fixture.store.verifyAndPlace(*blob, digest),
              BlobStore::Placement(BlobStore::Stored{digest, static_cast<std::int64_t>(content.size())}));

    const fs::path stored = fixture.layout.blob(digest);
    EXPECT_EQ(readFile(stored), content);
    // The file and both shard folders above it must be closed to group and others. The check stops
    // below blobStore(), which the fixture itself created with default permissions.
    EXPECT_EQ(modeOf(stored), 0600u);
    EXPECT_EQ(modeOf(stored.parent_path()), 0700u);
    EXPECT_EQ(modeOf(stored.parent_path().parent_path()), 0700u);
    EXPECT_EQ(modeOf(fixture.layout.inFlight()), 0700u);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(namesIn(fixture.layout.inFlight()).empty());
}

// Calls finish without a single write. The digest must be that of zero bytes, the header must stay
// empty, and the stored file must exist with size 0 rather than being skipped.
TEST_P(BlobStorePlacement, EmptyContentIsPlacedLikeAnyOther) {
    StoreFixture fixture(GetParam().options);
    auto blob = fixture.store.begin();
    const auto digest = blob->finish();
    EXPECT_EQ(digest.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(blob->header().empty());
    EXPECT_EQ(fixture.store.verifyAndPlace(*blob, digest), BlobStore::Placement(BlobStore::Stored{digest, 0}));
    EXPECT_EQ(fs::file_size(fixture.layout.blob(digest)), 0u);
}

// The second placement streams a full temporary file again and then finds the digest's name taken
// by matching content. It must report the same 5000 bytes as AlreadyStored, remove its own
// temporary file and leave the first copy readable.
TEST_P(BlobStorePlacement, SameContentAgainIsAlreadyStoredAndLeavesNoTemporaryFile) {
    StoreFixture fixture(GetParam().options);
    const std::string content(5000, 'x');
    const auto digest = digestOf(content);
    fixture.place(content);
    EXPECT_EQ(fixture.place(content), BlobStore::Placement(BlobStore::AlreadyStored{digest, 5000}));
    EXPECT_TRUE(namesIn(fixture.layout.inFlight()).empty());
    EXPECT_EQ(readFile(fixture.layout.blob(digest)), content);
}

// The importer's eight copy workers: the file system alone must keep one copy per digest.
TEST_P(BlobStorePlacement, ConcurrentWritersOfTheSameContentStoreItOnce) {
    StoreFixture fixture(GetParam().options);
    constexpr int writers = 8;
    const std::string content(200'000, 's');
    const auto digest = digestOf(content);
    // The size of -1 marks a slot no thread has filled. It equals neither outcome accepted below,
    // so a missing result fails the test instead of passing as AlreadyStored.
    std::vector<BlobStore::Placement> outcomes(writers, BlobStore::Placement(BlobStore::AlreadyStored{digest, -1}));
    std::barrier start(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            auto blob = fixture.streamed(content);
            // Waits after streaming, not before, so that the eight placements start together.
            // Waiting earlier would let differences in writing time spread them out and make a
            // clash less likely.
            start.arrive_and_wait();
            // Each thread writes only its own element and the vector never grows meanwhile, so no
            // lock is needed. The outcomes are read after the joins.
            outcomes[i] = fixture.store.verifyAndPlace(*blob, digest);
        });
    }
    for (auto& thread : threads) thread.join();

    int stored = 0;
    for (const auto& outcome : outcomes) {
        if (outcome == BlobStore::Placement(BlobStore::Stored{digest, 200'000})) {
            ++stored;
        } else {
            EXPECT_EQ(outcome, BlobStore::Placement(BlobStore::AlreadyStored{digest, 200'000}));
        }
    }
    EXPECT_EQ(stored, 1);
    // The shard folder must hold the one file and nothing else, so a losing writer may not leave a
    // second name beside it.
    EXPECT_EQ(namesIn(fixture.layout.blob(digest).parent_path()), std::vector<std::string>{digest.hex()});
    EXPECT_EQ(readFile(fixture.layout.blob(digest)), content);
    EXPECT_TRUE(namesIn(fixture.layout.inFlight()).empty());
}

// Each of the 8 writers places 25 texts such as "writer 3 item 7", so all 200 differ and all must
// come back as Stored. The writers share the in-flight folder and may create shard folders at the
// same moment, and neither may cost a file.
TEST_P(BlobStorePlacement, ConcurrentWritersOfDifferentContentAllStore) {
    StoreFixture fixture(GetParam().options);
    constexpr int writers = 8;
    constexpr int perWriter = 25;
    std::barrier start(writers);
    std::atomic<int> stored = 0;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (int i = 0; i < perWriter; ++i) {
                const std::string content = "writer " + std::to_string(w) + " item " + std::to_string(i);
                if (std::holds_alternative<BlobStore::Stored>(fixture.place(content))) ++stored;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stored.load(), writers * perWriter);
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < perWriter; ++i) {
            const std::string content = "writer " + std::to_string(w) + " item " + std::to_string(i);
            EXPECT_EQ(readFile(fixture.layout.blob(digestOf(content))), content);
        }
    }
    EXPECT_TRUE(namesIn(fixture.layout.inFlight()).empty());
}

TEST_P(BlobStorePlacement, DamagedStoredFileIsLeftAloneAndTheGoodCopyKeptAside) {
    StoreFixture fixture(GetParam().options);
    const std::string content = "the original bytes of a video";
    const auto digest = digestOf(content);
    fixture.place(content);
    const fs::path stored = fixture.layout.blob(digest);
    // One letter is swapped for a digit, so the length stays the same and a size comparison could
    // not notice the damage. Only reading and hashing the stored file can.
    const std::string damaged = "the 0riginal bytes of a video";
    writeFile(stored, damaged);

    const auto outcome = fixture.place(content);
    const auto* corrupt = std::get_if<BlobStore::ExistingCorrupt>(&outcome);
    ASSERT_NE(corrupt, nullptr);
    EXPECT_EQ(corrupt->digest, digest);
    EXPECT_EQ(corrupt->found, digestOf(damaged));
    // The damaged file keeps its name and bytes; the store reports it and does not repair it.
    EXPECT_EQ(readFile(stored), damaged);

    EXPECT_EQ(corrupt->keptCopy.parent_path(), fixture.layout.inFlight());
    const std::string name = corrupt->keptCopy.filename().string();
    EXPECT_TRUE(name.starts_with("keep-" + digest.hex() + "-")) << name;
    // The name is "keep-" (5), the digest in hex (64), a dash (1) and a 36-character ending, 106
    // in all. isKeptCopyName has to accept what the store produces.
    EXPECT_EQ(name.size(), 5 + 64 + 1 + 36u);
    EXPECT_TRUE(isKeptCopyName(name));
    EXPECT_EQ(readFile(corrupt->keptCopy), content);
    EXPECT_EQ(modeOf(corrupt->keptCopy), 0600u);
    // The kept copy is the in-flight folder's only entry, so the good bytes were renamed there,
    // not copied beside a leftover temporary file.
    EXPECT_EQ(namesIn(fixture.layout.inFlight()), std::vector<std::string>{name});
}

// The lambda turns each case's name into the test's suffix. GoogleTest requires these to be unique
// and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    IOPaths, BlobStorePlacement,
    ::testing::Values(IOCase{"DirectReadsAtomicRename", {}},
                      IOCase{"FlushAndDropReads", {.directReads = false}},
                      IOCase{"LinkAndUnlinkRename", {.rename = ExclusiveRename::linkAndUnlink}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlobStore, DeferredFolderSyncsHoldEveryFolderAPlacementChangedUntilSynced) {
    StoreFixture fixture;
    DeferredFolderSyncs syncs;
    // A second store over the same layout and I/O, this time with a sync collector. The blob is
    // streamed by the fixture's store and placed by this one, so only the placement can add
    // folders to syncs.
    const BlobStore store(fixture.layout, fixture.io, &syncs);
    const std::string content = "a placed photo";
    auto blob = fixture.streamed(content);
    ASSERT_TRUE(std::holds_alternative<BlobStore::Stored>(store.verifyAndPlace(*blob, digestOf(content))));
    const fs::path shard = fixture.layout.blob(digestOf(content)).parent_path();
    // The new name's folder, and the parents of both new shard folders.
    const std::set<fs::path> changed{shard, shard.parent_path(), fixture.layout.blobStore()};
    EXPECT_EQ(syncs.pending(), changed);

    syncs.syncAll();
    EXPECT_TRUE(syncs.pending().empty());
    // Content already held is recorded as held, so its folder is synced too.
    auto again = fixture.streamed(content);
    ASSERT_TRUE(std::holds_alternative<BlobStore::AlreadyStored>(store.verifyAndPlace(*again, digestOf(content))));
    // No folder was created this time, so the shard alone is pending, not the three folders of the
    // first placement.
    EXPECT_EQ(syncs.pending(), std::set<fs::path>{shard});
}

// addHeld takes a file's path and marks its folder as pending, unless a sync completed since that
// file was noted already covers it. The folder "cd" is missing at first, so its sync fails while
// that of "ab" succeeds, and the two can be told apart.
TEST(BlobStore, AHeldFileIsSyncedForOnlyUntilASyncBegunAfterItWasNotedCompletes) {
    TempDirectory folder;
    const fs::path shard = folder.path() / "ab";
    const fs::path gone = folder.path() / "cd";
    fs::create_directory(shard);
    DeferredFolderSyncs syncs;
    syncs.addHeld(shard / "one");
    syncs.addHeld(gone / "two");
    EXPECT_EQ(syncs.pending(), (std::set<fs::path>{shard, gone}));
    EXPECT_FALSE(thrownText([&] { syncs.syncAll(); }).empty());
    EXPECT_EQ(syncs.pending(), std::set<fs::path>{gone});

    // Synced once after it was noted, a held file adds nothing more; another file in the same
    // folder still does, and so does one whose folder's sync failed.
    syncs.addHeld(shard / "one");
    EXPECT_EQ(syncs.pending(), std::set<fs::path>{gone});
    syncs.addHeld(shard / "three");
    EXPECT_EQ(syncs.pending(), (std::set<fs::path>{shard, gone}));
    fs::create_directory(gone);
    syncs.syncAll();
    syncs.addHeld(gone / "two");
    syncs.addHeld(shard / "three");
    EXPECT_TRUE(syncs.pending().empty());
}

// The missing folder sorts before the existing one, so a pass in path order meets the failure
// first. It must still sync the other folder, and throw with the reason while keeping only the
// failed one. Errno 2 is ENOENT; once the folder exists, a second syncAll clears it.
TEST(BlobStore, AFolderThatCannotBeSyncedStaysPendingAndSaysWhy) {
    StoreFixture fixture;
    DeferredFolderSyncs syncs;
    const fs::path gone = fixture.folder.path() / "a-gone";
    const fs::path later = fixture.folder.path() / "b-later";
    fs::create_directory(later);
    syncs.add(gone);
    syncs.add(later);
    EXPECT_EQ(thrownText([&] { syncs.syncAll(); }), "attachment store I/O: cannot open a folder to sync it (errno 2)");
    // The folder that could be synced is done with.
    EXPECT_EQ(syncs.pending(), std::set<fs::path>{gone});
    fs::create_directory(gone);
    syncs.syncAll();
    EXPECT_TRUE(syncs.pending().empty());
}

// A blob shorter than 32 bytes has a header of just its own length, readable before finish. In the
// longer one, chunks of 1 and 31 bytes fill the header exactly and the next 100 must add nothing.
// The bytes count upwards from 0, so a header taken from a wrong offset would differ.
TEST(BlobStore, HeaderHoldsTheFirst32BytesWhateverTheChunks) {
    StoreFixture fixture;
    auto shortBlob = fixture.store.begin();
    shortBlob->write(asBytes("GIF8"));
    EXPECT_EQ(shortBlob->header(), std::vector<std::uint8_t>({'G', 'I', 'F', '8'}));
    shortBlob->discard();

    std::string content;
    for (int i = 0; i < 132; ++i) content.push_back(static_cast<char>(i));
    auto blob = fixture.store.begin();
    blob->write(asBytes(std::string_view(content).substr(0, 1)));
    blob->write(asBytes(std::string_view(content).substr(1, 31)));
    blob->write(asBytes(std::string_view(content).substr(32, 100)));
    EXPECT_EQ(blob->header(), std::vector<std::uint8_t>(content.begin(), content.begin() + 32));
    EXPECT_EQ(blob->byteCount(), 132);
    EXPECT_EQ(blob->finish(), digestOf(content));
    blob->discard();
}

// The refused write must leave the count at 4 and the file at "kept". A second finish returns the
// same digest, and the blob can still be placed afterwards.
TEST(BlobStore, WriteAfterFinishIsRefusedAndChangesNothing) {
    StoreFixture fixture;
    auto blob = fixture.store.begin();
    blob->write(asBytes("kept"));
    const auto digest = blob->finish();
    EXPECT_EQ(thrownText([&] { blob->write(asBytes("more")); }), "the temporary blob is already finished");
    EXPECT_EQ(blob->byteCount(), 4);
    EXPECT_EQ(blob->finish(), digest);
    EXPECT_EQ(readFile(blob->url()), "kept");
    EXPECT_EQ(fixture.store.verifyAndPlace(*blob, digest), BlobStore::Placement(BlobStore::Stored{digest, 4}));
}

TEST(BlobStore, TemporaryFileAlteredBeforePlacementIsAMismatchAndNothingIsStored) {
    StoreFixture fixture;
    const std::string content = "twenty bytes of data";
    auto blob = fixture.streamed(content);
    // Cuts the file through its path, behind the blob's back. The blob still remembers 20 bytes
    // and their digest, so the mismatch shows only because placement reads the file again: 20
    // bytes expected, 7 found.
    fs::resize_file(blob->url(), 7);
    const auto digest = digestOf(content);
    EXPECT_EQ(fixture.store.verifyAndPlace(*blob, digest),
              BlobStore::Placement(BlobStore::Mismatch{digest, digestOf(content.substr(0, 7)), 20, 7}));
    EXPECT_FALSE(fs::exists(blob->url()));
    EXPECT_FALSE(fs::exists(fixture.layout.blob(digest)));
    // Not even the shard folder exists, so verification comes before any folder is made for the
    // digest.
    EXPECT_FALSE(fs::exists(fixture.layout.blob(digest).parent_path()));
}

// Here the file is intact and both sizes are 16; the digests alone disagree. The result carries
// the claimed digest first and the one found second.
TEST(BlobStore, SourceDigestThatDiffersFromTheBytesIsAMismatch) {
    StoreFixture fixture;
    auto blob = fixture.streamed("what was written");
    const auto claimed = digestOf("what the source said");
    EXPECT_EQ(fixture.store.verifyAndPlace(*blob, claimed),
              BlobStore::Placement(BlobStore::Mismatch{claimed, digestOf("what was written"), 16, 16}));
    EXPECT_FALSE(fs::exists(fixture.layout.blob(claimed)));
}

TEST(BlobStore, RefusesReadsThatMayComeFromThePageCache) {
    StoreFixture fixture;
    auto blob = fixture.streamed("bytes");
    // Set after streaming because it concerns readers only. The reader still works, but reports
    // that caching is on, and the store has to refuse it on that answer.
    fixture.io.refuseCacheBypass = true;
    const std::string sentence = "the verification read could not bypass the page cache (F_NOCACHE)";
    EXPECT_EQ(thrownText([&] { fixture.store.rehash(blob->url()); }), sentence);
    EXPECT_EQ(thrownText([&] { fixture.store.verifyAndPlace(*blob, digestOf("bytes")); }), sentence);
    EXPECT_TRUE(fs::exists(blob->url()));  // left for the caller to discard
    EXPECT_FALSE(fs::exists(fixture.layout.blob(digestOf("bytes"))));
    // One close for the rehash and one for the placement: the refusal must not leak the handle it
    // turned down.
    EXPECT_EQ(fixture.io.readerCloses.load(), 2);
    blob->discard();
    EXPECT_FALSE(fs::exists(blob->url()));
    blob->discard();  // harmless when already gone
}

// The exception passes through rehash with its text unchanged, and the handle is closed exactly
// once on the way out.
TEST(BlobStore, ReadFailureDuringRehashClosesTheHandleAndPropagates) {
    StoreFixture fixture;
    writeFile(fixture.folder / "file", "content");
    fixture.io.failReads = true;
    EXPECT_EQ(thrownText([&] { fixture.store.rehash(fixture.folder / "file"); }),
              "attachment store I/O: read failed (errno " + std::to_string(EIO) + ")");
    EXPECT_EQ(fixture.io.readerCloses.load(), 1);
}

// Two full chunks and 17 bytes make the last read a short one. The pattern repeats every 251
// bytes, so chunks of a power-of-two length would begin at different points in it, and a lost or
// swapped chunk would change the digest.
TEST(BlobStore, RehashReadsAnyFileInWholeChunks) {
    StoreFixture fixture;
    std::string content(BlobStore::chunkSize * 2 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    writeFile(fixture.folder / "big", content);
    EXPECT_EQ(fixture.store.rehash(fixture.folder / "big"),
              (BlobStore::Rehash{digestOf(content), static_cast<std::int64_t>(content.size())}));
}

// An absent file gives nullopt, not an error. A present one reports whether it matches, with the
// digest and size really found: 14 bytes at first, 16 after the overwrite.
TEST(BlobStore, RecheckReportsAbsentMatchingAndChangedFiles) {
    StoreFixture fixture;
    const auto digest = digestOf("stored content");
    EXPECT_EQ(fixture.store.recheck(digest), std::nullopt);
    fixture.place("stored content");
    EXPECT_EQ(fixture.store.recheck(digest), (BlobStore::Recheck{true, digest, 14}));
    writeFile(fixture.layout.blob(digest), "changed content!");
    EXPECT_EQ(fixture.store.recheck(digest), (BlobStore::Recheck{false, digestOf("changed content!"), 16}));
}

TEST(BlobStore, AlreadyHoldsOnlyMatchingStoredContentAndSyncsItsFolder) {
    StoreFixture fixture;
    DeferredFolderSyncs syncs;
    const BlobStore store(fixture.layout, fixture.io, &syncs);
    const std::string content = "a photo sent twice";
    const auto digest = digestOf(content);
    EXPECT_EQ(BlobStore::digestOf(asBytes(content)), digest);
    // The content is 18 bytes long. Asking before it is stored, or later with a size of 17, gives
    // nullopt and must leave no folder pending.
    EXPECT_EQ(store.alreadyHolds(digest, 18), std::nullopt);
    EXPECT_TRUE(syncs.pending().empty());

    fixture.place(content);
    EXPECT_EQ(store.alreadyHolds(digest, 17), std::nullopt);
    EXPECT_TRUE(syncs.pending().empty());
    EXPECT_EQ(store.alreadyHolds(digest, 18), (BlobStore::AlreadyStored{digest, 18}));
    EXPECT_EQ(syncs.pending(), std::set<fs::path>{fixture.layout.blob(digest).parent_path()});
    // Nothing was written for it.
    EXPECT_TRUE(namesIn(fixture.layout.inFlight()).empty());

    // A damaged stored file is not held; the placement that follows tells the damage.
    writeFile(fixture.layout.blob(digest), "a photo sent thrice");
    // Empties the pending set first, so the check below shows that the damaged file added nothing
    // to it.
    syncs.syncAll();
    EXPECT_EQ(store.alreadyHolds(digest, 18), std::nullopt);
    EXPECT_TRUE(syncs.pending().empty());
    fixture.io.failReads = true;
    // An unreadable file is not reported as "not held": the read error reaches the caller.
    EXPECT_EQ(thrownText([&] { store.alreadyHolds(digest, 18); }), "attachment store I/O: read failed (errno 5)");
}

// Avoids StoreFixture, which would create the attachments folder with default permissions before
// begin could.
TEST(BlobStore, BeginCreatesMissingFoldersForTheOwnerOnly) {
    TempDirectory folder;
    ScriptedBlobIO io;
    const ArchiveLayout layout(folder.path());
    // The store is a temporary that is gone after this statement, so the blob must work without
    // it. The layout and io are named objects that outlive the blob.
    auto blob = BlobStore(layout, io).begin();
    EXPECT_EQ(modeOf(layout.attachments()), 0700u);
    EXPECT_EQ(modeOf(layout.inFlight()), 0700u);
    EXPECT_EQ(blob->url().parent_path(), layout.inFlight());
    blob->discard();
}

TEST(BlobStore, CreationFailureSurfacesFromBegin) {
    StoreFixture fixture;
    fixture.io.createErrno = EACCES;
    EXPECT_EQ(thrownText([&] { fixture.store.begin(); }),
              "attachment store I/O: cannot create a temporary blob (errno " + std::to_string(EACCES) + ")");
}

// An error other than EEXIST ends the placement at once. The temporary file is removed, unlike
// after a refused verification read, where it is left to the caller.
TEST(BlobStore, RenameFailureDiscardsTheTemporaryFileAndSaysWhy) {
    StoreFixture fixture;
    fixture.io.moveHook = [](const fs::path&, const fs::path&) { return EACCES; };
    auto blob = fixture.streamed("content");
    EXPECT_EQ(thrownText([&] { fixture.store.verifyAndPlace(*blob, digestOf("content")); }),
              "attachment store I/O: rename into the store failed (errno " + std::to_string(EACCES) + ")");
    EXPECT_FALSE(fs::exists(blob->url()));
    EXPECT_FALSE(fs::exists(fixture.layout.blob(digestOf("content"))));
}

// A competitor that wins the rename and then vanishes, again and again, must not keep the
// writer looping.
TEST(BlobStore, RestartAfterAnExclusiveRenameClashIsBounded) {
    StoreFixture fixture;
    fixture.io.moveHook = [](const fs::path&, const fs::path&) { return EEXIST; };
    auto blob = fixture.streamed("content");
    EXPECT_EQ(thrownText([&] { fixture.store.verifyAndPlace(*blob, digestOf("content")); }),
              "attachment store I/O: rename into the store failed (errno " + std::to_string(EEXIST) + ")");
    // The hook claims a clash but creates no file, so the store finds the name free again and
    // retries. It gives up on the third move and reports EEXIST like another rename failure.
    EXPECT_EQ(fixture.io.moves.load(), 3);
    EXPECT_FALSE(fs::exists(blob->url()));
}

// The loser of a race sees EEXIST and must judge the winner's file, not its own.
TEST(BlobStore, RenameClashWithAnIdenticalFileEndsAlreadyStored) {
    StoreFixture fixture;
    const std::string content = "raced content";
    const auto digest = digestOf(content);
    // Writes the winner's file just before the real move, so the clash comes from the file system
    // itself. Calling real directly keeps the hook from invoking itself through the double.
    fixture.io.moveHook = [&](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        writeFile(to, content);
        return fixture.io.real.moveWithoutReplacing(from, to);
    };
    auto blob = fixture.streamed(content);
    EXPECT_EQ(fixture.store.verifyAndPlace(*blob, digest), BlobStore::Placement(BlobStore::AlreadyStored{digest, 13}));
    EXPECT_FALSE(fs::exists(blob->url()));
}

TEST(BlobStore, KeptCopyStaysUnderItsTemporaryNameWhenSettingAsideFails) {
    StoreFixture fixture;
    const std::string content = "good bytes";
    const auto digest = digestOf(content);
    fixture.place(content);
    writeFile(fixture.layout.blob(digest), "bad bytes!");
    // Set after the first placement, which needs a working move. From here on the rename that
    // would set the good copy aside fails.
    fixture.io.moveHook = [](const fs::path&, const fs::path&) { return EIO; };
    auto blob = fixture.streamed(content);
    EXPECT_EQ(fixture.store.verifyAndPlace(*blob, digest),
              BlobStore::Placement(BlobStore::ExistingCorrupt{digest, digestOf("bad bytes!"), blob->url()}));
    EXPECT_EQ(readFile(blob->url()), content);
}

// Even a correct digest does not help before finish has been called. The blob remains the caller's
// to discard.
TEST(BlobStore, PlacingAnUnfinishedBlobIsRefused) {
    StoreFixture fixture;
    auto blob = fixture.store.begin();
    blob->write(asBytes("half"));
    EXPECT_EQ(thrownText([&] { fixture.store.verifyAndPlace(*blob, digestOf("half")); }),
              "a temporary blob must be finished before it is placed");
    blob->discard();
}

}  // namespace
}  // namespace cobaltmere::archive
