/*
 * Fixes the behaviour of the identifier types: GUIDs that wrap text unchanged, a handle key made
 * of address and service, and a SHA-256 digest held as lower-case hex. For each it covers
 * equality, ordering, hashing and the JSON form, including which exception malformed JSON raises.
 * GUIDs and handle keys take text as it stands, whereas a digest checks its input and folds its
 * case, so equal digests have equal text.
 */
#include "MessageSource/Identifiers.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace cobaltmere::messagesource {
namespace {

// These are checked at compile time: passing or comparing one kind of GUID where another is meant
// must not build.
static_assert(!std::is_convertible_v<MessageGUID, ChatGUID>);
static_assert(!std::is_convertible_v<std::string, MessageGUID>, "a GUID is built explicitly");
static_assert(!std::equality_comparable_with<MessageGUID, ChatGUID>);
static_assert(!std::equality_comparable_with<ChatGUID, AttachmentGUID>);

TEST(GUID, KeepsTextExactlyAsGiven) {
    const MessageGUID spaced(" ABC-1");
    EXPECT_EQ(spaced.rawValue(), " ABC-1");
    EXPECT_EQ(spaced.description(), " ABC-1");
    EXPECT_NE(spaced, MessageGUID("ABC-1"));
    EXPECT_NE(MessageGUID("abc"), MessageGUID("ABC"));
    // An empty GUID is a valid value, equal to a default-built one, so emptiness has to be tested
    // for separately where it matters.
    EXPECT_EQ(MessageGUID(""), MessageGUID());
    EXPECT_EQ(MessageGUID("").rawValue(), "");
}

TEST(GUID, OrdersAndHashesByRawText) {
    EXPECT_LT(ChatGUID("A"), ChatGUID("B"));
    // Ordering goes by character code, not alphabet: "B" (0x42) comes before "a" (0x61).
    EXPECT_LT(ChatGUID("B"), ChatGUID("a"));
    EXPECT_LT(ChatGUID(""), ChatGUID("0"));
    // The repeated "x" collapses only if hashing and equality agree.
    const std::unordered_set<AttachmentGUID> guids{AttachmentGUID("x"), AttachmentGUID("x"), AttachmentGUID("y")};
    EXPECT_EQ(guids.size(), 2u);
}

TEST(GUID, JSONIsAPlainString) {
    EXPECT_EQ(nlohmann::json(MessageGUID("p/1")).dump(), R"("p/1")");
    EXPECT_EQ(nlohmann::json::parse(R"("")").get<ChatGUID>(), ChatGUID(""));
    EXPECT_EQ(nlohmann::json::parse(R"(" x ")").get<AttachmentGUID>(), AttachmentGUID(" x "));
    // Numbers and null are refused, not turned into text or an empty GUID.
    EXPECT_THROW(nlohmann::json::parse("12").get<MessageGUID>(), nlohmann::json::type_error);
    EXPECT_THROW(nlohmann::json::parse("null").get<MessageGUID>(), nlohmann::json::type_error);
}

TEST(HandleKey, PrintsServiceColonAddress) {
    EXPECT_EQ(HandleKey("+15551234567", "iMessage").description(), "iMessage:+15551234567");
    // The colon stays even when the service is empty.
    EXPECT_EQ(HandleKey("a@b.com", "").description(), ":a@b.com");
    EXPECT_NE(HandleKey("a@b.com", "SMS"), HandleKey("a@b.com", "iMessage"));
}

TEST(HandleKey, OrdersByAddressThenService) {
    // The address decides first, so "a" sorts before "b" although "zzz" is greater than "AAA". The
    // service breaks ties by character code, which puts "SMS" before "iMessage".
    EXPECT_LT(HandleKey("a", "zzz"), HandleKey("b", "AAA"));
    EXPECT_LT(HandleKey("a", "SMS"), HandleKey("a", "iMessage"));
    EXPECT_FALSE(HandleKey("a", "x") < HandleKey("a", "x"));
    // Swapping address and service gives a different key. Both arguments are text, so the compiler
    // does not catch a swap.
    const std::unordered_set<HandleKey> keys{HandleKey("a", "SMS"), HandleKey("a", "SMS"), HandleKey("SMS", "a")};
    EXPECT_EQ(keys.size(), 2u);
}

TEST(HandleKey, JSONIsAnObjectWithBothMembers) {
    // The JSON library sorts object members by name, which puts address first on output; on input
    // their order does not matter.
    EXPECT_EQ(nlohmann::json(HandleKey("x@y.z", "iMessage")).dump(), R"({"address":"x@y.z","service":"iMessage"})");
    EXPECT_EQ(nlohmann::json::parse(R"({"service":"SMS","address":"1"})").get<HandleKey>(), HandleKey("1", "SMS"));
    // A missing member and a value that is not an object raise different exceptions, and the
    // printed "service:address" form is not accepted as JSON input.
    EXPECT_THROW(nlohmann::json::parse(R"({"address":"1"})").get<HandleKey>(), nlohmann::json::out_of_range);
    EXPECT_THROW(nlohmann::json::parse(R"("SMS:1")").get<HandleKey>(), nlohmann::json::type_error);
}

TEST(SHA256Digest, FromBytesNeedsExactly32) {
    EXPECT_FALSE(SHA256Digest::fromBytes(std::vector<std::uint8_t>(31)).has_value());
    EXPECT_FALSE(SHA256Digest::fromBytes(std::vector<std::uint8_t>(33)).has_value());
    EXPECT_EQ(SHA256Digest::fromBytes(std::vector<std::uint8_t>(32))->hex(), std::string(64, '0'));

    std::vector<std::uint8_t> bytes(32);
    // 0x0f checks that a small byte keeps its leading zero. The 29 zero bytes in between give the
    // 58 zeros, for 64 digits in all.
    bytes[0] = 0x0f;
    bytes[1] = 0xa0;
    bytes[31] = 0xff;
    EXPECT_EQ(SHA256Digest::fromBytes(bytes)->hex(), "0fa0" + std::string(58, '0') + "ff");
}

TEST(SHA256Digest, FromHexAcceptsOnly64HexCharacters) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower;
    for (char& character : upper) character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    ASSERT_TRUE(SHA256Digest::fromHex(upper).has_value());
    EXPECT_EQ(SHA256Digest::fromHex(upper)->hex(), lower);
    EXPECT_EQ(SHA256Digest::fromHex(upper), SHA256Digest::fromHex(lower));

    // Several entries are exactly 64 bytes long, so a length check alone would let them through:
    // the trailing "g", the padded ones, the "0x" prefix, the dashes and the two-byte character.
    const std::vector<std::string> rejected = {
        lower.substr(0, 63),
        lower + "0",
        lower.substr(0, 63) + "g",
        " " + lower.substr(1),
        lower.substr(1) + " ",
        "0x" + lower.substr(2),
        lower.substr(0, 62) + "\xC3\xA9",  // 64 bytes, one character not ASCII
        lower.substr(0, 63) + "\xC3\xA9",  // 63 characters, 65 bytes
        std::string(64, '-'),
        "",
    };
    for (const std::string& text : rejected) {
        EXPECT_FALSE(SHA256Digest::fromHex(text).has_value()) << text;
    }
}

TEST(SHA256Digest, JSONDecodesLowercasedAndRejectsCorruptText) {
    const std::string upper(64, 'A');
    const auto digest = nlohmann::json(upper).get<SHA256Digest>();
    EXPECT_EQ(nlohmann::json(digest).dump(), "\"" + std::string(64, 'a') + "\"");

    // Written as try and catch because EXPECT_THROW would check the type of the exception but not
    // its message.
    try {
        nlohmann::json(std::string(63, 'a') + "g").get<SHA256Digest>();
        FAIL() << "decoded a corrupt digest";
    } catch (const DataCorruptedError& error) {
        EXPECT_STREQ(error.what(), "not a 64-character hex SHA-256 digest");
    }
    // A value that is not a string raises the JSON library's own error instead of
    // DataCorruptedError.
    EXPECT_THROW(nlohmann::json(7).get<SHA256Digest>(), nlohmann::json::type_error);
}

TEST(SHA256Digest, OrdersAndHashesByHex) {
    const auto low = SHA256Digest::fromHex(std::string(64, '0')).value();
    // Given as "F" but stored as "f", which is why the hash below is that of the lower-case text.
    const auto high = SHA256Digest::fromHex(std::string(64, 'F')).value();
    EXPECT_LT(low, high);
    const std::set<SHA256Digest> ordered{high, low, high};
    EXPECT_EQ(ordered.size(), 2u);
    EXPECT_EQ(std::hash<SHA256Digest>{}(high), std::hash<std::string>{}(std::string(64, 'f')));
}

}  // namespace
}  // namespace cobaltmere::messagesource
