#pragma once

#include "Archive/Reader/TranscriptModels.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

// Before a window of messages reaches the screen, the pixel sizes of its photos and videos are
// read and the few that will be on screen where the list lands are decoded, so rows never
// change height after they appear. These are the rules that choose what to read and decode;
// the media caches do the work. Pure; any thread.
namespace cobaltmere::app {

// The media caches of one archive as the loader uses them. Both calls block the worker that
// makes them and never fail.
class InlineMediaWarmer {
public:
    virtual ~InlineMediaWarmer() = default;
    // Reads and remembers the pixel size of every attachment given that is inline media.
    virtual void prefetchSizes(const std::vector<archive::AttachmentInfo>& attachments) = 0;
    // Decodes the inline media given at most `maxPixel` on their longer side; returns when all
    // are decoded or `budget` has passed, whichever is first.
    virtual void prewarm(const std::vector<archive::AttachmentInfo>& attachments, int maxPixel,
                         std::chrono::milliseconds budget) = 0;
};

// The warmer of the archive in a folder, or nullptr when there is none.
using InlineMediaWarmerFactory = std::function<std::shared_ptr<InlineMediaWarmer>(const std::filesystem::path& root)>;

namespace TranscriptWarmup {

// Where a read lands on screen.
enum class Landing { nowhere, atNewest, atAnchor };

inline constexpr std::size_t landingMessageCount = 16;
inline constexpr std::size_t warmedMediaCount = 8;
inline constexpr std::chrono::milliseconds budget{300};
inline constexpr int pointsPerSide = 320;

// At the newest end for a `newest` anchor, at the anchor for any `around` read, else nowhere.
Landing landing(const archive::TranscriptAnchor& anchor, archive::TranscriptDirection direction);

// Every attachment of the window, message by message.
std::vector<archive::AttachmentInfo> sizeList(const archive::TranscriptWindow& window);

// The positions of the messages nearest the landing: the newest 16 newest first, or the 16
// nearest the anchor index (ties: the earlier first); none without a usable anchor index.
std::vector<std::size_t> nearest(const archive::TranscriptWindow& window, Landing landing);

// Verified, not missing, with a digest, and a photo or a video.
bool isInlineMedia(const archive::AttachmentInfo& attachment);

// The first 8 inline media among the attachments of the nearest messages, in that order.
std::vector<archive::AttachmentInfo> warmList(const archive::TranscriptWindow& window, Landing landing);

// 320 points at the largest screen scale (at least 1), rounded up; 640 with no screen.
int inlineMediaPixels(std::span<const double> screenScales);

}  // namespace TranscriptWarmup

}  // namespace cobaltmere::app
