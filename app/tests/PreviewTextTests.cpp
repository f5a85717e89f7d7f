// The preview's text made ready on a worker: each line is a piece, without what ends it, a line
// of any length is laid out in pieces that are short whatever their characters, the pieces hold
// the text as written, and only a character
// longer than any script or emoji makes is cut, with a note saying so.
#include "Views/Attachments/PreviewText.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

// Short enough to lay out in a moment, whatever its characters.
constexpr qsizetype kShortPiece = 1024;
// Longer than any character a script or an emoji sequence makes, in code points.
constexpr qsizetype kOverlong = 32;

// Reserving the full length first keeps the long texts below, some over 262,144 code units, from
// being moved again and again as they grow. Zero times gives an empty text.
QString repeated(const QString& piece, int times) {
    QString text;
    text.reserve(piece.size() * times);
    for (int index = 0; index < times; ++index) text += piece;
    return text;
}

// A piece is a start and a length in UTF-16 code units of the text shown, so what ends a line lies
// between two pieces and is missing from this list. The slices are not clamped: a piece reaching
// past the text would break the precondition of sliced, not come out shorter.
QStringList piecesOf(const PreviewText& text) {
    QStringList pieces;
    for (const TextPiece& piece : text.pieces) pieces << text.shown.sliced(piece.start, piece.length);
    return pieces;
}

// The pieces in order, with what ended each line between them: the text shown, when they are
// what they should be.
QString joined(const PreviewText& text) {
    QString whole;
    qsizetype end = 0;
    for (const TextPiece& piece : text.pieces) {
        // For "a\nb" the pieces start at 0 and 2, and the gap from 1 to 2 gives back the line end.
        // A piece that starts before the last one ended would repeat text, and is reported here.
        EXPECT_GE(piece.start, end);
        whole += text.shown.sliced(end, piece.start - end);
        whole += text.shown.sliced(piece.start, piece.length);
        end = piece.start + piece.length;
    }
    // A text that ends with a line end has an empty piece after it, so nothing is left to add
    // there; text that no piece covers at the end still comes back through this slice.
    return whole + text.shown.sliced(end);
}

TEST(PreviewText, EachLineIsAPieceWhateverEndsIt) {
    const struct {
        QString written;
        QStringList pieces;
    } cases[] = {
        {QStringLiteral("Bring the tent.\nAnd the map."), {QStringLiteral("Bring the tent."), QStringLiteral("And the map.")}},
        {QStringLiteral("one\r\ntwo\rthree\n"), {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"), QString()}},
        {QStringLiteral("a\u2029b\u2028c"), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
        {QStringLiteral("\n\n"), {QString(), QString(), QString()}},
        {QString(), {QString()}},
    };
    // CR LF is one line end, so "one\r\ntwo" has no empty piece in its middle. A line end begins a
    // new line even where the text stops: "\n\n" is three empty pieces, and an empty text is one.
    for (const auto& c : cases) {
        const PreviewText text = previewTextOf(c.written);
        EXPECT_EQ(text.shown, c.written);
        EXPECT_EQ(piecesOf(text), c.pieces) << c.written.toStdString();
    }
}

TEST(PreviewText, LinesOfAnyLengthAreLaidOutInShortPiecesThatHoldTheTextAsWritten) {
    // One code point, but four bytes in UTF-8 and two code units in UTF-16: 65,536 of them are
    // 262,144 bytes and 131,072 code units.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // Four people and three joiners make one character of 7 code points and 11 code units, well
    // under kOverlong, so a piece may end between two families but not inside one.
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    const struct Case {
        const char* name;
        QString written;
        // Where a piece may end: after a space, or anywhere between characters.
        bool afterSpaces;
    } cases[] = {
        {"a quarter of a million bytes of emoji on one line", repeated(emoji, 65'536), false},
        {"family emoji on one line", repeated(family, 12'000), false},
        {"ASCII words on one line", repeated(QStringLiteral("tent map "), 30'000), true},
        {"ASCII without a space", repeated(QStringLiteral("x"), 262'144), false},
        {"letters with their accents", repeated(QStringLiteral("e\u0301\u0323"), 80'000), false},
        {"Hangul syllables and words", repeated(QStringLiteral("\uD55C\uAD6D\uC5B4 "), 50'000), false},
        {"short lines", repeated(QStringLiteral("Bring the tent.\r\nAnd the map.\n"), 8'000), true},
        {"a line of a piece's length", repeated(QStringLiteral("y"), kShortPiece) + QLatin1Char('\n'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PreviewText text = previewTextOf(c.written);
        EXPECT_EQ(text.shown, c.written);
        EXPECT_EQ(text.cutCharacters, 0);
        EXPECT_TRUE(cutCharactersNote(text).isEmpty());
        EXPECT_EQ(joined(text), c.written);
        qsizetype longest = 0;
        // Where a piece ends that its line goes on after.
        std::vector<qsizetype> added;
        for (const TextPiece& piece : text.pieces) {
            longest = std::max(longest, piece.length);
            const qsizetype end = piece.start + piece.length;
            // An end before \n, \r or the end of the text is the line's own; the cases here use no
            // other line ends. What remains are the breaks put inside a line.
            if (end < c.written.size() && c.written[end] != QLatin1Char('\n') && c.written[end] != QLatin1Char('\r')) {
                added.push_back(end);
            }
        }
        EXPECT_LE(longest, kShortPiece);
        // Positions in the shown text serve for the written one, as the two were compared above. A
        // break inside a surrogate pair, between a letter and its accent or beside a joiner fails
        // the check.
        QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, c.written);
        for (const qsizetype inShown : added) {
            characters.setPosition(inShown);
            EXPECT_TRUE(characters.isAtBoundary()) << "a piece ends inside a character at " << inShown;
            if (c.afterSpaces) {
                EXPECT_EQ(c.written[inShown - 1], QLatin1Char(' ')) << inShown;
            }
        }
        // The long single lines must be broken, and the texts with a \n must not, since each of
        // their lines fits one piece. The 1,024 letters y mark the limit: a line of exactly
        // kShortPiece stays whole.
        const bool long_ = c.written.size() > 2 * kShortPiece && !c.written.contains(QLatin1Char('\n'));
        EXPECT_EQ(!added.empty(), long_);
    }
}

TEST(PreviewText, OnlyACharacterLongerThanAnyWritingMakesIsCutAndTheNoteSaysSo) {
    // An accent is one code point that joins the letter before it, so a letter with 31 accents is
    // a character of 32 parts, the most that is kept of a longer one.
    const QString acute = QStringLiteral("\u0301");
    // This sequence has 10 code points and the flag below has 7, so neither comes near the cut.
    const QString heart = QString::fromUcs4(U"\U0001F468\U0001F3FB\u200D\u2764\uFE0F\u200D\U0001F48B\u200D\U0001F468\U0001F3FC");
    const QString flag = QString::fromUcs4(U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F");
    const struct Case {
        const char* name;
        QString written;
        QString shown;
        int cut;
        QString note;
    } cases[] = {
        {"one letter under 131,071 marks", QStringLiteral("a") + repeated(acute, 131'071) + QStringLiteral(" end"),
         QStringLiteral("a") + repeated(acute, kOverlong - 1) + QStringLiteral(" end"), 1,
         QStringLiteral("A character in this text is made of 131,072 parts, more than any writing uses; it is shown with "
                        "its first 32 only.")},
        {"thirty marks, as many as a writing stacks", QStringLiteral("a") + repeated(acute, 30),
         QStringLiteral("a") + repeated(acute, 30), 0, QString()},
        {"emoji sequences", heart + flag + heart, heart + flag + heart, 0, QString()},
        {"two letters under marks beside honest ones",
         QStringLiteral("e\u0301 ") + QStringLiteral("o") + repeated(acute, 40) + QStringLiteral(" u") + repeated(acute, 100),
         QStringLiteral("e\u0301 o") + repeated(acute, kOverlong - 1) + QStringLiteral(" u") +
             repeated(acute, kOverlong - 1),
         2,
         QStringLiteral("2 characters in this text are made of more parts than any writing uses (up to 101); each is "
                        "shown with its first 32 only.")},
        {"a chain of emoji joined into one", repeated(QString::fromUcs4(U"\U0001F600\u200D"), 1'000),
         repeated(QString::fromUcs4(U"\U0001F600\u200D"), kOverlong / 2), 1,
         QStringLiteral("A character in this text is made of 2,000 parts, more than any writing uses; it is shown with "
                        "its first 32 only.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parts are code points, not code units: of the chain of emoji, 16 with their joiners
        // stay, which is 32 code points but 48 code units.
        const PreviewText text = previewTextOf(c.written);
        // Compared outside EXPECT_EQ, so that a failure prints two lengths and not two texts that
        // may be very long.
        EXPECT_TRUE(text.shown == c.shown) << text.shown.size() << " code units shown, not " << c.shown.size();
        EXPECT_EQ(text.cutCharacters, c.cut);
        EXPECT_EQ(cutCharactersNote(text), c.note);
        // The pieces are held against the shown text, not the written one, since their positions
        // count from the text after the cut.
        EXPECT_EQ(joined(text), text.shown);
    }
}

}  // namespace
}  // namespace cobaltmere::app
