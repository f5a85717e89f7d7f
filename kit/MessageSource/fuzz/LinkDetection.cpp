// Links are found in any text a message carries. Whatever the text, every link kept is an
// http or https address in printable ASCII with a lower-case host found in it, ordinals count
// from 0, ranges lie inside the text in order, and white space around the text only moves them.
#include "MessageSource/Body/LinkDetector.h"

#include "FuzzFields.h"

#include <cstddef>
#include <cstdint>

using namespace cobaltmere::messagesource;
using namespace cobaltmere::messagesource::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The detector looks at each position a bounded number of times; longer texts add nothing.
    if (size == 0 || size > 4096) return 0;
    const std::u16string text = messageText(std::span<const std::uint8_t>(data + 1, size - 1), data[0] & 0x01);

    const std::vector<DetectedLink> links = LinkDetector::links(text);
    checkLinks(links, text);
    if (text.empty() && !links.empty()) fail("the empty text has no links");
    if (links != LinkDetector::links(text)) fail("a text gives the same links twice");
    std::vector<DetectedLink> shifted = links;
    for (DetectedLink& link : shifted) ++link.location;
    if (shifted != LinkDetector::links(u" " + text + u"\n")) fail("white space around a text only moves its links");
    return 0;
}
