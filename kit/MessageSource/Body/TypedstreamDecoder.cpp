/*
 * Sends an archived body to one of two readers by its first bytes and turns every ending into a
 * Result with a string or a reason. An empty body is answered at once, a "bplist" body goes to the
 * keyed reader, and the typedstream reader takes the rest.
 */
#include "MessageSource/Body/TypedstreamDecoder.h"

#include "MessageSource/Body/KeyedBodyReader.h"
#include "MessageSource/Body/TypedstreamReader.h"

#include <cstring>
#include <exception>
#include <new>

namespace cobaltmere::messagesource {

TypedstreamDecoder::Result TypedstreamDecoder::Result::decoded(AttributedString text) {
    Result result;
    result.text_ = std::move(text);
    return result;
}

TypedstreamDecoder::Result TypedstreamDecoder::Result::undecodable(std::string reason) {
    Result result;
    result.reason_ = std::move(reason);
    return result;
}

namespace {

TypedstreamDecoder::Result decodeTypedstream(std::span<const std::uint8_t> data) {
    try {
        TypedstreamContent content = readTypedstream(data);
        switch (content.kind) {
            case TypedstreamContent::Kind::text: return TypedstreamDecoder::Result::decoded(std::move(*content.text));
            case TypedstreamContent::Kind::other:
                return TypedstreamDecoder::Result::undecodable("typedstream holds " + content.className + ", not text");
            // The archive ended after its header or its root object is nil; the line after the
            // switch words that reason.
            case TypedstreamContent::Kind::nothing: break;
        }
        return TypedstreamDecoder::Result::undecodable("typedstream decoded to nothing");
    } catch (const TypedstreamError& error) {
        return TypedstreamDecoder::Result::undecodable(std::string("typedstream raised: ") + error.what());
    } catch (const std::bad_alloc&) {
        return TypedstreamDecoder::Result::undecodable("typedstream raised: the archive needs more memory than is free");
    }
}

}  // namespace

TypedstreamDecoder::Result TypedstreamDecoder::decode(std::span<const std::uint8_t> data) {
    if (data.empty()) return Result::undecodable("the body is zero bytes");
    // The size is tested first so that memcmp does not read past a body of fewer than six bytes.
    if (data.size() >= 6 && std::memcmp(data.data(), "bplist", 6) == 0) {
        KeyedBodyOutcome keyed;
        try {
            keyed = readKeyedBody(data);
        } catch (const std::bad_alloc&) {
            return Result::undecodable("keyed archive raised: the archive needs more memory than is free");
        }
        if (keyed.kind == KeyedBodyOutcome::Kind::text) return Result::decoded(std::move(*keyed.text));
        if (keyed.kind == KeyedBodyOutcome::Kind::damaged) return Result::undecodable("keyed archive raised: " + keyed.reason);
    }
    // A "bplist" body gets here only as notText. Its first byte is not 04, so the reason becomes
    // "typedstream raised: not a typedstream archive".
    return decodeTypedstream(data);
}

}  // namespace cobaltmere::messagesource
