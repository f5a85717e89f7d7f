#pragma once

#include <QColor>
#include <QPalette>

namespace cobaltmere::app {

// The system colours the application draws with, in its own light and dark variants: Linux
// desktops have no shared set of label and separator colours, so the application brings its own.
struct SystemColors {
    QColor windowBackground;
    QColor controlBackground;   // lists and text fields
    QColor label;               // primary text
    QColor secondaryLabel;
    QColor tertiaryLabel;
    QColor separator;
    QColor selection;           // selected rows
    QColor selectedText;
};

const SystemColors& systemColors(bool dark);

// The Fusion palette built from the colours above, with the accent in mereViolet.
QPalette applicationPalette(bool dark);

}  // namespace cobaltmere::app
