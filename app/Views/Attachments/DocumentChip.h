#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Views/Attachments/AttachmentViewFactory.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace cobaltmere::app {

struct AttachmentEnvironment;
class ArchivedNotOnPhoneCaption;
class VerificationGlyph;

// The 260-point card of an attachment that is not drawn as a picture or a bar: documents,
// contact cards, other files, and every attachment without a verified copy. An icon (a contact
// card's avatar, else a thumbnail, else the kind's symbol), the file name, a status line with
// the verification glyph and the size, and on request the caption for files the phone no longer
// had. The avatar's name and the thumbnail load off the GUI thread. GUI thread only.
class DocumentChip final : public AttachmentPiece {
public:
    DocumentChip(const archive::AttachmentInfo& attachment, bool isSelected, bool showsArchiveCaption,
                 std::shared_ptr<const AttachmentEnvironment> environment, QWidget* parent = nullptr);

    void setSelected(bool selected) override;
    bool isSelected() const { return selected_; }

    // The size shown: the stored size, else the size the phone reported, in decimal units.
    static QString sizeText(const archive::AttachmentInfo& attachment);
    // The status line's words.
    QString statusText() const;

    // What the icon shows now.
    enum class Icon { symbol, thumbnail, avatar };
    Icon icon() const;
    QString iconSymbol() const;
    const std::optional<QString>& contactName() const { return contactName_; }
    // The border: dashed in the warning colour when missing, else the brand colour when selected.
    enum class Border { missingDashed, selected, plain };
    Border border() const;
    VerificationGlyph* glyph() const { return glyph_; }
    ArchivedNotOnPhoneCaption* caption() const { return caption_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int chipWidth = 260;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool isMissing() const { return attachment_.isMissing(); }
    void load();
    void placeChildren();
    int contentHeight() const;
    int statusTextX() const;
    int statusHeight() const;

    const archive::AttachmentInfo attachment_;
    bool selected_;
    const bool showsArchiveCaption_;
    const std::shared_ptr<const AttachmentEnvironment> environment_;
    std::optional<QImage> image_;
    std::optional<QString> contactName_;
    bool loadStarted_ = false;
    VerificationGlyph* glyph_ = nullptr;
    ArchivedNotOnPhoneCaption* caption_ = nullptr;
};

}  // namespace cobaltmere::app
