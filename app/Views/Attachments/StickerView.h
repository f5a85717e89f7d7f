#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Views/Attachments/AttachmentViewFactory.h"

#include <QImage>

#include <memory>
#include <optional>

namespace cobaltmere::app {

struct AttachmentEnvironment;

// A sticker as a square picture of `side` points: its thumbnail fitted inside, or a symbol while
// there is none (a warning cloud when the backup did not have it). GUI thread only.
class StickerView final : public AttachmentPiece {
public:
    StickerView(const archive::AttachmentInfo& attachment, double side,
                std::shared_ptr<const AttachmentEnvironment> environment, QWidget* parent = nullptr);

    // Stickers are drawn the same whether or not their message is selected.
    void setSelected(bool) override {}

    bool hasPicture() const { return image_.has_value(); }
    QString symbolName() const;
    double symbolPixels() const { return side_ * 0.4; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    const archive::AttachmentInfo attachment_;
    const double side_;
    const std::shared_ptr<const AttachmentEnvironment> environment_;
    std::optional<QImage> image_;
    bool loadStarted_ = false;
};

}  // namespace cobaltmere::app
