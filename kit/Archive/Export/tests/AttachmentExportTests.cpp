/*
 * Checks how attachments are copied out of an archive into a plain folder: the names the copies
 * get, the digest check, the failures reported and the motion file that goes with a still. The
 * tests of successful copies build a small archive on disk, read its attachments back through
 * ArchiveReader and hand them to AttachmentExport::copy with a temporary folder as target. They
 * compare the returned lists as well as the files left in the folder.
 */
#include "Archive/Export/AttachmentExport.h"
#include "Archive/Export/tests/ExportFixture.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace cobaltmere::archive {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

AttachmentInfo named(std::optional<std::string> transferName) {
    return AttachmentInfo(AttachmentInfo::Fields{.id = 1, .transferName = std::move(transferName)});
}

// The last non-empty piece of the path is kept, so dir/ gives dir. A colon becomes a hyphen, and
// blanks and leading dots are trimmed. When nothing is left, as with / or ..., the name falls back
// to Attachment.
TEST(AttachmentExport, DefaultFileNamesAreTheLastPieceMadeSafe) {
    const struct {
        std::optional<std::string> transferName;
        std::string expected;
    } cases[] = {
        {"a/b/Report.pdf", "Report.pdf"},   {"Photo:1.jpg", "Photo-1.jpg"}, {" ..hidden.txt ", "hidden.txt"},
        {"/", "Attachment"},                {std::nullopt, "Attachment"},  {"notes", "notes"},
        {"dir/", "dir"},                    {"...", "Attachment"},         {"\n IMG 1.HEIC\t", "IMG 1.HEIC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AttachmentExport::defaultFileName(named(c.transferName)), c.expected) << c.expected;
}

TEST(AttachmentExport, FreeNamesCountUpFromTwoAndKeepTheExtension) {
    std::set<std::string> taken{"photo.jpg", "notes", "img_0001.jpg"};
    // unique adds the name it returns to the set, which is why the same request gives 2 and then
    // 3.
    EXPECT_EQ(AttachmentExport::unique("photo.jpg", taken), "photo 2.jpg");
    EXPECT_EQ(AttachmentExport::unique("photo.jpg", taken), "photo 3.jpg");
    EXPECT_EQ(AttachmentExport::unique("notes", taken), "notes 2");
    EXPECT_EQ(AttachmentExport::unique("IMG_0001.JPG", taken), "IMG_0001.JPG") << "letter case counts";
    // Free at first, and recorded by this call. Asked for again, it gets the number before the
    // last dot, so .tar counts as part of the stem.
    EXPECT_EQ(AttachmentExport::unique("archive.tar.gz", taken), "archive.tar.gz");
    EXPECT_EQ(AttachmentExport::unique("archive.tar.gz", taken), "archive.tar 2.gz");
}

// Members are initialised in the order declared, so the fixture must stay first, then the message
// whose id the two attachments need. Both attachments share one file name but differ in content,
// which forces a naming clash.
struct StoredPair {
    exporttests::ExportFixture fixture;
    std::int64_t message = fixture.text(u"", 100);
    std::int64_t first = fixture.storedAttachment(message, "IMG_0001.JPG", "first picture");
    std::int64_t second = fixture.storedAttachment(message, "IMG_0001.JPG", "second picture");

    std::vector<AttachmentInfo> attachments() {
        ArchiveReader reader(fixture.archive.root());
        return reader.message(message)->attachments;
    }
};

TEST(AttachmentExport, CopiesNeverOverwriteAndAreProvenByTheirDigest) {
    StoredPair stored;
    const std::vector<AttachmentInfo> attachments = stored.attachments();
    ASSERT_EQ(attachments.size(), 2u);
    testsupport::TempDirectory out;
    const ArchiveLayout layout(stored.fixture.archive.root());

    const auto firstRun = AttachmentExport::copy(attachments, layout, out / "nested" / "folder");
    // The second run has the same target, so it must step around the two files the first one left
    // and goes on to 3 and 4.
    const auto secondRun = AttachmentExport::copy(attachments, layout, out / "nested" / "folder");

    EXPECT_TRUE(firstRun.failures.empty());
    EXPECT_TRUE(secondRun.failures.empty());
    std::vector<std::string> names;
    for (const auto* run : {&firstRun, &secondRun})
        for (const auto& exported : run->exported) names.push_back(exported.url.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"IMG_0001.JPG", "IMG_0001 2.JPG", "IMG_0001 3.JPG", "IMG_0001 4.JPG"}));
    EXPECT_EQ(readFile(out / "nested/folder/IMG_0001.JPG"), "first picture");
    EXPECT_EQ(readFile(out / "nested/folder/IMG_0001 4.JPG"), "second picture");
    // 14 is the byte count of "second picture"; the last field is empty because this is not a
    // companion file.
    EXPECT_EQ(firstRun.exported[1],
              (AttachmentExport::Exported{stored.second, out / "nested/folder/IMG_0001 2.JPG",
                                          *attachments[1].sha256, 14, std::nullopt}));
}

TEST(AttachmentExport, RemovesACopyThatDoesNotMatchItsDigest) {
    StoredPair stored;
    const auto attachments = stored.attachments();
    // The stored file of the first picture is altered on disk after it was verified.
    const fs::path blob = ArchiveLayout(stored.fixture.archive.root())
                              .blob(*messagesource::SHA256Digest::fromHex(*attachments[0].sha256));
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    testsupport::writeFile(blob, "tampered");
    testsupport::TempDirectory out;

    const auto result = AttachmentExport::copy(attachments, ArchiveLayout(stored.fixture.archive.root()), out.path());

    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].description(), "IMG_0001.JPG did not copy intact");
    EXPECT_FALSE(fs::exists(out / "IMG_0001.JPG"));
    // One bad copy does not end the run. The second picture is still exported, and as 2, because
    // the first keeps its claim on the plain name after its copy is deleted.
    ASSERT_EQ(result.exported.size(), 1u);
    EXPECT_EQ(result.exported[0].url, out / "IMG_0001 2.JPG") << "the name stays taken";
}

TEST(AttachmentExport, ReportsWhatIsNotInTheArchiveAndAFolderThatCannotBeMade) {
    AttachmentInfo unverified = named("a.jpg");
    AttachmentInfo shortDigest = named("b.jpg");
    shortDigest.isVerified = true;
    // Marked verified, but with 63 hex digits where a SHA-256 digest has 64, so it cannot name a
    // stored file.
    shortDigest.sha256 = std::string(63, 'a');
    testsupport::TempDirectory out;
    int namings = 0;
    const auto namer = [&](const AttachmentInfo& attachment) {
        ++namings;
        return AttachmentExport::defaultFileName(attachment);
    };

    const auto result = AttachmentExport::copy({unverified, shortDigest}, ArchiveLayout(out.path()), out / "f", namer);
    EXPECT_EQ(result.failures, (std::vector{AttachmentExport::Failure::notInArchive("a.jpg"),
                                            AttachmentExport::Failure::notInArchive("b.jpg")}));
    EXPECT_EQ(result.failures[0].description(), "a.jpg is not in the archive");
    // The namer is asked even for attachments that are reported missing, and the target folder is
    // made although nothing lands in it.
    EXPECT_EQ(namings, 2);
    EXPECT_TRUE(fs::is_empty(out / "f"));

    // A plain file where the folder's parent should be: every attachment fails alike.
    testsupport::writeFile(out / "file", "x");
    const auto blocked = AttachmentExport::copy({unverified, shortDigest}, ArchiveLayout(out.path()), out / "file/sub");
    ASSERT_EQ(blocked.failures.size(), 2u);
    // The same two attachments now fail as io instead of notInArchive: a target folder that cannot
    // be made takes precedence over what the archive lacks.
    EXPECT_EQ(blocked.failures[0].kind, AttachmentExport::Failure::Kind::io);
    EXPECT_EQ(blocked.failures[0].reason, blocked.failures[1].reason);
    EXPECT_EQ(blocked.failures[1].description(), "b.jpg could not be copied: " + blocked.failures[1].reason);
}

// One attachment gives two exported entries, the still and then its companion. The occupied
// IMG_0001.HEIC pushes the still to the stem IMG_0001 2, and the motion file takes that stem with
// its own .MOV although IMG_0001.MOV was free, so the pair stays together.
TEST(AttachmentExport, ALivePhotoMotionFileFollowsItsStillUnderTheSameStem) {
    exporttests::ExportFixture fixture;
    const std::int64_t message = fixture.text(u"", 100);
    const std::int64_t still = fixture.storedAttachment(message, "IMG_0001.HEIC", "still");
    const std::string motion = fixture.archive.storeBlob("motion", "video");
    fixture.archive.addCompanion({.attachmentID = still, .name = "Library/SMS/IMG_0001.MOV", .sha256 = motion});
    const std::vector<AttachmentInfo> attachments =
        ArchiveReader(fixture.archive.root()).message(message)->attachments;
    testsupport::TempDirectory out;
    testsupport::writeFile(out / "IMG_0001.HEIC", "someone else's file");

    const auto result = AttachmentExport::copy(attachments, ArchiveLayout(fixture.archive.root()), out.path());

    ASSERT_EQ(result.exported.size(), 2u);
    EXPECT_EQ(result.exported[0].url, out / "IMG_0001 2.HEIC");
    EXPECT_EQ(result.exported[1],
              (AttachmentExport::Exported{still, out / "IMG_0001 2.MOV", motion, 6, "Library/SMS/IMG_0001.MOV"}));
    EXPECT_EQ(readFile(out / "IMG_0001.HEIC"), "someone else's file");
    EXPECT_EQ(readFile(out / "IMG_0001 2.MOV"), "motion");
}

TEST(AttachmentExport, TellsWhenAStoredFileWasLastVerified) {
    testsupport::FixtureArchive fixture;
    const std::string digest = fixture.storeBlob("content");
    ArchiveReader reader(fixture.root());
    EXPECT_EQ(AttachmentExport::verifiedDate(reader, digest), archiveDate(1'700'000'200.0));
    // A digest with no verification on record gives an empty result, not an error.
    EXPECT_EQ(AttachmentExport::verifiedDate(reader, testsupport::fixtureDigest('e')), std::nullopt);
}

}  // namespace
}  // namespace cobaltmere::archive
