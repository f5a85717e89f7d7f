/*
 * Draws one attachment as a fixed-width card and works out its layout by hand, without a layout
 * manager. The constructor builds the child widgets first, because the card's height is measured
 * from them, then fixes the size and places them. The first show starts the background reads,
 * whose results are stored in the card and change only the icon on the next repaint. placeChildren
 * and paintEvent each compute the same vertical positions, so a change to the spacing in one has
 * to be made in the other.
 */
#include "Views/Attachments/DocumentChip.h"

#include "Archive/Reader/MessageWording.h"
#include "Support/BackgroundRead.h"
#include "Views/Attachments/AttachmentAccessibility.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "Views/Attachments/VerificationGlyph.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Transcript/TranscriptFormat.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace cobaltmere::app {

namespace {

constexpr int kHorizontalInset = 10;
constexpr int kVerticalInset = 8;
constexpr int kIconWidth = 40;
constexpr int kIconHeight = 48;
constexpr int kChipGap = 8;
constexpr int kLineGap = 2;
constexpr int kStatusGap = 4;
constexpr int kChipAvatarSize = 38;
constexpr double kCornerRadius = 16;
// The text column starts at 10 + 40 + 8 = 58, which leaves 260 - 58 - 10 = 192 for its width.
constexpr int kColumnX = kHorizontalInset + kIconWidth + kChipGap;
constexpr int kChipColumnWidth = DocumentChip::chipWidth - kColumnX - kHorizontalInset;

QFont nameFont() { return AttachmentPainting::font(AttachmentPainting::calloutPixels, QFont::Medium); }
QFont statusFont() { return AttachmentPainting::font(AttachmentPainting::captionPixels); }

int nameHeight() { return QFontMetrics(nameFont()).height(); }
// The taller of the text and the verification symbol sets the line, so neither sticks out of it
// when one is centred on the other.
int statusLineHeight() { return std::max(QFontMetrics(statusFont()).height(), VerificationGlyph::textSymbolPixels); }

const QString& notInLastBackup() {
    static const QString text = QStringLiteral("Not in the last backup");
    return text;
}

}  // namespace

DocumentChip::DocumentChip(const archive::AttachmentInfo& attachment, bool isSelected, bool showsArchiveCaption,
                           std::shared_ptr<const AttachmentEnvironment> environment, QWidget* parent)
    : AttachmentPiece(parent),
      attachment_(attachment),
      selected_(isSelected),
      showsArchiveCaption_(showsArchiveCaption),
      environment_(std::move(environment)) {
    // A missing attachment gets no glyph, so glyph_ stays null for the life of the card and its
    // users test for that.
    if (!isMissing()) {
        glyph_ = new VerificationGlyph(attachment_, false, this);
        glyph_->resize(glyph_->sizeHint());
    }
    if (attachment_.isArchivedNotOnPhone() && showsArchiveCaption_) caption_ = new ArchivedNotOnPhoneCaption(this);

    const QString name = QString::fromStdString(AttachmentFiles::fileName(attachment_));
    // The spoken label carries the size and the verification wording for any file that is not
    // missing, even where the visible status line replaces the size with other words.
    const QString label = isMissing() ? name + QStringLiteral(", missing from backup, ") + notInLastBackup()
                                      : name + QStringLiteral(", ") + sizeText(attachment_) + QStringLiteral(", ") +
                                            VerificationGlyph::describe(attachment_).label;
    setAccessibleElement(this, AccessibleRole::graphic, label);
    // Qt shows tooltip text that looks like markup as rich text, so a name containing tags is
    // escaped to appear as its own characters.
    setToolTip(name.toHtmlEscaped());
    // sizeHint measures glyph_ and caption_, so both must exist by now. Creating either of them
    // later would leave the card too low.
    setFixedSize(sizeHint());
    placeChildren();
}

void DocumentChip::setSelected(bool selected) {
    // An unchanged selection costs no repaint.
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

QString DocumentChip::sizeText(const archive::AttachmentInfo& attachment) {
    return QString::fromStdString(archive::MessageWording::bytes(attachment.byteCount.value_or(attachment.totalBytes)));
}

QString DocumentChip::statusText() const {
    // Missing is tested first, so it wins when both conditions hold.
    if (isMissing()) return notInLastBackup();
    if (attachment_.isNotOnThisMac()) return TranscriptFormat::notOnThisMac();
    return sizeText(attachment_);
}

DocumentChip::Icon DocumentChip::icon() const {
    // The name outranks the thumbnail. Until a read delivers one of them, or if none does, the
    // card falls through to the symbol.
    if (contactName_ && !isMissing()) return Icon::avatar;
    if (image_ && !isMissing()) return Icon::thumbnail;
    return Icon::symbol;
}

QString DocumentChip::iconSymbol() const {
    return isMissing() ? QStringLiteral("icloud.slash") : QString::fromUtf8(AttachmentFiles::symbol(attachment_.kind));
}

DocumentChip::Border DocumentChip::border() const {
    // Missing outranks selection, so selecting a missing attachment does not change its border.
    if (isMissing()) return Border::missingDashed;
    return selected_ ? Border::selected : Border::plain;
}

int DocumentChip::statusTextX() const {
    // With a glyph 16 wide, the text would start at 58 + 16 + 4 = 78. Without one it starts at the
    // column's edge, 58.
    return kColumnX + (glyph_ && !isMissing() ? glyph_->width() + kStatusGap : 0);
}

int DocumentChip::statusHeight() const {
    // A sentence that does not fit wraps onto a second line rather than losing its end.
    const QFontMetrics metrics(statusFont());
    // The glyph takes its room from the text: a start at 78 leaves 250 - 78 = 172 to wrap in.
    const int width = kColumnX + kChipColumnWidth - statusTextX();
    // The height of 1000 is only generous room for measuring; the width is what forces the
    // wrapping.
    const int wrapped = metrics.boundingRect(QRect(0, 0, width, 1000), Qt::TextWordWrap, statusText()).height();
    // Never less than one status line, and the wrapped text counts for at most two. A third line
    // would get no room.
    return std::max(statusLineHeight(), std::min(wrapped, 2 * metrics.lineSpacing()));
}

int DocumentChip::contentHeight() const {
    int column = nameHeight() + kLineGap + statusHeight();
    // The caption's height follows from the column width but is capped by its own maximum, exactly
    // as placeChildren sizes it.
    if (caption_) column += kLineGap + std::min(caption_->heightForWidth(kChipColumnWidth), caption_->maximumHeight());
    // Short text still leaves room for the 48-high icon, so the card is at least 48 + 2 * 8 = 64
    // high.
    return std::max(kIconHeight, column);
}

QSize DocumentChip::sizeHint() const { return {chipWidth, contentHeight() + 2 * kVerticalInset}; }

void DocumentChip::placeChildren() {
    const int rowTop = kVerticalInset;
    const int rowHeight = contentHeight();
    int column = nameHeight() + kLineGap + statusHeight();
    if (caption_) column += kLineGap + std::min(caption_->heightForWidth(kChipColumnWidth), caption_->maximumHeight());
    // The text column is centred against the row. With a row of 48 and a column of 36 it starts 6
    // below the top inset; a column taller than the icon makes the offset zero.
    const int columnTop = rowTop + (rowHeight - column) / 2;
    const int statusTop = columnTop + nameHeight() + kLineGap;
    if (glyph_) {
        // Centred on the first status line only, so the glyph stays beside the first words when
        // the text wraps.
        glyph_->move(kColumnX, statusTop + (statusLineHeight() - glyph_->height()) / 2);
        glyph_->show();
    }
    if (caption_) {
        const int top = statusTop + statusHeight() + kLineGap;
        caption_->setGeometry(kColumnX, top, kChipColumnWidth,
                              std::min(caption_->heightForWidth(kChipColumnWidth), caption_->maximumHeight()));
        caption_->show();
    }
}

void DocumentChip::showEvent(QShowEvent* event) {
    AttachmentPiece::showEvent(event);
    // Reads wait for the first show, so a card that is never shown reads nothing. Later shows find
    // the flag set and do not read again.
    if (!loadStarted_) load();
}

void DocumentChip::resizeEvent(QResizeEvent* event) {
    AttachmentPiece::resizeEvent(event);
    placeChildren();
}

void DocumentChip::changeEvent(QEvent* event) {
    AttachmentPiece::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        setFixedSize(sizeHint());
        // Called explicitly because setFixedSize sends no resize event when the size comes out the
        // same.
        placeChildren();
    }
}

void DocumentChip::load() {
    // Set before the early return below, so a card with nothing to load does not try again on its
    // next show.
    loadStarted_ = true;
    // Nothing to load without an archive, or for a file the backup did not have.
    if (!environment_->root || isMissing()) return;
    // The reads work on copies of the root and the attachment, so their work closures never touch
    // this widget. Only the result handlers do.
    const std::optional<std::filesystem::path> root = environment_->root;
    const archive::AttachmentInfo attachment = attachment_;
    ThumbnailCache* thumbnails = environment_->thumbnailCache();
    ReadExecutor& executor = environment_->readExecutor();
    // Copied into the contact handler below, which may run after load has returned. Its executor
    // capture refers to the environment's object, not to a local of this function.
    const auto loadThumbnail = [this, thumbnails, attachment, &executor] {
        if (!thumbnails) return;
        runRead<std::optional<QImage>>(
            this, [thumbnails, attachment] { return thumbnails->thumbnail(attachment); },
            [this](ReadResult<std::optional<QImage>> result) {
                // Two layers are tested: whether the read gave a result at all, and whether that
                // result holds an image. Failing either, the current icon stays.
                if (result.value && *result.value) {
                    image_ = std::move(*result.value);
                    update();
                }
            },
            executor);
    };
    // Contact cards take a detour: the name is read first, and the thumbnail is tried only when no
    // usable name comes back.
    if (attachment.kind != "contact") {
        loadThumbnail();
        return;
    }
    runRead<std::optional<std::string>>(
        this, [attachment, root] { return AttachmentFiles::contactName(attachment, root); },
        [this, loadThumbnail](ReadResult<std::optional<std::string>> result) {
            if (result.value && *result.value && !(*result.value)->empty()) {
                // A card with a readable name shows the person; no thumbnail is made for it.
                contactName_ = QString::fromStdString(**result.value);
                update();
                return;
            }
            loadThumbnail();
        },
        executor);
}

void DocumentChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QPalette& colours = palette();
    const bool dark = isDarkAppearance(colours);
    const QRectF card = QRectF(rect());

    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(ColorToken::bubbleReceived, colours));
    painter.drawRoundedRect(card, kCornerRadius, kCornerRadius);

    QPen edge;
    edge.setWidthF(1);
    switch (border()) {
    case Border::missingDashed:
        edge.setColor(AttachmentPainting::withAlpha(tokenColor(ColorToken::warningTint, colours), 0.5));
        // Dash lengths count in pen widths. At a width of 1 that is 4 drawn and 3 skipped.
        edge.setDashPattern({4, 3});
        break;
    case Border::selected: edge.setColor(tokenColor(ColorToken::mereViolet, colours)); break;
    case Border::plain: edge.setColor(AttachmentPainting::withAlpha(AttachmentPainting::primary(colours), 0.06)); break;
    }
    painter.setPen(edge);
    painter.setBrush(Qt::NoBrush);
    // Half a pixel inwards puts the 1-wide line wholly inside the widget, where its outer half
    // would otherwise be cut off. The radius shrinks by the same amount to stay concentric with
    // the fill.
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius - 0.5, kCornerRadius - 0.5);

    const int rowHeight = contentHeight();
    const QRectF iconBox(kHorizontalInset, kVerticalInset + (rowHeight - kIconHeight) / 2.0, kIconWidth, kIconHeight);
    switch (icon()) {
    case Icon::avatar: {
        const QRectF square(iconBox.center().x() - kChipAvatarSize / 2.0, iconBox.center().y() - kChipAvatarSize / 2.0,
                            kChipAvatarSize, kChipAvatarSize);
        paintConversationAvatar(painter, square, *contactName_, *contactName_, false, dark);
        break;
    }
    case Icon::thumbnail: {
        const QImage& image = *image_;
        // The smaller ratio fits the whole image without distortion. An image of 400 by 300 gives
        // min(40 / 400, 48 / 300) = 0.1 and is drawn 40 by 30, centred; a small image is enlarged
        // the same way.
        const double scale = std::min(iconBox.width() / image.width(), iconBox.height() / image.height());
        const QSizeF drawn(image.width() * scale, image.height() * scale);
        const QRectF target(iconBox.center().x() - drawn.width() / 2, iconBox.center().y() - drawn.height() / 2,
                            drawn.width(), drawn.height());
        QPainterPath rounded;
        rounded.addRoundedRect(target, 4, 4);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 38));
        painter.drawPath(rounded.translated(0, 0.5));
        // The rounded clip must be undone before the text is painted, or the name and status would
        // be clipped to the thumbnail.
        painter.save();
        painter.setClipPath(rounded);
        painter.drawImage(target, image);
        painter.restore();
        break;
    }
    case Icon::symbol: {
        const QColor tint = isMissing() ? tokenColor(ColorToken::warningTint, colours) : AttachmentPainting::secondary(colours);
        AttachmentPainting::drawSymbol(painter, iconBox, iconSymbol(), AttachmentPainting::title2Pixels, tint);
        break;
    }
    }

    int column = nameHeight() + kLineGap + statusHeight();
    // Uses the height placeChildren gave the caption, which keeps the painted text in step with
    // the child widgets.
    if (caption_) column += kLineGap + caption_->height();
    const int columnTop = kVerticalInset + (rowHeight - column) / 2;
    painter.setFont(nameFont());
    painter.setPen(AttachmentPainting::primary(colours));
    const QString name = QString::fromStdString(AttachmentFiles::fileName(attachment_));
    // Eliding in the middle keeps both the start of a long name and its extension readable.
    painter.drawText(QRect(kColumnX, columnTop, kChipColumnWidth, nameHeight()), Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(name, Qt::ElideMiddle, kChipColumnWidth));

    const int statusTop = columnTop + nameHeight() + kLineGap;
    const int statusX = statusTextX();
    painter.setFont(statusFont());
    painter.setPen(isMissing() ? tokenColor(ColorToken::warningTint, colours) : AttachmentPainting::secondary(colours));
    const int statusWidth = kColumnX + kChipColumnWidth - statusX;
    // The first line is centred in the status line beside the glyph, and aligning to the top lets
    // a second line run on below it.
    const int textTop = statusTop + (statusLineHeight() - painter.fontMetrics().height()) / 2;
    painter.drawText(QRect(statusX, textTop, statusWidth, statusHeight()), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                     statusText());
}

}  // namespace cobaltmere::app
