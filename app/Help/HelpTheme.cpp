#include "Help/HelpTheme.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"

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

}  // namespace cobaltmere::app
