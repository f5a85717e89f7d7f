#pragma once

#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AttachmentViewFactory.h"

#include <memory>

namespace cobaltmere::app {

// The attachment views of a screen showing messages: inline thumbnails, chips and audio bars,
// audio messages and stickers, all sharing one environment (the archive's root, the screen's
// actions, the caches and the one audio player). GUI thread only.
class MessageAttachmentViews final : public AttachmentViewFactory {
public:
    explicit MessageAttachmentViews(AttachmentEnvironment environment);

    AttachmentPiece* inlineView(const archive::AttachmentInfo& attachment, bool isFromMe, bool isSelected,
                                const QString& service, QWidget* parent) override;
    AttachmentPiece* audioMessage(const archive::AttachmentInfo& attachment, bool isFromMe, const QString& service,
                                  bool hasTail, bool isSelected, QWidget* parent) override;
    AttachmentPiece* sticker(const archive::AttachmentInfo& attachment, double side, QWidget* parent) override;

    const AttachmentEnvironment& environment() const { return *environment_; }

private:
    const std::shared_ptr<const AttachmentEnvironment> environment_;
};

}  // namespace cobaltmere::app
