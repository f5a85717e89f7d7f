#pragma once

#include "Archive/Reader/AttachmentModels.h"

#include <QString>
#include <QWidget>

namespace cobaltmere::app {

// A view of one attachment that a message row places and keeps: the row tells it when its
// message is selected, and lays it out by its size hint.
class AttachmentPiece : public QWidget {
public:
    using QWidget::QWidget;
    virtual void setSelected(bool selected) = 0;
};

// How message rows get the views of the attachments they hold, so rows never depend on how an
// attachment is drawn. Views paint from memory and load through the media caches themselves.
// GUI thread only; every view returned is owned by `parent`.
class AttachmentViewFactory {
public:
    virtual ~AttachmentViewFactory() = default;

    // What a bubble shows for one attachment segment: a thumbnail, an audio bar or a document
    // chip, chosen by the attachment's kind and state.
    virtual AttachmentPiece* inlineView(const archive::AttachmentInfo& attachment, bool isFromMe, bool isSelected,
                                        const QString& service, QWidget* parent) = 0;
    // A message whose whole content is an audio message: the bar, with a tail when the row's
    // run position gives it one.
    virtual AttachmentPiece* audioMessage(const archive::AttachmentInfo& attachment, bool isFromMe,
                                          const QString& service, bool hasTail, bool isSelected, QWidget* parent) = 0;
    // A sticker as a square of `side` points: 96 for a message that is only a sticker, 72 for one
    // put on another message.
    virtual AttachmentPiece* sticker(const archive::AttachmentInfo& attachment, double side, QWidget* parent) = 0;
};

}  // namespace cobaltmere::app
