/*
 * Draws an audio message as a fixed-size bubble and connects its button to the shared playback. A
 * press looks up the stored file on the read executor and then asks the playback to play it; the
 * playback's change signal comes back to every bar, which refreshes its own button. The length is
 * read in the same way when a bar is first shown, then kept in a process-wide map that later bars
 * consult while being built. Size, margins and painting share one horizontal layout, so they have
 * to change together.
 */
#include "Views/Attachments/AudioMessageBar.h"

#include "Support/BackgroundRead.h"
#include "Views/Attachments/AttachmentAccessibility.h"
#include "Views/Attachments/AttachmentEnvironment.h"
#include "Views/Attachments/AttachmentFiles.h"
#include "Views/Attachments/AttachmentPainting.h"
#include "Views/Attachments/AudioPlayback.h"

#include <QFontMetrics>
#include <QPainter>

#include <cmath>
#include <map>
#include <string>

namespace cobaltmere::app {

namespace {

constexpr int kButtonPixels = 26;
constexpr int kWaveformPixels = 22;
constexpr int kBarSpacing = 8;
constexpr int kBarVerticalInset = 6;
constexpr int kBarSideInset = 10;
constexpr int kTailInset = 6;

QFont durationFont() { return AttachmentPainting::font(AttachmentPainting::calloutPixels); }

// Durations already read, by archive and digest, so a row built again does not ask the helper
// again.
std::map<std::string, double>& knownDurations() {
    // Has no lock: it is touched only in the bar's constructor and in the result callback of
    // readDuration, never in the work handed to the executor.
    static std::map<std::string, double> durations;
    return durations;
}

std::optional<std::string> durationKey(const archive::AttachmentInfo& attachment,
                                       const std::optional<std::filesystem::path>& root) {
    if (!attachment.sha256 || !root) return std::nullopt;
    // The line break keeps the archive's path and the digest apart in the key. Without a digest or
    // a root there is no key, and the length is then neither looked up nor remembered.
    return root->string() + '\n' + *attachment.sha256;
}

// Holds no play state of its own: it asks the bar for the symbol at each paint, so an update() is
// enough to switch between play and pause.
class PlayButton final : public QAbstractButton {
public:
    explicit PlayButton(AudioMessageBar* bar) : QAbstractButton(bar), bar_(bar) {
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        setFixedSize(kButtonPixels, kButtonPixels);
    }
    void setColour(const QColor& colour) {
        // The bar sets the colour from its own paintEvent, so an unchanged colour must not call
        // update(), or painting would keep asking for more painting.
        if (colour_ == colour) return;
        colour_ = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        const QColor colour = isEnabled() ? colour_ : AttachmentPainting::withAlpha(colour_, 0.4);
        AttachmentPainting::drawSymbol(painter, QRectF(rect()), bar_->buttonSymbol(), kButtonPixels, colour);
    }

private:
    AudioMessageBar* bar_;
    QColor colour_;
};

}  // namespace

// Rounding up comes before the split into minutes, so 59.2 becomes 60 and reads "1:00", never
// "0:60".
QString AudioMessageBar::format(double seconds) {
    const double rounded = std::max(1.0, std::ceil(seconds));
    const long long whole = static_cast<long long>(rounded);
    return QString::asprintf("%lld:%02lld", whole / 60, whole % 60);
}

BubbleStyle::Role AudioMessageBar::styleFor(bool isFromMe, const QString& service) {
    return BubbleStyle::roleFor(isFromMe, service.toStdString());
}

AudioMessageBar::AudioMessageBar(const archive::AttachmentInfo& attachment, bool isFromMe, const QString& service,
                                 bool hasTail, bool isSelected, std::shared_ptr<const AttachmentEnvironment> environment,
                                 QWidget* parent)
    : AttachmentPiece(parent),
      attachment_(attachment),
      isFromMe_(isFromMe),
      hasTail_(hasTail),
      selected_(isSelected),
      style_(styleFor(isFromMe, service)),
      environment_(std::move(environment)) {
    // Looked up before the size is fixed at the end, because the width depends on the duration
    // text. A bar built again thus starts at its final width.
    if (const auto key = durationKey(attachment_, environment_->root)) {
        if (const auto known = knownDurations().find(*key); known != knownDurations().end()) duration_ = known->second;
    }
    // The button has to exist before playingChanged() and any resize, since both use it without a
    // null check.
    auto* button = new PlayButton(this);
    button_ = button;
    button_->setEnabled(attachment_.isVerified);
    connect(button_, &QAbstractButton::clicked, this, [this] { press(); });
    connect(&environment_->audioPlayback(), &AudioPlayback::playingIDChanged, this, [this] { playingChanged(); });
    button->setColour(foreground());
    playingChanged();
    setFixedSize(sizeHint());
}

void AudioMessageBar::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

QString AudioMessageBar::durationText() const {
    if (duration_) return format(*duration_);
    return attachment_.isVerified ? QStringLiteral("Audio") : QStringLiteral("Not in the last backup");
}

// When nothing plays, the playback's id is empty and compares unequal to every attachment's id.
bool AudioMessageBar::isPlaying() const { return environment_->audioPlayback().playingID() == attachment_.id; }

QString AudioMessageBar::buttonSymbol() const {
    return isPlaying() ? QStringLiteral("pause.circle.fill") : QStringLiteral("play.circle.fill");
}

void AudioMessageBar::press() {
    AudioPlayback& playback = environment_->audioPlayback();
    const std::int64_t id = attachment_.id;
    if (playback.playingID() == id) {
        playback.stop();
        return;
    }
    // The accessible press action calls press() directly, so the button's disabled state is not
    // enough to stop an attachment without a verified copy here.
    if (!attachment_.isVerified) return;
    // Presses count in the order they were made: of plays whose files are still being found,
    // only the newest plays, so a double press plays once and a late lookup never overrides a
    // later press.
    const std::uint64_t pressed = playback.beginPress();
    // The stored file itself is decoded; finding it touches the disk, so it is looked up off the
    // GUI thread. Without one, the press does nothing.
    const archive::AttachmentInfo attachment = attachment_;
    // The lookup works on copies, not on the bar's members, because it runs on another thread.
    const std::optional<std::filesystem::path> root = environment_->root;
    runRead<std::optional<std::filesystem::path>>(
        this, [attachment, root] { return AttachmentFiles::blobURL(attachment, root); },
        [this, id, pressed](ReadResult<std::optional<std::filesystem::path>> result) {
            // There are two layers to check: the read may have given no value, and the value may
            // hold no path when no stored file was found.
            if (result.value && *result.value) environment_->audioPlayback().play(**result.value, id, pressed);
        },
        environment_->readExecutor());
}

// Runs once at construction and then whenever the playing id changes, in every bar, including
// those whose own state stayed the same.
void AudioMessageBar::playingChanged() {
    const bool playing = isPlaying();
    const QString label = playing ? QStringLiteral("Pause audio message") : QStringLiteral("Play audio message");
    setAccessibleElement(button_, AccessibleRole::button, label, {{accessiblePressAction(), [this] { press(); }}});
    button_->setToolTip(label);
    button_->update();
}

// The tail's side keeps its extra room even when `hasTail_` is false, so contents line up between
// bars with and without a tail. From me: 10 left, 16 right; from others: 16 left, 10 right.
QMargins AudioMessageBar::contentMargins() const {
    const int left = kBarSideInset + (isFromMe_ ? 0 : kTailInset);
    const int right = kBarSideInset + (isFromMe_ ? kTailInset : 0);
    return {left, kBarVerticalInset, right, kBarVerticalInset};
}

// A received bar with text 30 wide measures 16 + 26 + 8 + 22 + 8 + 30 + 10 = 120 across, and 6 +
// 26 + 6 = 38 high while the font is no taller than the button.
QSize AudioMessageBar::sizeHint() const {
    const QFontMetrics metrics(durationFont());
    const QMargins margins = contentMargins();
    const int text = metrics.horizontalAdvance(durationText());
    return {margins.left() + kButtonPixels + kBarSpacing + kWaveformPixels + kBarSpacing + text + margins.right(),
            margins.top() + std::max(kButtonPixels, metrics.height()) + margins.bottom()};
}

void AudioMessageBar::resizeEvent(QResizeEvent* event) {
    AttachmentPiece::resizeEvent(event);
    const QMargins margins = contentMargins();
    button_->move(margins.left(), (height() - kButtonPixels) / 2);
}

void AudioMessageBar::showEvent(QShowEvent* event) {
    AttachmentPiece::showEvent(event);
    static_cast<PlayButton*>(button_)->setColour(foreground());
    // Asked on the first showing rather than at construction, so bars that are never shown cost no
    // disk read.
    if (!durationAsked_) readDuration();
}

void AudioMessageBar::readDuration() {
    // Set before the checks below, so one bar asks at most once, even when there is nothing to
    // read or the read fails.
    durationAsked_ = true;
    // An attachment without a verified copy has nothing to measure.
    if (duration_ || !attachment_.isVerified || !attachment_.sha256 || !environment_->root) return;
    const archive::AttachmentInfo attachment = attachment_;
    // Copying the shared pointer keeps the environment alive for the worker, whatever happens to
    // the bar meanwhile.
    const auto environment = environment_;
    runRead<std::optional<double>>(
        this,
        [attachment, environment]() -> std::optional<double> {
            const auto file = AttachmentFiles::blobURL(attachment, environment->root);
            if (!file) return std::nullopt;
            return environment->duration(attachment, *file);
        },
        [this](ReadResult<std::optional<double>> result) {
            if (!result.value || !*result.value) return;
            const double seconds = **result.value;
            // An unusable length is neither shown nor remembered: the text stays "Audio", and
            // another bar for the same file may try again.
            if (!std::isfinite(seconds) || seconds <= 0) return;
            duration_ = seconds;
            if (const auto key = durationKey(attachment_, environment_->root)) knownDurations()[*key] = seconds;
            // The text has just changed, for example from "Audio" to "1:06", so the fixed width
            // must be measured again or the words would be cut off or leave a gap.
            setFixedSize(sizeHint());
            update();
        },
        environment_->readExecutor());
}

QColor AudioMessageBar::foreground() const { return BubbleStyle(style_).text(isDarkAppearance(palette())); }

void AudioMessageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const bool dark = isDarkAppearance(palette());
    const BubbleStyle style(style_);
    const BubbleShape shape(isFromMe_ ? BubbleShape::Side::trailing : BubbleShape::Side::leading, hasTail_);
    const QPainterPath outline = shape.path(QRectF(rect()));
    painter.setPen(Qt::NoPen);
    painter.fillPath(outline, style.fill(false, dark));
    // The wash goes over the fill but under the symbol and text, which keep their full colour when
    // selected.
    if (selected_) painter.fillPath(outline, BubbleBackground::selectionWash(dark));

    const QColor colour = style.text(dark);
    // Repeated at each paint so that the button follows a change of appearance along with the rest
    // of the bubble.
    static_cast<PlayButton*>(button_)->setColour(colour);
    const QMargins margins = contentMargins();
    const double waveformX = margins.left() + kButtonPixels + kBarSpacing;
    AttachmentPainting::drawSymbol(painter, QRectF(waveformX, 0, kWaveformPixels, height()), QStringLiteral("waveform"),
                                   kWaveformPixels, colour);
    painter.setFont(durationFont());
    painter.setPen(colour);
    const int textX = static_cast<int>(waveformX) + kWaveformPixels + kBarSpacing;
    // In the 120-wide example the text starts at 80 and gets 120 - 80 - 10 + 1 = 31, one pixel
    // more than it measured.
    painter.drawText(QRect(textX, 0, width() - textX - margins.right() + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
                     durationText());
}

}  // namespace cobaltmere::app
