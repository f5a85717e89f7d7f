#pragma once

#include "Archive/Reader/MessageModels.h"

#include <optional>
#include <string>
#include <vector>

// What the transcript's commands act on, derived from the selected message. Pure; any thread.
namespace cobaltmere::app::TranscriptSelection {

// The selected message's shown attachments in their order, then its stickers; empty without a
// selected message. Hidden attachments never count.
std::vector<archive::AttachmentInfo> selectedAttachments(const archive::TranscriptMessage* selected);

// The texts of the selected message's text segments joined by line feeds; absent without a
// selected message or when that is empty.
std::optional<std::u16string> selectedText(const archive::TranscriptMessage* selected);

}  // namespace cobaltmere::app::TranscriptSelection
