#pragma once

#include <QColor>
#include <QPalette>

namespace cobaltmere::app {

// The system colours the application draws with, in its own light and dark variants: Linux
// desktops have no shared set of label and separator colours, so the application brings its own.
// Every colour that text is drawn in reads at 4.5:1 or more on each background it is drawn on,
// in both variants (the contrast test lists the pairs); only disabled text is fainter.
struct SystemColors {
    QColor windowBackground;
    QColor controlBackground;   // lists and text fields
    QColor sidebarBackground;   // a shade apart from the detail column
    QColor label;               // primary text
    QColor secondaryLabel;
    QColor tertiaryLabel;       // placeholder text in fields
    QColor disabledLabel;       // text of disabled controls
    QColor link;
    QColor visitedLink;
    QColor separator;
    QColor selection;           // selected rows
    QColor selectedText;
    QColor selectionBadge;      // a badge's fill on a selected row (translucent, over the selection)
};

const SystemColors& systemColors(bool dark);

// The Fusion palette built from the colours above, with the accent in mereViolet.
QPalette applicationPalette(bool dark);

}  // namespace cobaltmere::app
