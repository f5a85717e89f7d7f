/*
 * Paints one gallery tile straight into a painter, with no widget per tile. `paint` draws from
 * back to front: background, then the picture or a placeholder, the strip with size and date, the
 * badges and last the ring. What is costly to draw is kept in static hashes keyed by everything
 * that changes its look, so later tiles only copy a pixmap. Those hashes have no lock and hold
 * pixmaps, so painting belongs on the GUI thread. The remaining methods give the tile's texts and
 * say whether a thumbnail is worth asking for.
 */
#include "Views/Gallery/GalleryCell.h"

#include "Archive/Compaction.h"
#include "Support/ColorTokens.h"
#include "Support/DateText.h"
#include "Support/Symbols.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Attachments/LivePhotoBadge.h"
#include "Views/Attachments/VerificationGlyph.h"
#include "Views/Conversations/ConversationAvatar.h"
#include "Views/Transcript/TranscriptFormat.h"

#include <QFontMetricsF>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {

namespace {

// Used for both the clip shape and the ring, which must agree or the ring would leave the tile's
// edge at the corners.
constexpr double kCorner = 10;
constexpr double kBadgeInset = 6;

// An attachment with no recorded state does not count as missing.
bool cellIsMissing(const archive::AttachmentInfo& attachment) {
    return attachment.state && *attachment.state == "missing";
}

// The badges are the attachment views' own widgets, drawn once per look and kept as pictures,
// so a tile costs a pixmap copy rather than a widget.
QPixmap widgetPicture(QWidget& widget, const QPalette& palette) {
    widget.setPalette(palette);
    // The widget is never shown, so no layout sizes it; it has to be given its hint before the
    // grab.
    widget.resize(widget.sizeHint());
    // With no background of its own, the grabbed picture stays transparent around the badge and
    // the tile shows through.
    widget.setAttribute(Qt::WA_TranslucentBackground);
    widget.setAutoFillBackground(false);
    return widget.grab();
}

// The reference points into the hash and holds only until the next insertion there, so callers
// should draw it at once and not keep it.
const QPixmap& verificationPicture(const archive::AttachmentInfo& attachment, const QPalette& palette) {
    static QHash<QString, QPixmap> pictures;
    const auto description = VerificationGlyph::describe(attachment);
    // The key is the look, not the attachment: attachments with the same symbol and tint share one
    // picture, with "d" or "l" keeping dark and light apart. Anything new that alters the glyph's
    // appearance must join the key.
    const QString key = description.symbol + QString::number(static_cast<int>(description.tint)) +
                        (isDarkAppearance(palette) ? QStringLiteral("d") : QStringLiteral("l"));
    auto found = pictures.find(key);
    if (found == pictures.end()) {
        VerificationGlyph glyph(attachment, true);
        found = pictures.insert(key, widgetPicture(glyph, palette));
    }
    return *found;
}

const QPixmap& livePhotoPicture(const archive::AttachmentInfo& attachment, const QPalette& palette) {
    static QHash<QString, QPixmap> pictures;
    // The label stands for the badge's content in the key, so badges with the same label share one
    // picture per appearance.
    const QString key = LivePhotoBadge::label(attachment) + (isDarkAppearance(palette) ? QStringLiteral("d") : QStringLiteral("l"));
    auto found = pictures.find(key);
    if (found == pictures.end()) {
        LivePhotoBadge badge(attachment, nullptr);
        found = pictures.insert(key, widgetPicture(badge, palette));
    }
    return *found;
}

// The placeholder's symbol, rendered from its artwork once per name, side, colour and density:
// rendering the vector artwork for every tile made a first screen of placeholders slow.
void drawCachedSymbol(QPainter& painter, const QRectF& box, const QString& name, double pixels, const QColor& colour) {
    static QHash<QString, QPixmap> pictures;
    // Rounded to whole units and at least 1, so nearly equal sizes share a picture and none is
    // empty.
    const int side = std::max(1, static_cast<int>(std::lround(pixels)));
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QString key = name + QLatin1Char('|') + QString::number(side) + QLatin1Char('|') +
                        QString::number(colour.rgba(), 16) + QLatin1Char('|') + QString::number(ratio);
    auto found = pictures.find(key);
    if (found == pictures.end()) {
        QPixmap picture = symbolPixmap(name, side, colour, ratio);
        // A symbol that gives no picture is not stored; nothing is drawn, and the next call tries
        // again.
        if (picture.isNull()) return;
        // Emptied before the insertion, so `found` points at an entry that survives. Dropped
        // symbols are rendered again when next needed.
        if (pictures.size() > 200) pictures.clear();
        found = pictures.insert(key, picture);
    }
    const QPointF topLeft(box.center().x() - side / 2.0, box.center().y() - side / 2.0);
    // The source rectangle counts the picture's own pixels and the target the painter's units: at
    // density 2, a picture 68 pixels wide fills a side of 34.
    painter.drawPixmap(QRectF(topLeft, QSizeF(side, side)), *found, QRectF(found->rect()));
}

// The ring around a tile: stroking an antialiased rounded outline cost more than the rest of a
// placeholder tile, so it is drawn once per size, colour, width and density and kept. Only for
// tiles on whole pixels, where the kept picture lands exactly where the stroke would.
void drawRing(QPainter& painter, const QRectF& tile, const QColor& colour, double width) {
    // A pen is centred on its path, so the outline moves in by half the width to keep the ring
    // inside the tile, and the radius shrinks with it. A width of 3 gives an inset of 1.5 and a
    // radius of 8.5.
    const auto strokeInto = [&](QPainter& target, const QRectF& box) {
        QPen ring(colour);
        ring.setWidthF(width);
        target.setPen(ring);
        target.setBrush(Qt::NoBrush);
        const double half = width / 2;
        target.drawRoundedRect(box.adjusted(half, half, -half, -half), kCorner - half, kCorner - half);
    };
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // `toRect` rounds, so the comparison fails for a tile at x 10.5. Such tiles, and painters that
    // scale, rotate or shift by part of a unit, get the stroke drawn directly.
    const QRectF onPixels = QRectF(tile.toRect());
    const bool whole = onPixels == tile && !painter.transform().isScaling() && !painter.transform().isRotating() &&
                       painter.transform().dx() == std::round(painter.transform().dx()) &&
                       painter.transform().dy() == std::round(painter.transform().dy());
    if (!whole) {
        strokeInto(painter, tile);
        return;
    }
    static QHash<QString, QPixmap> pictures;
    const QString key = QString::number(tile.width()) + QLatin1Char('x') + QString::number(tile.height()) + QLatin1Char('|') +
                        QString::number(colour.rgba(), 16) + QLatin1Char('|') + QString::number(width) + QLatin1Char('|') +
                        QString::number(ratio);
    auto found = pictures.find(key);
    if (found == pictures.end()) {
        // The pixmap is sized in device pixels and then told its density, so the stroke can use
        // the tile's own units: a tile of 180 by 180 at density 2 gets 360 by 360 pixels.
        QPixmap picture((tile.size() * ratio).toSize());
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter ringPainter(&picture);
        ringPainter.setRenderHint(QPainter::Antialiasing, true);
        strokeInto(ringPainter, QRectF(QPointF(0, 0), tile.size()));
        // Painting must end before the pixmap is copied into the hash, as a pixmap still being
        // painted on cannot simply be shared.
        ringPainter.end();
        // Each tile size has its own key, so a grid that is being resized would otherwise pile up
        // pictures.
        if (pictures.size() > 32) pictures.clear();
        found = pictures.insert(key, picture);
    }
    painter.drawPixmap(tile.topLeft(), *found);
}

// Fills the tile and lets the longer side run over: a 400 by 200 image on a 100 by 100 tile
// becomes 200 by 100, with 50 beyond each side. The clip set in `paint` cuts that off.
void drawCovering(QPainter& painter, const QRectF& tile, const QImage& image) {
    const QSizeF size = QSizeF(image.size()).scaled(tile.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(tile.center().x() - size.width() / 2, tile.center().y() - size.height() / 2, size.width(), size.height());
    painter.drawImage(target, image);
}

void drawFitted(QPainter& painter, const QRectF& tile, const QImage& image) {
    // The larger margin at the bottom leaves room for the strip. A tile of 160 by 160 leaves 116
    // by 116, where a page of 200 by 400 is drawn at 58 by 116. A tile too small for the margins
    // gets no picture.
    const QRectF room = tile.adjusted(22, 14, -22, -30);
    if (room.width() <= 0 || room.height() <= 0) return;
    const QSizeF size = QSizeF(image.size()).scaled(room.size(), Qt::KeepAspectRatio);
    const QRectF target(room.center().x() - size.width() / 2, room.center().y() - size.height() / 2, size.width(), size.height());
    painter.save();
    painter.setPen(Qt::NoPen);
    // A soft shadow from two translucent rectangles, the wider and fainter one first. It reaches 2
    // units out at the sides and 3 below the image, but not above it, so the page seems lit from
    // the top.
    for (int step = 2; step >= 1; --step) {
        painter.setBrush(QColor(0, 0, 0, step == 2 ? 18 : 28));
        painter.drawRect(target.translated(0, 1).adjusted(-step, -step + 1, step, step));
    }
    painter.restore();
    painter.drawImage(target, image);
}

void drawPlaceholder(QPainter& painter, const QRectF& tile, const archive::AttachmentInfo& attachment,
                     const QPalette& palette, const std::optional<QString>& contactName) {
    // The lowest 20 units are left to the strip, and everything here is centred in what remains.
    const QRectF room = tile.adjusted(0, 0, 0, -20);
    const QColor secondary = AttachmentPainting::secondary(palette);
    const QColor warning = tokenColor(ColorToken::warningTint, palette);
    const bool missing = cellIsMissing(attachment);
    const QFont captionFont = AttachmentPainting::font(AttachmentPainting::captionPixels);
    const QFont noteFont = AttachmentPainting::font(AttachmentPainting::smallCaptionPixels);
    const double lineHeight = QFontMetricsF(captionFont).height();
    const double noteHeight = QFontMetricsF(noteFont).height();

    // A contact that is missing, or whose name was not passed in, falls through to the symbol and
    // file name below.
    if (attachment.kind == "contact" && !missing && contactName) {
        const double side = 56;
        const double total = side + 6 + lineHeight;
        const double top = room.center().y() - total / 2;
        const QRectF disc(room.center().x() - side / 2, top, side, side);
        paintConversationAvatar(painter, disc, *contactName, *contactName, false, isDarkAppearance(palette));
        painter.setFont(AttachmentPainting::font(AttachmentPainting::captionPixels, QFont::Medium));
        painter.setPen(AttachmentPainting::primary(palette));
        const QRectF nameBox(room.left() + 8, disc.bottom() + 6, room.width() - 16, lineHeight);
        painter.drawText(nameBox, Qt::AlignHCenter | Qt::AlignVCenter,
                         QFontMetricsF(painter.font()).elidedText(*contactName, Qt::ElideRight, nameBox.width()));
        return;
    }

    QString note;
    QColor noteColour = secondary;
    // Missing comes first, so its note and colour win when both conditions hold.
    if (missing) {
        note = QStringLiteral("Not in the last backup");
        noteColour = warning;
    } else if (attachment.isNotOnThisMac()) {
        note = TranscriptFormat::notOnThisMac();
    }
    const double symbolSide = 34;
    // The full height is summed first so the group is centred with or without a note. With line
    // heights of 14 and 12 it is 34 + 6 + 14 + 6 + 12 = 72, or 54 without the note.
    const double total = symbolSide + 6 + lineHeight + (note.isEmpty() ? 0 : 6 + noteHeight);
    double top = room.center().y() - total / 2;
    const QString symbol = missing ? QStringLiteral("icloud.slash")
                                   : QString::fromStdString(std::string(AttachmentFiles::symbol(attachment.kind)));
    drawCachedSymbol(painter, QRectF(room.center().x() - symbolSide / 2, top, symbolSide, symbolSide), symbol, symbolSide,
                     missing ? warning : secondary);
    top += symbolSide + 6;
    const QRectF nameBox(room.left() + 8, top, room.width() - 16, lineHeight);
    painter.setFont(captionFont);
    painter.setPen(secondary);
    const QString name = QString::fromStdString(AttachmentFiles::fileName(attachment));
    // Cut in the middle, so the start of the file name and its extension both stay readable.
    painter.drawText(nameBox, Qt::AlignHCenter | Qt::AlignVCenter,
                     QFontMetricsF(captionFont).elidedText(name, Qt::ElideMiddle, nameBox.width()));
    if (!note.isEmpty()) {
        top += lineHeight + 6;
        painter.setFont(noteFont);
        painter.setPen(noteColour);
        const QRectF noteBox(room.left() + 8, top, room.width() - 16, noteHeight);
        painter.drawText(noteBox, Qt::AlignHCenter | Qt::AlignVCenter,
                         QFontMetricsF(noteFont).elidedText(note, Qt::ElideRight, noteBox.width()));
    }
}

void drawStrip(QPainter& painter, const QRectF& tile, const archive::GalleryItem& item) {
    const auto& attachment = item.attachment;
    const QFont stripFont = AttachmentPainting::font(AttachmentPainting::smallCaptionPixels, QFont::Medium);
    const QFontMetricsF metrics(stripFont);
    const double row = metrics.height();
    const bool notOnPhone = attachment.isArchivedNotOnPhone();
    const QString caption = notOnPhone ? TranscriptFormat::archivedNotOnPhone() : QString();
    const double width = tile.width() - 16;
    QRectF captionBox;
    if (notOnPhone) {
        // The caption is measured before anything is drawn, because the strip's height depends on
        // how far it wraps. It gets two rows at most.
        captionBox = metrics.boundingRect(QRectF(0, 0, width, 2 * row), Qt::TextWordWrap, caption);
        captionBox.setHeight(std::min(captionBox.height(), 2 * row));
    }
    const double contentHeight = row + (notOnPhone ? captionBox.height() + 2 : 0);
    // The extra 20 are 14 above the text, where the gradient is still faint, and 6 below it. With
    // a row of 12 the strip is 32 high, or 46 with a caption of one row.
    const QRectF strip(tile.left(), tile.bottom() - contentHeight - 20, tile.width(), contentHeight + 20);
    // Darkens towards the bottom so that white text can be read on a bright picture without a hard
    // upper edge.
    QLinearGradient gradient(strip.topLeft(), strip.bottomLeft());
    gradient.setColorAt(0, QColor(0, 0, 0, 0));
    gradient.setColorAt(1, QColor(0, 0, 0, 140));
    painter.fillRect(strip, gradient);
    painter.setPen(Qt::white);
    painter.setFont(stripFont);
    double top = strip.top() + 14;
    if (notOnPhone) {
        painter.drawText(QRectF(strip.left() + 8, top, width, captionBox.height()), Qt::TextWordWrap | Qt::AlignLeft, caption);
        top += captionBox.height() + 2;
    }
    const QRectF line(strip.left() + 8, top, width, row);
    // The size and the date share this one line, left and right. For a missing attachment the word
    // takes the size's place.
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, cellIsMissing(attachment) ? QStringLiteral("Missing") : GalleryCell::sizeText(attachment));
    painter.setFont(AttachmentPainting::font(AttachmentPainting::smallCaptionPixels));
    painter.drawText(line, Qt::AlignRight | Qt::AlignVCenter, DateText::skeletonYearIfOther(item.date, std::chrono::system_clock::now(), "MMMd"));
}

}  // namespace

QString GalleryCell::sizeText(const archive::AttachmentInfo& attachment) {
    // Without a `byteCount` the attachment's `totalBytes` stands in, so there is always a figure
    // to show.
    return QString::fromStdString(archive::formatByteCount(attachment.byteCount.value_or(attachment.totalBytes)));
}

QString GalleryCell::accessibleLabel(const archive::GalleryItem& item) {
    const auto& attachment = item.attachment;
    // A Live Photo is announced by its badge's label instead of its plain kind, in step with what
    // the tile shows.
    const QString kind = attachment.isLivePhoto() ? LivePhotoBadge::label(attachment) : TranscriptFormat::kindWord(attachment.kind, 1);
    return QStringList{QString::fromStdString(AttachmentFiles::fileName(attachment)), kind, sizeText(attachment),
                       VerificationGlyph::describe(attachment).label}
        .join(QStringLiteral(", "));
}

bool GalleryCell::wantsThumbnail(const archive::AttachmentInfo& attachment) {
    // Missing files, contacts and audio are left to the placeholder, and an attachment without a
    // `sha256` is not asked for either.
    return !cellIsMissing(attachment) && attachment.kind != "contact" && attachment.kind != "audio" && attachment.sha256;
}

void GalleryCell::paint(QPainter& painter, const QRectF& tile, const archive::GalleryItem& item, bool isSelected,
                        const std::optional<QImage>& image, const QPalette& palette, const std::optional<QString>& contactName) {
    const auto& attachment = item.attachment;
    const bool missing = cellIsMissing(attachment);
    // An image passed in for a missing attachment is ignored, so the tile shows the missing state
    // rather than an old thumbnail.
    const bool hasImage = image && !image->isNull() && !missing;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    QPainterPath shape;
    shape.addRoundedRect(tile, kCorner, kCorner);
    // This replaces the caller's clip until `restore` at the end. The covering picture and the
    // strip rely on it for their rounded corners.
    painter.setClipPath(shape);
    painter.fillRect(tile, tokenColor(ColorToken::bubbleReceived, palette));
    // Photos and videos fill the tile and may lose their edges; other kinds, such as documents,
    // are shown whole with a margin.
    if (hasImage && (attachment.kind == "image" || attachment.kind == "video")) {
        drawCovering(painter, tile, *image);
    } else if (hasImage) {
        drawFitted(painter, tile, *image);
    } else {
        drawPlaceholder(painter, tile, attachment, palette, contactName);
    }
    // Drawn only over a real frame, since a video's placeholder already has its symbol in the
    // middle.
    if (hasImage && attachment.kind == "video")
        AttachmentPainting::drawPlayDisc(painter, tile.center(), 34, Qt::white, QColor(0, 0, 0, 89));
    drawStrip(painter, tile, item);
    // The ring runs along the clip's own edge, where clipping would thin its antialiased outline a
    // second time.
    painter.setClipping(false);

    const QPixmap& glyph = verificationPicture(attachment, palette);
    // `width` counts device pixels: a glyph 32 pixels wide at density 2 takes 16 units. Without
    // the division it would sit too far left on dense screens.
    const double glyphWidth = glyph.width() / glyph.devicePixelRatio();
    painter.drawPixmap(QPointF(tile.right() - kBadgeInset - glyphWidth, tile.top() + kBadgeInset), glyph);
    if (attachment.isLivePhoto() && !missing)
        painter.drawPixmap(QPointF(tile.left() + kBadgeInset, tile.top() + kBadgeInset), livePhotoPicture(attachment, palette));

    // Drawn last so that neither picture nor strip covers it. Selection changes both colour and
    // width, from a faint line of 1 to a ring of 3.
    drawRing(painter, tile,
             isSelected ? tokenColor(ColorToken::mereViolet, palette)
                        : AttachmentPainting::withAlpha(AttachmentPainting::primary(palette), 0.06),
             isSelected ? 3 : 1);
    painter.restore();
}

}  // namespace cobaltmere::app
