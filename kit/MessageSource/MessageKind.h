#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cobaltmere::messagesource {

// What kind of item a message row is. The archive stores the word; JSON carries the word.
enum class MessageKind { text, tapback, sticker, system, app, audio, location };

// Every kind, in this order.
inline constexpr std::array<MessageKind, 7> kAllMessageKinds = {
    MessageKind::text, MessageKind::tapback, MessageKind::sticker, MessageKind::system,
    MessageKind::app,  MessageKind::audio,   MessageKind::location,
};

// The stored word: "text", "tapback", "sticker", "system", "app", "audio", "location".
std::string_view toText(MessageKind kind);
// Exactly one of the seven words (case-sensitive), else nothing.
std::optional<MessageKind> messageKindFromText(std::string_view word);

// JSON form: the word. Decoding a non-string throws nlohmann's type_error, another word
// DataCorruptedError (Identifiers.h).
void to_json(nlohmann::json& json, MessageKind kind);
void from_json(const nlohmann::json& json, MessageKind& kind);

}  // namespace cobaltmere::messagesource
