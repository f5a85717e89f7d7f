#pragma once

#include "Archive/Reader/MessageModels.h"
#include "Archive/Reader/ReaderModels.h"

#include <string>
#include <string_view>
#include <vector>

// Names from outside (contact names, a group's title, a conversation's name) as the exports
// show them. A name may hold an override left open ("محمد\u202E Smith") that would reverse the
// sentence after it, or control characters: every name is cleaned by the one rule
// (messagesource::cleanedName), and where it stands inside a sentence or beside other text it
// is set apart in a left-to-right isolate (U+2066 … U+2069), so nothing in it reorders the words
// around it and it reads in the direction the program's screens lay a name out in on its own
// ("محمد Smith" reads the same in a sentence, a title and a list). Machine formats take the cleaned names without isolates. Stored text is never
// changed. Pure; any thread.
namespace cobaltmere::archive::ConversationExporter::ExportNames {

inline constexpr std::string_view leftToRightIsolate = "\u2066";
inline constexpr std::string_view popDirectionalIsolate = "\u2069";

// A participant as shown: the cleaned contact name; without one, or when nothing of it is left,
// the address's display form, cleaned too.
std::string name(const Participant& participant);

// The piece between U+2066 and U+2069.
std::string isolated(std::string_view piece);

// Whether the names the functions below put in are isolated.
enum class Isolation { none, leftToRight };

// The participant with `name` as its contact name, isolated when asked.
Participant shown(const Participant& participant, Isolation isolation);

// The author of the message as MessageWording::sender words it, the name as `shown` gives it.
std::string sender(const TranscriptMessage& message, Isolation isolation);

// The message with each name in it (its sender, the other person and the title of a group event,
// the sender of the message it replies to, its reactors) as `shown` gives them, so that the
// sentences MessageWording builds from it hold them so.
TranscriptMessage shown(const TranscriptMessage& message, Isolation isolation);
ReplyPreview shown(const ReplyPreview& reply, Isolation isolation);
std::vector<TapbackInfo> shown(const std::vector<TapbackInfo>& reactions, Isolation isolation);

// Escaped HTML text with its left-to-right isolates written as <bdi dir="ltr"> elements, the
// page's own way of setting a piece apart. A closer without its opener is dropped and an opener
// left open is closed at the end, so the elements always nest.
std::string isolatesAsElements(std::string_view escaped);

}  // namespace cobaltmere::archive::ConversationExporter::ExportNames
