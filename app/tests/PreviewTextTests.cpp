// A text made ready for the preview: its pieces are its lines, without what ends them, and a
// line too long to lay out in a moment is several pieces; together they are the whole text.
#include "Views/Attachments/PreviewText.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

QStringList piecesOf(const PreviewText& text) {
    QStringList pieces;
    for (const TextPiece& piece : text.pieces) pieces << text.shown.sliced(piece.start, piece.length);
    return pieces;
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
    for (const auto& c : cases) {
        const PreviewText text = previewTextOf(c.written);
        EXPECT_EQ(text.shown, c.written);
        EXPECT_EQ(piecesOf(text), c.pieces) << c.written.toStdString();
    }
}

// A long line of emoji with a space now and then breaks after a space; one without breaks
// between two emoji, never inside a pair of surrogates; each piece short.
TEST(PreviewText, ALongLineIsCutIntoShortPiecesAtPlacesALineMayBreak) {
    QString spaced;
    while (spaced.size() < 10'000) spaced += QStringLiteral("\U0001F468\u200D\U0001F373 word ");
    QString unbroken;
    while (unbroken.size() < 10'000) unbroken += QStringLiteral("\U0001F44D\U0001F3FD");
    for (const bool hasSpaces : {true, false}) {
        const QString& written = hasSpaces ? spaced : unbroken;
        const PreviewText text = previewTextOf(written);
        const QStringList pieces = piecesOf(text);
        ASSERT_GT(pieces.size(), 1);
        EXPECT_EQ(pieces.join(QString()), written);
        for (qsizetype index = 0; index < pieces.size(); ++index) {
            const QString& piece = pieces[index];
            EXPECT_LE(piece.size(), kLongestPiece);
            EXPECT_FALSE(piece.front().isLowSurrogate());
            EXPECT_FALSE(piece.back().isHighSurrogate());
            if (hasSpaces && index + 1 < pieces.size()) {
                EXPECT_TRUE(piece.endsWith(QLatin1Char(' '))) << index;
            }
            // A skin tone stays with its hand.
            if (!hasSpaces) {
                EXPECT_FALSE(piece.startsWith(QStringLiteral("\U0001F3FD"))) << index;
            }
        }
    }
}

}  // namespace
}  // namespace cobaltmere::app
