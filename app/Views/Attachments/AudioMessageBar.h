#pragma once

#include "Archive/Reader/AttachmentModels.h"
#include "Views/Attachments/AttachmentViewFactory.h"
#include "Views/Transcript/BubbleShape.h"

#include <QAbstractButton>
#include <QString>

#include <memory>
#include <optional>

namespace cobaltmere::app {

struct AttachmentEnvironment;

// An audio message drawn as a bubble: a play or pause button, a waveform sign and the
// duration, in the colours of the message's bubble. Playing goes through the environment's one
// AudioPlayback, so every bar shows whether its message is the one playing. The duration is
// read off the GUI thread once per digest. GUI thread only.
class AudioMessageBar final : public AttachmentPiece {
public:
    // The duration text: whole seconds rounded up (at least 1) as minutes and two-digit
    // seconds, without hours: 0.2 → "0:01", 3,601 → "60:01".
    static QString format(double seconds);
    // The bubble role: received for others' messages, else SMS for "sms" or "rcs" in any case,
    // else iMessage.
    static BubbleStyle::Role styleFor(bool isFromMe, const QString& service);

    AudioMessageBar(const archive::AttachmentInfo& attachment, bool isFromMe, const QString& service, bool hasTail,
                    bool isSelected, std::shared_ptr<const AttachmentEnvironment> environment, QWidget* parent = nullptr);

    void setSelected(bool selected) override;
    BubbleStyle::Role style() const { return style_; }
    // The words after the waveform: the duration once known, else "Audio", or "Not in the last
    // backup" for an attachment without a verified copy.
    QString durationText() const;
    std::optional<double> duration() const { return duration_; }
    bool isPlaying() const;
    QAbstractButton* playButton() const { return button_; }
    // The button's symbol: "pause.circle.fill" while this message plays, else "play.circle.fill".
    QString buttonSymbol() const;
    // What pressing the button does: stops this message, or plays it from its stored file.
    void press();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The bubble's inner edges: 6 at the top and bottom, 10 at the sides, and 6 more on the tail side.
    QMargins contentMargins() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void playingChanged();
    void readDuration();
    QColor foreground() const;

    const archive::AttachmentInfo attachment_;
    const bool isFromMe_;
    const bool hasTail_;
    bool selected_;
    const BubbleStyle::Role style_;
    const std::shared_ptr<const AttachmentEnvironment> environment_;
    std::optional<double> duration_;
    bool durationAsked_ = false;
    QAbstractButton* button_ = nullptr;
};

}  // namespace cobaltmere::app
