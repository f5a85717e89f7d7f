// Attachment files: names, extensions, symbols, contact names and the preview copies handed to
// other programs.
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AttachmentOpener.h"
#include "Support/Toast.h"
#include "MediaFixtures.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace cobaltmere::app {
namespace {

using archive::AttachmentInfo;
using archive::CompanionInfo;
namespace fixtures = cobaltmere::app::testing;

// Checks how attachments in the archive become files that other programs may open. The first tests
// are plain tables over the naming rules. The rest run on a temporary archive folder: a test
// stores bytes, describes them as an attachment, asks AttachmentFiles for the stored file or a
// preview copy, then inspects the disk for name, mode, owner and leftovers. Several plant a wrong
// file, link or folder at the path a copy will take before asking for it. The last tests cover
// AttachmentOpener, which builds on those paths and answers with a toast when it has nothing to
// show.
AttachmentInfo described(std::optional<std::string> transferName, std::string kind,
                         std::optional<std::string> uti = std::nullopt, std::optional<std::string> mime = std::nullopt) {
    return AttachmentInfo({.id = 1, .transferName = std::move(transferName), .uti = std::move(uti),
                           .mimeType = std::move(mime), .kind = std::move(kind)});
}

// The last path component is taken, trimmed and cleaned, then given an extension if it has none. A
// name that is only an extension keeps it and gets the stem "Attachment": ".jpg" stays jpg,
// although the image kind alone would give png. A type beats a MIME type, so IMG_0001 with both
// becomes .heic.
TEST(AttachmentFileNames, FromTheTransferNameWithTheTypesExtension) {
    struct Case {
        AttachmentInfo attachment;
        std::string expected;
    };
    // The spaces around "spaced" are a no-break space and an ideographic space in UTF-8, so
    // trimming has to know more than ASCII. In the last row the stem is cut and the extension
    // kept: 250 + 5 characters make 255, the usual limit for one file name on Linux.
    const Case cases[] = {
        {described("Photos/2024/IMG 1.jpg", "image"), "IMG 1.jpg"},
        {described("a:b.txt", "other"), "a-b.txt"},
        {described("  .heic  ", "image"), "Attachment.heic"},
        {described(".jpg", "image"), "Attachment.jpg"},
        {described("folder/", "other"), "folder"},
        {described("", "other"), "Attachment"},
        {described(std::nullopt, "audio"), "Attachment.caf"},
        {described(std::nullopt, "other"), "Attachment"},
        {described("Voice Memo", "audio", "com.apple.coreaudio-format"), "Voice Memo.caf"},
        {described("scan", "other", std::nullopt, "application/pdf"), "scan.pdf"},
        {described("IMG_0001", "image", "public.heic", "image/jpeg"), "IMG_0001.heic"},
        {described("\xC2\xA0" "spaced\xE3\x80\x80", "contact"), "spaced.vcf"},
        {described(std::string(300, 'x') + ".jpeg", "image"), std::string(250, 'x') + ".jpeg"},
    };
    for (const Case& test : cases) {
        // Printing the attachment on failure tells which row broke, as the rows have no names.
        EXPECT_EQ(AttachmentFiles::fileName(test.attachment), test.expected) << test.attachment;
    }
}

// Each source is asked in turn and passes on when it yields no extension. An unknown type falls to
// the MIME type, an unknown MIME type to the kind, and the kind "other" to nothing at all. Types
// and MIME types match in any letter case, as "PUBLIC.PNG" and "Text/VCard" show.
TEST(AttachmentFileNames, ExtensionPrefersTheTypeThenTheMIMETypeThenTheKind) {
    struct Case {
        std::optional<std::string> uti;
        std::optional<std::string> mime;
        std::string kind;
        std::optional<std::string> expected;
    };
    // In the first row all three sources disagree (jpeg, png, mov), so only the right order gives
    // jpeg.
    const Case cases[] = {
        {"public.jpeg", "image/png", "video", "jpeg"},
        {"com.apple.quicktime-movie", std::nullopt, "image", "mov"},
        {"PUBLIC.PNG", std::nullopt, "other", "png"},
        {"com.example.unknown", "application/pdf", "image", "pdf"},
        {"public.image", "image/heic", "image", "heic"},      // known, but with no extension of its own
        {"com.example.unknown", "x-unknown/type", "video", "mov"},
        {std::nullopt, "application/octet-stream", "contact", "vcf"},
        {std::nullopt, "Text/VCard", "other", "vcf"},
        {std::nullopt, std::nullopt, "image", "png"},
        {std::nullopt, std::nullopt, "video", "mov"},
        {std::nullopt, std::nullopt, "audio", "caf"},
        {std::nullopt, std::nullopt, "pdf", "pdf"},
        {std::nullopt, std::nullopt, "contact", "vcf"},
        {std::nullopt, std::nullopt, "other", std::nullopt},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(AttachmentFiles::preferredExtension(described("x", test.kind, test.uti, test.mime)), test.expected)
            << test.uti.value_or("-") << " " << test.mime.value_or("-") << " " << test.kind;
    }
}

// Kinds match exactly: "Image" with a capital and the empty kind both fall back to the plain
// document symbol instead of failing.
TEST(AttachmentFileNames, SymbolsByKind) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"image", "photo"}, {"video", "video"}, {"audio", "waveform"}, {"pdf", "doc.richtext"},
        {"contact", "person.crop.square"}, {"other", "doc"}, {"Image", "doc"}, {"", "doc"},
    };
    for (const auto& [kind, expected] : cases) EXPECT_EQ(AttachmentFiles::symbol(kind), expected) << kind;
}

// Gives each test its own archive folder, and works out where a preview copy belongs without
// asking for the copy, so a test can plant something there first or check that nothing was made.
class AttachmentFilesTest : public ::testing::Test {
protected:
    // The folder is named after the first 16 characters of the content's digest, so attachments
    // with equal bytes share it and differ only in the file name.
    std::filesystem::path previewOf(const std::string& sha256, const std::string& name) const {
        return AttachmentFiles::previewFolder(root) / sha256.substr(0, 16) / name;
    }

    // Must stay declared above root, which is initialised from its path; members are built in
    // order of declaration.
    testsupport::TempDirectory archiveFolder{"cobaltmere-attachments"};
    std::filesystem::path root = archiveFolder.path();
};

// Uses lstat so that a link reports its own mode and not its target's. The mask drops the file
// type bits and keeps the permission and special bits. If the call fails the test is marked failed
// and 0 comes back, since the structure starts zeroed.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat attributes {};
    EXPECT_EQ(::lstat(path.c_str(), &attributes), 0) << path;
    return attributes.st_mode & 07777;
}

// Starts from a card that passes every check and then spoils one condition at a time, so each
// refusal has a single cause.
TEST_F(AttachmentFilesTest, OnlyVerifiedStoredFilesAreUsed) {
    const std::string sha = fixtures::storeBlob(root, fixtures::vCard("Ana Lima", "Lima;Ana"));
    AttachmentInfo card = fixtures::storedAttachment(1, sha, "contact", "Ana.vcf");
    EXPECT_TRUE(AttachmentFiles::blobURL(card, root).has_value());
    EXPECT_EQ(AttachmentFiles::contactName(card, root), "Ana Lima");
    // Without an archive root there is nowhere to look, however good the attachment.
    EXPECT_EQ(AttachmentFiles::blobURL(card, std::nullopt), std::nullopt);

    // The bytes are still on disk under the same digest, so the flag alone must turn the file
    // away.
    AttachmentInfo unverified = card;
    unverified.isVerified = false;
    EXPECT_EQ(AttachmentFiles::blobURL(unverified, root), std::nullopt);
    EXPECT_EQ(AttachmentFiles::namedURL(unverified, root), std::nullopt);
    EXPECT_EQ(AttachmentFiles::contactName(unverified, root), std::nullopt);
    // Nothing earlier in this test asked for a named copy, so a file here could only come from the
    // refused call above. The refusal has to come before any copying.
    EXPECT_FALSE(std::filesystem::exists(previewOf(sha, "Ana.vcf")));

    // The content is still a readable card; the name is withheld because of the kind.
    AttachmentInfo notACard = card;
    notACard.kind = "other";
    EXPECT_EQ(AttachmentFiles::contactName(notACard, root), std::nullopt);
    // A well-formed digest of 64 characters for which no bytes were stored.
    AttachmentInfo gone = fixtures::storedAttachment(2, std::string(64, 'e'), "contact");
    EXPECT_EQ(AttachmentFiles::blobURL(gone, root), std::nullopt);
    // 3 + 61 characters make 64, the length of a real digest, so a check of length alone would let
    // it through. Joined to a path it would climb out of its folder.
    AttachmentInfo badDigest = fixtures::storedAttachment(3, "../" + std::string(61, 'e'), "contact");
    EXPECT_EQ(AttachmentFiles::blobURL(badDigest, root), std::nullopt);
}

// The limit is exclusive: 999,999 bytes are read and 1,000,000 are not.
TEST_F(AttachmentFilesTest, ContactCardsOfAMillionBytesAreNotRead) {
    // The name stands in the second line and the note is padded with x to the wanted size, so both
    // cards hold the same name and differ only in length. Neither has an END line, which reading
    // the name does not need.
    const auto cardOfSize = [](std::size_t size) {
        std::string card = "BEGIN:VCARD\nFN:Big Card\nNOTE:";
        card.resize(size, 'x');
        return card;
    };
    const AttachmentInfo small = fixtures::storedAttachment(1, fixtures::storeBlob(root, cardOfSize(999'999)), "contact");
    const AttachmentInfo large = fixtures::storedAttachment(2, fixtures::storeBlob(root, cardOfSize(1'000'000)), "contact");
    EXPECT_EQ(AttachmentFiles::contactName(small, root), "Big Card");
    EXPECT_EQ(AttachmentFiles::contactName(large, root), std::nullopt);
}

// Two attachments with the same digest but different names get two copies side by side in one
// folder. "copy/of notes.txt" also shows that only the last path component names the copy.
TEST_F(AttachmentFilesTest, PreviewCopiesArePrivateReadOnlyAndShareTheirContentsFolder) {
    const std::string sha = fixtures::storeBlob(root, "same bytes for two names");
    const auto first = AttachmentFiles::namedURL(fixtures::storedAttachment(1, sha, "other", "notes.txt"), root);
    const auto second = AttachmentFiles::namedURL(fixtures::storedAttachment(2, sha, "other", "copy/of notes.txt"), root);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, previewOf(sha, "notes.txt"));
    EXPECT_EQ(*second, previewOf(sha, "of notes.txt"));
    EXPECT_EQ(testsupport::readFile(*second), "same bytes for two names");

    const std::filesystem::path preview = AttachmentFiles::previewFolder(root);
    EXPECT_EQ(preview.filename(), "Preview");
    EXPECT_EQ(preview.parent_path().filename(), "Cobaltmere");
    // Each level from the Cobaltmere folder down to the contents folder is closed to other users,
    // so the names of the copies are private as well as their bytes.
    EXPECT_EQ(modeOf(preview), 0700);
    EXPECT_EQ(modeOf(preview.parent_path()), 0700);
    EXPECT_EQ(modeOf(first->parent_path()), 0700);
    // Read-only even for the owner, so that a program handed the copy does not casually edit
    // something that looks like the archived file.
    EXPECT_EQ(modeOf(*first), 0400);
    // Nothing is left beside the copies.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first->parent_path()), {}), 2);
}

// A copy is reused when its size matches the stored file and made afresh otherwise. The first half
// compares inodes, because a rewritten copy would have the same path and bytes and look no
// different.
TEST_F(AttachmentFilesTest, CopyOfTheRightSizeIsKeptAndAnyOtherReplaced) {
    const std::string sha = fixtures::storeBlob(root, "twelve bytes");
    const AttachmentInfo attachment = fixtures::storedAttachment(1, sha, "other", "kept.txt");
    const auto copy = AttachmentFiles::namedURL(attachment, root);
    ASSERT_TRUE(copy);
    struct stat before {};
    ::stat(copy->c_str(), &before);
    ASSERT_EQ(AttachmentFiles::namedURL(attachment, root), copy);
    struct stat again {};
    ::stat(copy->c_str(), &again);
    EXPECT_EQ(again.st_ino, before.st_ino) << "a copy of the right size is kept";

    // A truncated copy is replaced.
    ::chmod(copy->c_str(), 0600);
    ::truncate(copy->c_str(), 3);
    // The copy now has 3 bytes against 12 stored. The mode was loosened above because a 0400 file
    // cannot be truncated by an ordinary user; the new copy must come back with 0400, not with the
    // loosened mode.
    ASSERT_EQ(AttachmentFiles::namedURL(attachment, root), copy);
    EXPECT_EQ(testsupport::readFile(*copy), "twelve bytes");
    EXPECT_EQ(modeOf(*copy), 0400);
}

// Two plants are tried, a link in place of the copy and a link in place of its folder. Each time
// the link must be replaced and its target left as it was.
TEST_F(AttachmentFilesTest, PlantedFilesAndLinksAreNeverServed) {
    const std::string secret = (archiveFolder / "secret").string();
    testsupport::writeFile(secret, "not yours!!!");  // as long as the content below
    const std::string sha = fixtures::storeBlob(root, "the real bytes");
    const AttachmentInfo attachment = fixtures::storedAttachment(1, sha, "other", "planted.txt");
    const std::filesystem::path target = previewOf(sha, "planted.txt");
    // The folder is made in the state a real copy would leave it in, mode 0700, so that the link
    // inside is the only thing out of order.
    std::filesystem::create_directories(target.parent_path());
    ::chmod(target.parent_path().c_str(), 0700);

    // A link under the copy's name, to a file of the right size.
    testsupport::writeFile(secret, std::string(14, 's'));
    // The link's target holds 14 bytes, as many as "the real bytes". A size check that followed
    // the link would take it for a finished copy.
    std::filesystem::create_symlink(secret, target);
    ASSERT_EQ(AttachmentFiles::namedURL(attachment, root), target);
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(testsupport::readFile(target), "the real bytes");
    // Unchanged contents show that the link itself was replaced; writing through it would have put
    // the real bytes here.
    EXPECT_EQ(testsupport::readFile(secret), std::string(14, 's'));

    // A link in place of the contents folder is replaced by a folder of our own.
    const std::string otherSha = fixtures::storeBlob(root, "other bytes");
    const std::filesystem::path elsewhere = archiveFolder / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The parent of this link exists because the first half of the test created the preview
    // folder; creating the link would fail without it.
    std::filesystem::create_symlink(elsewhere, previewOf(otherSha, "x").parent_path());
    const auto other = AttachmentFiles::namedURL(fixtures::storedAttachment(2, otherSha, "other", "x.txt"), root);
    ASSERT_TRUE(other);
    EXPECT_FALSE(std::filesystem::is_symlink(other->parent_path()));
    // An empty folder shows that no copy, not even a temporary one, was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// A foreign file is replaced, but a foreign folder makes the whole request fail. Root could write
// into that folder all the same, so the refusal must come from looking at the owner and not from a
// failed write.
TEST_F(AttachmentFilesTest, FilesAndFoldersOfAnotherUserAreNeverServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user, as the planted files here are";
    const std::string sha = fixtures::storeBlob(root, "the real bytes");
    const AttachmentInfo attachment = fixtures::storedAttachment(1, sha, "other", "planted.txt");
    const std::filesystem::path target = previewOf(sha, "planted.txt");
    std::filesystem::create_directories(target.parent_path());
    ::chmod(target.parent_path().c_str(), 0700);

    // A file of the right size that belongs to someone else.
    testsupport::writeFile(target, std::string(14, 'p'));
    // The size already matches the stored 14 bytes, so the owner is what marks this file as not
    // reusable. 65534 only has to differ from the user running the test.
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(AttachmentFiles::namedURL(attachment, root), target);
    EXPECT_EQ(testsupport::readFile(target), "the real bytes");

    // A contents folder that belongs to someone else is refused.
    const std::string foreignSha = fixtures::storeBlob(root, "foreign bytes");
    const std::filesystem::path foreign = previewOf(foreignSha, "x").parent_path();
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(AttachmentFiles::namedURL(fixtures::storedAttachment(3, foreignSha, "other", "y.txt"), root), std::nullopt);
}

// A copy is written under a temporary name and gets its final name when complete. The test kills a
// process in the middle of the copy and looks at what remains, then copies again in the parent.
TEST_F(AttachmentFilesTest, CopyCutShortLeavesNothingUnderTheFinalName) {
    const std::string sha = fixtures::storeBlob(root, std::string(1 << 20, 'b'));
    const AttachmentInfo attachment = fixtures::storedAttachment(1, sha, "other", "large.bin");
    const std::filesystem::path target = previewOf(sha, "large.bin");
    // The file size limit and the signal must hit a separate process, since either would end the
    // test run itself. The blob of 1 MiB is stored before the fork, outside the limit of 65,536
    // bytes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The kernel stops the copy by SIGXFSZ once 64 KiB are written.
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Not expected to return. If it does, the child leaves with _exit, which runs no
        // destructors or test reporting of the copied process, and the parent sees a normal exit
        // and fails.
        AttachmentFiles::namedURL(attachment, root);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy should have been cut short";
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_FALSE(std::filesystem::exists(target));

    // What the cut copy left under its temporary name goes once it is an hour old.
    std::vector<std::filesystem::path> leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) leftovers.push_back(entry.path());
    // Exactly one leftover proves that the copy had really begun, so the missing final name is not
    // just a copy that never started.
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_TRUE(leftovers[0].filename().string().starts_with(".partial-"));
    // Set two hours back to be past the one hour limit without waiting.
    std::filesystem::last_write_time(leftovers[0], std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

    const auto copy = AttachmentFiles::namedURL(attachment, root);
    ASSERT_EQ(copy, target);
    EXPECT_EQ(std::filesystem::file_size(target), 1u << 20);
    // The cleanup happens as part of the next request for a copy in the same folder; nothing else
    // is called here.
    EXPECT_FALSE(std::filesystem::exists(leftovers[0]));
}

// The motion part gets the still's stem, so that both files lie under matching names. Its folder
// is that of its own digest, not the still's.
TEST_F(AttachmentFilesTest, MotionPartIsNamedAfterItsStill) {
    const std::string still = fixtures::storeBlob(root, "still photo");
    const std::string motion = fixtures::storeBlob(root, "motion video");
    AttachmentInfo photo = fixtures::storedAttachment(1, still, "image", "IMG_0001.HEIC");
    photo.companions = {CompanionInfo{.name = "x/IMG_0001.MOV", .role = "live_photo_motion", .state = "verified",
                                      .sha256 = motion, .byteCount = 12, .kind = "video"}};
    EXPECT_EQ(AttachmentFiles::motionURL(photo, root), previewOf(motion, "IMG_0001.MOV"));
    // A companion name without an extension: the stem comes from IMG_0001.HEIC and mov from the
    // kind "video".
    photo.companions[0].name = "motion";
    EXPECT_EQ(AttachmentFiles::motionURL(photo, root), previewOf(motion, "IMG_0001.mov"));
    EXPECT_EQ(testsupport::readFile(previewOf(motion, "IMG_0001.mov")), "motion video");

    // The digest and the stored bytes are still there; the state word alone withholds the motion.
    photo.companions[0].state = "missing";
    EXPECT_EQ(AttachmentFiles::motionURL(photo, root), std::nullopt);
    photo.companions[0].state = "verified";
    // The motion is verified again, but an unverified still takes its motion down with it.
    photo.isVerified = false;
    EXPECT_EQ(AttachmentFiles::motionURL(photo, root), std::nullopt);
}

// Keeps what it is asked to show instead of opening a file manager. Both overloads add to revealed
// but only the second adds to names, so one entry in names proves that the call carrying file
// names was used.
class RecordingRevealer final : public FileRevealer {
public:
    void reveal(const std::vector<std::filesystem::path>& files) override { revealed.push_back(files); }
    void reveal(const std::vector<std::filesystem::path>& files, const std::vector<std::string>& fileNames) override {
        revealed.push_back(files);
        names.push_back(fileNames);
    }
    std::vector<std::vector<std::filesystem::path>> revealed;
    std::vector<std::vector<std::string>> names;
};

// One stored file is enough to reveal, even behind a missing one, and then no toast appears. With
// none stored, a missing attachment decides the words over a pending one, wherever it stands in
// the list.
TEST_F(AttachmentFilesTest, RevealShowsOnlyStoredFilesOrSaysWhyNot) {
    const AttachmentInfo stored = fixtures::storedAttachment(1, fixtures::storeBlob(root, "stored"), "other", "a.txt");
    AttachmentInfo missing = described("b.txt", "other");
    missing.state = "missing";
    const AttachmentInfo pending = described("c.txt", "other");
    struct Case {
        std::vector<AttachmentInfo> attachments;
        bool reveals;
        std::optional<QString> toast;
    };
    const Case cases[] = {
        {{missing, stored}, true, std::nullopt},
        {{pending, missing}, false, "That attachment is not in the archive: it was not in the last backup."},
        {{pending}, false, "That attachment has no verified copy in the archive yet."},
        {{}, false, "That attachment has no verified copy in the archive yet."},
    };
    for (const Case& test : cases) {
        // Made anew for each case, so a toast or a call from one row cannot satisfy the next.
        ToastCenter toasts;
        RecordingRevealer revealer;
        AttachmentOpener::reveal(test.attachments, root, toasts, revealer);
        if (test.reveals) {
            ASSERT_EQ(revealer.revealed.size(), 1u);
            // The stored file itself is revealed, not a preview copy of it.
            EXPECT_EQ(revealer.revealed[0], std::vector<std::filesystem::path>{*AttachmentFiles::blobURL(stored, root)});
            // The stored file's own name goes with it, for a fallback that lists where it is.
            ASSERT_EQ(revealer.names.size(), 1u);
            EXPECT_EQ(revealer.names[0], std::vector<std::string>{"a.txt"});
        } else {
            EXPECT_TRUE(revealer.revealed.empty());
        }
        ASSERT_EQ(toasts.current().has_value(), test.toast.has_value());
        if (test.toast) {
            EXPECT_EQ(toasts.current()->text, *test.toast);
            EXPECT_EQ(toasts.current()->kind, Toast::Kind::info);
            EXPECT_EQ(toasts.current()->seconds, 3);
        }
    }
}

// Three attachments give three paths: two for the Live Photo, none for the missing one, one for
// the PDF. The order of the request is kept, with the motion directly after its still.
TEST_F(AttachmentFilesTest, PreviewListHoldsEachCopyThenItsMotionPart) {
    const std::string still = fixtures::storeBlob(root, "live still");
    const std::string motion = fixtures::storeBlob(root, "live motion");
    AttachmentInfo live = fixtures::storedAttachment(1, still, "image", "IMG_0002.HEIC");
    live.companions = {CompanionInfo{.name = "IMG_0002.MOV", .role = "live_photo_motion", .state = "verified",
                                     .sha256 = motion, .byteCount = 11, .kind = "video"}};
    const AttachmentInfo other = fixtures::storedAttachment(2, fixtures::storeBlob(root, "doc"), "pdf", "doc.pdf");
    AttachmentInfo missing = described("gone.jpg", "image");
    missing.state = "missing";

    ToastCenter toasts;
    EXPECT_EQ(AttachmentOpener::previewURLs({live, missing, other}, root, toasts),
              (std::vector<std::filesystem::path>{previewOf(still, "IMG_0002.HEIC"), previewOf(motion, "IMG_0002.MOV"),
                                                  previewOf(*other.sha256, "doc.pdf")}));
    // The missing attachment is passed over silently as long as something can be previewed.
    EXPECT_FALSE(toasts.current());

    // An empty request gives no toast, unlike reveal, which answers an empty list with a sentence.
    EXPECT_TRUE(AttachmentOpener::previewURLs({}, root, toasts).empty());
    EXPECT_FALSE(toasts.current());
    EXPECT_TRUE(AttachmentOpener::previewURLs({missing}, root, toasts).empty());
    EXPECT_EQ(toasts.current()->text, "That attachment is not in the archive: it was not in the last backup.");
    // The toast center still holds the previous sentence, so the check below also shows that the
    // new toast took its place.
    EXPECT_TRUE(AttachmentOpener::previewURLs({described("x", "other")}, root, toasts).empty());
    EXPECT_EQ(toasts.current()->text, "That attachment has no verified copy to preview.");
}

}  // namespace
}  // namespace cobaltmere::app
