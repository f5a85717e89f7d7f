// The thumbnail cache: one generation per digest, four at a time in order of asking, the files
// it writes and the sentences it logs.
#include "Views/Attachments/ThumbnailCache.h"
#include "Media/MediaHelperPool.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "AppTestEnvironment.h"
#include "MediaFixtures.h"
#include "SilentDisk.h"
#include "TestSupport/RecordingIntervalSink.h"
#include "TestSupport/TempDirectory.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImageReader>
#include <QObject>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace cobaltmere::app {
namespace {

using namespace std::chrono_literals;
using archive::AttachmentInfo;
namespace fixtures = cobaltmere::app::testing;

// Each test runs on a fixture object of its own, so it starts with an empty archive and no
// thumbnail folder.
class ThumbnailCacheTest : public ::testing::Test {
protected:
    // Writes the bytes as a blob under root and describes it as an image attachment. The cache
    // keys on the digest, so a test that wants separate entries has to pass different bytes; a
    // different id alone is not enough.
    AttachmentInfo stored(std::int64_t id, const std::string& bytes) {
        return fixtures::storedAttachment(id, fixtures::storeBlob(root, bytes), "image");
    }
    // Counts every entry but the cache tag, so a temporary file left behind raises the number. The
    // iterator throws when the folder does not exist, so call this only after waitForWrites() has
    // seen a thumbnail written.
    int thumbnailFiles() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root / "thumbnails")) {
            if (entry.path().filename() != "CACHEDIR.TAG") ++count;
        }
        return count;
    }

    // Has to stay above root: members are initialised in order of declaration, and root is taken
    // from this one's path.
    testsupport::TempDirectory archiveFolder{"cobaltmere-thumbnails"};
    std::filesystem::path root = archiveFolder.path();
};

// The alpha flag changes only the pixel format, not the colour. A blue picture in the
// premultiplied format is opaque in every pixel and is still expected as PNG below, so the choice
// of file type follows the format.
QImage picture(QColor colour, bool alpha = false) {
    QImage image(40, 30, alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

TEST_F(ThumbnailCacheTest, TwentyCallersForOneDigestShareOneGenerationAndOneWrite) {
    // Atomic because the drawing function may run on any of the calling threads.
    std::atomic<int> generations{0};
    auto intervals = std::make_shared<testsupport::RecordingIntervalSink>();
    ThumbnailCache cache(root, [&](const AttachmentInfo&, const std::filesystem::path&) -> std::optional<QImage> {
        ++generations;
        // Keeps the one generation open long enough for the other callers to arrive while it runs.
        // Were it instant, late callers would be served from memory and the sharing would go
        // untested.
        std::this_thread::sleep_for(150ms);
        return picture(Qt::green);
    }, intervals);
    const AttachmentInfo attachment = stored(1, "one photo");
    // Sized before the threads start, so the references they hold stay valid and each thread
    // writes an element of its own without a lock.
    std::vector<std::optional<QImage>> results(20);
    std::vector<std::thread> callers;
    for (auto& result : results) callers.emplace_back([&] { result = cache.thumbnail(attachment); });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(generations, 1);
    EXPECT_EQ(intervals->events(), (std::vector<std::string>{"+generate", "-generate"}));
    // Callers get their picture before the file is necessarily on disk, so the count has to wait
    // for the writer.
    cache.waitForWrites();
    EXPECT_EQ(thumbnailFiles(), 1);
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->pixelColor(0, 0), QColor(Qt::green));
    }
    // Then memory serves it, without a generation.
    EXPECT_TRUE(cache.cached(*attachment.sha256));
    EXPECT_TRUE(cache.thumbnail(attachment));
    EXPECT_EQ(generations, 1);
}

// The drawing function stops each drawing until the test grants it a finish. Holding drawings open
// fills the slots and builds the line; granting finishes one by one shows who enters next.
TEST_F(ThumbnailCacheTest, TenDigestsAreMadeFourAtATimeInTheOrderAsked) {
    std::mutex lock;
    std::condition_variable changed;
    int finishesAllowed = 0;
    std::vector<std::int64_t> started;
    int running = 0;
    int mostAtOnce = 0;
    ThumbnailCache cache(root, [&](const AttachmentInfo& attachment, const std::filesystem::path&) -> std::optional<QImage> {
        std::unique_lock guard(lock);
        started.push_back(attachment.id);
        // The high-water mark of drawings in progress, updated under the same lock as the list of
        // starts.
        mostAtOnce = std::max(mostAtOnce, ++running);
        changed.notify_all();
        // Waiting gives up the lock, which lets other drawings enter and be recorded. The test's
        // own waits use the same condition variable, hence notify_all throughout.
        changed.wait(guard, [&] { return finishesAllowed > 0; });
        // Uses up the grant, so one increment lets exactly one drawing end.
        --finishesAllowed;
        --running;
        return picture(Qt::red);
    });
    std::vector<std::thread> callers;
    // However the test ends, every caller is let through and joined.
    const std::shared_ptr<void> letThrough(nullptr, [&](void*) {
        {
            // A shared_ptr built from a null pointer with a deleter still runs the deleter, which
            // makes this a scope guard. It is declared after callers and so runs first: destroying
            // a thread that is still joinable would end the program. A hundred grants are more
            // than the ten drawings can use.
            const std::lock_guard guard(lock);
            finishesAllowed = 100;
        }
        changed.notify_all();
        for (auto& caller : callers) {
            // On the normal path the callers are already joined, and joining twice would throw.
            if (caller.joinable()) caller.join();
        }
    });
    for (int id = 0; id < 10; ++id) {
        const AttachmentInfo attachment = stored(id, "photo " + std::to_string(id));
        // The attachment is copied into the thread because the loop's own variable is gone by the
        // next turn.
        callers.emplace_back([&cache, attachment] { cache.thumbnail(attachment); });
        // Each caller has taken a slot, or its place in the line, before the next one comes.
        testing::waitFor([&] {
            const std::lock_guard guard(lock);
            // No drawing may finish yet, so the two numbers add up to the callers so far. For id
            // 5, four have started and two wait, which makes 6.
            return static_cast<int>(started.size()) + cache.waitingToGenerate() == id + 1;
        });
    }
    {
        std::unique_lock guard(lock);
        // The first four take the four slots at once; which of their threads reaches the drawing
        // first is the scheduler's choice. The rest wait and go in the order asked.
        ASSERT_TRUE(changed.wait_for(guard, testing::patience, [&] { return started.size() == 4; }));
        // Sorted in place, so the comparison of the whole list at the end also holds whichever of
        // the first four came first.
        std::sort(started.begin(), started.end());
        EXPECT_EQ(started, (std::vector<std::int64_t>{0, 1, 2, 3}));
        // One slot at a time: each freed slot lets exactly the next caller in.
        for (std::size_t next = 4; next < 10; ++next) {
            // Any of the four running drawings may take this grant; the order under test is that
            // of the callers waiting for the slot it frees. Waiting for the next start before
            // granting again matters: two slots freed together could record ids 4 and 5 in either
            // order.
            ++finishesAllowed;
            changed.notify_all();
            ASSERT_TRUE(changed.wait_for(guard, testing::patience, [&] { return started.size() == next + 1; }));
        }
        // Six grants were used for ten drawings, so the last four are still held and need theirs
        // before the joins. The lock is given up at the end of this block, or they could never
        // wake.
        finishesAllowed = 100;
    }
    changed.notify_all();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(started, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Equality checks both sides: never more than four at once, and all four slots really used.
    EXPECT_EQ(mostAtOnce, 4);
}

TEST_F(ThumbnailCacheTest, OpaqueThumbnailsAreJPEGAndOthersPNGWrittenPrivately) {
    // Needs no lock, since the two thumbnails are asked for one after the other.
    std::vector<std::filesystem::path> drawnFrom;
    ThumbnailCache cache(root, [&](const AttachmentInfo& attachment, const std::filesystem::path& file) {
        drawnFrom.push_back(file);
        // Only the second attachment gets a format with an alpha channel.
        return std::optional<QImage>(picture(Qt::blue, attachment.id == 2));
    });
    const AttachmentInfo opaque = stored(1, "opaque");
    const AttachmentInfo translucent = stored(2, "translucent");
    ASSERT_TRUE(cache.thumbnail(opaque));
    ASSERT_TRUE(cache.thumbnail(translucent));
    cache.waitForWrites();
    const auto folder = root / "thumbnails";
    EXPECT_TRUE(std::filesystem::exists(folder / (*opaque.sha256 + ".jpg")));
    EXPECT_TRUE(std::filesystem::exists(folder / (*translucent.sha256 + ".png")));
    EXPECT_EQ(thumbnailFiles(), 2) << "no temporary file is left behind";
    // Drawn from the stored files themselves: no preview copy is made for a thumbnail.
    EXPECT_EQ(drawnFrom, (std::vector<std::filesystem::path>{*AttachmentFiles::blobURL(opaque, root),
                                                             *AttachmentFiles::blobURL(translucent, root)}));
    EXPECT_FALSE(std::filesystem::exists(AttachmentFiles::previewFolder(root) / opaque.sha256->substr(0, 16)));
    struct stat attributes {};
    ASSERT_EQ(::stat((folder / (*opaque.sha256 + ".jpg")).c_str(), &attributes), 0);
    // st_mode also holds the file type, which the mask drops. What is left must be read and write
    // for the owner and nothing for anyone else.
    EXPECT_EQ(attributes.st_mode & 0777, 0600u);
}

// The drawing function only counts and fails, so a picture handed out here can only have come from
// a file.
TEST_F(ThumbnailCacheTest, DiskServesJPEGBeforePNGWithoutGenerating) {
    std::atomic<int> generations{0};
    ThumbnailCache cache(root, [&](const AttachmentInfo&, const std::filesystem::path&) -> std::optional<QImage> {
        ++generations;
        return std::nullopt;
    });
    const AttachmentInfo onlyPNG = stored(1, "png only");
    const AttachmentInfo both = stored(2, "both");
    std::filesystem::create_directories(root / "thumbnails");
    const auto save = [&](const std::string& sha, const char* extension, QColor colour) {
        // QImage::save picks the format from the extension. An ASSERT inside a lambda leaves only
        // the lambda, so a failed save is reported but the test runs on.
        ASSERT_TRUE(picture(colour).save(QString::fromStdString((root / "thumbnails" / (sha + extension)).string())));
    };
    save(*onlyPNG.sha256, ".png", Qt::red);
    save(*both.sha256, ".png", Qt::red);
    // The two files for one digest differ in colour to show which was read. The comparison is
    // exact, so the colour in the JPEG has to come through its lossy compression unchanged.
    save(*both.sha256, ".jpg", Qt::white);
    EXPECT_EQ(cache.thumbnail(onlyPNG)->pixelColor(5, 5), QColor(Qt::red));
    EXPECT_EQ(cache.thumbnail(both)->pixelColor(5, 5), QColor(Qt::white));
    EXPECT_EQ(generations, 0);

    // Unverified attachments, and those whose picture cannot be made, get nothing, every time.
    AttachmentInfo unverified = stored(3, "unverified");
    // The blob is stored like the others; only the flag keeps the cache from using it.
    unverified.isVerified = false;
    EXPECT_EQ(cache.thumbnail(unverified), std::nullopt);
    const AttachmentInfo undrawable = stored(4, "undrawable");
    EXPECT_EQ(cache.thumbnail(undrawable), std::nullopt);
    EXPECT_EQ(cache.thumbnail(undrawable), std::nullopt);
    // Both generations belong to the undrawable attachment, asked for twice: a failure is not
    // remembered, and the unverified one never reached the drawing function.
    EXPECT_EQ(generations, 2);
}

TEST_F(ThumbnailCacheTest, FileCutShortIsMadeAgainAndReplaced) {
    std::atomic<int> generations{0};
    ThumbnailCache cache(root, [&](const AttachmentInfo&, const std::filesystem::path&) {
        ++generations;
        return std::optional<QImage>(picture(Qt::green));
    });
    const AttachmentInfo attachment = stored(1, "torn");
    std::filesystem::create_directories(root / "thumbnails");
    const auto file = root / "thumbnails" / (*attachment.sha256 + ".jpg");
    ASSERT_TRUE(picture(Qt::red).save(QString::fromStdString(file.string()), "JPG"));
    const std::string whole = testsupport::readFile(file);
    // The first half keeps a valid JPEG header but loses the end, as a write broken off midway
    // would leave it.
    testsupport::writeFile(file, whole.substr(0, whole.size() / 2));

    // Red was on disk and green is what the generator draws, so green shows that the torn file was
    // not served.
    EXPECT_EQ(cache.thumbnail(attachment)->pixelColor(5, 5), QColor(Qt::green));
    EXPECT_EQ(generations, 1);
    cache.waitForWrites();
    // FF D9 is the JPEG end-of-image marker, so the torn file has been replaced by a complete one.
    EXPECT_TRUE(testsupport::readFile(file).ends_with("\xFF\xD9"));
}

TEST_F(ThumbnailCacheTest, DeletedFolderIsMadeAgainWithItsCacheTag) {
    ThumbnailCache cache(root, [](const AttachmentInfo&, const std::filesystem::path&) {
        return std::optional<QImage>(picture(Qt::gray));
    });
    ASSERT_TRUE(cache.thumbnail(stored(1, "first")));
    cache.waitForWrites();
    // The first write has to be over before this, or the writer could put files back while the
    // folder is being removed.
    std::filesystem::remove_all(root / "thumbnails");
    // A new digest is needed: the first picture is still in memory, and asking for it again would
    // write nothing.
    const AttachmentInfo second = stored(2, "second");
    ASSERT_TRUE(cache.thumbnail(second));
    cache.waitForWrites();
    EXPECT_TRUE(std::filesystem::exists(root / "thumbnails" / (*second.sha256 + ".jpg")));
    // Backup tools recognise a cache folder by a tag file that begins with this signature;
    // whatever follows it is free text.
    EXPECT_TRUE(testsupport::readFile(root / "thumbnails" / "CACHEDIR.TAG")
                    .starts_with("Signature: 8a477f597d28d172789f06886806bc55"));
}

// What a cache does as the program ends: the pictures already made reach the disk, and one made
// afterwards is still handed out but never written, so no writer runs on into the exit.
TEST_F(ThumbnailCacheTest, FinishingWritesWhatIsQueuedAndThenNothingMore) {
    ThumbnailCache cache(root, [](const AttachmentInfo&, const std::filesystem::path&) {
        return std::optional<QImage>(picture(Qt::gray));
    });
    std::vector<AttachmentInfo> made;
    for (int id = 1; id <= 20; ++id) {
        made.push_back(stored(id, "made before the end " + std::to_string(id)));
        // Nothing waits for the writer inside the loop, so files may still be queued when
        // finishWriting() is called.
        ASSERT_TRUE(cache.thumbnail(made.back()));
    }
    cache.finishWriting();
    for (const auto& attachment : made) {
        EXPECT_TRUE(std::filesystem::exists(root / "thumbnails" / (*attachment.sha256 + ".jpg")));
    }
    const AttachmentInfo late = stored(21, "made after the end");
    const auto handedOut = cache.thumbnail(late);
    ASSERT_TRUE(handedOut);
    EXPECT_EQ(handedOut->pixelColor(0, 0), QColor(Qt::gray));
    // Gives a write that was queued by mistake the time to show up before the checks.
    cache.waitForWrites();
    EXPECT_FALSE(std::filesystem::exists(root / "thumbnails" / (*late.sha256 + ".jpg")));
    // The late picture would have made it 21.
    EXPECT_EQ(thumbnailFiles(), 20);
}

// The program's end asks the writes to finish within a limit: a writer asleep on the archive's
// disk while it hangs is left to it, and the end goes on.
TEST_F(ThumbnailCacheTest, FinishingWithinALimitNeverWaitsOnADiskThatHangs) {
    ThumbnailCache cache(root, [](const AttachmentInfo&, const std::filesystem::path&) {
        return std::optional<QImage>(picture(Qt::gray));
    });
    testing::SilentDisk disk;
    // Takes the place of the file write, so the writer sleeps inside the disk's call while it is
    // silent. Set it before the first thumbnail is asked for, because that is what starts the
    // writing.
    cache.writeStandIn = [look = disk.refusal()](const QImage&, const std::string&) { look({}); };
    disk.silence();
    ASSERT_TRUE(cache.thumbnail(stored(1, "written to a disk that hangs")));
    const auto began = std::chrono::steady_clock::now();
    // False means that writes were still outstanding when the 200 ms ran out. A finish that waited
    // for the disk would never return here, as this same thread has to call answer() further down.
    EXPECT_FALSE(cache.finishWriting(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, testing::kSilenceShown);
    // The disk answers again: what was queued is written, and the writer ends.
    disk.answer();
    // Finishing may be asked for again after a time-out. It also gets the writer out of the disk's
    // call before the test ends, where the disk, declared after the cache, is destroyed first.
    EXPECT_TRUE(cache.finishWriting(testing::patience));
}

TEST_F(ThumbnailCacheTest, FailuresToWriteAreLoggedInTheirOwnWords) {
    // Declared before the cache, so it is there for all the cache logs and outlives it.
    testing::CapturedLog log;
    ThumbnailCache cache(root, [](const AttachmentInfo&, const std::filesystem::path&) {
        return std::optional<QImage>(picture(Qt::gray));
    });
    // A file where the folder belongs: the picture is served from memory only.
    testsupport::writeFile(root / "thumbnails", "in the way");
    const AttachmentInfo first = stored(1, "first");
    ASSERT_TRUE(cache.thumbnail(first));
    cache.waitForWrites();
    EXPECT_TRUE(cache.cached(*first.sha256));
    EXPECT_NE(log.text().find("thumbnail folder not created: "), std::string::npos) << log.text();

    // A folder where the file belongs.
    std::filesystem::remove(root / "thumbnails");
    // Another digest, since the first is held in memory and would not be written again.
    const AttachmentInfo second = stored(2, "second");
    // This makes the thumbnail folder as well, so creating the folder succeeds and only putting
    // the file in place can fail, which gives the other message.
    std::filesystem::create_directories(root / "thumbnails" / (*second.sha256 + ".jpg"));
    ASSERT_TRUE(cache.thumbnail(second));
    cache.waitForWrites();
    EXPECT_NE(log.text().find("thumbnail not written for one blob"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(*second.sha256), std::string::npos) << "the log names no digest";
}

// Through a pool whose children are given their next request ahead, as shared() draws: each
// caller gets its own photo's thumbnail and each is written once.
TEST_F(ThumbnailCacheTest, PhotosDrawnThroughPipelinedHelpersEachGetTheirOwnThumbnail) {
    media::MediaHelperPool pool(COBALTMERE_MEDIA_HELPER_HOOKED, 2, testing::patience, 2);
    ThumbnailCache cache(root, pool);
    std::vector<AttachmentInfo> photos;
    // Widths run from 10 to 19 at one height, so a reply handed to the wrong caller shows in its
    // size.
    for (int index = 0; index < 10; ++index) photos.push_back(stored(index, fixtures::png(10 + index, 7, false)));
    std::vector<std::optional<QImage>> results(photos.size());
    std::vector<std::thread> callers;
    for (std::size_t index = 0; index < photos.size(); ++index) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        callers.emplace_back([&, index] { results[index] = cache.thumbnail(photos[index]); });
    }
    for (auto& caller : callers) caller.join();
    for (std::size_t index = 0; index < photos.size(); ++index) {
        ASSERT_TRUE(results[index]) << index;
        // These photos are smaller than a thumbnail and are not enlarged: photo 3 stays 13 by 7.
        EXPECT_EQ(results[index]->size(), QSize(10 + static_cast<int>(index), 7)) << index;
    }
    cache.waitForWrites();
    EXPECT_EQ(thumbnailFiles(), 10);
}

TEST_F(ThumbnailCacheTest, RealPhotoIsMadeUprightByTheHelperFromTheStoredFile) {
    ::setenv("COBALTMERE_MEDIA_HELPER", COBALTMERE_MEDIA_HELPER_HOOKED, 1);
    // Orientation 6 means the stored pixels need a quarter turn. 1200 by 600 becomes 600 by 1200
    // upright, and fitting the longer side to 320 gives 160 by 320.
    const AttachmentInfo photo = stored(1, fixtures::jpegWithOrientation(1200, 600, 6));
    std::optional<QImage> thumbnail;
    QObject context;
    bool delivered = false;
    // Returns before the picture exists; the answer comes later through the callback, which writes
    // to locals of this test, so the wait below has to see it arrive.
    ThumbnailCache::shared(root).request(photo, &context, [&](std::optional<QImage> image) {
        thumbnail = std::move(image);
        delivered = true;
    });
    testing::waitFor([&] { return delivered; });
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->size(), QSize(160, 320));
    // Relies on shared() handing back the same cache for the same root; another one would have no
    // writes to wait for.
    ThumbnailCache::shared(root).waitForWrites();
    EXPECT_TRUE(std::filesystem::exists(root / "thumbnails" / (*photo.sha256 + ".jpg")));
}

// A helper taken over by the file it decoded, played by a stand-in that answers every request
// with a picture of 8192 pixels a side: refused from its header, the helper replaced, and
// nothing kept in memory or written.
TEST_F(ThumbnailCacheTest, APictureLargerThanAThumbnailIsRefusedAndNothingIsKeptOrWritten) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    media::MediaHelperPool pool{COBALTMERE_MEDIA_STAND_IN, 1, fixtures::patience, 1, {"--image-side=8192"}};
    ThumbnailCache cache(root, pool);
    const AttachmentInfo photo = stored(1, fixtures::png(64, 48, false));
    // Starts the helper before the memory baseline is taken, so that its start-up does not count
    // towards the growth.
    pool.warm();
    const fixtures::PeakMemory peak;
    EXPECT_EQ(cache.thumbnail(photo), std::nullopt);
    // At four bytes a pixel, 8192 by 8192 would take 256 MiB, so staying under 4 shows that the
    // pixels were never taken in.
    EXPECT_LT(peak.growth(), 4 * mebibyte) << "the reply cost " << peak.growth() / mebibyte << " MiB";
    EXPECT_EQ(cache.cached(*photo.sha256), std::nullopt);
    EXPECT_EQ(cache.thumbnail(stored(2, fixtures::png(48, 64, false))), std::nullopt);
    EXPECT_EQ(pool.starts(), 2) << "the helper was replaced";
    cache.waitForWrites();
    // Not even the folder exists, because nothing was ever queued for writing.
    EXPECT_FALSE(std::filesystem::exists(root / "thumbnails"));
}

TEST_F(ThumbnailCacheTest, MemoryHoldsPicturesOfManySizesWithinItsBudgetOfBytes) {
    // At four bytes a pixel these range from 16,384 bytes (64 by 64) to 409,600 (320 by 320), and
    // one round of eight comes to 2,117,184. A limit on the number of pictures would therefore say
    // little about memory.
    const QSize sizes[] = {{320, 320}, {320, 240}, {240, 320}, {320, 180}, {160, 160}, {64, 64}, {320, 300}, {300, 300}};
    std::atomic<std::size_t> made{0};
    ThumbnailCache cache(root, [&](const AttachmentInfo&, const std::filesystem::path&) -> std::optional<QImage> {
        // Goes round the sizes, so the ninth picture is 320 by 320 again.
        QImage image(sizes[made++ % std::size(sizes)], QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        return image;
    });
    // Twice the budget in pictures, and more pictures than a cache that counted them would keep.
    std::vector<AttachmentInfo> photos;
    qsizetype given = 0;
    while (given < 2 * ThumbnailCache::memoryBytes) {
        photos.push_back(stored(static_cast<std::int64_t>(photos.size()) + 1, "photo " + std::to_string(photos.size())));
        const std::optional<QImage> image = cache.thumbnail(photos.back());
        ASSERT_TRUE(image);
        given += image->sizeInBytes();
    }
    qsizetype held = 0;
    for (const AttachmentInfo& photo : photos) {
        // cached() only looks and never generates, so the sum covers just the pictures still held.
        if (const std::optional<QImage> image = cache.cached(*photo.sha256)) held += image->sizeInBytes();
    }
    EXPECT_LE(held, ThumbnailCache::memoryBytes) << photos.size() << " pictures";
    // Guards against a cache that meets its budget by throwing nearly everything away.
    EXPECT_GT(held, ThumbnailCache::memoryBytes / 2) << "the memory is used";
    EXPECT_TRUE(cache.cached(*photos.back().sha256)) << "the newest picture is kept";
}

TEST_F(ThumbnailCacheTest, AFileLargerThanAThumbnailCanBeIsRemovedAndMadeAgain) {
    const auto jpeg = [](QSize size) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::white);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "jpg");
        return bytes.toStdString();
    };
    struct Case {
        const char* name;
        std::string file;
    };
    // Each file breaks one limit. The padding alone equals the byte limit, so the picture and the
    // marker take the second file over it; the end marker keeps it from looking cut short, which
    // leaves its length as the only objection.
    const Case cases[] = {
        {"wider than a thumbnail", jpeg({640, 480})},
        // A small picture, and then bytes a reader never looks at, ending as a whole JPEG does.
        {"longer than a thumbnail's file",
         jpeg({40, 30}) + std::string(static_cast<std::size_t>(ThumbnailCache::maximumFileBytes), '\0') + "\xFF\xD9"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::atomic<int> generations{0};
        ThumbnailCache cache(root, [&](const AttachmentInfo&, const std::filesystem::path&) -> std::optional<QImage> {
            ++generations;
            return picture(Qt::green);
        });
        // Both cases share one archive, so the name goes into the bytes to give each its own
        // digest and file.
        const AttachmentInfo attachment = stored(1, std::string("photo ") + test.name);
        const auto file = root / "thumbnails" / (*attachment.sha256 + ".jpg");
        std::filesystem::create_directories(file.parent_path());
        testsupport::writeFile(file, test.file);
        const std::optional<QImage> image = cache.thumbnail(attachment);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), QSize(40, 30));
        // The count is what proves the second case, where the picture inside the oversized file is
        // also 40 by 30.
        EXPECT_EQ(generations, 1);
        cache.waitForWrites();
        EXPECT_LE(static_cast<qint64>(std::filesystem::file_size(file)), ThumbnailCache::maximumFileBytes);
        // Reads the size from the file on disk, which shows that the oversized file itself was
        // replaced.
        EXPECT_EQ(QImageReader(QString::fromStdString(file.string())).size(), QSize(40, 30));
    }
}

}  // namespace
}  // namespace cobaltmere::app
