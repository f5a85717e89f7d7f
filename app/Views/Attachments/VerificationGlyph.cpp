/*
 * Turns an attachment's recorded state into a symbol, a tint and a sentence, and shows them as a
 * painted mark, next to a separate caption label for archived items the phone no longer had.
 * Setting an attachment stores the description once; painting reads the stored copy and looks up
 * its tint in the current palette each time. The caption instead keeps its colour in its own
 * palette, so it renews it on palette changes.
 */
#include "Views/Attachments/VerificationGlyph.h"

#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Transcript/TranscriptFormat.h"

#include <QEvent>
#include <QPainter>

namespace cobaltmere::app {

namespace {

// An attachment with no recorded state matches no word.
bool hasState(const archive::AttachmentInfo& attachment, std::string_view word) {
    return attachment.state && *attachment.state == word;
}

}  // namespace

VerificationDescription VerificationGlyph::describe(const archive::AttachmentInfo& attachment) {
    // The missing test comes first: a record may say verified while the last backup lacked it.
    if (hasState(attachment, "missing")) return {"icloud.slash", ColorToken::warningTint, "Missing from backup"};
    // Tested before isVerified, so a verified record whose file is elsewhere gets the cloud, not
    // the seal.
    if (attachment.isNotOnThisMac()) {
        return {"icloud.and.arrow.down", ColorToken::pendingTint, TranscriptFormat::notOnThisMac()};
    }
    if (attachment.isVerified) {
        // Incomplete motion outranks the phone's state: such an item gets the warning even if the
        // phone no longer has it.
        if (!attachment.isFullyArchived()) {
            return {"exclamationmark.triangle.fill", ColorToken::warningTint,
                    "Still picture verified, Live Photo motion not archived"};
        }
        if (attachment.isArchivedNotOnPhone()) {
            return {"checkmark.seal.fill", ColorToken::verifiedTint, TranscriptFormat::archivedNotOnPhoneHelp()};
        }
        return {"checkmark.seal.fill", ColorToken::verifiedTint, "Verified"};
    }
    if (hasState(attachment, "zero_bytes")) {
        return {"xmark.octagon.fill", ColorToken::errorTint, "Empty in the backup, not verified"};
    }
    if (hasState(attachment, "hash_mismatch")) {
        return {"xmark.octagon.fill", ColorToken::errorTint, "Hash mismatch, not verified"};
    }
    if (hasState(attachment, "copy_failed")) {
        return {"xmark.octagon.fill", ColorToken::errorTint, "Could not be copied, not verified"};
    }
    // Reached with no state at all, and also with a state word not tested above.
    return {"clock", ColorToken::pendingTint, "Not verified yet"};
}

VerificationGlyph::VerificationGlyph(const archive::AttachmentInfo& attachment, bool onMedia, QWidget* parent)
    : QWidget(parent), onMedia_(onMedia) {
    setAttachment(attachment);
}

void VerificationGlyph::setAttachment(const archive::AttachmentInfo& attachment) {
    description_ = describe(attachment);
    // Tooltips may be read as rich text, so the sentence is escaped here; the accessible name is
    // plain.
    setToolTip(description_.label.toHtmlEscaped());
    setAccessibleName(description_.label);
    update();
}

QSize VerificationGlyph::sizeHint() const {
    // On media 13 + 2 * 4 = 21 pixels a side, in text 11.
    const int side = onMedia_ ? mediaSymbolPixels + 2 * mediaInset : textSymbolPixels;
    return {side, side};
}

void VerificationGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor tint = tokenColor(description_.tint, palette());
    const QRectF box = rect();
    if (onMedia_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        // The shorter side is the diameter, so a stretched glyph still gets a round, centred disc.
        const double side = std::min(box.width(), box.height());
        painter.drawEllipse(QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side));
        AttachmentPainting::drawSymbol(painter, box, description_.symbol, mediaSymbolPixels, Qt::white);
    } else {
        AttachmentPainting::drawSymbol(painter, box, description_.symbol, textSymbolPixels, tint);
    }
}

ArchivedNotOnPhoneCaption::ArchivedNotOnPhoneCaption(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(TranscriptFormat::archivedNotOnPhone());
    setWordWrap(true);
    // Set before the height limit below, which is measured from this font.
    setFont(AttachmentPainting::font(AttachmentPainting::smallCaptionPixels));
    // Two lines at most; it wraps within the width offered rather than cutting the first line.
    setMaximumHeight(2 * fontMetrics().lineSpacing() + 1);
    setToolTip(TranscriptFormat::archivedNotOnPhoneHelp().toHtmlEscaped());
    setAccessibleName(TranscriptFormat::archivedNotOnPhoneHelp());
    applyColours();
}

void ArchivedNotOnPhoneCaption::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) applyColours();
    QLabel::changeEvent(event);
}

void ArchivedNotOnPhoneCaption::applyColours() {
    QPalette colours = palette();
    const QColor text = AttachmentPainting::secondary(colours);
    // setPalette() sends another PaletteChange, which comes back here through changeEvent(); this
    // return ends that loop.
    if (colours.color(QPalette::WindowText) == text) return;
    colours.setColor(QPalette::WindowText, text);
    setPalette(colours);
}

}  // namespace cobaltmere::app
