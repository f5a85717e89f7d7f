#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

// The identifiers every data module passes around: the "guid" of a message, chat or
// attachment row, a handle's address on a service, and the SHA-256 digest that addresses a
// stored attachment file. They are immutable values, safe to share between threads. None of
// them validates, trims or re-cases a GUID or an address: what the source wrote is what is kept.
namespace cobaltmere::messagesource {

// Thrown when a stored value decodes to text that is not a valid identifier.
class DataCorruptedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A GUID as the Messages application stores it. Each tag makes a distinct type, so a message
// GUID can never be passed where a chat or attachment GUID is expected; they do not compare
// with each other. Equality, hashing and ordering are by the raw text's bytes.
template <typename Tag>
class BasicGUID {
public:
    // The empty text is a valid GUID.
    BasicGUID() = default;
    // Keeps the text unchanged: no trimming, no case change.
    explicit BasicGUID(std::string rawValue) : rawValue_(std::move(rawValue)) {}

    const std::string& rawValue() const { return rawValue_; }
    // The printed form is the raw text itself.
    const std::string& description() const { return rawValue_; }

    friend bool operator==(const BasicGUID&, const BasicGUID&) = default;
    friend std::strong_ordering operator<=>(const BasicGUID& left, const BasicGUID& right) {
        return left.rawValue_.compare(right.rawValue_) <=> 0;
    }
    friend std::ostream& operator<<(std::ostream& out, const BasicGUID& guid) { return out << guid.rawValue_; }

private:
    std::string rawValue_;
};

struct MessageGUIDTag {};
struct ChatGUIDTag {};
struct AttachmentGUIDTag {};

using MessageGUID = BasicGUID<MessageGUIDTag>;
using ChatGUID = BasicGUID<ChatGUIDTag>;
using AttachmentGUID = BasicGUID<AttachmentGUIDTag>;

// JSON form of a GUID: a single string. Decoding anything but a string throws nlohmann's
// type_error; any string is accepted.
void to_json(nlohmann::json& json, const MessageGUID& guid);
void from_json(const nlohmann::json& json, MessageGUID& guid);
void to_json(nlohmann::json& json, const ChatGUID& guid);
void from_json(const nlohmann::json& json, ChatGUID& guid);
void to_json(nlohmann::json& json, const AttachmentGUID& guid);
void from_json(const nlohmann::json& json, AttachmentGUID& guid);

// A handle: an address (phone number in any written form, or e-mail address) on a service
// ("iMessage", "SMS", ...), both exactly as the source database stores them. The same address
// on two services is two keys.
class HandleKey {
public:
    HandleKey(std::string address, std::string service)
        : address_(std::move(address)), service_(std::move(service)) {}

    const std::string& address() const { return address_; }
    const std::string& service() const { return service_; }
    // "service:address", nothing else around them.
    std::string description() const { return service_ + ":" + address_; }

    friend bool operator==(const HandleKey&, const HandleKey&) = default;
    // By address, then by service (byte order: "SMS" orders before "iMessage").
    friend std::strong_ordering operator<=>(const HandleKey& left, const HandleKey& right) {
        if (const int byAddress = left.address_.compare(right.address_); byAddress != 0) {
            return byAddress <=> 0;
        }
        return left.service_.compare(right.service_) <=> 0;
    }
    friend std::ostream& operator<<(std::ostream& out, const HandleKey& key) { return out << key.description(); }

private:
    std::string address_;
    std::string service_;
};

// JSON form: {"address": ..., "service": ...}; decoding requires both members as strings.
void to_json(nlohmann::json& json, const HandleKey& key);
// nlohmann needs a default-constructible target for from_json; keys decode through this.
HandleKey handleKeyFromJSON(const nlohmann::json& json);

// A SHA-256 digest, always held as 64 lowercase hexadecimal characters; there is no way to
// build one in any other form.
class SHA256Digest {
public:
    // Exactly 32 bytes, else nothing.
    static std::optional<SHA256Digest> fromBytes(std::span<const std::uint8_t> bytes);
    // 64 hexadecimal characters in either case (stored lowercased), else nothing: no trimming,
    // no "0x" prefix, no separators.
    static std::optional<SHA256Digest> fromHex(std::string_view hex);

    const std::string& hex() const { return hex_; }
    const std::string& description() const { return hex_; }

    friend bool operator==(const SHA256Digest&, const SHA256Digest&) = default;
    friend std::strong_ordering operator<=>(const SHA256Digest& left, const SHA256Digest& right) {
        return left.hex_.compare(right.hex_) <=> 0;
    }
    friend std::ostream& operator<<(std::ostream& out, const SHA256Digest& digest) { return out << digest.hex_; }

private:
    explicit SHA256Digest(std::string hex) : hex_(std::move(hex)) {}
    std::string hex_;
};

// The sentence of a stored digest that does not read back.
inline constexpr std::string_view kInvalidDigestReason = "not a 64-character hex SHA-256 digest";

// JSON form: a single string. Decoding lowercases; text that is not a digest throws
// DataCorruptedError with kInvalidDigestReason, a non-string nlohmann's type_error.
void to_json(nlohmann::json& json, const SHA256Digest& digest);
// nlohmann needs a default-constructible target for from_json; digests decode through this.
SHA256Digest digestFromJSON(const nlohmann::json& json);

}  // namespace cobaltmere::messagesource

template <typename Tag>
struct std::hash<cobaltmere::messagesource::BasicGUID<Tag>> {
    std::size_t operator()(const cobaltmere::messagesource::BasicGUID<Tag>& guid) const noexcept {
        return std::hash<std::string>{}(guid.rawValue());
    }
};

template <>
struct std::hash<cobaltmere::messagesource::HandleKey> {
    std::size_t operator()(const cobaltmere::messagesource::HandleKey& key) const noexcept {
        const std::size_t address = std::hash<std::string>{}(key.address());
        const std::size_t service = std::hash<std::string>{}(key.service());
        return address ^ (service + 0x9e3779b97f4a7c15ULL + (address << 6) + (address >> 2));
    }
};

template <>
struct std::hash<cobaltmere::messagesource::SHA256Digest> {
    std::size_t operator()(const cobaltmere::messagesource::SHA256Digest& digest) const noexcept {
        return std::hash<std::string>{}(digest.hex());
    }
};

// Lets nlohmann decode keys and digests directly (json.get<SHA256Digest>()), although they
// have no default constructor.
namespace nlohmann {
template <>
struct adl_serializer<cobaltmere::messagesource::HandleKey> {
    static cobaltmere::messagesource::HandleKey from_json(const json& value) {
        return cobaltmere::messagesource::handleKeyFromJSON(value);
    }
    static void to_json(json& value, const cobaltmere::messagesource::HandleKey& key) {
        cobaltmere::messagesource::to_json(value, key);
    }
};

template <>
struct adl_serializer<cobaltmere::messagesource::SHA256Digest> {
    static cobaltmere::messagesource::SHA256Digest from_json(const json& value) {
        return cobaltmere::messagesource::digestFromJSON(value);
    }
    static void to_json(json& value, const cobaltmere::messagesource::SHA256Digest& digest) {
        cobaltmere::messagesource::to_json(value, digest);
    }
};
}  // namespace nlohmann
