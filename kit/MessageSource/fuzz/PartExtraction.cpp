// Decoded bodies carry attribute runs that other devices wrote: placeholders with and without
// file-transfer GUIDs, part numbers of any type, GUIDs the message does not list. Built here
// directly (past the decoder), every such body must split into parts that cover its text,
// take the message's attachments in order, and resolve the same way twice.
#include "MessageSource/Body/BodyResolver.h"

#include "FuzzFields.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>

using namespace cobaltmere::messagesource;
using namespace cobaltmere::messagesource::fuzzing;

namespace {

// Bytes below 0x20 stand for the code units that matter to bodies; others are themselves.
constexpr std::array<char16_t, 32> notableUnits = {
    BodyResolver::placeholder, BodyResolver::placeholder, BodyResolver::placeholder, BodyResolver::placeholder,
    u' ', u'\n', u'\t', u'\r', 0x00A0, 0x2028, 0x2029, 0x0085, 0x3000, 0x0301, 0x00E9, 0x0065,
    0xD83D, 0xDE00, 0xDC00, 0xD800, 0xFEFF, 0x200B, 0xFFFD, 0x0000, u'.', u'/', u':', u'w', u'@', u'(', u')', 0x1F};

std::u16string bodyText(std::span<const std::uint8_t> bytes) {
    std::u16string text;
    for (const std::uint8_t byte : bytes) text.push_back(byte < 0x20 ? notableUnits[byte] : char16_t{byte});
    return text;
}

const std::array<std::string, 4> guidPool = {"AAAA-1", "BBBB-2", "", "CCCC-3"};

ArchivedObject partNumber(std::uint8_t form, std::uint8_t value) {
    switch (form % 6) {
        case 0: return ArchivedObject::integer(value % 4);
        case 1: return ArchivedObject::integer(std::numeric_limits<std::int64_t>::min() + value);
        case 2: return ArchivedObject::real(value % 2 ? std::nan("") : 1e30);
        case 3: return ArchivedObject::real(value / 8.0);
        case 4: return ArchivedObject::boolean(value & 1);
        default: return ArchivedObject::string(std::to_string(value % 4));
    }
}

ArchivedObject transferGUID(std::uint8_t form, std::uint8_t value) {
    if (form % 4 == 3) return ArchivedObject::integer(value);
    return ArchivedObject::string(guidPool[value % guidPool.size()]);
}

// Runs read from the input, clipped to the text so that they are always well formed.
std::vector<AttributedString::Run> runs(FieldReader& input, std::size_t textLength) {
    std::vector<AttributedString::Run> result;
    std::size_t at = 0;
    while (at < textLength) {
        const std::uint8_t gap = input.byte();
        const std::uint8_t length = input.byte();
        const std::uint8_t which = input.byte();
        if (length == 0) break;
        at += gap % 4;
        if (at >= textLength) break;
        const std::size_t clipped = std::min<std::size_t>(length, textLength - at);
        AttributedString::Attributes attributes;
        if (which & 0x01) attributes[std::string(BodyResolver::messagePartKey)] = partNumber(which >> 2, input.byte());
        if (which & 0x02) attributes[std::string(BodyResolver::fileTransferGUIDKey)] = transferGUID(which >> 5, input.byte());
        result.push_back({at, clipped, std::make_shared<const AttributedString::Attributes>(std::move(attributes))});
        at += clipped;
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) return 0;
    FieldReader input(data, size);
    const std::uint8_t flags = input.byte();
    std::vector<AttachmentGUID> attachmentGUIDs;
    for (int k = 0; k < flags % 6; ++k) attachmentGUIDs.emplace_back(guidPool[input.byte() % guidPool.size()]);
    std::u16string text = bodyText(input.slice());
    std::vector<AttributedString::Run> bodyRuns = runs(input, text.size());
    const AttributedString body(text, std::move(bodyRuns));

    const std::vector<MessagePart> parts = PartExtractor::parts(body, attachmentGUIDs);
    checkParts(parts, body.text(), attachmentGUIDs);
    if (parts != PartExtractor::parts(body, attachmentGUIDs)) fail("a body splits the same way twice");

    // Placeholders take the GUID written over them, else the next attachment the body names nowhere.
    std::set<std::string> named;
    for (const auto& span : body.spans(BodyResolver::fileTransferGUIDKey))
        if (span.value.kind() == ArchivedObject::Kind::string) named.insert(*span.value.text());
    std::vector<AttachmentGUID> spare;
    for (const AttachmentGUID& guid : attachmentGUIDs)
        if (!named.contains(guid.rawValue())) spare.push_back(guid);
    std::size_t nextSpare = 0;
    for (const MessagePart& part : parts) {
        if (part.kind != MessagePart::Kind::attachment || !part.location) continue;
        const auto at = static_cast<std::size_t>(*part.location);
        const ArchivedObject* written = body.attribute(BodyResolver::fileTransferGUIDKey, at);
        std::optional<AttachmentGUID> expected;
        if (written && written->kind() == ArchivedObject::Kind::string)
            expected = AttachmentGUID(*written->text());
        else if (nextSpare < spare.size())
            expected = spare[nextSpare++];
        if (part.attachmentGUID != expected) fail("a placeholder takes its written GUID, else the next spare attachment");
    }

    // The same body behind a text column that agrees, one that is blank, and one that differs.
    const TypedstreamDecoder::Result decoded = TypedstreamDecoder::Result::decoded(body);
    const BodyResolver::Decoder decode = [&decoded](std::span<const std::uint8_t>) { return decoded; };
    const std::optional<Bytes> attributedBody = Bytes{0x04, 0x0B};
    std::optional<std::u16string> textColumn;
    switch ((flags >> 3) % 4) {
        case 0: textColumn = std::nullopt; break;
        case 1: textColumn = BodyResolver::removingPlaceholders(text); break;
        case 2: textColumn = u" \n"; break;
        default: textColumn = bodyText(input.slice()); break;
    }
    const ResolvedBody resolved =
        BodyResolver::resolve(textColumn, attributedBody, MessageKind::text, attachmentGUIDs, false, 0, decode);
    checkResolvedBody(resolved, textColumn, attributedBody, attachmentGUIDs);
    if (resolved.state != BodyState::ok) fail("a decoded body is always ok");
    if (resolved.text == text && resolved.parts != parts) fail("a decoded body that wins brings its parts");
    if (resolved != BodyResolver::resolve(textColumn, attributedBody, MessageKind::text, attachmentGUIDs, false, 0, decode))
        fail("a body resolves the same way twice");
    return 0;
}
