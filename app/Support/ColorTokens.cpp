/*
 * Turns a colour token into a concrete colour for the light or dark appearance. A lookup finds the
 * token's row in one table, takes that side's fixed value or asks systemColors for it, then scales
 * the alpha by the row's opacity. Nothing is cached, so each call reflects the palette or flag it
 * is given. The table is filled during static initialisation, so static initialisers in other
 * source files must not ask for colours.
 */
#include "Support/ColorTokens.h"

#include "Support/Palettes.h"

namespace cobaltmere::app {
namespace {

// How a token's two values are made: a fixed pair, one of the application's system colours,
// or a system colour with a given opacity.
enum class Source { fixed, label, secondaryLabel, windowBackground };

// Rows are filled by position, so the field order must match the table. Each side has its own
// source: bubbleRetractedText is fixed in light but follows the system's secondary label in dark.
struct TokenEntry {
    ColorToken token;
    std::string_view name;
    Source lightSource;
    QColor light;
    Source darkSource;
    QColor dark;
    double opacity;  // applied to the value after it is chosen
};

const QColor kWhite = QColor(255, 255, 255);
const QColor kBlack = QColor(0, 0, 0);
// An invalid colour for sides whose source isn't `fixed`; resolve never returns it for those.
const QColor kNone;

// The one table of the application's colours.
const TokenEntry kTokens[] = {
    {ColorToken::mereViolet, "mereViolet", Source::fixed, rgbColor(0x6D5BD0), Source::fixed, rgbColor(0x8B7BE8), 1},
    {ColorToken::mereVioletFill, "mereVioletFill", Source::fixed, QColor(109, 91, 208), Source::fixed, QColor(109, 91, 208), 1},
    {ColorToken::bubbleIMessage, "bubbleIMessage", Source::fixed, rgbColor(0x0A70DC), Source::fixed, rgbColor(0x0A6CE0), 1},
    {ColorToken::bubbleIMessageText, "bubbleIMessageText", Source::fixed, kWhite, Source::fixed, kWhite, 1},
    {ColorToken::bubbleSMS, "bubbleSMS", Source::fixed, rgbColor(0x34C759), Source::fixed, rgbColor(0x30D158), 1},
    {ColorToken::bubbleSMSText, "bubbleSMSText", Source::fixed, kBlack, Source::fixed, kBlack, 1},
    {ColorToken::bubbleReceived, "bubbleReceived", Source::fixed, rgbColor(0xE9E9EB), Source::fixed, rgbColor(0x3B3B3D), 1},
    {ColorToken::bubbleReceivedText, "bubbleReceivedText", Source::label, kNone, Source::label, kNone, 1},
    {ColorToken::bubbleRetractedText, "bubbleRetractedText", Source::fixed, QColor(94, 94, 99), Source::secondaryLabel, kNone, 1},
    {ColorToken::tapbackOwnGlyph, "tapbackOwnGlyph", Source::fixed, kWhite, Source::fixed, kWhite, 1},
    {ColorToken::tapbackOtherGlyph, "tapbackOtherGlyph", Source::fixed, QColor(94, 94, 99), Source::secondaryLabel, kNone, 1},
    {ColorToken::verifiedTint, "verifiedTint", Source::fixed, rgbColor(0x2FA463), Source::fixed, rgbColor(0x3DBD74), 1},
    {ColorToken::warningTint, "warningTint", Source::fixed, rgbColor(0xB07D00), Source::fixed, rgbColor(0xFAC02E), 1},
    {ColorToken::errorTint, "errorTint", Source::fixed, QColor(230, 74, 61), Source::fixed, QColor(230, 74, 61), 1},
    {ColorToken::verifiedText, "verifiedText", Source::fixed, rgbColor(0x1A6B3D), Source::fixed, rgbColor(0x4FD387), 1},
    {ColorToken::warningText, "warningText", Source::fixed, rgbColor(0x7A5400), Source::fixed, rgbColor(0xFAC02E), 1},
    {ColorToken::errorText, "errorText", Source::fixed, rgbColor(0xAD3226), Source::fixed, rgbColor(0xFF7A6E), 1},
    {ColorToken::pendingTint, "pendingTint", Source::secondaryLabel, kNone, Source::secondaryLabel, kNone, 1},
    {ColorToken::hoverTint, "hoverTint", Source::label, kNone, Source::label, kNone, 0.06},
    {ColorToken::badgeIdleTint, "badgeIdleTint", Source::label, kNone, Source::label, kNone, 0.08},
    {ColorToken::searchHit, "searchHit", Source::fixed, rgbColor(0xFFE066), Source::fixed, rgbColor(0x8A6D00), 0.55},
    {ColorToken::chromeOpaque, "chromeOpaque", Source::windowBackground, kNone, Source::windowBackground, kNone, 1},
    {ColorToken::shadow, "shadow", Source::fixed, kBlack, Source::fixed, kBlack, 0.25},
};

const TokenEntry& entry(ColorToken token) {
    // The other side's reaction badge is filled exactly like a received bubble.
    if (token == ColorToken::tapbackOtherFill) token = ColorToken::bubbleReceived;
    for (const TokenEntry& candidate : kTokens) {
        if (candidate.token == token) return candidate;
    }
    // A token added without a row would land here and silently be drawn as mereViolet.
    return kTokens[0];  // unreachable: every token has a row
}

QColor resolve(Source source, const QColor& fixed, bool dark) {
    const SystemColors& colors = systemColors(dark);
    switch (source) {
    case Source::fixed: return fixed;
    case Source::label: return colors.label;
    case Source::secondaryLabel: return colors.secondaryLabel;
    case Source::windowBackground: return colors.windowBackground;
    }
    return fixed;
}

}  // namespace

std::string_view tokenName(ColorToken token) {
    // Answered before the lookup, because entry() swaps this token for bubbleReceived and would
    // return that name.
    if (token == ColorToken::tapbackOtherFill) return "tapbackOtherFill";
    return entry(token).name;
}

bool isDarkAppearance(const QPalette& palette) {
    // HSL lightness, the mean of the largest and smallest channel: a window of (30, 30, 30) gives
    // about 0.12 and is dark, while (128, 128, 128) gives about 0.502 and is light. The Active
    // group is named so that an inactive or disabled widget gets the same answer.
    return palette.color(QPalette::Active, QPalette::Window).lightnessF() < 0.5;
}

QColor tokenColor(ColorToken token, bool dark) {
    const TokenEntry& row = entry(token);
    QColor color = dark ? resolve(row.darkSource, row.dark, true) : resolve(row.lightSource, row.light, false);
    // Multiplied, not replaced, so a system colour's own translucency survives: an alpha of 0.85
    // at opacity 0.06 becomes 0.051.
    color.setAlphaF(static_cast<float>(color.alphaF() * row.opacity));
    return color;
}

QColor tintedTextColor(ColorToken tint, bool dark) {
    switch (tint) {
    case ColorToken::verifiedTint: return tokenColor(ColorToken::verifiedText, dark);
    case ColorToken::warningTint: return tokenColor(ColorToken::warningText, dark);
    case ColorToken::errorTint: return tokenColor(ColorToken::errorText, dark);
    // Text tokens pass through unchanged too, so mapping a colour twice is harmless.
    default: return tokenColor(tint, dark);
    }
}

QColor tokenColor(ColorToken token, const QPalette& palette) {
    return tokenColor(token, isDarkAppearance(palette));
}

QColor rgbColor(std::uint32_t rgb) {
    // 0x6D5BD0 splits into 109, 91 and 208. Bits above the lowest 24 are masked off, so an alpha
    // byte there has no effect.
    return QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>(rgb & 0xFF));
}

}  // namespace cobaltmere::app
