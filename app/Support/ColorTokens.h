#pragma once

#include <QColor>
#include <QPalette>

#include <array>
#include <cstdint>
#include <string_view>

namespace cobaltmere::app {

// The application's named colours. Each token has a light and a dark value; which one a widget
// gets is decided by the palette it draws with, so a token follows an appearance change the
// moment the palette changes, without anything being rebuilt.
enum class ColorToken {
    mereViolet,           // brand accent and every window's tint
    mereVioletFill,       // fill of primary buttons; the same in both appearances
    bubbleIMessage,
    bubbleIMessageText,
    bubbleSMS,
    bubbleSMSText,
    bubbleReceived,
    bubbleReceivedText,
    bubbleRetractedText,
    tapbackOwnGlyph,
    tapbackOtherFill,     // the same colour as bubbleReceived
    tapbackOtherGlyph,
    verifiedTint,
    warningTint,
    errorTint,
    verifiedText,         // text in the hue of a tint above: it reads at 4.5:1 on the window,
    warningText,          // a list, a received bubble and a faint fill of its tint, where the
    errorText,            // tint itself is too light (or, in dark, too deep) for text
    pendingTint,
    hoverTint,
    badgeIdleTint,
    searchHit,
    chromeOpaque,
    shadow,               // the toast's shadow
};

inline constexpr std::array kAllColorTokens = {
    ColorToken::mereViolet,       ColorToken::mereVioletFill,      ColorToken::bubbleIMessage,
    ColorToken::bubbleIMessageText, ColorToken::bubbleSMS,         ColorToken::bubbleSMSText,
    ColorToken::bubbleReceived,   ColorToken::bubbleReceivedText,  ColorToken::bubbleRetractedText,
    ColorToken::tapbackOwnGlyph,  ColorToken::tapbackOtherFill,    ColorToken::tapbackOtherGlyph,
    ColorToken::verifiedTint,     ColorToken::warningTint,         ColorToken::errorTint,
    ColorToken::verifiedText,     ColorToken::warningText,         ColorToken::errorText,
    ColorToken::pendingTint,      ColorToken::hoverTint,           ColorToken::badgeIdleTint,
    ColorToken::searchHit,        ColorToken::chromeOpaque,        ColorToken::shadow,
};

// The token's name as written in code ("mereViolet").
std::string_view tokenName(ColorToken token);

// Whether `palette` is a dark appearance: its window background is darker than middle grey.
// Both of the application's palettes, and any high-contrast variant of them, answer as expected.
bool isDarkAppearance(const QPalette& palette);

// The token's value for the light or the dark appearance.
QColor tokenColor(ColorToken token, bool dark);
// The token's value for the appearance of `palette` (the palette a widget draws with).
QColor tokenColor(ColorToken token, const QPalette& palette);

// The colour of text drawn in `tint`'s hue: verifiedText, warningText or errorText for their
// tints, any other token's own value.
QColor tintedTextColor(ColorToken tint, bool dark);

// A colour from 0xRRGGBB, opaque.
QColor rgbColor(std::uint32_t rgb);

}  // namespace cobaltmere::app
