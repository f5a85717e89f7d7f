#pragma once

#include <QString>

#include <vector>

namespace cobaltmere::app {

// A text as the preview shows it, made ready on a worker thread so that what the GUI thread lays
// out at a time stays small whatever a stranger wrote: a line of a quarter of a million emoji, or
// one letter under a hundred thousand accents, would otherwise be laid out whole, for seconds.
struct PreviewText {
    // The characters the view shows: the text as written, but for each character (a letter with
    // its marks, an emoji sequence) of more than kLongestCharacter code points, of which only the
    // first kLongestCharacter are kept.
    QString shown;
    // `shown` in pieces for the view, one a line of its own: a line longer than kLongestPiece
    // code units is broken where a line may break (after a space, between two emoji), else
    // between two characters. Each break is a '\n' that `shown` does not hold.
    QString laidOut;
    // Where in `laidOut` those added '\n's are, in order.
    std::vector<qsizetype> addedBreaks;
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
