/*
 * Builds an archive with a fixed set of conversations and opens one reader over it. The
 * constructor inserts rows in order of dependency, because chats need the IDs of handles, messages
 * those of chats, and attachments those of messages. The statistics are rebuilt after the last row
 * and the reader is opened after that. The fixture and the chat IDs are public, so a test can add
 * rows of its own; it then rebuilds the statistics again before it loads.
 */
#pragma once
// The archive the conversation screens' tests read.

#include "Archive/Reader/ArchiveReader.h"
#include "TestSupport/FixtureArchive.h"

#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::app::testing {

// Keeps the order of the input, so comparing the result with a list of names checks the sort as
// well as the content.
inline std::vector<std::string> names(const std::vector<archive::ConversationSummary>& conversations) {
    std::vector<std::string> result;
    for (const auto& conversation : conversations) result.push_back(conversation.name);
    return result;
}

// Three conversations and messages without a chat. Alice (one-to-one, newest) has a verified
// and a missing attachment; Bob (one-to-one by e-mail) is hidden from assistants and has the
// largest attachment; the group "Hiking Club" is oldest; the unfiled messages have one
// unverified attachment.
class ConversationArchive {
public:
    ConversationArchive() {
        const auto alice = fixture.addHandle({.address = "+15551230001", .normalized = "15551230001"});
        const auto bob = fixture.addHandle({.address = "bob@example.com"});
        const auto carol = fixture.addHandle({.address = "+15551230003", .normalized = "15551230003"});
        // The contact is keyed by the normalized number, without the plus sign. Only Alice has
        // one; the others are shown by address or number.
        fixture.addContact("15551230001", "Alice Archer");
        aliceChat = fixture.addChat(
            {.guid = "iMessage;-;+15551230001", .chatIdentifier = "+15551230001", .handleIDs = {alice}});
        bobChat = fixture.addChat(
            {.guid = "iMessage;-;bob@example.com", .chatIdentifier = "bob@example.com", .handleIDs = {bob}});
        // Alice is also in the group, so a filter on her number matches two conversations.
        groupChat = fixture.addChat({.guid = "iMessage;+;chat42",
                                     .chatIdentifier = "chat42",
                                     .style = 43,
                                     .displayName = "Hiking Club",
                                     .handleIDs = {alice, carol}});
        const auto a1 = fixture.addMessage(
            {.guid = "a1", .chatID = aliceChat, .senderHandleID = alice, .date = 1'700'000'300, .text = u"See you"});
        const auto b1 = fixture.addMessage({.guid = "b1",
                                            .chatID = bobChat,
                                            .senderHandleID = bob,
                                            .date = 1'700'000'200,
                                            .text = u"Report attached"});
        fixture.addMessage({.guid = "g1",
                            .chatID = groupChat,
                            .senderHandleID = carol,
                            .date = 1'700'000'100,
                            .text = u"Trail at nine"});
        // Without a chatID the message belongs to no chat and is listed under the
        // pseudo-conversation with ID -1.
        const auto u1 =
            fixture.addMessage({.guid = "u1", .senderHandleID = carol, .date = 1'700'000'050, .text = u"Lost message"});
        const auto verified = fixture.addAttachment({.guid = "at1", .messageID = a1, .totalBytes = 10});
        fixture.addAttachmentState(verified, "verified");
        fixture.linkBlob(verified, fixture.storeBlob("photo"));
        const auto missing = fixture.addAttachment({.guid = "at2", .messageID = a1, .totalBytes = 10});
        fixture.addAttachmentState(missing, "missing");
        const auto big = fixture.addAttachment({.guid = "at3", .messageID = b1, .totalBytes = 9'000'000});
        fixture.addAttachmentState(big, "verified");
        fixture.linkBlob(big, fixture.storeBlob("report"));
        // No state is added for this one, so it counts in the total but not as verified.
        fixture.addAttachment({.guid = "at4", .messageID = u1, .totalBytes = 10});
        fixture.addVisibility("bob@example.com", 45, true);
        fixture.rebuildStats();
        reader = std::make_shared<archive::ArchiveReader>(fixture.root());
    }
    // Runs before the members are destroyed, so the reader closes while the fixture it reads from
    // still exists.
    ~ConversationArchive() { reader->close(); }

    testsupport::FixtureArchive fixture;
    std::int64_t aliceChat = 0;
    std::int64_t bobChat = 0;
    std::int64_t groupChat = 0;
    std::shared_ptr<archive::ArchiveReader> reader;
};

}  // namespace cobaltmere::app::testing
