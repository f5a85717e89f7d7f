#pragma once

#include "Views/Attachments/AttachmentViewFactory.h"

namespace cobaltmere::app {

// Fixed-size stand-ins for the views of attachments inside message rows: a rounded chip naming
// the attachment's kind and file, an audio bar in its own bubble, a sticker square. They draw
// from the attachment's record alone and load nothing. GUI thread only.
class StandInAttachmentViews final : public AttachmentViewFactory {
public:
    AttachmentPiece* inlineView(const archive::AttachmentInfo& attachment, bool isFromMe, bool isSelected,
                                const QString& service, QWidget* parent) override;
    AttachmentPiece* audioMessage(const archive::AttachmentInfo& attachment, bool isFromMe, const QString& service,
                                  bool hasTail, bool isSelected, QWidget* parent) override;
    AttachmentPiece* sticker(const archive::AttachmentInfo& attachment, double side, QWidget* parent) override;
};

}  // namespace cobaltmere::app
