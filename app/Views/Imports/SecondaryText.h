#pragma once

#include <QLabel>
#include <QWidget>

namespace cobaltmere::app {

// Labels in the secondary text colour. The colour is set on the label for the appearance of
// `dark`, and the label is marked so that recolourSecondaryTexts() can set it again when the
// appearance changes (a child's palette may not have followed its window's yet).
void markSecondary(QLabel* label, bool dark);
// Every marked label under `root`, coloured for `root`'s appearance.
void recolourSecondaryTexts(QWidget& root);

}  // namespace cobaltmere::app
