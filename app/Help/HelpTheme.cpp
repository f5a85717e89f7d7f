/*
 * Supplies the help's fonts and colours and the arithmetic that keeps coloured text legible.
 * markdownTheme() thins one label colour to different opacities, so the same values serve light
 * and dark. readableTint() relies on contrast(), which flattens the text colour with over() and
 * compares two luminances.
 */
#include "Help/HelpTheme.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"

#include <algorithm>
#include <cmath>

namespace cobaltmere::app {

namespace {

QFont fontOfSize(int pixels) {
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(QFont::Normal);
    return font;
}

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

}  // namespace

QFont HelpTokens::Fonts::small() {
    return fontOfSize(12);
}

QFont HelpTokens::Fonts::tiny() {
    return fontOfSize(10);
}

HelpMarkdownTheme HelpTheme::markdownTheme(bool dark) {
    const QColor primary = systemColors(dark).label;
    HelpMarkdownTheme theme;
    theme.text = primary;
    theme.link = tokenColor(ColorToken::mereViolet, dark);
    theme.inlineCodeBackground = withOpacity(primary, 0.07);
    theme.codeBlockBackground = withOpacity(primary, 0.05);
    theme.tableBorder = withOpacity(primary, 0.12);
    theme.tableAlternateRow = withOpacity(primary, 0.035);
    theme.quoteBar = withOpacity(primary, 0.2);
    return theme;
}

QColor HelpTheme::over(const QColor& color, const QColor& background) {
    const double alpha = color.alphaF();
    // With black at opacity 0.07 on white, a channel is 0 * 0.07 + 1 * 0.93 = 0.93.
    return QColor::fromRgbF(static_cast<float>(color.redF() * alpha + background.redF() * (1 - alpha)),
                            static_cast<float>(color.greenF() * alpha + background.greenF() * (1 - alpha)),
                            static_cast<float>(color.blueF() * alpha + background.blueF() * (1 - alpha)));
}

namespace {

double luminance(const QColor& color) {
    const auto channel = [](double value) {
        // Undoes the sRGB curve, since the weights below apply to linear light.
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

}  // namespace

double HelpTheme::contrast(const QColor& text, const QColor& background) {
    const double first = luminance(over(text, background));
    const double second = luminance(background);
    // Larger over smaller, so black on white and white on black both give 1.05 / 0.05 = 21.
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

QColor HelpTheme::readableTint(const QColor& tint, const QColor& background) {
    // Near 0.18, black and white text contrast about equally: 0.23 / 0.05 = 4.6 and 1.05 / 0.23 =
    // 4.57.
    const bool darkBackground = luminance(background) < 0.18;
    QColor shade = tint;
    // The step cap ends the loop even when 4.5 is not reached.
    for (int step = 0; step < 40 && contrast(shade, background) < 4.5; ++step) {
        shade = darkBackground ? shade.lighter(106) : shade.darker(106);
    }
    return shade;
}

}  // namespace cobaltmere::app
