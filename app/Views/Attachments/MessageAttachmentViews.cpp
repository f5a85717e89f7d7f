/*
 * Builds the attachment views of a message screen, handing each one the same shared environment.
 */
#include "Views/Attachments/MessageAttachmentViews.h"

#include "Views/Attachments/AudioMessageBar.h"
#include "Views/Attachments/InlineAttachmentView.h"
#include "Views/Attachments/StickerView.h"

namespace cobaltmere::app {

// The environment is moved into one constant shared object; views hold a reference to it, so it
// stays alive even if this factory goes first.
MessageAttachmentViews::MessageAttachmentViews(AttachmentEnvironment environment)
    : environment_(std::make_shared<const AttachmentEnvironment>(std::move(environment))) {}

// Like the other two makers, returns a new view with `parent` as its Qt owner; given a null
// parent, the caller must delete it or place it under one.
AttachmentPiece* MessageAttachmentViews::inlineView(const archive::AttachmentInfo& attachment, bool isFromMe,
                                                    bool isSelected, const QString& service, QWidget* parent) {
    return new InlineAttachmentView(attachment, isFromMe, isSelected, service, environment_, parent);
}

AttachmentPiece* MessageAttachmentViews::audioMessage(const archive::AttachmentInfo& attachment, bool isFromMe,
                                                      const QString& service, bool hasTail, bool isSelected,
                                                      QWidget* parent) {
    return new AudioMessageBar(attachment, isFromMe, service, hasTail, isSelected, environment_, parent);
}

AttachmentPiece* MessageAttachmentViews::sticker(const archive::AttachmentInfo& attachment, double side, QWidget* parent) {
    return new StickerView(attachment, side, environment_, parent);
}

}  // namespace cobaltmere::app
