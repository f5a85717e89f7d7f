/*
 * Converts message kinds to and from their words, in plain text and in JSON. toText is the one
 * table of words: the reverse lookup compares against it for each entry of kAllMessageKinds, and
 * both JSON functions go through these two.
 */
#include "MessageSource/MessageKind.h"

#include <nlohmann/json.hpp>

#include "MessageSource/Identifiers.h"

namespace cobaltmere::messagesource {

std::string_view toText(MessageKind kind) {
    switch (kind) {
        case MessageKind::text: return "text";
        case MessageKind::tapback: return "tapback";
        case MessageKind::sticker: return "sticker";
        case MessageKind::system: return "system";
        case MessageKind::app: return "app";
        case MessageKind::audio: return "audio";
        case MessageKind::location: return "location";
    }
    return "text";
}

std::optional<MessageKind> messageKindFromText(std::string_view word) {
    for (const MessageKind kind : kAllMessageKinds) {
        if (toText(kind) == word) {
            return kind;
        }
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, MessageKind kind) { json = std::string(toText(kind)); }

void from_json(const nlohmann::json& json, MessageKind& kind) {
    const std::string word = json.get<std::string>();
    const std::optional<MessageKind> decoded = messageKindFromText(word);
    if (!decoded) {
        throw DataCorruptedError("not a message kind: " + word);
    }
    // Assigned only after the type and the word have been accepted, so a decode that throws leaves
    // the caller's value as it was.
    kind = *decoded;
}

}  // namespace cobaltmere::messagesource
