// Names, numbers and addresses from outside shown so that they cannot reorder the sentences
// around them: names cleaned of control characters and direction formatting, pieces isolated,
// old evidence sentences read as new ones, and how such a sentence is drawn, left to right, by
// the text layout the screens use.
#include "AppTestEnvironment.h"
#include "DrawnOrder.h"

#include "Support/BidiText.h"
#include "Views/Names/NameSuggestionList.h"
#include "Views/Names/NamesProbe.h"
#include "Views/Names/NamesText.h"
#include "Views/Transcript/ConversationExport.h"

#include <QFont>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

namespace cobaltmere::app {
namespace {

QString apart(const QString& piece) { return QChar(0x2066) + piece + QChar(0x2069); }
QString inOrder(const QString& piece) { return QChar(0x2066) + piece + QChar(0x2069); }

// The line's characters in the order a left-to-right line draws them, format characters left out.
QString drawnOrder(const QString& line) { return NamesProbe::drawnOrder(line, QFont()); }

TEST(BidiText, NamesAreShownCleanOfControlsAndDirectionFormatting) {
    struct Case {
        std::string stored;
        const char16_t* shown;
    };
    const Case cases[] = {
        {"Dee Lane", u"Dee Lane"},
        {"\u200F\u0645\u062D\u0645\u062F\u202E Smith", u"\u0645\u062D\u0645\u062F Smith"},  // RLM, RLO
        {"\u202DDee\u202C Lane", u"Dee Lane"},                                             // LRO, PDF
        {"\u202ADee \u202BLane\u202C", u"Dee Lane"},                                       // LRE, RLE
        {"\u2066Dee\u2069 \u2067La\u2068ne\u2069\u2069", u"Dee Lane"},                    // LRI, RLI, FSI, PDI
        {std::string("Dee\0 Lane\a\x1B\x7F", 12), u"Dee Lane"},                           // NUL, BEL, ESC, DEL
        {"Dee\u0085 \u009BLane", u"Dee Lane"},                                              // C1
        {"\u202E\a\u2069", u""},                                                            // nothing left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(BidiText::name(c.stored), QString::fromUtf16(c.shown));
        EXPECT_EQ(BidiText::isolatedName(c.stored), apart(QString::fromUtf16(c.shown)));
    }
    // A piece's own isolate controls never close the isolate around it early.
    EXPECT_EQ(BidiText::isolated(QStringLiteral("a\u2069\u202Eb")), apart(QStringLiteral("ab")));
    EXPECT_EQ(BidiText::isolatedNumber(QStringLiteral("+1 971 454 8864")), inOrder(QStringLiteral("+1 971 454 8864")));
}

TEST(BidiText, StoredSentencesSetTheirQuotedPiecesAndNumbersApart) {
    struct Case {
        std::string stored;
        QString shown;
    };
    const Case cases[] = {
        {"On the card \"\u200F\u0645\u062D\u0645\u062F\u202E Smith\" in your contacts folder as +1 971 454 8864",
         "On the card \"" + apart(QStringLiteral("\u0645\u062D\u0645\u062F Smith")) + "\" in your contacts folder as " +
             inOrder(QStringLiteral("+1 971 454 8864"))},
        {"\u201CHi, it's \u202EDee Lane, call me on (415) 555-0101\u201D",
         QStringLiteral("\u201C") + apart(QStringLiteral("Hi, it's Dee Lane, call me on (415) 555-0101")) +
             QStringLiteral("\u201D")},
        {"Contact card \"dee.vcf\" sent by +14155550101 on 2024-03-01",
         "Contact card \"" + apart(QStringLiteral("dee.vcf")) + "\" sent by " + inOrder(QStringLiteral("+14155550101")) +
             " on " + inOrder(QStringLiteral("2024-03-01"))},
        // A quotation mark never closed is a character like any other.
        {"Model m at 127.0.0.1: \"Dee", QStringLiteral("Model m at 127.0.0.1: \"Dee")},
        {"Model m at host: They sign as Dee.", QStringLiteral("Model m at host: They sign as Dee.")},
    };
    for (const Case& c : cases) EXPECT_EQ(BidiText::storedSentence(c.stored), c.shown) << c.stored;
}

// The card of the report: stored with an unclosed right-to-left override in its name, its
// sentence still reads in order on the screen, the number as written.
TEST(BidiText, AStoredSentenceWithAnOverrideInItsNameIsDrawnInOrder) {
    const std::string stored =
        "On the card \"\u200F\u0645\u062D\u0645\u062F\u202E Smith\" in your contacts folder as +1 971 454 8864";
    // The name reads in its own direction inside its quotation marks; the program's words and the
    // number around it keep theirs.
    const QString drawn = drawnOrder(BidiText::storedSentence(stored));
    EXPECT_TRUE(drawn.startsWith(QStringLiteral("On the card \""))) << drawn.toStdString();
    EXPECT_TRUE(drawn.endsWith(QStringLiteral("\" in your contacts folder as +1 971 454 8864"))) << drawn.toStdString();
    // A right-to-left name before a number in a sentence of the program's own: the number reads
    // as written, not pulled into the name's direction.
    const QString built = QStringLiteral("Named ") + BidiText::isolatedName("\u0645\u062D\u0645\u062F") +
                          QStringLiteral(" ") + BidiText::isolatedNumber(QStringLiteral("+1 971 454 8864"));
    const QString named = drawnOrder(built);
    EXPECT_TRUE(named.startsWith(QStringLiteral("Named "))) << named.toStdString();
    EXPECT_TRUE(named.endsWith(QStringLiteral(" +1 971 454 8864"))) << named.toStdString();
}

// A card cleaned to "محمد Smith" reads in one order wherever it is shown: as a list, a row and a
// transcript header draw the name on its own, so the evidence sentence under a row, the sheet's
// sentences and the PDF's header draw it in theirs.
TEST(BidiText, ARightToLeftNameReadsTheSameOnEveryScreen) {
    const std::string stored = "\u200F\u0645\u062D\u0645\u062F\u202E Smith";
    const QString arabic = QStringLiteral("\u0645\u062D\u0645\u062F");
    const QString latin = QStringLiteral("Smith");
    // A list's row, a transcript's title: the name on its own, its first word on the left.
    ASSERT_TRUE(testing::drawnLeftOf(BidiText::name(stored), arabic, latin));

    enrichment::NameSuggestionGroup group;
    group.handleKey = "12064751042";
    group.address = "+12064751042";
    group.name = stored;
    archive::ContactSuggestionRecord card;
    card.displayName = stored;
    card.source = "vcard";
    card.evidence = "On the card \"" + stored + "\" in your contacts folder as +1 (206) 475-1042";
    group.supporting = {card};
    const auto row = NameSuggestionRowLayout::make(group, QRect(0, 0, 640, 400), QFont(), false);
    ASSERT_EQ(row.evidenceLines.size(), 1u);
    QString evidence;
    for (const QString& line : row.evidenceLines.front()) evidence += line;

    const std::vector<std::pair<const char*, QString>> surfaces{
        {"evidence sentence", evidence},
        {"rejection", NamesText::rejectedMessage(group)},
        {"banner", NamesText::bannerHeadline(false, archive::Participant{}, group, 1)},
        {"menu", NamesText::menuTitle(group)},
        {"PDF header", ConversationExport::header(BidiText::isolatedName(stored), std::nullopt, std::nullopt)},
    };
    for (const auto& [surface, text] : surfaces) {
        EXPECT_TRUE(testing::drawnLeftOf(text, arabic, latin)) << surface << ": " << drawnOrder(text).toStdString();
    }
}

// A name of ten thousand characters is cut inside its sentence, so the sentence still ends with
// where the card was and its number.
TEST(BidiText, AVeryLongNameLeavesItsEvidenceSentenceItsEnd) {
    const std::string name = "Long" + std::string(10'001, 'x');
    enrichment::NameSuggestionGroup group;
    group.handleKey = "12064751042";
    group.address = "+12064751042";
    group.name = name;
    archive::ContactSuggestionRecord card;
    card.displayName = name;
    card.source = "vcard";
    card.evidence = "On the card \"" + name + "\" in your contacts folder as +1 (206) 475-1042";
    group.supporting = {card};
    // Wide enough for the sentence's own words, the whole end shows; narrower still, the number.
    for (const int width : {640, 420, 300}) {
        const auto row = NameSuggestionRowLayout::make(group, QRect(0, 0, width, 400), QFont(), false);
        ASSERT_EQ(row.evidenceLines.size(), 1u);
        ASSERT_LE(row.evidenceLines.front().size(), 2u);
        QStringList drawn;
        for (const QString& line : row.evidenceLines.front()) drawn << drawnOrder(line);
        const QString sentence = drawn.join(QLatin1Char(' '));
        const QString end = width >= 420 ? QStringLiteral("\" in your contacts folder as +1 (206) 475-1042")
                                         : QStringLiteral("(206) 475-1042");
        EXPECT_TRUE(sentence.endsWith(end)) << width << ": " << sentence.toStdString();
        EXPECT_TRUE(sentence.startsWith(QStringLiteral("On the card \"L"))) << width << ": " << sentence.toStdString();
    }
    EXPECT_EQ(BidiText::storedSentence("\"" + name + "\" as 1", 10), "\"" + BidiText::isolated(QStringLiteral("Longxx\u2026xxx")) + "\" as 1");
}

TEST(BidiText, ALineBrokenInsideAPieceKeepsItApartOnBothLines) {
    const QString text = QStringLiteral("On the card ") + apart(QStringLiteral("Dee Lane")) + QStringLiteral(" as 1");
    const qsizetype breakAt = text.indexOf(QStringLiteral("Lane"));
    EXPECT_EQ(BidiText::lineOf(text, 0, text.left(breakAt)), text.left(breakAt) + QChar(0x2069));
    EXPECT_EQ(BidiText::lineOf(text, breakAt, text.mid(breakAt)), QChar(0x2066) + text.mid(breakAt));
    EXPECT_EQ(BidiText::lineOf(text, 0, text), text);
}

}  // namespace
}  // namespace cobaltmere::app
