/*
 * Supplies the application's colours in a light and a dark variant and turns either one into a
 * QPalette. applicationPalette asks systemColors for the variant and spreads its shades over the
 * Qt roles, adding a few of its own for roles that have no entry in SystemColors. Neither function
 * watches for a change of theme, so callers must ask again after a switch.
 */
#include "Support/Palettes.h"

#include "Support/ColorTokens.h"

namespace cobaltmere::app {

// Both sets are built on the first call and live until the process ends, so callers may keep the
// reference. C++ requires the initialisers to follow the order of the fields in SystemColors.
const SystemColors& systemColors(bool dark) {
    static const SystemColors light{
        .windowBackground = rgbColor(0xECECEC),
        .controlBackground = rgbColor(0xFFFFFF),
        .sidebarBackground = rgbColor(0xE3E3E3),
        .label = rgbColor(0x262626),
        .secondaryLabel = rgbColor(0x58585D),
        .tertiaryLabel = rgbColor(0x6E6E73),
        .disabledLabel = rgbColor(0xA1A1A6),
        // The accent itself is a shade too light for text on the window.
        .link = rgbColor(0x5846BF),
        .visitedLink = rgbColor(0x4B3AA8),
        .separator = rgbColor(0xD1D1D6),
        .selection = rgbColor(0x6D5BD0),
        .selectedText = rgbColor(0xFFFFFF),
        // Darkening, not lightening, keeps the badge's white digits readable on the accent.
        .selectionBadge = QColor(0, 0, 0, 51),
    };
    // The badge's alpha of 51 out of 255 darkens by a fifth: over the selection of this variant,
    // 5B4CB8, the fill comes out near 493D93.
    static const SystemColors darkColors{
        .windowBackground = rgbColor(0x2B2B2D),
        .controlBackground = rgbColor(0x1E1E20),
        .sidebarBackground = rgbColor(0x333335),
        .label = rgbColor(0xE5E5E7),
        .secondaryLabel = rgbColor(0xAEAEB2),
        .tertiaryLabel = rgbColor(0x8E8E93),
        .disabledLabel = rgbColor(0x6A6A6F),
        .link = rgbColor(0xA293F0),
        .visitedLink = rgbColor(0xB4A9F3),
        .separator = rgbColor(0x48484A),
        .selection = rgbColor(0x5B4CB8),
        .selectedText = rgbColor(0xFFFFFF),
        .selectionBadge = QColor(0, 0, 0, 51),
    };
    return dark ? darkColors : light;
}

QPalette applicationPalette(bool dark) {
    const SystemColors& colors = systemColors(dark);
    QPalette palette;
    palette.setColor(QPalette::Window, colors.windowBackground);
    palette.setColor(QPalette::WindowText, colors.label);
    palette.setColor(QPalette::Base, colors.controlBackground);
    palette.setColor(QPalette::AlternateBase, dark ? rgbColor(0x252527) : rgbColor(0xF5F5F7));
    palette.setColor(QPalette::Text, colors.label);
    palette.setColor(QPalette::PlaceholderText, colors.tertiaryLabel);
    palette.setColor(QPalette::Button, dark ? rgbColor(0x3A3A3C) : rgbColor(0xFAFAFA));
    palette.setColor(QPalette::ButtonText, colors.label);
    palette.setColor(QPalette::BrightText, rgbColor(0xFFFFFF));
    palette.setColor(QPalette::ToolTipBase, colors.controlBackground);
    palette.setColor(QPalette::ToolTipText, colors.label);
    palette.setColor(QPalette::Highlight, colors.selection);
    palette.setColor(QPalette::HighlightedText, colors.selectedText);
    palette.setColor(QPalette::Link, colors.link);
    palette.setColor(QPalette::LinkVisited, colors.visitedLink);
    palette.setColor(QPalette::Light, dark ? rgbColor(0x4A4A4C) : rgbColor(0xFFFFFF));
    palette.setColor(QPalette::Midlight, dark ? rgbColor(0x3F3F41) : rgbColor(0xE3E3E3));
    palette.setColor(QPalette::Mid, colors.separator);
    palette.setColor(QPalette::Dark, dark ? rgbColor(0x1A1A1C) : rgbColor(0xB8B8BD));
    palette.setColor(QPalette::Shadow, rgbColor(0x000000));
    // setColor without a group writes the active, inactive and disabled groups at once, so these
    // overrides must come after the calls above, which would otherwise replace them.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, colors.disabledLabel);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, colors.separator);
    return palette;
}

}  // namespace cobaltmere::app
