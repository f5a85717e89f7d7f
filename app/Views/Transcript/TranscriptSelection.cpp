/*
 * Derives what a command can act on, files or text, from one selected message; a null selection
 * gives an empty result.
 */
#include "Views/Transcript/TranscriptSelection.h"

#include "Views/Transcript/TranscriptLayout.h"

namespace cobaltmere::app::TranscriptSelection {

std::vector<archive::AttachmentInfo> selectedAttachments(const archive::TranscriptMessage* selected) {
    if (!selected) return {};
    std::vector<archive::AttachmentInfo> attachments = selected->shownAttachments();
    for (const archive::AttachmentInfo& sticker : selected->stickers)
        if (!sticker.isHidden) attachments.push_back(sticker);
    return attachments;
}

std::optional<std::u16string> selectedText(const archive::TranscriptMessage* selected) {
    if (!selected) return std::nullopt;
    std::u16string joined;
    bool first = true;
    for (const MessageSegment& segment : MessageSegment::segments(*selected)) {
        const MessageSegment::Text* text = segment.text();
        if (!text) continue;
        // The flag, not joined.empty(), decides on the separator, so an empty first text still
        // counts: "" then "a" gives a line feed and "a".
        if (!first) joined += u'\n';
        joined += text->text;
        first = false;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

}  // namespace cobaltmere::app::TranscriptSelection
