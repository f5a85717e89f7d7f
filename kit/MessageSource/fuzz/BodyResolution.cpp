// A message row's text column and attributed body come from other devices. Whatever their
// bytes, resolving the body (alone, through the interpreter, or as a deleted part) must not
// fault, must keep the parts, links and hash promises, and must give the same answer twice.
#include "MessageSource/Body/BodyResolver.h"
#include "MessageSource/Body/MessageInterpreter.h"

#include "FuzzFields.h"

#include <array>
#include <cstddef>
#include <cstdint>

using namespace cobaltmere::messagesource;
using namespace cobaltmere::messagesource::fuzzing;

namespace {

// Bits 2 and 3 of the flags byte index this list, so moving an entry changes what an already saved
// input means.
constexpr std::array<MessageKind, 4> kinds = {MessageKind::text, MessageKind::tapback, MessageKind::system,
                                              MessageKind::app};

// Each state allows its own set of filled fields. The noBody check runs one way: a part with bytes
// must not give that state, but which state zero bytes do give is left open.
void checkDeletedPart(std::span<const std::uint8_t> partText) {
    const DeletedPartResolver::Resolved resolved = DeletedPartResolver::resolve(partText);
    if (resolved != DeletedPartResolver::resolve(partText)) fail("a deleted part resolves the same way twice");
    switch (resolved.state) {
        case BodyState::noBody:
            if (!partText.empty() || resolved.text || resolved.attachmentGUID || resolved.failure)
                fail("only zero bytes give no body, with nothing else");
            break;
        case BodyState::undecodable:
            if (!resolved.failure || resolved.failure->empty() || resolved.text || resolved.attachmentGUID)
                fail("an undecodable part has a reason and nothing else");
            break;
        case BodyState::ok:
        case BodyState::empty:
            // A decoded part without text still carries an empty string, so presence is tested
            // first and the next line can read through the optional.
            if (!resolved.text || resolved.failure) fail("a decoded part has its text and no reason");
            if (resolved.text->empty() != (resolved.state == BodyState::empty)) fail("a decoded part is empty exactly without text");
            if (resolved.attachmentGUID && resolved.attachmentGUID->rawValue().empty())
                fail("a deleted part's attachment GUID is never empty");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Decoding is linear in the body; larger inputs only slow the search down.
    if (size > 32768) return 0;
    // All reads share one cursor, so their order is the input's format: moving or adding a read
    // shifts the bytes that later fields get.
    FieldReader input(data, size);
    const std::uint8_t flags = input.byte();
    const std::uint8_t shape = input.byte();
    const std::uint8_t association = input.byte();

    std::optional<std::u16string> text;
    // Absent and empty text are different inputs: without bit 0 the optional stays unset, while a
    // zero-length slice sets it to an empty string.
    if (flags & 0x01) text = messageText(input.slice(), shape & 0x01);
    std::optional<Bytes> attributedBody;
    if (flags & 0x02) {
        const auto bytes = input.slice();
        attributedBody = Bytes(bytes.begin(), bytes.end());
    }
    std::vector<AttachmentGUID> attachmentGUIDs;
    // Three bits of shape modulo 5 give 0 to 4 GUIDs. Once the input has run out the slices are
    // empty, so empty and repeated GUIDs are tried too.
    for (int k = 0; k < (shape >> 1) % 5; ++k) attachmentGUIDs.emplace_back(std::string(asChars(input.slice())));
    // As an example, flags 0x53 supplies both columns, picks kind 20 % 4 = 0 (text), marks the
    // message retracted and gives item type 2.
    const MessageKind kind = kinds[(flags >> 2) % kinds.size()];
    const bool isRetracted = flags & 0x10;
    const int itemType = flags >> 5;

    const ResolvedBody body = BodyResolver::resolve(text, attributedBody, kind, attachmentGUIDs, isRetracted, itemType);
    checkResolvedBody(body, text, attributedBody, attachmentGUIDs);
    if (body != BodyResolver::resolve(text, attributedBody, kind, attachmentGUIDs, isRetracted, itemType))
        fail("a body resolves the same way twice");

    SourceMessage message;
    message.text = text;
    message.attributedBody = attributedBody;
    message.itemType = itemType;
    message.groupActionType = shape >> 4 & 0x03;
    message.dateRetracted = isRetracted ? std::optional<std::int64_t>(700000000) : std::nullopt;
    // Zero stays zero; other values land in 1999 to 2006, or in 2999 to 3006 with the top bit set.
    // For example, 0x83 gives 1999 + 3 + 1000 = 3002.
    message.associatedMessageType = association == 0 ? 0 : 1999 + association % 8 + (association & 0x80 ? 1000 : 0);
    if (association & 0x40) message.associatedMessageGUID = "p:0/" + std::string(asChars(input.slice()));
    // No kind is passed, so this body may differ in state from the one resolved above with the
    // kind from flags.
    const MessageInterpreter::Result interpreted = MessageInterpreter::interpret(message, attachmentGUIDs);
    checkResolvedBody(interpreted.body, text, attributedBody, attachmentGUIDs);
    if (interpreted != MessageInterpreter::interpret(message, attachmentGUIDs))
        fail("a message is interpreted the same way twice");
    // The kind decides only between an empty body and none; it never changes the text.
    const ResolvedBody asText =
        BodyResolver::resolve(text, attributedBody, MessageKind::text, attachmentGUIDs, message.dateRetracted.has_value(), itemType);
    if (interpreted.body.text != asText.text) fail("the message's kind never changes its body text");
    // When the text reading is not ok, the state may depend on the kind, so only the text was
    // compared above; an ok body must match in every compared field.
    if (asText.state == BodyState::ok && interpreted.body != asText) fail("an ok body is resolved once, as text");

    // An absent attributed body becomes an empty span, which is how the noBody case can be
    // reached.
    checkDeletedPart(attributedBody ? std::span<const std::uint8_t>(*attributedBody) : std::span<const std::uint8_t>());
    return 0;
}
