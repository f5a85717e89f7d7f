#pragma once

class QLineEdit;

// A field where the owner types a name. Everywhere else the screen draws a name on its own line
// left to right from the left edge (a title, a list's row, a name set apart in a sentence), so
// "محمد Smith" reads the same in its field as in the title above it. A line edit would guess the
// line's direction from the first letter it holds and read such a name backwards, right-aligned.
namespace cobaltmere::app::NameField {

// Lays the field's text out left to right from its left edge, whatever script it opens with.
// Call before the field gets its text.
void readLeftToRight(QLineEdit& field);

}  // namespace cobaltmere::app::NameField
