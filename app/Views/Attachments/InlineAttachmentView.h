#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Views/Attachments/AttachmentViewFactory.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace cobaltmere::app {

struct AttachmentEnvironment;
class ArchivedNotOnPhoneCaption;

// What a message bubble shows for one attachment: a thumbnail for a verified photo or video, an
// audio bar for verified audio, a document chip for everything else and for every attachment
// without a verified copy; under a picture or bar, the caption of a file the phone no longer
// had. A double click asks for Quick Look, and the context menu offers Quick Look, Show in
// Folder and, for Live Photos, Play Live Photo. GUI thread only.
class InlineAttachmentView final : public AttachmentPiece {
public:
    // Missing, not verified, or of a kind other than "image", "video" and "audio".
    static bool drawsAsChip(const archive::AttachmentInfo& attachment);

    InlineAttachmentView(const archive::AttachmentInfo& attachment, bool isFromMe, bool isSelected, const QString& service,
                         std::shared_ptr<const AttachmentEnvironment> environment, QWidget* parent = nullptr);

    void setSelected(bool selected) override;

    // The items of the context menu, in order.
    struct MenuItem {
        QString title;
        bool enabled;
        std::function<void()> action;
    };
    std::vector<MenuItem> menuItems() const;

    AttachmentPiece* presentation() const { return presentation_; }
    ArchivedNotOnPhoneCaption* caption() const { return caption_; }
    Qt::Alignment alignment() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void fitCaption();

    const archive::AttachmentInfo attachment_;
    const bool isFromMe_;
    const std::shared_ptr<const AttachmentEnvironment> environment_;
    AttachmentPiece* presentation_ = nullptr;
    ArchivedNotOnPhoneCaption* caption_ = nullptr;
};

}  // namespace cobaltmere::app
