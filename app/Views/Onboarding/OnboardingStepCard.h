#pragma once

#include "Views/Onboarding/OnboardingSteps.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;

namespace cobaltmere::app {

// Text in one of the window's tones, following the palette's appearance.
class ToneLabel final : public QLabel {
    Q_OBJECT
public:
    enum class Tone { primary, secondary };
    ToneLabel(Tone tone, QWidget* parent = nullptr);
    void setTone(Tone tone);
    Tone tone() const { return tone_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTone();
    Tone tone_;
    bool applying_ = false;
};

// One line of text, shortened in the middle to the width it is given (paths, whose ends matter).
class MiddleElidedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString fullText_;
};

// A button drawn as a link in the brand colour.
class BrandLinkButton final : public QPushButton {
    Q_OBJECT
public:
    explicit BrandLinkButton(const QString& text, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyLook();
    bool applying_ = false;
};

// The small capsule that names a step's state: its symbol and short text in the state's tint.
// It keeps its whole size: never shortened, never wrapped.
class StatusPill final : public QWidget {
    Q_OBJECT
public:
    explicit StatusPill(QWidget* parent = nullptr);
    void setStatus(const OnboardingStepStatus& status);
    const OnboardingStepStatus& status() const { return status_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    OnboardingStepStatus status_ = OnboardingStepStatus::pending({});
};

// One numbered setup step: a badge on the left; on the right the number, title and status pill on
// one line, the step's content, then its actions; framed by a rounded border that turns to the
// warning colour when the step needs attention. The card knows nothing of what the step is about:
// the window fills its content and actions.
class OnboardingStepCard final : public QFrame {
    Q_OBJECT
public:
    OnboardingStepCard(int number, QString symbol, QString title, QWidget* parent = nullptr);

    void setStatus(const OnboardingStepStatus& status);
    const OnboardingStepStatus& status() const { return status_; }
    int number() const { return number_; }
    const QString& title() const { return title_; }
    // "Step 3, iPhone backup (optional). Pending, Later": the title row as one spoken element.
    QString spokenLabel() const;
    static QString spokenLabel(int number, const QString& title, const OnboardingStepStatus& status);

    // Where the window puts the step's body and its buttons.
    QVBoxLayout* contentLayout() const { return content_; }
    QHBoxLayout* actionsLayout() const { return actions_; }
    QWidget* titleRow() const { return titleRow_; }
    StatusPill* pill() const { return pill_; }
    QWidget* badge() const { return badge_; }
    // The border's colour for a status, in the palette's appearance.
    static QColor borderColor(const OnboardingStepStatus& status, const QPalette& palette);
    // The badge's tint: verified for a done step, else the brand colour.
    static QColor badgeTint(const OnboardingStepStatus& status, const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const int number_;
    const QString symbol_;
    const QString title_;
    OnboardingStepStatus status_ = OnboardingStepStatus::pending({});
    QWidget* badge_;
    QWidget* titleRow_;
    StatusPill* pill_;
    QVBoxLayout* content_;
    QHBoxLayout* actions_;
};

// The fonts of the first-run window, by their role.
struct OnboardingFonts {
    static QFont headline(const QFont& base);
    static QFont callout(const QFont& base);
    static QFont body(const QFont& base);
};

}  // namespace cobaltmere::app
