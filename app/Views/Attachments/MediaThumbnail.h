#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Views/Attachments/AttachmentViewFactory.h"

#include <QImage>
#include <QSize>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cobaltmere::app {

struct AttachmentEnvironment;
class LivePhotoBadge;
class VerificationGlyph;

// One verified photo or video drawn as a rounded picture, sized from its pixels before they are
// decoded, under its verification glyph, a Live Photo badge, a play sign for videos and a
// selection ring. It paints from the media caches' memory only; what memory lacks loads off the
// GUI thread, tagged with the digest and the pixel side it was asked for, and any other result
// is dropped. GUI thread only.
class MediaThumbnail final : public AttachmentPiece {
public:
    // The frame of a picture of `pixels` fitted in a `maxSide` square: enlarged at most 1.6
    // times, rounded to whole points, at least 80 × 60; 220 × 165 for an unknown or empty size.
    static QSizeF displaySize(std::optional<QSizeF> pixels, double maxSide);

    MediaThumbnail(const archive::AttachmentInfo& attachment, bool isSelected, double maxSide, bool showsLivePlay,
                   std::shared_ptr<const AttachmentEnvironment> environment, QWidget* parent = nullptr);
    ~MediaThumbnail() override;

    void setSelected(bool selected) override;
    bool isSelected() const { return selected_; }
    // Shows another attachment in this view; nothing of the previous one is drawn again.
    void setAttachment(const archive::AttachmentInfo& attachment);
    const archive::AttachmentInfo& attachment() const { return attachment_; }

    // The longest side asked of the decoder: the frame's longest side in device pixels.
    int pixels() const;
    // What the view draws now.
    enum class Face { placeholder, failedPlaceholder, picture };
    Face face() const;
    std::optional<QImage> picture() const;
    bool showsPlaySign() const;
    VerificationGlyph* glyph() const { return glyph_; }
    LivePhotoBadge* badge() const { return badge_; }

    QSize sizeHint() const override;

    static constexpr double cornerRadius = 16;
    static constexpr int markInset = 6;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Loaded {
        std::optional<std::string> sha;
        std::optional<QSize> pixelSize;
        std::optional<QImage> image;
        bool failed = false;
    };
    struct LoadKey {
        std::optional<std::string> sha;
        int pixels = 0;
        friend bool operator==(const LoadKey&, const LoadKey&) = default;
    };

    const Loaded* current() const;
    std::optional<QSize> sizingPixels(const std::optional<QImage>& picture) const;
    void refreshFrame();
    void rebuildMarks();
    void placeMarks();
    void updateAccessibility();
    void loadIfNeeded();
    void playLive();

    archive::AttachmentInfo attachment_;
    bool selected_;
    const double maxSide_;
    const bool showsLivePlay_;
    const std::shared_ptr<const AttachmentEnvironment> environment_;
    std::optional<Loaded> loaded_;
    std::optional<LoadKey> startedKey_;
    std::uint64_t loadSerial_ = 0;
    QSize frame_;
    VerificationGlyph* glyph_ = nullptr;
    LivePhotoBadge* badge_ = nullptr;
};

}  // namespace cobaltmere::app
