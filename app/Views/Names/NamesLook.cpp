/*
 * Builds the fonts and plain-text labels of the names screens and keeps each label's colour right
 * in light and dark. A label gets its colour through setTone, which hangs an event filter on it
 * that remembers the tone. The filter writes the colour into the label's palette at once, and
 * again after each palette change. A later setTone finds that filter and changes its tone, so a
 * label never gathers two filters that disagree.
 */
#include "Views/Names/NamesLook.h"

#include "Support/Palettes.h"
#include "Support/ColorTokens.h"

#include <QEvent>

namespace cobaltmere::app::NamesLook {

namespace {

QFont sized(const QFont& base, int pixels, QFont::Weight weight) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// Keeps a label's colour in its tone across palette changes (the light and dark renderings
// swap palettes on a built widget).
class ToneFilter final : public QObject {
public:
    // The label is the filter's parent, so the filter goes with it and label_ cannot dangle.
    ToneFilter(QLabel* label, Tone tone) : QObject(label), label_(label), tone_(tone) { apply(); }
    void setTone(Tone tone) {
        tone_ = tone;
        apply();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // setPalette in apply sends the label another PaletteChange before it returns; without
        // applying_ that event would call apply again without end.
        if (event->type() == QEvent::PaletteChange && !applying_) apply();
        return false;
    }

private:
    void apply() {
        applying_ = true;
        const bool dark = isDarkAppearance(label_->palette());
        const SystemColors& colors = systemColors(dark);
        QPalette palette = label_->palette();
        const QColor color = tone_ == Tone::primary     ? colors.label
                             : tone_ == Tone::secondary ? colors.secondaryLabel
                             : tone_ == Tone::tertiary  ? colors.tertiaryLabel
                                                        : tintedTextColor(ColorToken::errorTint, dark);
        palette.setColor(QPalette::WindowText, color);
        palette.setColor(QPalette::Text, color);
        label_->setPalette(palette);
        applying_ = false;
    }
    QLabel* label_;
    Tone tone_;
    bool applying_ = false;
};

}  // namespace

QFont caption(const QFont& base) { return sized(base, 11, QFont::Normal); }
QFont callout(const QFont& base) { return sized(base, 12, QFont::Normal); }
QFont headline(const QFont& base) { return sized(base, 13, QFont::DemiBold); }
QFont title(const QFont& base) { return sized(base, 15, QFont::DemiBold); }

QLabel* label(const QString& text, const QFont& font, Tone tone, bool wraps, QWidget* parent) {
    auto* made = new QLabel(parent);
    made->setTextFormat(Qt::PlainText);
    made->setText(text);
    made->setFont(font);
    made->setWordWrap(wraps);
    // Beside a symbol the first line lines up with it, however tall the row is.
    made->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTone(made, tone);
    return made;
}

void setTone(QLabel* label, Tone tone) {
    for (QObject* child : label->children()) {
        // The class has no Q_OBJECT macro, so qobject_cast cannot find it and dynamic_cast does.
        if (auto* filter = dynamic_cast<ToneFilter*>(child)) {
            filter->setTone(tone);
            return;
        }
    }
    label->installEventFilter(new ToneFilter(label, tone));
}

}  // namespace cobaltmere::app::NamesLook
