#pragma once

#include "Media/MediaProtocol.h"

// The decoders of the media helper: what one request makes of one file. They run only inside
// the helper process, whose memory and time are limited, because the files come from strangers.
namespace cobaltmere::app::media {

// Answers one request; a file that cannot be read gives a reply that is not ok. Never throws.
MediaReply answer(const MediaRequest& request);

// Loads the decoders' plugins and tables once, before the first request.
void prepareDecoders();

}  // namespace cobaltmere::app::media
