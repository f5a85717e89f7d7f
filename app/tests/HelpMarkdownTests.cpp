#include "Help/HelpMarkdown.h"
#include "Help/HelpTheme.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTextDocument>
#include <QTextBlock>
#include <QTextFrame>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace cobaltmere::app {
namespace {

int frameNesting(const QTextFrame& frame) {
    int deepest = 0;
    for (const QTextFrame* child : frame.childFrames()) deepest = std::max(deepest, 1 + frameNesting(*child));
    return deepest;
}

// Processor time of this thread: what the rendering itself costs, whatever else the machine runs.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Renders and lays out as the help window does; returns the processor time it took.
double renderAndLayOut(const QString& markdown, QTextDocument& document) {
    const double start = threadSeconds();
    HelpMarkdown::render(markdown, document, HelpTheme::markdownTheme(false));
    document.setTextWidth(HelpMarkdown::kColumnWidth);
    (void)document.size();
    return threadSeconds() - start;
}

// Every line of `lines` behind `depth` quote marks, each level opened by a word of its own.
QString quotedAt(int depth, const std::function<QString(int level)>& body) {
    QString text;
    QString prefix;
    for (int level = 0; level < depth; ++level) {
        prefix += QStringLiteral("> ");
        for (const QString& line : body(level).split(QLatin1Char('\n'))) text += prefix + line + QLatin1Char('\n');
        text += prefix.trimmed() + QLatin1Char('\n');
    }
    return text;
}

// A bullet stands clear of its text: on the first line, the ink of the bullet and of the text
// are at least 6 px apart.
TEST(HelpMarkdownRendering, BulletsStandClearOfTheirText) {
    QTextDocument document;
    HelpMarkdown::render(QStringLiteral("- Word\n- Another\n"), document, HelpTheme::markdownTheme(false));
    document.setTextWidth(300);
    // The first entry's line: the band of rows from the first ink down one line.
    const int height = static_cast<int>(document.size().height());
    ASSERT_GT(height, 0);
    QImage page(300, height, QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QPainter painter(&page);
        document.drawContents(&painter, QRectF(0, 0, 300, height));
    }
    int firstInk = 0;
    while (firstInk < height) {
        bool inkedRow = false;
        for (int x = 0; x < 300 && !inkedRow; ++x) inkedRow = qGray(page.pixel(x, firstInk)) < 160;
        if (inkedRow) break;
        ++firstInk;
    }
    ASSERT_LT(firstInk, height);
    const int lineHeight = std::min(height - firstInk, QFontMetrics(document.defaultFont()).height());
    const QImage image = page.copy(0, firstInk, 300, lineHeight);
    std::vector<bool> inked(300, false);
    for (int x = 0; x < 300; ++x) {
        for (int y = 0; y < lineHeight; ++y) inked[x] = inked[x] || qGray(image.pixel(x, y)) < 160;
    }
    const auto bulletStart = std::find(inked.begin(), inked.end(), true);
    ASSERT_NE(bulletStart, inked.end());
    const auto bulletEnd = std::find(bulletStart, inked.end(), false);
    const auto textStart = std::find(bulletEnd, inked.end(), true);
    ASSERT_NE(textStart, inked.end());
    EXPECT_LE(bulletEnd - bulletStart, 8) << "the bullet keeps its size";
    EXPECT_GE(textStart - bulletEnd, 6);
}

// The shape the help's fuzz target found: a table and a tip note inside quotes inside quotes,
// a list that holds a code fence and a quote, and a few NUL and DEL characters.
QString fuzzShapedText(int depth) {
    return quotedAt(depth, [](int level) {
               const QString n = QString::number(level);
               return QStringLiteral("word%1 ").arg(n) + QChar(0) + QLatin1Char('x') + QChar(0x7F) +
                      QStringLiteral("\n\n| h%1 | i |\n|---|---|\n| c%1 | d |\n\n> [!TIP]\n> tip%1\n\n"
                                     "- item%1\n\n  ```\n  code%1\n  ```\n\n  > inner%1")
                          .arg(n);
           }) +
           QStringLiteral("\nafter\n");
}

TEST(HelpMarkdownRendering, DeeplyNestedQuotesTablesAndCodeKeepEveryWordInFewFrames) {
    struct Case {
        const char* name;
        QString text;
        QStringList words;
    };
    const int depth = 40;
    QStringList everyLevel;
    for (int level = 0; level < depth; ++level)
        for (const char* word : {"word", "h", "c", "tip", "item", "code", "inner"})
            everyLevel << QString::fromLatin1(word) + QString::number(level);
    const Case cases[] = {
        {"the fuzz target's shape", fuzzShapedText(depth), everyLevel},
        {"quotes alone", QString(200, QLatin1Char('>')) + QStringLiteral(" bottom\n"), {"bottom"}},
        {"a table at the bottom of quotes",
         QString(60, QLatin1Char('>')) + QStringLiteral(" | a | b |\n") + QString(60, QLatin1Char('>')) +
             QStringLiteral(" |---|---|\n") + QString(60, QLatin1Char('>')) + QStringLiteral(" | cell | d |\n"),
         {"cell"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTextDocument document;
        renderAndLayOut(c.text, document);
        EXPECT_LE(frameNesting(*document.rootFrame()), HelpMarkdown::kMaximumFrameNesting);
        const QString plain = document.toPlainText();
        for (const QString& word : c.words) EXPECT_TRUE(plain.contains(word)) << word.toStdString();
    }
}

// Qt lays out a frame's contents again for every frame around it, and rescans the document's
// frames after each edit that adds one: either made a short text of nested quotes take minutes.
// The cost of twice the nesting must stay near twice the cost, and a text of the fuzz target's
// size well under a second of work.
TEST(HelpMarkdownRendering, CostGrowsWithTheTextNotWithItsNestingOrItsFrames) {
    const auto cheapest = [](const QString& text) {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            QTextDocument document;
            best = std::min(best, renderAndLayOut(text, document));
        }
        return best;
    };
    const QString shallow = fuzzShapedText(6);
    const QString deep = fuzzShapedText(12);
    ASSERT_LT(shallow.size(), 2000);
    const double shallowCost = cheapest(shallow);
    const double deepCost = cheapest(deep);
    EXPECT_LT(shallowCost, 1.0);
    // Twice the text; one more level used to cost about two and a half times as much.
    EXPECT_LT(deepCost, 12 * shallowCost + 0.05) << shallowCost << " s, then " << deepCost << " s";

    QString manyQuotes;
    for (int i = 0; i < 400; ++i) manyQuotes += QStringLiteral("> quote %1\n\n").arg(i);
    QString eightTimesAsMany;
    for (int i = 0; i < 8; ++i) eightTimesAsMany += manyQuotes;
    const double fewer = cheapest(manyQuotes);
    const double more = cheapest(eightTimesAsMany);
    // Eight times the quotes; a cost that grew with their square would be sixty-four times.
    EXPECT_LT(more, 20 * fewer + 0.05) << fewer << " s, then " << more << " s";
}

}  // namespace
}  // namespace cobaltmere::app
