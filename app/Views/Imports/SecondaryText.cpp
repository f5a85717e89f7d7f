/*
 * Colours labels as secondary text and marks them with a dynamic property, by which a later pass
 * finds them again.
 */
#include "Views/Imports/SecondaryText.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"

namespace cobaltmere::app {

void markSecondary(QLabel* label, bool dark) {
    label->setProperty("secondaryText", true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, systemColors(dark).secondaryLabel);
    label->setPalette(palette);
}

void recolourSecondaryTexts(QWidget& root) {
    const bool dark = isDarkAppearance(root.palette());
    // findChildren() searches the whole tree below the root, not just its direct children.
    for (QLabel* label : root.findChildren<QLabel*>()) {
        if (label->property("secondaryText").toBool()) markSecondary(label, dark);
    }
}

}  // namespace cobaltmere::app
