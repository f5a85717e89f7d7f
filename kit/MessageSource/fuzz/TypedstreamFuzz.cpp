// Any bytes through the message body decoder (typedstream and keyed archive paths): it
// answers with text or a reason, and must never throw, crash or run away.
#include "MessageSource/Body/TypedstreamDecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cobaltmere::messagesource;
    const auto result = TypedstreamDecoder::decode(std::span<const std::uint8_t>(data, size));
    if (const AttributedString* text = result.attributedString()) {
        for (const auto& run : text->runs()) text->attribute("__kIMMessagePartAttributeName", run.location);
    }
    return 0;
}
