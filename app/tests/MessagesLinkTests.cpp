// The link that opens a one-to-one conversation in Messages.
#include "Views/Conversations/MessagesLink.h"

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

// Builds a conversation with one participant per address. Each participant is marked "iMessage"
// whatever the conversation's own services are, so a case expecting sms: shows that the scheme
// comes from the conversation's list.
archive::ConversationSummary linkConversation(bool isGroup, std::vector<std::string> addresses, std::string identifier,
                                          std::vector<std::string> services) {
    archive::ConversationSummary summary;
    summary.id = 1;
    summary.chatIDs = {1};
    summary.isGroup = isGroup;
    summary.chatIdentifier = std::move(identifier);
    summary.services = std::move(services);
    for (auto& address : addresses) summary.participants.push_back({1, std::move(address), "iMessage", std::nullopt});
    return summary;
}

// The scheme is imessage: only when the first service is exactly "iMessage"; a later entry, other
// letter case or an empty list gives sms:. The identifier stands in only when there are no
// participants, so one participant with an empty address yields no link even beside "+1555".
TEST(MessagesLink, OneToOneConversationsOnly) {
    struct Case {
        const char* what;
        archive::ConversationSummary conversation;
        std::optional<QString> expected;
    } const cases[] = {
        {"iMessage", linkConversation(false, {"+447700900123"}, "+447700900123", {"iMessage"}), "imessage:+447700900123"},
        {"SMS", linkConversation(false, {"+447700900123"}, "+447700900123", {"SMS"}), "sms:+447700900123"},
        {"SMS first", linkConversation(false, {"+447700900123"}, "x", {"SMS", "iMessage"}), "sms:+447700900123"},
        {"no service", linkConversation(false, {"+447700900123"}, "x", {}), "sms:+447700900123"},
        {"service case matters", linkConversation(false, {"+1"}, "x", {"imessage"}), "sms:+1"},
        {"e-mail", linkConversation(false, {"ann.lee@example.com"}, "x", {"iMessage"}), "imessage:ann.lee@example.com"},
        {"space", linkConversation(false, {"ann lee"}, "x", {"iMessage"}), "imessage:ann%20lee"},
        {"no participants", linkConversation(false, {}, "+15551230001", {"iMessage"}), "imessage:+15551230001"},
        {"nothing to address", linkConversation(false, {}, "", {"iMessage"}), std::nullopt},
        {"empty address", linkConversation(false, {""}, "+1555", {"iMessage"}), std::nullopt},
        {"group", linkConversation(true, {"+15551230001", "+15551230002"}, "chat42", {"iMessage"}), std::nullopt},
    };
    for (const Case& test : cases) {
        const auto url = MessagesLink::url(test.conversation);
        // Stops the test on a mismatch, because the next check dereferences the expected value
        // whenever a link came back.
        ASSERT_EQ(url.has_value(), test.expected.has_value()) << test.what;
        if (url) {
            // The fully encoded form keeps "ann%20lee" as it is; the default form would show the
            // space decoded.
            EXPECT_EQ(url->toString(QUrl::FullyEncoded), *test.expected) << test.what;
        }
    }
}

}  // namespace
}  // namespace cobaltmere::app
