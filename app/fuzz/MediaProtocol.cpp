// What the application and its media helper read from each other: a request as the helper
// reads it, and a reply's header and pixels as the application reads them from a helper that
// may have been taken over by the file it decoded.
#include "Media/MediaProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cobaltmere::app::media;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const std::optional<MediaRequest> request = decodeRequest(bytes)) {
        // What was read is what the application would have written.
        const std::optional<MediaRequest> again = decodeRequest(encodeRequest(*request));
        if (!again || again->operation != request->operation || again->path != request->path ||
            again->maxPixel != request->maxPixel || again->pixelSlot != request->pixelSlot ||
            again->page != request->page) {
            std::abort();
        }
        if (request->maxPixel < 0 || request->maxPixel > kMaximumPixelSide) std::abort();
    }

    // The first byte says where the header ends; what follows it is the pixel frame. The byte
    // also chooses the request the reply answers.
    const std::size_t split = size == 0 ? 0 : std::max<std::size_t>(data[0] % (size + 1), 1);
    const std::string_view header = bytes.substr(std::min<std::size_t>(size, 1), split == 0 ? 0 : split - 1);
    const std::string_view pixels = bytes.substr(split);
    constexpr Operation kOperations[] = {Operation::size,           Operation::thumbnail,       Operation::decode,
                                         Operation::duration,       Operation::page,            Operation::text,
                                         Operation::crashForTesting, Operation::hangForTesting, Operation::probeForTesting};
    constexpr int kSides[] = {0, 1, 320, 2048};
    const unsigned choice = size == 0 ? 0 : data[0];
    const MediaRequest asked{.operation = kOperations[choice % std::size(kOperations)],
                             .maxPixel = kSides[(choice / 16) % std::size(kSides)],
                             .page = static_cast<int>(choice / 64)};
    const int largest = largestReplySide(asked);
    if (const std::optional<ReplyShell> shell = decodeReplyHeader(header, asked)) {
        const MediaReply& reply = shell->reply;
        if (reply.text.size() > kMaximumTextBytes) std::abort();
        if (reply.size.width() < -1 || reply.size.height() < -1 || reply.pages < 0) std::abort();
        if (!std::isfinite(reply.seconds) || reply.seconds < 0 || reply.seconds > kLongestSeconds) std::abort();
        if (asked.operation != Operation::duration && reply.seconds != 0) std::abort();
        if (asked.operation != Operation::page && reply.pages != 0) std::abort();
        // A picture's reply that is ok holds its picture.
        if (reply.ok && largest > 0 && reply.image.isNull()) std::abort();
        if (!reply.image.isNull()) {
            if (static_cast<std::size_t>(reply.image.sizeInBytes()) != shell->pixelBytes) std::abort();
            if (!reply.ok || reply.image.width() > largest || reply.image.height() > largest) std::abort();
        }
    }
    if (const std::optional<MediaReply> reply = decodeReply(header, pixels, asked)) {
        if (!reply->image.isNull() && static_cast<std::size_t>(reply->image.sizeInBytes()) != pixels.size()) std::abort();
    }

    // What an honest helper writes is read: the bytes as a text, and the first eight as a duration.
    MediaReply text;
    text.ok = true;
    text.text = std::string(bytes.substr(0, kMaximumTextBytes));
    if (!decodeReplyHeader(encodeReplyHeader(text), MediaRequest{.operation = Operation::text})) std::abort();
    double seconds = 0;
    if (size >= sizeof seconds) std::memcpy(&seconds, data, sizeof seconds);
    if (std::isfinite(seconds) && seconds >= 0 && seconds <= kLongestSeconds) {
        MediaReply duration;
        duration.ok = true;
        duration.seconds = seconds;
        const std::optional<ReplyShell> read = decodeReplyHeader(encodeReplyHeader(duration), {.operation = Operation::duration});
        if (!read || read->reply.seconds != seconds) std::abort();
    }
    return 0;
}
