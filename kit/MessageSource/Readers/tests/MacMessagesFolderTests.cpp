/*
 * Checks how MacMessagesFolder maps recorded attachment paths into its folder, finds the standard
 * folder through HOME, and reports whether the database can be read. The path cases use made-up
 * locations and need no files. The permission cases need real files and a process without root, so
 * they fork a child that drops its privileges and returns the answer as its exit status.
 */
#include "MessageSource/Readers/MacMessagesFolder.h"

#include "TestSupport/TempDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace cobaltmere::messagesource {
namespace {

using testsupport::TempDirectory;
using testsupport::writeFile;

struct AttachmentCase {
    const char* filename;
    const char* expected;  // relative to the folder; nullptr for absent
};

TEST(MacMessagesFolder, AttachmentPathsStayInsideTheFolder) {
    MacMessagesFolder folder("/home/owner/Library/Messages/");
    // Whatever stands before "/Library/Messages/" is replaced by the folder's own path, so
    // "/var/x/Library/Messages/Attachments/b.png" becomes
    // "/home/owner/Library/Messages/Attachments/b.png". Dot components, empty components and paths
    // that name no file below Attachments give no result.
    const AttachmentCase cases[] = {
        {"~/Library/Messages/Attachments/ab/11/X/photo.jpg", "Attachments/ab/11/X/photo.jpg"},
        {"/Users/someone/Library/Messages/Attachments/a.png", "Attachments/a.png"},
        {"/var/x/Library/Messages/Attachments/b.png", "Attachments/b.png"},
        {"~/Library/Messages/Attachments/../../x", nullptr},
        {"~/Library/Messages/Attachments/./x", nullptr},
        {"~/Library/Messages/Attachments//a", nullptr},
        {"~/Library/Messages/Attachments/", nullptr},
        {"~/Library/Messages/", nullptr},
        {"~/Library/SMS/x", nullptr},
        {"/Users/someone/Library/SMS/x", nullptr},
        {"Attachments/a.png", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto url = folder.attachmentURL(std::string(c.filename));
        if (c.expected) {
            ASSERT_TRUE(url.has_value()) << c.filename;
            EXPECT_EQ(*url, std::filesystem::path("/home/owner/Library/Messages") / c.expected) << c.filename;
        } else {
            EXPECT_FALSE(url.has_value()) << c.filename;
        }
    }
    EXPECT_FALSE(folder.attachmentURL(std::nullopt).has_value());
}

TEST(MacMessagesFolder, StandardFolderIsLibraryMessagesInHome) {
    const char* saved = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    std::string previous = saved ? saved : "";
    ::setenv("HOME", "/home/owner/", 1);
    MacMessagesFolder folder = MacMessagesFolder::standard();
    // HOME is restored before the checks, and unset again if it was unset, so a failed expectation
    // cannot affect later tests.
    if (saved) ::setenv("HOME", previous.c_str(), 1); else ::unsetenv("HOME");
    EXPECT_EQ(folder.url(), std::filesystem::path("/home/owner/Library/Messages"));
    EXPECT_EQ(folder.database(), std::filesystem::path("/home/owner/Library/Messages/chat.db"));
    EXPECT_EQ(folder, MacMessagesFolder("/home/owner/Library/./Messages"));
}

TEST(MacMessagesFolder, AccessAsTheOwner) {
    TempDirectory home;
    std::filesystem::create_directories(home / "Messages");
    MacMessagesFolder folder(home / "Messages");
    EXPECT_EQ(folder.access(), MacMessagesFolder::Access::noDatabase);
    writeFile(home / "Messages" / "chat.db", "x");
    // The file holds just "x", so access() answers for readability and not for valid database
    // content.
    EXPECT_EQ(folder.access(), MacMessagesFolder::Access::readable);
    EXPECT_EQ(MacMessagesFolder(home / "absent").access(), MacMessagesFolder::Access::noDatabase);
}

// Runs `probe` in a child that has given up root, and returns what it answered.
MacMessagesFolder::Access accessWithoutPrivileges(const MacMessagesFolder& folder) {
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // The child leaves through _exit, so it neither runs further tests nor removes the
        // parent's temporary folder.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        ::_exit(static_cast<int>(folder.access()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    // 100 is the child's own failure code and must not be taken for an Access value.
    EXPECT_NE(WEXITSTATUS(status), 100) << "could not drop privileges";
    return static_cast<MacMessagesFolder::Access>(WEXITSTATUS(status));
}

TEST(MacMessagesFolder, AccessRefusedByPermissionNeedsFullDiskAccess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    TempDirectory home;
    // The child must be able to pass through the home folder; otherwise the refusal would come
    // from there and not from the item under test.
    std::filesystem::permissions(home.path(), std::filesystem::perms(0755));

    // A database the user may not open.
    std::filesystem::create_directories(home / "locked");
    writeFile(home / "locked" / "chat.db", "x");
    ::chmod((home / "locked").c_str(), 0755);
    ::chmod((home / "locked" / "chat.db").c_str(), 0600);
    // The folder is open to the child but the root-owned file has mode 0600, so only opening the
    // database is refused.
    EXPECT_EQ(accessWithoutPrivileges(MacMessagesFolder(home / "locked")),
              MacMessagesFolder::Access::needsFullDiskAccess);

    // A folder that exists but cannot be listed, and holds no database.
    std::filesystem::create_directories(home / "unlistable");
    ::chmod((home / "unlistable").c_str(), 0311);
    // Mode 0311 lets others pass through but not list. Looking up chat.db would merely find
    // nothing, so the refused listing is what sets this case apart from noDatabase.
    EXPECT_EQ(accessWithoutPrivileges(MacMessagesFolder(home / "unlistable")),
              MacMessagesFolder::Access::needsFullDiskAccess);

    // The same user sees a missing folder as no database.
    EXPECT_EQ(accessWithoutPrivileges(MacMessagesFolder(home / "absent")), MacMessagesFolder::Access::noDatabase);
}

}  // namespace
}  // namespace cobaltmere::messagesource
