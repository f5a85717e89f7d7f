#pragma once

#include <string>
#include <string_view>

// The statements behind the conversation list, in one place so that the list runs them and the
// tests read their query plans. None binds a value.
namespace cobaltmere::archive::ConversationListSQL {

// "EXISTS (SELECT 1 FROM message hm WHERE hm.chat_id = <alias>.id)".
std::string hasMessagesCondition(std::string_view alias);

// Every chat with its statistics row and whether any message names it.
const std::string& chats();
// Every chat's members, by chat then handle.
std::string_view handles();
// Every group rename with a title, oldest first.
std::string_view groupTitles();
// Per chat, the newest message that is not a reaction, with its latest text and first visible
// attachment's kind.
std::string_view previews();
// Count, shown count and last date of the messages without a chat.
std::string_view unfiledCounts();
// The senders of the messages without a chat.
std::string_view unfiledSenders();
// The newest message without a chat that is not a reaction, with the preview columns.
std::string_view unfiledPreview();

}  // namespace cobaltmere::archive::ConversationListSQL
