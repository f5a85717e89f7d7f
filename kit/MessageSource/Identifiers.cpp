/*
 * Carries identifiers to and from JSON and builds SHA-256 digests from bytes or text. GUIDs share
 * one pair of templates and pass unchecked, while handle keys need both members. Digest text must
 * get through fromHex, whose refusal becomes an exception in digestFromJSON. Both digest builders
 * hand the private constructor 64 lowercase characters, which is what lets digests compare as
 * plain text.
 */
#include "MessageSource/Identifiers.h"

#include <nlohmann/json.hpp>

namespace cobaltmere::messagesource {

namespace {

template <typename GUID>
void writeGUID(nlohmann::json& json, const GUID& guid) {
    json = guid.rawValue();
}

template <typename GUID>
void readGUID(const nlohmann::json& json, GUID& guid) {
    // A value that is not a string throws inside get, before the assignment, so guid keeps its old
    // text.
    guid = GUID(json.get<std::string>());
}

bool isLowercaseHexDigit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
}

}  // namespace

void to_json(nlohmann::json& json, const MessageGUID& guid) { writeGUID(json, guid); }
void from_json(const nlohmann::json& json, MessageGUID& guid) { readGUID(json, guid); }
void to_json(nlohmann::json& json, const ChatGUID& guid) { writeGUID(json, guid); }
void from_json(const nlohmann::json& json, ChatGUID& guid) { readGUID(json, guid); }
void to_json(nlohmann::json& json, const AttachmentGUID& guid) { writeGUID(json, guid); }
void from_json(const nlohmann::json& json, AttachmentGUID& guid) { readGUID(json, guid); }

void to_json(nlohmann::json& json, const HandleKey& key) {
    // nlohmann reads a list made up of pairs that each start with a string as an object, not an
    // array.
    json = nlohmann::json{{"address", key.address()}, {"service", key.service()}};
}

HandleKey handleKeyFromJSON(const nlohmann::json& json) {
    // at throws when a member is absent; members other than these two are ignored.
    return HandleKey(json.at("address").get<std::string>(), json.at("service").get<std::string>());
}

std::optional<SHA256Digest> SHA256Digest::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32) {
        return std::nullopt;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (const std::uint8_t byte : bytes) {
        // High half first: byte 0xAF gives indexes 10 and 15, so "af".
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return SHA256Digest(std::move(hex));
}

std::optional<SHA256Digest> SHA256Digest::fromHex(std::string_view hex) {
    // Only ASCII letters lowercase to a to f, so lowercasing the ASCII range alone is enough:
    // any other byte is refused whatever its case.
    if (hex.size() != 64) {
        return std::nullopt;
    }
    std::string lowered(hex);
    for (char& character : lowered) {
        // Lowercasing comes before the check, which knows only a to f: 'B' turns into 'b' and
        // passes, 'G' turns into 'g' and is refused.
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
        if (!isLowercaseHexDigit(character)) {
            return std::nullopt;
        }
    }
    return SHA256Digest(std::move(lowered));
}

void to_json(nlohmann::json& json, const SHA256Digest& digest) { json = digest.hex(); }

SHA256Digest digestFromJSON(const nlohmann::json& json) {
    std::optional<SHA256Digest> digest = SHA256Digest::fromHex(json.get<std::string>());
    if (!digest) {
        throw DataCorruptedError(std::string(kInvalidDigestReason));
    }
    return *std::move(digest);
}

}  // namespace cobaltmere::messagesource
