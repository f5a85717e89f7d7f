/*
 * Draws a photo or video in a rounded frame, fetching its size and then its pixels in the
 * background. The path starts when the view is shown or given another attachment: loadIfNeeded
 * records a key and a serial, reads, and stores each result in loaded_, after which the frame is
 * fitted again and a repaint asked for. Painting does no reading itself; it takes whatever
 * picture() finds in loaded_ or the memory cache and otherwise fills a placeholder. Results carry
 * the digest they were read for, so loaded_ can outlast a change of attachment without being
 * drawn.
 */
#include "Views/Attachments/MediaThumbnail.h"

#include "Support/BackgroundRead.h"
#include "Views/Attachments/AttachmentAccessibility.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Attachments/InlineMediaCache.h"
#include "Views/Attachments/LivePhotoBadge.h"
#include "Views/Attachments/ThumbnailCache.h"
#include "Views/Attachments/VerificationGlyph.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {

namespace {

// Caps the scale so that a tiny picture isn't blown up: 100 × 50 in a 280 square becomes 160 × 80,
// not 280 × 140.
constexpr double kLargestEnlargement = 1.6;
constexpr double kPlaySignPixels = 44;

}  // namespace

QSizeF MediaThumbnail::displaySize(std::optional<QSizeF> pixels, double maxSide) {
    // Written as !(side > 0) so that a NaN side also takes the fallback, as well as zero and
    // negative ones.
    if (!pixels || !(pixels->width() > 0) || !(pixels->height() > 0)) return {220, 165};
    // The tighter side decides: 4000 × 3000 in a 280 square gives min(0.07, 0.093, 1.6) = 0.07, so
    // 280 × 210.
    const double scale = std::min({maxSide / pixels->width(), maxSide / pixels->height(), kLargestEnlargement});
    // std::round takes halves away from zero; each side then gets its own minimum, so an extreme
    // panorama is cropped by the fill rather than letterboxed.
    const double width = std::max(80.0, std::round(pixels->width() * scale));
    const double height = std::max(60.0, std::round(pixels->height() * scale));
    return {width, height};
}

MediaThumbnail::MediaThumbnail(const archive::AttachmentInfo& attachment, bool isSelected, double maxSide,
                               bool showsLivePlay, std::shared_ptr<const AttachmentEnvironment> environment,
                               QWidget* parent)
    : AttachmentPiece(parent),
      attachment_(attachment),
      selected_(isSelected),
      maxSide_(maxSide),
      showsLivePlay_(showsLivePlay),
      environment_(std::move(environment)) {
    // The marks come first because fitting the frame can lead to a resize event, which places
    // them.
    rebuildMarks();
    refreshFrame();
}

MediaThumbnail::~MediaThumbnail() = default;

void MediaThumbnail::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

// The old loaded_ is left in place, since current() ignores it once the digest differs. A hidden
// view doesn't load here; its next showEvent does.
void MediaThumbnail::setAttachment(const archive::AttachmentInfo& attachment) {
    if (attachment_ == attachment) return;
    attachment_ = attachment;
    rebuildMarks();
    refreshFrame();
    update();
    if (isVisible()) loadIfNeeded();
}

int MediaThumbnail::pixels() const {
    const double scale = std::max(1.0, devicePixelRatioF());
    // Rounded up so the decoder is not asked for less than the screen shows: 225 at a ratio of
    // 1.25 is 281.25, so 282.
    return static_cast<int>(std::ceil(maxSide_ * scale));
}

const MediaThumbnail::Loaded* MediaThumbnail::current() const {
    // A result for another attachment is never shown, not even for one frame.
    if (loaded_ && loaded_->sha == attachment_.sha256) return &*loaded_;
    return nullptr;
}

// The view's own result wins over the cache, so a picture already loaded stays up while one for
// another pixel side is being read.
std::optional<QImage> MediaThumbnail::picture() const {
    if (const Loaded* now = current(); now && now->image) return now->image;
    if (InlineMediaCache* cache = environment_->mediaCache()) return cache->cachedImage(attachment_, pixels());
    return std::nullopt;
}

std::optional<QSize> MediaThumbnail::sizingPixels(const std::optional<QImage>& chosen) const {
    InlineMediaCache* cache = environment_->mediaCache();
    if (cache) {
        if (auto size = cache->cachedPixelSize(attachment_)) return size;
    }
    if (const Loaded* now = current(); now && now->pixelSize) return now->pixelSize;
    // A thumbnail already in memory gives a picture of unknown size its shape meanwhile.
    if (environment_->root && attachment_.sha256) {
        if (ThumbnailCache* thumbnails = environment_->thumbnailCache()) {
            if (auto bitmap = thumbnails->cached(*attachment_.sha256)) return bitmap->size();
        }
    }
    if (chosen) return chosen->size();
    return std::nullopt;
}

// A picture in memory outranks a recorded failure, so the failed face appears only when there is
// nothing to draw.
MediaThumbnail::Face MediaThumbnail::face() const {
    if (picture()) return Face::picture;
    const Loaded* now = current();
    return now && now->failed ? Face::failedPlaceholder : Face::placeholder;
}

bool MediaThumbnail::showsPlaySign() const { return attachment_.kind == "video"; }

QSize MediaThumbnail::sizeHint() const { return frame_; }

void MediaThumbnail::refreshFrame() {
    const auto pixelsKnown = sizingPixels(picture());
    const QSizeF size = displaySize(pixelsKnown ? std::optional<QSizeF>(QSizeF(*pixelsKnown)) : std::nullopt, maxSide_);
    // Both sides are already whole numbers, so the casts lose nothing.
    const QSize frame(static_cast<int>(size.width()), static_cast<int>(size.height()));
    // frame_ starts out invalid and displaySize never goes below 80 × 60, so the first call always
    // sets a size; later calls disturb the layout only when the shape really changes.
    if (frame == frame_) return;
    frame_ = frame;
    setFixedSize(frame_);
    updateGeometry();
}

void MediaThumbnail::rebuildMarks() {
    delete glyph_;
    delete badge_;
    // Only a Live Photo gets a new badge below, so without this reset placeMarks and badge() would
    // use a deleted widget.
    badge_ = nullptr;
    glyph_ = new VerificationGlyph(attachment_, true, this);
    glyph_->resize(glyph_->sizeHint());
    // A child added to a parent that is already visible stays hidden until shown explicitly.
    glyph_->show();
    if (attachment_.isLivePhoto()) {
        std::function<void()> play;
        if (showsLivePlay_) play = [this] { playLive(); };
        badge_ = new LivePhotoBadge(attachment_, std::move(play), this);
        badge_->show();
    }
    placeMarks();
    // Qt treats a tooltip that looks like markup as rich text, so a tag inside a file name is
    // escaped to appear as written.
    setToolTip(QString::fromStdString(AttachmentFiles::fileName(attachment_)).toHtmlEscaped());
    updateAccessibility();
}

void MediaThumbnail::placeMarks() {
    if (glyph_) glyph_->move(width() - markInset - glyph_->width(), height() - markInset - glyph_->height());
    if (badge_) badge_->move(markInset, markInset);
}

void MediaThumbnail::updateAccessibility() {
    QString kind;
    if (attachment_.kind == "video") {
        kind = QStringLiteral("Video");
    } else if (attachment_.isLivePhoto()) {
        kind = LivePhotoBadge::label(attachment_);
    } else {
        kind = QStringLiteral("Photo");
    }
    const QString label = kind + QStringLiteral(", ") + QString::fromStdString(AttachmentFiles::fileName(attachment_)) +
                          QStringLiteral(", ") + VerificationGlyph::describe(attachment_).label;
    // The action is registered for every kind of attachment, so it checks for motion when invoked
    // and does nothing without it.
    setAccessibleElement(this, AccessibleRole::graphic, label, {{QStringLiteral("Play Live Photo"), [this] {
                                                                     if (attachment_.livePhotoMotion()) playLive();
                                                                 }}});
}

void MediaThumbnail::playLive() { environment_->actions.playLive(attachment_); }

void MediaThumbnail::showEvent(QShowEvent* event) {
    AttachmentPiece::showEvent(event);
    loadIfNeeded();
}

void MediaThumbnail::resizeEvent(QResizeEvent* event) {
    AttachmentPiece::resizeEvent(event);
    placeMarks();
}

// Call as often as needed: a repeated key returns at once. The key is recorded before the outcome
// is known, so a failed load isn't tried again until the digest or pixel side changes.
void MediaThumbnail::loadIfNeeded() {
    const LoadKey key{attachment_.sha256, pixels()};
    if (startedKey_ == key) return;
    startedKey_ = key;
    const std::uint64_t serial = ++loadSerial_;
    const archive::AttachmentInfo attachment = attachment_;
    const int maxPixel = key.pixels;
    // loaded_ must be stored before the frame is fitted, because sizingPixels reads it.
    const auto finish = [this](Loaded result) {
        loaded_ = std::move(result);
        refreshFrame();
        update();
    };

    InlineMediaCache* cache = environment_->mediaCache();
    // With no archive root or no cache there is nothing to read from, so the load ends at once as
    // failed.
    if (!environment_->root || !cache) {
        finish({attachment.sha256, std::nullopt, std::nullopt, true});
        return;
    }
    if (auto image = cache->cachedImage(attachment, maxPixel)) {
        finish({attachment.sha256, cache->cachedPixelSize(attachment), std::move(image), false});
        return;
    }
    ReadExecutor& executor = environment_->readExecutor();
    // Any later load, or another attachment, makes this one's results stale.
    const auto stillWanted = [this, serial] { return serial == loadSerial_; };
    const auto decode = [this, cache, attachment, maxPixel, stillWanted, finish, &executor](std::optional<QSize> measured) {
        // The reading lambda holds its own copy of the attachment, since attachment_ may be
        // replaced on the GUI thread meanwhile.
        runRead<std::optional<QImage>>(
            this, [cache, attachment, maxPixel] { return cache->image(attachment, maxPixel); },
            [stillWanted, finish, attachment, measured](ReadResult<std::optional<QImage>> result) {
                if (!stillWanted()) return;
                // A read that gave no value and one that gave no image both end up empty here, and
                // both count as failed.
                std::optional<QImage> image = result.value ? *result.value : std::nullopt;
                const bool failed = !image;
                finish({attachment.sha256, measured, std::move(image), failed});
            },
            executor);
    };
    // A known size needs no measuring, and sizingPixels asks the cache first, so none is passed
    // on.
    if (cache->cachedPixelSize(attachment)) {
        decode(std::nullopt);
        return;
    }
    runRead<std::optional<QSize>>(
        this, [cache, attachment] { return cache->pixelSize(attachment); },
        [stillWanted, finish, decode, attachment](ReadResult<std::optional<QSize>> result) {
            if (!stillWanted()) return;
            // A missing size is not yet a failure: decoding still runs, and its outcome alone sets
            // failed.
            const std::optional<QSize> measured = result.value ? *result.value : std::nullopt;
            // The frame takes its final shape before any pixels arrive.
            finish({attachment.sha256, measured, std::nullopt, false});
            decode(measured);
        },
        executor);
}

void MediaThumbnail::paintEvent(QPaintEvent*) {
    // Moved to a screen of another scale: the picture is asked again at the new pixel side,
    // and the one at the old side stays until it arrives.
    if (startedKey_ && startedKey_->pixels != pixels()) {
        // Queued because a load can finish at once and resize the view, which must not happen in
        // the middle of painting. If several paints queue it, the key check stops the repeats.
        QMetaObject::invokeMethod(this, [this] { loadIfNeeded(); }, Qt::QueuedConnection);
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    const QRectF frame = QRectF(rect());
    QPainterPath outline;
    outline.addRoundedRect(frame, cornerRadius, cornerRadius);
    painter.save();
    painter.setClipPath(outline);
    if (const auto image = picture()) {
        // Fill the frame, keeping the picture's proportions; the overflow is cut off.
        const double scale = std::max(frame.width() / image->width(), frame.height() / image->height());
        const QSizeF drawn(image->width() * scale, image->height() * scale);
        const QRectF target(frame.center().x() - drawn.width() / 2, frame.center().y() - drawn.height() / 2,
                            drawn.width(), drawn.height());
        painter.drawImage(target, *image);
    } else {
        painter.fillRect(frame, tokenColor(ColorToken::bubbleReceived, palette()));
        // A video's play sign already names its kind; the symbol would only peek out behind it.
        if (face() == Face::failedPlaceholder && !showsPlaySign()) {
            AttachmentPainting::drawSymbol(painter, frame, QString::fromUtf8(AttachmentFiles::symbol(attachment_.kind)),
                                           AttachmentPainting::largeTitlePixels, AttachmentPainting::tertiary(palette()));
        }
    }
    if (showsPlaySign()) {
        // A soft shadow under the sign keeps it readable on a white frame.
        painter.setPen(Qt::NoPen);
        // The radii are 25, 24 and 23, and the faint discs overlap, so the shadow darkens inwards
        // in three steps.
        for (int ring = 3; ring >= 1; --ring) {
            painter.setBrush(QColor(0, 0, 0, 12));
            painter.drawEllipse(frame.center(), kPlaySignPixels / 2 + ring, kPlaySignPixels / 2 + ring);
        }
        AttachmentPainting::drawPlayDisc(painter, frame.center(), kPlaySignPixels, Qt::white, QColor(0, 0, 0, 89));
    }
    // Drops the rounded clip, so the ring's smooth edge isn't cut a second time.
    painter.restore();

    // The ring lies along the inside edge.
    const double lineWidth = selected_ ? 2 : 1;
    const QColor ring = selected_ ? tokenColor(ColorToken::mereViolet, palette())
                                  : AttachmentPainting::withAlpha(AttachmentPainting::primary(palette()), 0.08);
    painter.setPen(QPen(ring, lineWidth));
    painter.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so moving the path in by half its width keeps it inside the
    // view: a width of 2 gives an inset of 1 and a radius of 15.
    const double half = lineWidth / 2;
    painter.drawRoundedRect(frame.adjusted(half, half, -half, -half), cornerRadius - half, cornerRadius - half);
}

}  // namespace cobaltmere::app
