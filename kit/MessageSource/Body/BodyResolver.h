#pragma once

#include "MessageSource/Body/LinkDetector.h"
#include "MessageSource/Body/TypedstreamDecoder.h"
#include "MessageSource/ClassifierFinding.h"
#include "MessageSource/Identifiers.h"
#include "MessageSource/MessageKind.h"
#include "MessageSource/SourceRecords.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Which of a message's two bodies (the text column and the archived attributed body) becomes
// the archived body, in which state, with its parts, web links, the finding that explains the
// decision, and the hash of its content. Everything here is pure, throws nothing and is safe
// to call from any thread at the same time.
namespace cobaltmere::messagesource {

enum class BodyState { ok, empty, undecodable, noBody };

// Every state, in this order.
inline constexpr std::array<BodyState, 4> kAllBodyStates = {BodyState::ok, BodyState::empty, BodyState::undecodable,
                                                            BodyState::noBody};

// The stored word: "ok", "empty", "undecodable", "no_body".
std::string_view toText(BodyState state);
// Exactly one of the four words, else nothing.
std::optional<BodyState> bodyStateFromText(std::string_view word);
// JSON form: the word. Decoding a non-string throws nlohmann's type_error, another word
// DataCorruptedError.
void to_json(nlohmann::json& json, BodyState state);
void from_json(const nlohmann::json& json, BodyState& state);

// One piece of a body: a run of text, or an attachment (its placeholder, or trailing).
struct MessagePart {
    enum class Kind { text, attachment };

    // 0-based position in the body's part list.
    int index = 0;
    Kind kind = Kind::text;
    // Start and length in the body text, in UTF-16 code units; absent for trailing attachments.
    std::optional<int> location = std::nullopt;
    std::optional<int> length = std::nullopt;
    // For attachment parts, the attachment the placeholder stands for, when known.
    std::optional<AttachmentGUID> attachmentGUID = std::nullopt;
    // The message-part attribute's value over this part, when present.
    std::optional<std::int64_t> messagePartNumber = std::nullopt;

    friend bool operator==(const MessagePart&, const MessagePart&) = default;
};

// "text", "attachment".
std::string_view toText(MessagePart::Kind kind);

struct ResolvedBody {
    BodyState state = BodyState::empty;
    // The chosen text with its U+FFFC placeholders; present exactly when the state is ok.
    std::optional<std::u16string> text = std::nullopt;
    std::vector<MessagePart> parts = {};
    std::vector<DetectedLink> links = {};
    // Empty, or the one finding that explains the decision.
    std::vector<ClassifierFinding> findings = {};
    // SHA-256 of the body's content, 64 lowercase hexadecimal digits.
    std::string textHash;

    // The text without placeholders; absent when there is no text.
    std::optional<std::u16string> displayText() const;

    friend bool operator==(const ResolvedBody&, const ResolvedBody&) = default;
};

struct BodyResolver {
    BodyResolver() = delete;

    // Stands for an attachment in a body text.
    static constexpr char16_t placeholder = u'\uFFFC';
    // Its text value is the GUID of the attachment at that position.
    static constexpr std::string_view fileTransferGUIDKey = "__kIMFileTransferGUIDAttributeName";
    // Its number value is the message-part number of the text at that position.
    static constexpr std::string_view messagePartKey = "__kIMMessagePartAttributeName";

    using Decoder = std::function<TypedstreamDecoder::Result(std::span<const std::uint8_t>)>;

    // Decides one message's body. `kind` matters only as tapback or system; `decode` is called
    // at most once, with the attributed body.
    static ResolvedBody resolve(const std::optional<std::u16string>& text, const std::optional<Bytes>& attributedBody,
                                MessageKind kind, const std::vector<AttachmentGUID>& attachmentGUIDs, bool isRetracted,
                                std::int64_t itemType, const Decoder& decode = &TypedstreamDecoder::decode);

    // The text without any U+FFFC.
    static std::u16string removingPlaceholders(std::u16string_view text);

    // SHA-256 of the text's UTF-8 bytes when there is text, else of the attributed body's
    // bytes when there is one, else of no bytes.
    static std::string textHash(const std::optional<std::u16string>& text, const std::optional<Bytes>& attributedBody);
};

struct PartExtractor {
    PartExtractor() = delete;

    // Every placeholder becomes an attachment part: its GUID is the file-transfer attribute
    // there, else the next of the message's attachments that the body names nowhere; text
    // between placeholders becomes text parts, split where the message-part number changes;
    // attachments no placeholder took follow as trailing parts.
    static std::vector<MessagePart> parts(const AttributedString& body, const std::vector<AttachmentGUID>& attachmentGUIDs);

    // One attachment part per GUID, numbered from `startingAt`, without location or length.
    static std::vector<MessagePart> trailingAttachments(const std::vector<AttachmentGUID>& attachmentGUIDs, int startingAt);
};

// The recoverable parts of recently deleted messages.
struct DeletedPartResolver {
    DeletedPartResolver() = delete;

    struct Resolved {
        BodyState state = BodyState::noBody;
        // The decoded text with its placeholders.
        std::optional<std::u16string> text = std::nullopt;
        // The first non-empty file-transfer GUID in the part.
        std::optional<AttachmentGUID> attachmentGUID = std::nullopt;
        // The decoder's reason when the part could not be decoded.
        std::optional<std::string> failure = std::nullopt;

        friend bool operator==(const Resolved&, const Resolved&) = default;
    };

    static Resolved resolve(std::span<const std::uint8_t> partText);
};

}  // namespace cobaltmere::messagesource
