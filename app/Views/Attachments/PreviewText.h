#pragma once

#include <QString>

#include <vector>

namespace cobaltmere::app {

// A piece of a text: the code units [start, start + length) of it.
struct TextPiece {
    qsizetype start = 0;
    qsizetype length = 0;
};

// A text as the preview shows it, made ready on a worker thread so that what the GUI thread lays
// out at a time stays small whatever a stranger wrote: a line of a quarter of a million emoji, or
// one letter under a hundred thousand accents, would otherwise be laid out whole, for seconds.
struct PreviewText {
    // The characters the view shows: the text as written, but for each character (a letter with
    // its marks, an emoji sequence) of more than kLongestCharacter code points, of which only the
    // first kLongestCharacter are kept.
    QString shown;
    // `shown` in pieces for the view, each laid out on lines of its own: a line of `shown`
    // (without what ends it: "\n", "\r\n", "\r", U+2029) is one piece, or, longer than
    // kLongestPiece code units, several, broken where a line may break (after a space, between
    // two emoji), else between two characters.
    std::vector<TextPiece> pieces;
    // How many characters were cut, and how many code points the longest of them had.
    int cutCharacters = 0;
    qsizetype longestCut = 0;
};

// Longer than any character of a script or an emoji sequence: a letter carries a few marks
// (Unicode's stream-safe text has at most 30 in a row), a family emoji a dozen code points.
inline constexpr qsizetype kLongestCharacter = 32;
// A piece short enough to lay out within a frame, whatever its characters.
inline constexpr qsizetype kLongestPiece = 1024;

// Any thread.
PreviewText previewTextOf(const QString& written);

// The note the preview shows above a text whose characters were cut; empty when none was.
QString cutCharactersNote(const PreviewText& text);

}  // namespace cobaltmere::app
