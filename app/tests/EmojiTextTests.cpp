// Emoji drawn as colour pictures: which stretches of a text are pictures, and a transcript row
// with emoji in its text and as a reaction drawn in colour, not as the text font's outlines.
#include "AppTestEnvironment.h"
#include "TranscriptFixtures.h"

#include "Support/EmojiText.h"
#include "Views/Transcript/MessageRowView.h"
#include "Views/Transcript/StandInAttachmentViews.h"

#include <QImage>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cobaltmere::app {
namespace {

using PictureRun = EmojiText::Run;

TEST(EmojiText, PictureRunsCoverWholeSequencesAndLeaveTextAlone) {
    struct Case {
        const char* name;
        std::u16string text;
        std::vector<PictureRun> runs;
    };
    const Case cases[] = {
        {"plain text", u"Hello 123 #", {}},
        {"a face among words", u"ok \U0001F600 yes", {{3, 2}}},
        {"a heart with the picture selector", u"\u2764\uFE0F!", {{0, 2}}},
        {"a heart without a selector is text", u"\u2764 love", {}},
        {"the text selector keeps a picture character as text", u"\U0001F600\uFE0E", {}},
        {"a keycap", u"press 1\uFE0F\u20E3", {{6, 3}}},
        {"a skin tone belongs to its hand", u"\U0001F44D\U0001F3FD", {{0, 4}}},
        {"a family joined by ZWJ", u"\U0001F468\u200D\U0001F469\u200D\U0001F467.", {{0, 8}}},
        {"a flag is one run", u"\U0001F1EB\U0001F1F7 Paris", {{0, 4}}},
        {"adjacent pictures form one run", u"\U0001F389\u2B50x\U0001F525", {{0, 3}, {4, 2}}},
        {"a lone surrogate is passed over", std::u16string(1, u'\xD83D') + u"a", {}},
    };
    for (const Case& item : cases) EXPECT_EQ(EmojiText::pictureRuns(item.text), item.runs) << item.name;
}

// Pixels of `area` that are clearly coloured: a black, white or grey outline has none.
int colouredPixels(const QImage& image, const QRect& area) {
    int count = 0;
    const QRect bounded = area.intersected(image.rect());
    for (int y = bounded.top(); y <= bounded.bottom(); ++y)
        for (int x = bounded.left(); x <= bounded.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const int high = std::max({pixel.red(), pixel.green(), pixel.blue()});
            const int low = std::min({pixel.red(), pixel.green(), pixel.blue()});
            if (high - low > 50) ++count;
        }
    return count;
}

// The emoji of which Debian's text font has black outlines of its own: drawn through the row the
// transcript uses, in a received (grey) bubble and as a reaction, they are in colour.
TEST(EmojiText, EmojiInAMessageAndItsReactionAreDrawnInColour) {
    ASSERT_FALSE(EmojiText::colorFamily().isEmpty()) << "fonts-noto-color-emoji is installed";
    testing::IcuSettings icu{"en_US", "UTC"};
    const std::u16string emoji[] = {u"\U0001F600", u"\u2764\uFE0F", u"\u263A\uFE0F", u"\U0001F44D\U0001F3FD"};
    for (const std::u16string& picture : emoji) {
        const std::string name = QString::fromStdU16String(picture).toStdString();
        QWidget holder;
        auto* layout = new QVBoxLayout(&holder);
        layout->setContentsMargins(0, 0, 0, 0);
        holder.setAutoFillBackground(true);
        holder.setBackgroundRole(QPalette::Base);
        auto message = testing::textMessage(1, testing::kMondayTen, 7, false, u"Look " + picture + u" here");
        archive::TapbackInfo reaction;
        reaction.type = 2006;
        reaction.glyph = name;
        reaction.name = "Reacted to";
        reaction.date = testing::at(1);
        message.tapbacks = {reaction};
        MessageRowInputs inputs;
        inputs.message = std::move(message);
        inputs.layout.position = RunPosition::alone;
        inputs.maxBubbleWidth = 300;
        StandInAttachmentViews factory;
        auto* row = new MessageRowView(std::move(inputs), {}, factory, &holder);
        layout->addWidget(row);
        layout->addStretch(1);
        const testing::Snapshots pictures = testing::writeSnapshots(holder, QSize(360, 120), "emoji-in-colour-" +
                                                                        std::to_string(&picture - emoji));
        const QPoint offset = testing::areaIn(*row, holder).topLeft();
        for (const bool dark : {false, true}) {
            EXPECT_GT(colouredPixels(pictures.of(dark), row->bubbleRect().translated(offset).toRect()), 20)
                << name << (dark ? " dark" : " light") << ": the message's emoji";
            EXPECT_GT(colouredPixels(pictures.of(dark), row->tapbackRect().translated(offset).toRect()), 20)
                << name << (dark ? " dark" : " light") << ": the reaction";
        }
    }
}

}  // namespace
}  // namespace cobaltmere::app
