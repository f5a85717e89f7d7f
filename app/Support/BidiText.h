#pragma once

#include <QString>

#include <string_view>

// Names, numbers and addresses from outside, shown so that they cannot rewrite the sentence
// around them. A contact card may name someone "محمد\u202E Smith": the override, left open,
// would reverse everything after it, the program's own words and the phone number included. A
// name is shown cleaned (the kit's one rule: control characters and direction formatting
// removed, white space folded); every sentence the program builds sets each such piece apart in
// an isolate, so its letters keep their own order inside it and the sentence keeps its order
// outside. Stored text is never changed: this is only how it is shown. Pure; any thread.
namespace cobaltmere::app::BidiText {

// A name from outside as shown: cleaned by the kit's rule (NameText::cleanedName).
QString name(std::string_view stored);

// A piece of a sentence set apart in a left-to-right isolate (U+2066 … U+2069), its own direction
// controls removed so that none can close the isolate early: nothing in it reorders the words
// around it, and it reads in the direction the program's screens lay a name out in on its own
// (a list's row, a title), so "محمد Smith" reads the same in a sentence as it does there. Letters
// of a right-to-left script still read right to left inside it.
QString isolated(const QString& piece);

// A number or an address as a piece of a sentence, in a left-to-right isolate (U+2066 …
// U+2069): "+1 971 454 8864" reads in its own order beside right-to-left words.
QString isolatedNumber(const QString& piece);

// A name from outside, cleaned and isolated.
QString isolatedName(std::string_view stored);

// The most characters a piece of a stored sentence shows; a longer one is cut in its middle.
inline constexpr qsizetype kLongestPiece = 60;

// A sentence the program stored with pieces from outside in it (a suggestion's evidence): cleaned
// as a name is, then each piece between quotation marks (straight, or curly “ ”) isolated
// with its marks outside, and each phone number outside them (7 digits or more) isolated left to
// right. A piece longer than `longestPiece` characters (grapheme clusters; at least 5) keeps its
// start and its end around "…", so the sentence's own words after it (the place, the number)
// still show. What it was stored with is not needed: old sentences read as new ones.
QString storedSentence(std::string_view stored, qsizetype longestPiece = kLongestPiece);

// One line of `text` broken from it at `start` (`line` as shown, elided or trimmed): the isolates
// open at `start` opened again before it and those left open at its end closed, so a piece broken
// across lines stays apart on each.
QString lineOf(const QString& text, qsizetype start, const QString& line);

}  // namespace cobaltmere::app::BidiText
