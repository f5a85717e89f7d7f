#pragma once

#include <QFont>
#include <QString>

#include <string_view>
#include <vector>

// Emoji drawn as pictures. The desktop's text fonts (DejaVu Sans on Debian) carry black outline
// glyphs of their own for many emoji (U+263A, U+2764, most of U+1F600…U+1F64F), and Qt's font
// matching takes a glyph from the first font that has one, so an emoji would be drawn as an
// outline although a colour emoji font is installed. Text that shows emoji names the colour font
// itself for those characters. GUI thread or any thread once the application exists.
namespace cobaltmere::app::EmojiText {

// A stretch of text shown as one or more emoji pictures, in UTF-16 units.
struct Run {
    int start = 0;
    int length = 0;

    bool operator==(const Run&) const = default;
};

// The installed colour emoji font family ("Noto Color Emoji"), or empty when none is installed.
QString colorFamily();

// The stretches of `text` that are emoji shown as pictures: characters whose default look is a
// picture, characters followed by the picture selector U+FE0F, keycaps, flags, skin tones and
// sequences joined by U+200D. A character followed by the text selector U+FE0E stays text.
// Adjacent pictures form one run.
std::vector<Run> pictureRuns(std::u16string_view text);

// `font` with the colour emoji family ahead of its own families, for a text that is only emoji
// (a reaction's emoji); `font` itself when no colour emoji font is installed.
QFont pictureFont(const QFont& font);

}  // namespace cobaltmere::app::EmojiText
