/*
 * Chooses how one attachment appears in the transcript and wraps that presentation in a single
 * widget. A chip, an audio bar or a thumbnail is created once in the constructor and never
 * exchanged; selection is passed on to it. Bars and thumbnails may get a caption underneath, whose
 * width follows the presentation through an event filter. Double clicks and the context menu end
 * in the actions of the shared environment.
 */
#include "Views/Attachments/InlineAttachmentView.h"

#include "Support/LinuxWording.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AudioMessageBar.h"
#include "Views/Attachments/DocumentChip.h"
#include "Views/Attachments/MediaThumbnail.h"
#include "Views/Attachments/VerificationGlyph.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <string_view>

namespace cobaltmere::app {

namespace {

constexpr std::array<std::string_view, 3> kInlineKinds = {"image", "video", "audio"};
constexpr double kThumbnailSide = 320;
constexpr int kInlineSpacing = 3;

}  // namespace

bool InlineAttachmentView::drawsAsChip(const archive::AttachmentInfo& attachment) {
    // The state outranks the kind: an unverified image is drawn as a chip, and so is a verified
    // contact card, which matches none of the inline kinds.
    if (attachment.isMissing() || !attachment.isVerified) return true;
    for (const std::string_view kind : kInlineKinds) {
        if (attachment.kind == kind) return false;
    }
    return true;
}

InlineAttachmentView::InlineAttachmentView(const archive::AttachmentInfo& attachment, bool isFromMe, bool isSelected,
                                           const QString& service,
                                           std::shared_ptr<const AttachmentEnvironment> environment, QWidget* parent)
    : AttachmentPiece(parent), attachment_(attachment), isFromMe_(isFromMe), environment_(std::move(environment)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kInlineSpacing);
    // Ties the widget's size to the layout's hint, so it grows or shrinks by itself when the
    // presentation or caption changes size.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    if (drawsAsChip(attachment_)) {
        presentation_ = new DocumentChip(attachment_, isSelected, true, environment_, this);
    } else if (attachment_.kind == "audio") {
        presentation_ = new AudioMessageBar(attachment_, isFromMe, service, false, isSelected, environment_, this);
    } else {
        // Only verified images and videos are left at this point. A new entry in kInlineKinds
        // would land here too unless it gets a branch of its own.
        presentation_ = new MediaThumbnail(attachment_, isSelected, kThumbnailSide, true, environment_, this);
    }
    layout->addWidget(presentation_, 0, alignment());
    // A chip carries the caption itself, so it is never shown twice.
    if (attachment_.isArchivedNotOnPhone() && !drawsAsChip(attachment_)) {
        caption_ = new ArchivedNotOnPhoneCaption(this);
        caption_->setAlignment(alignment() | Qt::AlignTop);
        layout->addWidget(caption_, 0, alignment());
        // Needs both presentation_ and caption_ set, and gives the caption a first size before any
        // resize event arrives.
        fitCaption();
        // A thumbnail takes its final width once its pixel size is known.
        presentation_->installEventFilter(this);
    }
}

void InlineAttachmentView::fitCaption() {
    if (!caption_) return;
    // As wide as the picture or bar above it, and as high as its wrapped lines (two at most).
    const int width = std::max(presentation_->width(), presentation_->sizeHint().width());
    // The width is fixed first, because the height is worked out from how the text wraps at that
    // width.
    caption_->setFixedWidth(width);
    caption_->setFixedHeight(std::min(caption_->heightForWidth(width), caption_->maximumHeight()));
}

bool InlineAttachmentView::eventFilter(QObject* watched, QEvent* event) {
    // fitCaption resizes only the caption, never the watched widget, so this cannot trigger
    // itself. The event is passed on and not consumed.
    if (watched == presentation_ && event->type() == QEvent::Resize) fitCaption();
    return AttachmentPiece::eventFilter(watched, event);
}

Qt::Alignment InlineAttachmentView::alignment() const { return isFromMe_ ? Qt::AlignRight : Qt::AlignLeft; }

void InlineAttachmentView::setSelected(bool selected) { presentation_->setSelected(selected); }

std::vector<InlineAttachmentView::MenuItem> InlineAttachmentView::menuItems() const {
    // Each action holds its own copy of the attachment and a share of the environment, so it stays
    // usable even if this view is destroyed first.
    const auto environment = environment_;
    const archive::AttachmentInfo attachment = attachment_;
    std::vector<MenuItem> items{
        {linuxWording(QStringLiteral("Quick Look")), attachment.isVerified, [environment, attachment] { environment->actions.quickLook(attachment); }},
        {linuxWording(QStringLiteral("Reveal in Finder")), attachment.isVerified, [environment, attachment] { environment->actions.reveal(attachment); }},
    };
    if (attachment.isLivePhoto()) {
        // The entry appears for every Live Photo but is greyed out when its motion part is not
        // available.
        items.push_back({QStringLiteral("Play Live Photo"), attachment.livePhotoMotion().has_value(),
                         [environment, attachment] { environment->actions.playLive(attachment); }});
    }
    return items;
}

void InlineAttachmentView::mouseDoubleClickEvent(QMouseEvent* event) {
    // Other buttons keep the base class's handling.
    if (event->button() != Qt::LeftButton) {
        AttachmentPiece::mouseDoubleClickEvent(event);
        return;
    }
    event->accept();
    // Offered in every state; the installed action says when there is nothing to preview.
    environment_->actions.quickLook(attachment_);
}

void InlineAttachmentView::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    QMenu menu(this);
    for (const MenuItem& item : menuItems()) {
        QAction* action = menu.addAction(item.title);
        action->setEnabled(item.enabled);
        // The connection stores its own copy of the action, so it does not depend on the list,
        // which is gone once the loop ends. With the menu as context, it is dropped together with
        // the menu.
        QObject::connect(action, &QAction::triggered, &menu, item.action);
    }
    // Blocks in an event loop of its own until the menu closes, which is why the menu can live on
    // the stack.
    menu.exec(event->globalPos());
}

}  // namespace cobaltmere::app
