#pragma once

#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>

namespace cobaltmere::app::NamesLook {

// The text styles of the names screens, in pixels so the sheet reads the same at any font
// setting: caption 11, callout 12, headline 13 semibold, title 15 semibold.
QFont caption(const QFont& base);
QFont callout(const QFont& base);
QFont headline(const QFont& base);
QFont title(const QFont& base);

// `error`: text in the error tint's readable hue.
enum class Tone { primary, secondary, tertiary, error };

// A label of plain text (names come from the archive: never markup) in `font`, in the
// palette's colour of `tone`, wrapping when asked.
QLabel* label(const QString& text, const QFont& font, Tone tone, bool wraps, QWidget* parent);
// Sets a label's text colour to the tone, which follows the palette it is given later.
void setTone(QLabel* label, Tone tone);

}  // namespace cobaltmere::app::NamesLook
