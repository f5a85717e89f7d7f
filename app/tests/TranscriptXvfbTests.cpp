// The transcript in the real program on a virtual X display: a probe launch over a generated
// archive with the launch anchor and highlight lands on the anchor, pages up through more than
// 1,000 messages without moving the row on screen, jumps to a date and back, and copies text
// onto the display's clipboard; emoji in messages and reactions are drawn in colour. Needs Xvfb and xclip; skipped with a note without them.
#include "AppTestEnvironment.h"

#include "MessageSource/UnicodeText.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QFile>
#include <QImage>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace cobaltmere::app {
namespace {

TEST(RealProgramUnderXvfb, TranscriptLandsOnTheAnchorPagesInPlaceJumpsAndCopies) {
    if (!testing::hasVirtualDisplay() || QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
        GTEST_SKIP() << "Xvfb or xclip is not installed (Debian packages xvfb, xauth, xclip)";
    }
    constexpr int count = 1'250;
    constexpr int anchorIndex = 1'200;
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto handle = fixture.addHandle({.address = "+15550001"});
    const auto chat = fixture.addChat({.guid = "iMessage;-;+15550001", .chatIdentifier = "+15550001"});
    fixture.addChatMember(chat, handle);
    std::int64_t anchor = 0;
    fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        for (int i = 0; i < count; ++i) {
            std::u16string text = u"note " + messagesource::toUTF16(std::to_string(i));
            if (i == anchorIndex) text = u"the pineapple arrives on Tuesday";
            // Emoji of which the desktop's text font has black outlines of its own.
            if (i == anchorIndex - 1) text = u"see you there \U0001F600\U0001F600";
            if (i == anchorIndex + 1) text = u"\u263A\uFE0F\u263A\uFE0F";
            if (i % 9 == 0) text += u", and a longer sentence so that some bubbles take two lines at this width of the window";
            const auto id = fixture.addMessage({.guid = "m" + std::to_string(i), .chatID = chat,
                                                .senderHandleID = i % 2 ? std::optional<std::int64_t>(handle) : std::nullopt,
                                                .isFromMe = i % 2 == 0, .date = 1'700'000'000.0 + i * 900.0,
                                                .text = text});
            if (i == anchorIndex) anchor = id;
        }
        fixture.addMessage({.guid = "r1", .chatID = chat, .senderHandleID = handle, .date = 1'700'000'000.0 + anchorIndex * 900.0 + 60,
                            .kind = "tapback", .associatedGUID = "m" + std::to_string(anchorIndex), .associatedType = 2006,
                            .associatedEmoji = "\U0001F600"});
    });

    testsupport::TempDirectory scratch;
    const QString folder = QString::fromStdString((scratch.path() / "probe").string());
    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-transcript"), QStringLiteral("-cobaltmere.archive"),
         QString::fromStdString(fixture.root().string()), QStringLiteral("-cobaltmere.transcriptAnchor"),
         QString::number(anchor), QStringLiteral("-cobaltmere.transcriptHighlight"), QStringLiteral("pineapple")},
        {{QStringLiteral("COBALTMERE_TEST_TRANSCRIPT_PROBE"), folder}});
    ASSERT_TRUE(run.ended) << run.output;

    QFile file(folder + QStringLiteral("/report.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << run.output;
    const QString report = QString::fromUtf8(file.readAll());
    std::map<QString, QString> values;
    std::vector<QString> pages;
    for (const QString& line : report.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("page="))) pages.push_back(line);
        const auto equals = line.indexOf(QLatin1Char('='));
        if (equals > 0) values[line.left(equals)] = line.mid(equals + 1);
    }
    // The window as it landed, kept with the other pictures of the test run.
    std::filesystem::create_directories(testing::artifactsFolder());
    const auto kept = testing::artifactsFolder() / "transcript-xvfb-landing.png";
    std::filesystem::remove(kept);
    EXPECT_TRUE(QFile::copy(folder + QStringLiteral("/landing.png"), QString::fromStdString(kept.string())));
    SCOPED_TRACE(report.toStdString());
    SCOPED_TRACE(run.output);
    ASSERT_FALSE(values.contains(QStringLiteral("error")));
    // Landed on the anchor: selected, centred, the word marked and the row flashed.
    EXPECT_EQ(values[QStringLiteral("selected")], QString::number(anchor));
    EXPECT_LE(std::abs(values[QStringLiteral("centreOffset")].toInt()), 2);
    EXPECT_EQ(values[QStringLiteral("highlighted")], QStringLiteral("1"));
    EXPECT_EQ(values[QStringLiteral("flashed")], QStringLiteral("1"));
    // Up through 1,200 messages, a page of 100 at a time, never moving the row on screen.
    EXPECT_GE(pages.size(), 10u);
    for (const QString& page : pages) EXPECT_TRUE(page.endsWith(QStringLiteral("moved=0 same=1"))) << page.toStdString();
    EXPECT_EQ(values[QStringLiteral("reachedOldest")], QStringLiteral("1"));
    EXPECT_EQ(values[QStringLiteral("popover")], QStringLiteral("1"));
    EXPECT_EQ(values[QStringLiteral("jumped")], QStringLiteral("1"));
    EXPECT_EQ(values[QStringLiteral("back")], QStringLiteral("1"));
    // Copy Text put the selected message's text on the display's clipboard.
    EXPECT_EQ(values[QStringLiteral("clipboard")], QStringLiteral("the pineapple arrives on Tuesday"));
    EXPECT_EQ(values[QStringLiteral("expectedCopy")], QStringLiteral("the pineapple arrives on Tuesday"));

    // The smiling faces around the anchor and on it, drawn by the program on the X display, are
    // the colour font's yellow, not the text font's outlines (the search mark is paler).
    const QImage landing(QString::fromStdString(kept.string()));
    ASSERT_FALSE(landing.isNull());
    EXPECT_GT(testing::emojiYellowPixels(landing), 150) << "emoji faces in colour";
}

}  // namespace
}  // namespace cobaltmere::app
