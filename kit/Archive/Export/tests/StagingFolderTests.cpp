/*
 * Checks that staging folders are closed to other users, land under the expected parent folder and
 * are removed once nobody uses them, both on their own and with a page exported into them. Each
 * test makes a temporary root, points the two XDG variables at it through StagingPlace, and makes
 * its staging folders only then. Destruction runs in reverse, so the folders go while the
 * variables still stand, and the root goes after both. Two tests fork a child that reports its
 * folders through a pipe and is then killed, which skips its destructors and leaves the parent
 * something for removeStale to find.
 */
#include "Archive/Export/AttachmentExport.h"
#include "Archive/Export/ConversationExporter.h"
#include "Archive/Export/StagingFolder.h"
#include "Archive/Export/tests/ExportFixture.h"
#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace cobaltmere::archive {
namespace {

namespace fs = std::filesystem;

// Points the staging place at folders of the test's own, and puts the variables back after.
class StagingPlace {
public:
    explicit StagingPlace(const testsupport::TempDirectory& root, bool usableRuntime = true) {
        // Both values are saved before either variable is changed. An unset variable is kept as
        // nullopt, apart from one set to an empty string, so that the destructor can unset it
        // again.
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
        }
        // Just the runtime folder is made here. The cache folder is left missing, so a test that
        // stages there also covers its creation.
        fs::create_directories(root / "runtime");
        // A runtime folder others can enter is no private place.
        ::chmod((root / "runtime").c_str(), usableRuntime ? 0700 : 0755);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }
    ~StagingPlace() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Uses lstat, so a symbolic link would be judged itself and not by its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits, so a stray special bit fails a
// comparison with 0700 too. If lstat fails, the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& path) {
    struct stat attributes {};
    EXPECT_EQ(::lstat(path.c_str(), &attributes), 0) << path;
    EXPECT_EQ(attributes.st_uid, ::geteuid()) << path;
    return attributes.st_mode & 07777;
}

TEST(StagingFolder, IsPrivateInTheRuntimeFolderAndGoesWithItsObject) {
    testsupport::TempDirectory root;
    const StagingPlace place(root);
    fs::path made;
    {
        const StagingFolder staging;
        made = staging.path();
        EXPECT_EQ(made.parent_path(), root / "runtime" / "Cobaltmere");
        EXPECT_EQ(modeOf(made.parent_path()), 0700u);
        EXPECT_EQ(modeOf(made), 0700u);
        const fs::path file = staging.privateFile("print.pdf");
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_THROW(staging.privateFile("print.pdf"), std::system_error) << "made exclusively";
    }
    // The folder still held print.pdf when the inner scope ended, so the destructor has to remove
    // contents as well as the folder.
    EXPECT_FALSE(fs::exists(made));
}

// With the runtime folder at mode 0755, staging moves to the cache. The mode is checked at three
// levels, Cobaltmere, Staging and the folder itself, because the cache path has one level more
// than the runtime path.
TEST(StagingFolder, FallsBackToThePrivateCacheWhenTheRuntimeFolderIsNotPrivate) {
    testsupport::TempDirectory root;
    const StagingPlace place(root, false);
    const StagingFolder staging;
    EXPECT_EQ(staging.path().parent_path(), root / "cache" / "Cobaltmere" / "Staging");
    EXPECT_EQ(modeOf(root / "cache" / "Cobaltmere"), 0700u);
    EXPECT_EQ(modeOf(staging.path().parent_path()), 0700u);
    EXPECT_EQ(modeOf(staging.path()), 0700u);
}

TEST(StagingFolder, LaunchCleanupRemovesAKilledRunsFolderButNotALiveOne) {
    testsupport::TempDirectory root;
    const StagingPlace place(root);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child inherits the changed environment, so it stages under the same root as the parent.
    // It leaves through _exit or a signal and so never runs the parent's copied destructors, which
    // would act on the shared root.
    if (child == 0) {
        // A print in another process, killed while its page and printed file are staged.
        const StagingFolder staging;
        staging.privateFile("print.pdf");
        // Sent only after the folder and its file exist, so once the parent has read the newline
        // it can kill the child without racing its setup.
        const std::string path = staging.path().string() + "\n";
        if (::write(report[1], path.data(), path.size()) < 0) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent has closed its own writing end, so a child that dies early ends this loop with
    // end of file instead of blocking it, and the path stays empty.
    std::string path;
    char character = 0;
    while (::read(report[0], &character, 1) == 1 && character != '\n') path.push_back(character);
    ::close(report[0]);
    ASSERT_FALSE(path.empty());
    // Made after the fork, so it belongs to the parent alone and stays in use through both
    // cleanups below.
    const StagingFolder ours;

    EXPECT_EQ(StagingFolder::removeStale(), 0) << "both folders are held";
    EXPECT_TRUE(fs::exists(path));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL runs no destructor, and waitpid has already confirmed the child's end, so whatever
    // it held is released before the next cleanup.
    EXPECT_TRUE(fs::exists(fs::path(path) / "print.pdf")) << "a killed run leaves its folder";
    // The count covers removed folders: 0 while both processes live, 1 now that the child is dead
    // and the parent still holds its own.
    EXPECT_EQ(StagingFolder::removeStale(), 1);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(ours.path())) << "this run's folder is in use";
}

// Copies of attachments can outgrow the runtime folder, a small memory file system on most
// desktops: they are staged in the private cache even when the runtime folder is usable, and a
// killed run's copies there go at the next launch as well.
TEST(StagingFolder, CopiesGoToThePrivateCacheAndAKilledRunsCopiesGoAtLaunch) {
    testsupport::TempDirectory root;
    const StagingPlace place(root);
    // Asking for the cache by name gives the cache path although the runtime folder is usable
    // here, unlike the fallback test, where the runtime folder had to be unfit.
    EXPECT_EQ(StagingFolder::place(StagingFolder::Place::privateCache), root / "cache" / "Cobaltmere" / "Staging");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const StagingFolder page;
        const StagingFolder copies(StagingFolder::Place::privateCache);
        const std::string paths = page.path().string() + "\n" + copies.path().string() + "\n";
        if (::write(report[1], paths.data(), paths.size()) < 0) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    // Starts with one empty string, and each newline opens another. Two complete paths therefore
    // make three entries, the last one empty, which ends the loop; a child that fails midway
    // leaves fewer and is caught by the size check.
    std::vector<std::string> paths(1);
    char character = 0;
    while (paths.size() < 3 && ::read(report[0], &character, 1) == 1) {
        if (character == '\n') paths.emplace_back();
        else paths.back().push_back(character);
    }
    ::close(report[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(fs::path(paths[0]).parent_path(), root / "runtime" / "Cobaltmere");
    EXPECT_EQ(fs::path(paths[1]).parent_path(), root / "cache" / "Cobaltmere" / "Staging");
    EXPECT_EQ(modeOf(paths[1]), 0700u);

    // One call sweeps both places: it counts the page's folder under runtime and the copies'
    // folder under cache.
    EXPECT_EQ(StagingFolder::removeStale(), 2);
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_FALSE(fs::exists(paths[1]));
}

// Passing ownerOnly has to reach everything the export makes: 0600 for the page, 0700 for the
// attachments folder and 0600 for the copied file.
TEST(StagingFolder, APageStagedForTheOwnerAloneIsPrivateWithItsAttachments) {
    exporttests::ExportFixture fixture;
    const std::int64_t message = fixture.text(u"hello", 100);
    fixture.storedAttachment(message, "IMG_0001.JPG", "a picture");
    ArchiveReader reader(fixture.archive.root());
    testsupport::TempDirectory root;
    const StagingPlace place(root);
    const StagingFolder staging;

    const ConversationExporter::HTMLResult result =
        ConversationExporter::writeHTML(reader, reader.conversations(ConversationSort::name).at(0),
                                        staging.path() / "Anna.html", archiveDate(1'700'000'000),
                                        AttachmentExport::FileAccess::ownerOnly);

    // These two are ASSERTs because the checks below dereference the folder and index the first
    // copy.
    ASSERT_TRUE(result.attachmentsFolder);
    ASSERT_EQ(result.copied.exported.size(), 1u);
    EXPECT_EQ(modeOf(staging.path() / "Anna.html"), 0600u);
    EXPECT_EQ(modeOf(*result.attachmentsFolder), 0700u);
    EXPECT_EQ(modeOf(result.copied.exported[0].url), 0600u);
}

// The page is staged in the runtime folder and its copies in the cache, so a link relative to the
// page would not reach them. The space in the attachment's name, like the one in "Anna
// attachments", makes the test cover percent-encoding too.
TEST(StagingFolder, APageWhoseCopiesAreStagedApartLinksThemByTheirFileURLs) {
    exporttests::ExportFixture fixture;
    const std::int64_t message = fixture.text(u"hello", 100);
    fixture.storedAttachment(message, "IMG 0001.JPG", "a picture");
    ArchiveReader reader(fixture.archive.root());
    testsupport::TempDirectory root;
    const StagingPlace place(root);
    const StagingFolder page;
    const StagingFolder copies(StagingFolder::Place::privateCache);

    const ConversationExporter::HTMLResult result = ConversationExporter::writeHTML(
        reader, reader.conversations(ConversationSort::name).at(0), page.path() / "Anna.html",
        archiveDate(1'700'000'000), AttachmentExport::FileAccess::ownerOnly, copies.path());

    ASSERT_EQ(result.copied.exported.size(), 1u);
    EXPECT_EQ(result.copied.exported[0].url, copies.path() / "Anna attachments" / "IMG 0001.JPG");
    EXPECT_EQ(testsupport::readFile(result.copied.exported[0].url), "a picture");
    // The copies must not also appear beside the page, where they would use up the space that
    // staging them apart is meant to spare.
    EXPECT_FALSE(fs::exists(page.path() / "Anna attachments"));
    const std::string html = testsupport::readFile(page.path() / "Anna.html");
    // Only the two names added here are written in encoded form. The path of the copies folder is
    // used as it stands, so the test relies on the temporary root needing no escapes.
    const std::string link = "file://" + (copies.path() / "Anna%20attachments" / "IMG%200001.JPG").string();
    EXPECT_NE(html.find("src=\"" + link + "\""), std::string::npos) << html;
}

}  // namespace
}  // namespace cobaltmere::archive
