/*
 * Chooses which attachments of a transcript window to warm first, and at what pixel size. The
 * landing derived from the request goes to nearest, which ranks message positions by closeness to
 * it, and warmList walks that ranking until its quota is full. Results depend on the arguments and
 * fixed limits alone.
 */
#include "Views/Transcript/TranscriptWarmup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace cobaltmere::app::TranscriptWarmup {

using archive::AttachmentInfo;
using archive::TranscriptWindow;

Landing landing(const archive::TranscriptAnchor& anchor, archive::TranscriptDirection direction) {
    // Tested first, so a newest anchor lands at the end whatever the direction.
    if (anchor.kind() == archive::TranscriptAnchor::Kind::newest) return Landing::atNewest;
    if (direction == archive::TranscriptDirection::around) return Landing::atAnchor;
    return Landing::nowhere;
}

std::vector<AttachmentInfo> sizeList(const TranscriptWindow& window) {
    std::vector<AttachmentInfo> attachments;
    for (const archive::TranscriptMessage& message : window.messages)
        attachments.insert(attachments.end(), message.attachments.begin(), message.attachments.end());
    return attachments;
}

std::vector<std::size_t> nearest(const TranscriptWindow& window, Landing landing) {
    const std::size_t count = window.messages.size();
    std::vector<std::size_t> positions;
    if (landing == Landing::atNewest) {
        for (std::size_t taken = 0; taken < std::min(count, landingMessageCount); ++taken) positions.push_back(count - 1 - taken);
        return positions;
    }
    // Without an index inside the window there is nothing to measure from, so no position is
    // returned and nothing is warmed.
    if (landing != Landing::atAnchor || !window.anchorIndex || *window.anchorIndex < 0 ||
        static_cast<std::size_t>(*window.anchorIndex) >= count)
        return positions;
    // Signed, because positions before the anchor give negative distances that would wrap in
    // size_t.
    const auto anchor = static_cast<std::ptrdiff_t>(*window.anchorIndex);
    positions.resize(count);
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    // Stability settles ties in favour of the lower position: anchor 2 among five messages gives
    // 2, 1, 3, 0, 4 before the cut.
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        return std::abs(static_cast<std::ptrdiff_t>(a) - anchor) < std::abs(static_cast<std::ptrdiff_t>(b) - anchor);
    });
    if (positions.size() > landingMessageCount) positions.resize(landingMessageCount);
    return positions;
}

bool isInlineMedia(const AttachmentInfo& attachment) {
    // An absent state counts as not missing.
    return attachment.isVerified && attachment.state.value_or("") != "missing" && attachment.sha256.has_value() &&
           (attachment.kind == "image" || attachment.kind == "video");
}

std::vector<AttachmentInfo> warmList(const TranscriptWindow& window, Landing landing) {
    std::vector<AttachmentInfo> warmed;
    for (const std::size_t position : nearest(window, landing)) {
        for (const AttachmentInfo& attachment : window.messages[position].attachments) {
            if (!isInlineMedia(attachment)) continue;
            warmed.push_back(attachment);
            // The limit spans all messages, so one with many images can use it up alone.
            if (warmed.size() == warmedMediaCount) return warmed;
        }
    }
    return warmed;
}

int inlineMediaPixels(std::span<const double> screenScales) {
    if (screenScales.empty()) return 2 * pointsPerSide;
    // Scales below 1 are raised to 1; the largest screen decides.
    const double largest = std::max(1.0, *std::max_element(screenScales.begin(), screenScales.end()));
    return static_cast<int>(std::ceil(largest * pointsPerSide));
}

}  // namespace cobaltmere::app::TranscriptWarmup
