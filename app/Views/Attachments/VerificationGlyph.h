#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Support/ColorTokens.h"

#include <QLabel>
#include <QString>
#include <QWidget>

namespace cobaltmere::app {

// What the owner is told about one attachment's copy in the archive: a symbol, its tint and
// a sentence. Every view that shows an attachment's state takes them from here.
struct VerificationDescription {
    QString symbol;
    ColorToken tint;
    QString label;
    friend bool operator==(const VerificationDescription&, const VerificationDescription&) = default;
};

// The mark of an attachment's state: on a picture a white symbol in a tinted disc, in a line of
// text a tinted symbol alone. Its tooltip and spoken label are the state's sentence. GUI thread.
class VerificationGlyph final : public QWidget {
public:
    // The one mapping from state to symbol, tint and sentence. Pure; any thread.
    static VerificationDescription describe(const archive::AttachmentInfo& attachment);

    VerificationGlyph(const archive::AttachmentInfo& attachment, bool onMedia, QWidget* parent = nullptr);

    void setAttachment(const archive::AttachmentInfo& attachment);
    const VerificationDescription& description() const { return description_; }
    bool onMedia() const { return onMedia_; }
    QSize sizeHint() const override;

    // Symbol sizes; a glyph on media adds this inset on every side for its disc.
    static constexpr int mediaSymbolPixels = 13;
    static constexpr int textSymbolPixels = 11;
    static constexpr int mediaInset = 4;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const bool onMedia_;
    VerificationDescription description_;
};

// The small line under an attachment the archive holds but the phone no longer had, wrapping to
// at most two lines; its tooltip and spoken label say why that is fine. GUI thread.
class ArchivedNotOnPhoneCaption final : public QLabel {
public:
    explicit ArchivedNotOnPhoneCaption(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColours();
};

}  // namespace cobaltmere::app
