/*
 * Checks the small derived answers that the source records give about themselves, such as an
 * attachment's relative path, a chat's group status and a handle's key, and that message
 * comparison notices changes in list fields.
 */
#include "MessageSource/SourceRecords.h"

#include <gtest/gtest.h>

namespace cobaltmere::messagesource {
namespace {

TEST(SourceAttachment, MediaDomainRelativePathFollowsTheStoredFilename) {
    struct Case {
        std::optional<std::string> filename;
        std::optional<std::string> expected;
    };
    // A leading "~/" is removed whatever follows; otherwise the path starts at the first
    // "/Library/SMS/", without its slash. The second occurrence in
    // "/a/Library/SMS/b/Library/SMS/c.jpg" is therefore kept. Matching is case-sensitive and needs
    // the slash in front, so "Library/SMS/x.jpg" gives no path.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"~/Library/SMS/Attachments/0a/10/X/IMG_1.HEIC", "Library/SMS/Attachments/0a/10/X/IMG_1.HEIC"},
        {"~/", ""},
        {"~/anything/else", "anything/else"},
        {"/var/mobile/Library/SMS/Attachments/x.jpg", "Library/SMS/Attachments/x.jpg"},
        {"/a/Library/SMS/b/Library/SMS/c.jpg", "Library/SMS/b/Library/SMS/c.jpg"},
        {"/var/mobile/Library/SMS/", "Library/SMS/"},
        {"Attachments/x.jpg", std::nullopt},
        {"/var/mobile/library/sms/Attachments/x.jpg", std::nullopt},
        {"Library/SMS/x.jpg", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SourceAttachment attachment;
        attachment.filename = c.filename;
        EXPECT_EQ(attachment.mediaDomainRelativePath(), c.expected) << c.filename.value_or("(none)");
    }
}

TEST(SourceChat, OnlyStyle43IsAGroup) {
    for (const auto& [style, isGroup] : {std::pair{43, true}, {45, false}, {0, false}, {-43, false}}) {
        SourceChat chat;
        chat.style = style;
        EXPECT_EQ(chat.isGroup(), isGroup) << style;
    }
}

TEST(SourceMessage, RecentlyDeletedFollowsTheRecoverableChatsAlone) {
    SourceMessage message{.rowID = 1, .guid = MessageGUID("m"), .date = 5};
    EXPECT_FALSE(message.isInRecentlyDeleted());
    // One recoverable chat is enough; the deletion date may still be absent, so it can't serve as
    // the test.
    message.recoverableChatRowIDs = {7};
    EXPECT_TRUE(message.isInRecentlyDeleted());
    EXPECT_EQ(message.recentlyDeletedDate, std::nullopt);
}

TEST(SourceMessage, ComparesEveryField) {
    const SourceMessage base{.rowID = 1, .guid = MessageGUID("m"), .text = u"hi", .chatRowIDs = {1, 2}};
    SourceMessage changed = base;
    EXPECT_EQ(changed, base);
    changed.deletedParts.push_back(SourceDeletedPart{.chatRowID = 1, .partIndex = 0, .deleteDate = 3, .partText = {}});
    EXPECT_NE(changed, base);
    changed = base;
    // The same chats in another order count as a different message.
    changed.chatRowIDs = {2, 1};
    EXPECT_NE(changed, base);
}

TEST(SourceHandle, KeyIsTheStoredAddressAndServiceUnchanged) {
    const SourceHandle handle{.rowID = 3, .address = " +1 (555) 123-4567", .service = "SMS"};
    EXPECT_EQ(handle.key(), HandleKey(" +1 (555) 123-4567", "SMS"));
    // The space after the colon is the address's own leading space, which shows that nothing was
    // trimmed.
    EXPECT_EQ(handle.key().description(), "SMS: +1 (555) 123-4567");
}

}  // namespace
}  // namespace cobaltmere::messagesource
