/*
 * Chooses, for each service the attachment views need, between one set in the environment and a
 * shared default. The shared caches depend on the archive root, so without a root or a cache of
 * its own the environment gives null, which callers must handle. The player and executor have
 * defaults that need no root, so they come back as references.
 */
#include "Views/Attachments/AttachmentEnvironment.h"

#include "Media/MediaHelperPool.h"
#include "Support/BackgroundRead.h"
#include "Views/Attachments/AudioPlayback.h"
#include "Views/Attachments/InlineMediaCache.h"
#include "Views/Attachments/ThumbnailCache.h"

#include <cmath>

namespace cobaltmere::app {

ThumbnailCache* AttachmentEnvironment::thumbnailCache() const {
    if (thumbnails) return thumbnails;
    return root ? &ThumbnailCache::shared(*root) : nullptr;
}

InlineMediaCache* AttachmentEnvironment::mediaCache() const {
    if (media) return media;
    return root ? &InlineMediaCache::shared(*root) : nullptr;
}

AudioPlayback& AttachmentEnvironment::audioPlayback() const { return playback ? *playback : AudioPlayback::shared(); }

ReadExecutor& AttachmentEnvironment::readExecutor() const { return executor ? *executor : ReadExecutor::pool(); }

// A reader that is set replaces the media helper entirely, even when it returns nothing.
std::optional<double> AttachmentEnvironment::duration(const archive::AttachmentInfo& attachment,
                                                      const std::filesystem::path& storedFile) const {
    if (readDuration) return readDuration(attachment, storedFile);
    media::MediaRequest request;
    request.operation = media::Operation::duration;
    request.path = storedFile.string();
    request.kind = attachment.kind;
    // The type identifier is preferred to the MIME type, and empty text is sent when both are
    // absent.
    request.typeHint = attachment.uti.value_or(attachment.mimeType.value_or(""));
    request.digest = attachment.sha256.value_or("");
    const auto reply = media::MediaHelperPool::measurements().call(request);
    // No reply and a reply that reports failure both come back as an absent duration, never as
    // zero seconds.
    if (!reply || !reply->ok) return std::nullopt;
    return reply->seconds;
}

}  // namespace cobaltmere::app
