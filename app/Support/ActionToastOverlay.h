#pragma once

#include "Support/Toast.h"

#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace cobaltmere::app {

// Shows the toasts of a ToastCenter at the bottom centre of a window's content: one per window
// that shows toasts. Only toasts posted while it exists are shown (not the one already current
// when it is made). A new toast replaces the shown one at once and restarts the time-out with
// its own seconds; there is no queue, and a replaced toast's time-out never hides its successor.
// Each shown toast is announced to assistive technology. The toast takes no clicks: they reach
// the content beneath. With reduced motion it comes and goes without animation.
//
// The overlay is a child of `content` and follows its size; `center` must outlive it. GUI thread.
class ActionToastOverlay final : public QWidget {
    Q_OBJECT
public:
    ActionToastOverlay(ToastCenter& center, QWidget* content);

    // The toast on screen, if any (also while it is fading out it is no longer "shown").
    const std::optional<Toast>& shown() const { return shown_; }
    // Whether a time-out is pending, and its length in milliseconds.
    bool isDismissPending() const { return dismissTimer_.isActive(); }
    int dismissMilliseconds() const { return dismissTimer_.interval(); }
    // The lines the shown toast's text takes (at most 3).
    int shownLineCount() const;

    // Overrides the desktop's reduce-motion and reduce-transparency settings (for tests);
    // nullopt follows the desktop again.
    void setReduceMotion(std::optional<bool> reduceMotion) { reduceMotionOverride_ = reduceMotion; }
    void setReduceTransparency(std::optional<bool> reduceTransparency);

    // Layout constants.
    static constexpr int kMaximumLabelWidth = 420;
    static constexpr int kHorizontalInset = 14;
    static constexpr int kVerticalInset = 9;
    static constexpr int kCornerRadius = 14;
    static constexpr int kBottomMargin = 18;
    static constexpr int kShadowRadius = 10;
    static constexpr int kShadowOffset = 3;
    static constexpr int kMaximumLines = 3;

signals:
    // A toast's time-out has ended it: `shown` is empty now, though its fade may still be running.
    void dismissed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Layout;
    void currentChanged();
    void dismiss();
    void relayout();
    Layout layoutFor(const Toast& toast) const;
    bool reduceMotion() const;
    bool reduceTransparency() const;

    ToastCenter& center_;
    std::optional<Toast> shown_;
    std::optional<Toast> drawn_;  // what is painted: the shown toast, or the one fading out
    QTimer dismissTimer_;
    QVariantAnimation animation_;
    double presence_ = 0;  // 0 hidden … 1 fully in place
    std::optional<bool> reduceMotionOverride_;
    std::optional<bool> reduceTransparencyOverride_;
};

}  // namespace cobaltmere::app
