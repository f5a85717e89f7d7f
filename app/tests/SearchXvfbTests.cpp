// The search screen in the real program on a virtual X display, over a generated archive: a
// probe launch staged at the search takes the owner's typed words through the toolbar field and
// pictures the result once the search has settled; and the owner's own hands (xdotool) press
// Ctrl+F, type a filter, click a hit and press Escape, while the program reports what it shows.
#include "AppTestEnvironment.h"
#include "XDisplayDriver.h"

#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "MessageSource/UnicodeText.h"
#include "TestSupport/FixtureArchive.h"
#include "TestSupport/TempDirectory.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

namespace cobaltmere::app {
namespace {

// Pixels of `area` within `tolerance` of `color` in every channel.
int pixelsNear(const QImage& image, const QRect& area, const QColor& color, int tolerance) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - color.red()) <= tolerance && std::abs(pixel.green() - color.green()) <= tolerance &&
                std::abs(pixel.blue() - color.blue()) <= tolerance) {
                ++count;
            }
        }
    }
    return count;
}

QColor blendedOver(const QColor& top, const QColor& under) {
    const double alpha = top.alphaF();
    return QColor::fromRgbF(static_cast<float>(top.redF() * alpha + under.redF() * (1 - alpha)),
                            static_cast<float>(top.greenF() * alpha + under.greenF() * (1 - alpha)),
                            static_cast<float>(top.blueF() * alpha + under.blueF() * (1 - alpha)));
}

// Sam and Ana, each with a conversation of their own, and the book club the two share.
struct BookClub {
    std::int64_t sam, ana, samChat, anaChat, group;
};

BookClub addSamAnaAndTheirBookClub(testsupport::FixtureArchive& fixture) {
    BookClub club{};
    club.sam = fixture.addHandle({.address = "+15555550001"});
    club.ana = fixture.addHandle({.address = "+15555550002"});
    fixture.addContact("+15555550001", "Sam Smith");
    fixture.addContact("+15555550002", "Ana Lee");
    club.samChat = fixture.addChat({.guid = "iMessage;-;+15555550001", .handleIDs = {club.sam}});
    club.anaChat = fixture.addChat({.guid = "iMessage;-;+15555550002", .handleIDs = {club.ana}});
    club.group = fixture.addChat(
        {.guid = "iMessage;+;chat9", .style = 43, .displayName = "Book club", .handleIDs = {club.sam, club.ana}});
    return club;
}

TEST(RealProgramUnderXvfb, TypedFiltersBecomeATokenAndGroupedResults) {
    if (!testing::hasVirtualDisplay()) {
        GTEST_SKIP() << "Xvfb is not installed (Debian packages xvfb and xauth); the search is not run in the real program";
    }
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto [sam, ana, samChat, anaChat, group] = addSamAnaAndTheirBookClub(fixture);
    std::int64_t row = 1;
    const auto add = [&](std::int64_t chat, std::int64_t sender, std::u16string text) {
        fixture.addMessage({.guid = "m" + std::to_string(row), .chatID = chat, .senderHandleID = sender,
                            .date = 1'700'000'000.0 + static_cast<double>(row), .sourceRowID = row, .text = std::move(text)});
        ++row;
    };
    add(samChat, sam, u"Dinner at eight?");
    add(group, sam, u"Who brings dessert to the dinner");
    add(anaChat, ana, u"dinner is on me");
    add(samChat, sam, u"see you soon");

    const std::filesystem::path picture = testing::artifactsFolder() / "search-xvfb.png";
    std::filesystem::create_directories(testing::artifactsFolder());
    std::filesystem::remove(picture);

    const testing::ProgramRun run = testing::runRealProgram(
        {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-search"), QStringLiteral("-cobaltmere.archive"),
         QString::fromStdString(fixture.root().string()), QStringLiteral("-cobaltmere.snapshotStage"),
         QStringLiteral("search"), QStringLiteral("-cobaltmere.snapshotValue"), QStringLiteral("dinner from:Sam")},
        {{QStringLiteral("COBALTMERE_TEST_SCREENSHOT"), QString::fromStdString(picture.string())}});
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;

    const QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << picture << "\n" << run.output;
    const bool dark = isDarkAppearance(QPalette(image.pixelColor(image.width() - 4, image.height() - 4)));
    const SystemColors& colors = systemColors(dark);
    const QRect toolbar(image.width() - 360, 0, 360, 70);
    // The results list, right of the sidebar (220 wide by default), whose own selected row would
    // otherwise count as the hit's.
    const QRect list(222, 70, 318, image.height() - 70);
    // "from:Sam" became a chip in the field.
    QColor chip = tokenColor(ColorToken::mereViolet, dark);
    chip.setAlphaF(dark ? 0.35f : 0.16f);
    EXPECT_GT(pixelsNear(image, toolbar, blendedOver(chip, colors.controlBackground), 3), 100);
    // Sam's two hits came back, the first chosen: the selection shows in the list, and the
    // other hit's word sits on the search-hit colour.
    EXPECT_GT(pixelsNear(image, list, colors.selection, 1), 500);
    EXPECT_GT(pixelsNear(image, list, blendedOver(tokenColor(ColorToken::searchHit, dark), colors.controlBackground), 3), 40);
}


// The colour shown most often in `area`: the fill that a highlight is laid over.
QColor mostCommonColor(const QImage& image, const QRect& area) {
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    }
    QRgb best = 0;
    int most = -1;
    for (const auto& [color, count] : counts) {
        if (count > most) {
            best = color;
            most = count;
        }
    }
    return QColor::fromRgb(best);
}

TEST(RealProgramUnderXvfb, TheOwnerTypesAFilterClicksAHitAndEscapes) {
    const QStringList missing = testing::XDisplayDriver::missingPrograms();
    if (!missing.isEmpty()) {
        GTEST_SKIP() << missing.join(QStringLiteral(", ")).toStdString()
                     << " not installed (Debian packages xvfb and xdotool); the search is not driven in the real program";
    }
    // Sam and Ana each in a conversation of their own and together in a book club whose long
    // history puts the hit to click far from either end, so the transcript must scroll to it.
    testsupport::FixtureArchive fixture;
    fixture.defaultImportID();
    const auto [sam, ana, samChat, anaChat, group] = addSamAnaAndTheirBookClub(fixture);
    std::int64_t samHit = 0;
    std::int64_t groupHit = 0;
    std::int64_t cjkHit = 0;
    fixture.connection().transaction(sqlitekit::Connection::TransactionKind::immediate, [&] {
        std::int64_t row = 1;
        const auto add = [&](std::int64_t chat, std::optional<std::int64_t> sender, std::u16string text) {
            const auto id = fixture.addMessage({.guid = "m" + std::to_string(row), .chatID = chat, .senderHandleID = sender,
                                                .isFromMe = !sender, .date = 1'700'000'000.0 + static_cast<double>(row) * 600.0,
                                                .sourceRowID = row, .text = std::move(text)});
            ++row;
            return id;
        };
        samHit = add(samChat, sam, u"Dinner at eight?");
        add(anaChat, ana, u"dinner is on me");
        for (int i = 0; i < 400; ++i) {
            if (i == 200) groupHit = add(group, sam, u"Who brings dessert to the dinner");
            add(group, i % 3 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 3 == 1 ? sam : ana),
                u"chapter " + messagesource::toUTF16(std::to_string(i)) + u" was slow going");
        }
        cjkHit = add(samChat, sam, u"我们明天去北京吃饭");
        add(samChat, sam, u"see you soon");
    });

    testing::XDisplayDriver display;
    ASSERT_TRUE(display.isRunning()) << display.error().toStdString();
    testsupport::TempDirectory scratch;
    const QString folder = QString::fromStdString((scratch.path() / "probe").string());
    const std::filesystem::path pictures = testing::artifactsFolder();
    std::filesystem::create_directories(pictures);

    // Each step of the program gets minutes: a busy machine may be slow at any of them.
    const int patienceMs = static_cast<int>(testing::patience.count());
    testing::CrashRecords crashes;
    QProcess program;
    QProcessEnvironment environment = display.environment();
    environment.insert(QStringLiteral("COBALTMERE_TEST_SEARCH_PROBE"), folder);
    environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
    crashes.watch(program, environment);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(COBALTMERE_EXECUTABLE),
                  {QStringLiteral("-cobaltmere.defaultsSuite"), QStringLiteral("xvfb-search-driven"),
                   QStringLiteral("-cobaltmere.archive"), QString::fromStdString(fixture.root().string())});
    ASSERT_TRUE(program.waitForStarted(patienceMs));
    QString output;
    const auto programOutput = [&] {
        output += QString::fromUtf8(program.readAll());
        return output.toStdString();
    };
    // However the test ends, the program ends with it.
    const std::unique_ptr<QProcess, std::function<void(QProcess*)>> stopper(&program, [](QProcess* running) {
        if (running->state() == QProcess::NotRunning) return;
        running->kill();
        running->waitForFinished(static_cast<int>(testing::patience.count()));
    });

    testing::ProgramReport now;
    // Waits until the program's report holds `condition`; the limits are generous, as the
    // machine may be slow and busy.
    const auto reportHolds = [&](const std::function<bool(const testing::ProgramReport&)>& condition, int limitMs) {
        return testing::XDisplayDriver::waitUntil(
            [&] {
                now = testing::ProgramReport::read(folder + QStringLiteral("/report.txt"));
                return now.isComplete() && condition(now);
            },
            limitMs, 100);
    };
    const auto is = [](const testing::ProgramReport& report, const char* key, const QString& value) {
        return report.value(QString::fromUtf8(key)) == value;
    };
    // A picture of the window as the display shows it, taken by the program itself.
    const auto shoot = [&](const char* name) {
        const QString path = QString::fromStdString((pictures / name).string());
        QFile::remove(path);
        // The request appears whole, by a rename: a probe that read it while it was being written
        // would find no name in it.
        QFile request(folder + QStringLiteral("/shot.request.writing"));
        if (!request.open(QIODevice::WriteOnly)) return QImage();
        request.write(path.toUtf8());
        request.close();
        QFile::remove(folder + QStringLiteral("/shot.request"));
        if (!request.rename(folder + QStringLiteral("/shot.request"))) return QImage();
        testing::XDisplayDriver::waitUntil(
            [&] { return QFile::exists(path) || QFile::exists(folder + QStringLiteral("/shot.failed")); }, patienceMs, 100);
        return QImage(path);
    };

    ASSERT_TRUE(reportHolds([&](const auto& report) { return is(report, "archive", QStringLiteral("open")) &&
                                                             report.rect(QStringLiteral("field")); },
                            patienceMs))
        << now.text().toStdString() << programOutput();
    const std::optional<QString> window = display.waitForWindow(program.processId(), QStringLiteral("^cobaltmere$"));
    ASSERT_TRUE(window) << display.lastRun().toStdString() << "\n" << programOutput();
    // The window found on the display is the program's main window.
    EXPECT_EQ(*window, now.value(QStringLiteral("windowID")));
    ASSERT_TRUE(display.focus(*window));
    const QPoint origin = now.rect(QStringLiteral("window"))->topLeft();

    // Ctrl+F puts the keyboard into the search field.
    ASSERT_TRUE(display.key(QStringLiteral("ctrl+f")));
    ASSERT_TRUE(reportHolds([&](const auto& report) { return is(report, "fieldFocus", QStringLiteral("1")); }, patienceMs))
        << now.text().toStdString();

    // Typed words: the finished filter becomes a token, and the search groups its hits.
    ASSERT_TRUE(display.type(QStringLiteral("dinner from:Sam ")));
    ASSERT_TRUE(reportHolds(
        [&](const auto& report) {
            return is(report, "tokens", QStringLiteral("from:Sam")) && is(report, "screen", QStringLiteral("search")) &&
                   is(report, "face", QStringLiteral("list")) && is(report, "searching", QStringLiteral("0")) &&
                   is(report, "applied", QStringLiteral("from:Sam dinner"));
        },
        patienceMs))
        << now.text().toStdString() << programOutput();
    EXPECT_EQ(now.value(QStringLiteral("text")), QStringLiteral("dinner "));
    EXPECT_EQ(now.value(QStringLiteral("fieldText")), QStringLiteral("dinner "));
    EXPECT_EQ(now.value(QStringLiteral("chips")), QStringLiteral("1"));
    EXPECT_EQ(now.value(QStringLiteral("footer")).left(9), QStringLiteral("2 results"));
    std::vector<QString> headers;
    std::map<std::int64_t, QRect> hitRows;
    for (const QString& row : now.values(QStringLiteral("row"))) {
        const QStringList parts = row.split(QLatin1Char('|'));
        ASSERT_EQ(parts.size(), 5) << row.toStdString();
        if (parts[0] == QStringLiteral("header")) headers.push_back(parts[4] + QStringLiteral(" ") + parts[2]);
        if (parts[0] == QStringLiteral("hit")) hitRows[parts[1].toLongLong()] = testing::ProgramReport::parseRect(parts[3]).value_or(QRect());
    }
    // Ana's dinner is not from Sam: two groups of one hit each, in the order of their best hit.
    EXPECT_EQ(headers.size(), 2u);
    EXPECT_TRUE(std::find(headers.begin(), headers.end(), QStringLiteral("Sam Smith 1")) != headers.end()) << now.text().toStdString();
    EXPECT_TRUE(std::find(headers.begin(), headers.end(), QStringLiteral("Book club 1")) != headers.end()) << now.text().toStdString();
    ASSERT_EQ(hitRows.size(), 2u) << now.text().toStdString();
    ASSERT_TRUE(hitRows.contains(samHit) && hitRows.contains(groupHit)) << now.text().toStdString();
    ASSERT_FALSE(hitRows[groupHit].isEmpty()) << "the book club's hit is not on screen\n" << now.text().toStdString();

    const QImage typed = shoot("search-xvfb-typed.png");
    ASSERT_FALSE(typed.isNull()) << programOutput();
    const bool dark = isDarkAppearance(QPalette(typed.pixelColor(typed.width() - 4, typed.height() - 4)));
    const SystemColors& colors = systemColors(dark);
    QColor chip = tokenColor(ColorToken::mereViolet, dark);
    chip.setAlphaF(dark ? 0.35f : 0.16f);
    const QRect field = now.rect(QStringLiteral("field"))->translated(-origin);
    EXPECT_GT(pixelsNear(typed, field, blendedOver(chip, colors.controlBackground), 3), 100);
    // Each hit's word sits on the search-hit colour; nothing is chosen yet.
    for (const auto& [id, rect] : hitRows) {
        EXPECT_GT(pixelsNear(typed, rect.translated(-origin), blendedOver(tokenColor(ColorToken::searchHit, dark), colors.controlBackground), 3), 40)
            << id;
    }
    EXPECT_EQ(now.value(QStringLiteral("selectedHit")), QStringLiteral("none"));

    // A click on the book club's hit opens its transcript at that message, centred, with the
    // word marked.
    const QRect clicked = hitRows[groupHit];
    const auto look = [&] { return now = testing::ProgramReport::read(folder + QStringLiteral("/report.txt")); };
    // Where the result row of message `id` lies, as the program reports it.
    const auto hitRowOf = [](std::int64_t id) {
        return [id](const testing::ProgramReport& report) -> std::optional<QRect> {
            for (const QString& row : report.values(QStringLiteral("row"))) {
                const QStringList parts = row.split(QLatin1Char('|'));
                if (parts.size() == 5 && parts[0] == QStringLiteral("hit") && parts[1].toLongLong() == id) {
                    return testing::ProgramReport::parseRect(parts[3]);
                }
            }
            return std::nullopt;
        };
    };
    const auto hitRow = hitRowOf(groupHit);
    ASSERT_TRUE(display.press(
        look, hitRow, *window,
        [&] {
            const testing::ProgramReport report = look();
            return report.isComplete() && is(report, "selectedHit", QString::number(groupHit));
        },
        {.ended = [&] { return program.state() == QProcess::NotRunning; }}))
        << now.text().toStdString() << programOutput();
    ASSERT_TRUE(reportHolds(
        [&](const auto& report) {
            return is(report, "selectedHit", QString::number(groupHit)) && is(report, "detail", QStringLiteral("transcript")) &&
                   is(report, "transcript.positioned", QStringLiteral("1")) && is(report, "transcript.loading", QStringLiteral("0")) &&
                   is(report, "transcript.selected", QString::number(groupHit)) &&
                   is(report, "transcript.flashing", QStringLiteral("0"));
        },
        patienceMs))
        << now.text().toStdString() << programOutput();
    EXPECT_EQ(now.value(QStringLiteral("transcript.highlightMessage")), QString::number(groupHit));
    EXPECT_EQ(now.value(QStringLiteral("transcript.highlightTerms")), QStringLiteral("dinner"));
    EXPECT_LE(std::abs(now.value(QStringLiteral("transcript.centreOffset")).toInt()), 2) << now.text().toStdString();
    const std::optional<QRect> bubble = now.rect(QStringLiteral("transcript.bubble"));
    ASSERT_TRUE(bubble) << now.text().toStdString();

    const QImage opened = shoot("search-xvfb-hit.png");
    ASSERT_FALSE(opened.isNull()) << programOutput();
    EXPECT_GT(pixelsNear(opened, clicked.translated(-origin), colors.selection, 1), 500);
    const QRect inBubble = bubble->translated(-origin);
    const QColor fill = mostCommonColor(opened, inBubble);
    EXPECT_GT(pixelsNear(opened, inBubble, blendedOver(tokenColor(ColorToken::searchHit, dark), fill), 3), 40)
        << "the word is not marked in the transcript's bubble";

    // Escape ends the search: the field empties and the results give way to the section.
    ASSERT_TRUE(display.key(QStringLiteral("Escape")));
    ASSERT_TRUE(reportHolds(
        [&](const auto& report) {
            return is(report, "screen", QStringLiteral("other")) && is(report, "tokens", QString()) &&
                   is(report, "text", QString()) && is(report, "selectedHit", QStringLiteral("none"));
        },
        patienceMs))
        << now.text().toStdString() << programOutput();
    EXPECT_EQ(now.value(QStringLiteral("fieldText")), QString());
    EXPECT_EQ(now.value(QStringLiteral("chips")), QStringLiteral("0"));
    const QImage cleared = shoot("search-xvfb-cleared.png");
    ASSERT_FALSE(cleared.isNull()) << programOutput();
    EXPECT_LT(pixelsNear(cleared, field, blendedOver(chip, colors.controlBackground), 3), 10);

    // A Chinese word in the middle of a sentence written without spaces is found and marked.
    ASSERT_TRUE(display.key(QStringLiteral("ctrl+f")));
    // xdotool types a character that no key carries by lending it a key for a moment; on a busy
    // machine the field may look the key up after it was given back, and of several characters
    // typed at once keep only the last. So each is typed on its own and seen in the field before
    // the next, and the word typed again from the start if one is lost.
    const QString word = QStringLiteral("北京");
    const auto typeWord = [&] {
        for (qsizetype at = 0; at < word.size(); ++at) {
            if (!display.type(word.mid(at, 1))) return false;
            const QString expected = word.left(at + 1);
            if (!reportHolds([&](const auto& report) { return is(report, "fieldText", expected); }, 20'000)) return false;
        }
        return true;
    };
    bool wordTyped = typeWord();
    for (int again = 0; again < 2 && !wordTyped; ++again) {
        ASSERT_TRUE(display.key(QStringLiteral("ctrl+a"))) << display.lastRun().toStdString();
        ASSERT_TRUE(display.key(QStringLiteral("BackSpace"))) << display.lastRun().toStdString();
        wordTyped = typeWord();
    }
    ASSERT_TRUE(wordTyped) << display.lastRun().toStdString() << now.text().toStdString();
    ASSERT_TRUE(reportHolds(
        [&](const auto& report) {
            return is(report, "screen", QStringLiteral("search")) && is(report, "face", QStringLiteral("list")) &&
                   is(report, "searching", QStringLiteral("0")) && is(report, "applied", QStringLiteral("北京"));
        },
        patienceMs))
        << now.text().toStdString() << programOutput();
    std::map<std::int64_t, QRect> cjkRows;
    for (const QString& row : now.values(QStringLiteral("row"))) {
        const QStringList parts = row.split(QLatin1Char('|'));
        if (parts.size() == 5 && parts[0] == QStringLiteral("hit"))
            cjkRows[parts[1].toLongLong()] = testing::ProgramReport::parseRect(parts[3]).value_or(QRect());
    }
    ASSERT_EQ(cjkRows.size(), 1u) << now.text().toStdString();
    ASSERT_TRUE(cjkRows.contains(cjkHit)) << now.text().toStdString();
    const QImage cjkTyped = shoot("search-xvfb-cjk.png");
    ASSERT_FALSE(cjkTyped.isNull()) << programOutput();
    EXPECT_GT(pixelsNear(cjkTyped, cjkRows[cjkHit].translated(-origin),
                         blendedOver(tokenColor(ColorToken::searchHit, dark), colors.controlBackground), 3),
              40)
        << "the word is not marked in the result";
    const auto cjkRow = hitRowOf(cjkHit);
    ASSERT_TRUE(display.press(
        look, cjkRow, *window,
        [&] {
            const testing::ProgramReport report = look();
            return report.isComplete() && is(report, "selectedHit", QString::number(cjkHit));
        },
        {.ended = [&] { return program.state() == QProcess::NotRunning; }}))
        << now.text().toStdString() << programOutput();
    ASSERT_TRUE(reportHolds(
        [&](const auto& report) {
            return is(report, "selectedHit", QString::number(cjkHit)) && is(report, "detail", QStringLiteral("transcript")) &&
                   is(report, "transcript.positioned", QStringLiteral("1")) && is(report, "transcript.loading", QStringLiteral("0")) &&
                   is(report, "transcript.flashing", QStringLiteral("0"));
        },
        patienceMs))
        << now.text().toStdString() << programOutput();
    EXPECT_EQ(now.value(QStringLiteral("transcript.highlightTerms")), QStringLiteral("北京"));
    const std::optional<QRect> cjkBubble = now.rect(QStringLiteral("transcript.bubble"));
    ASSERT_TRUE(cjkBubble) << now.text().toStdString();
    const QImage cjkOpened = shoot("search-xvfb-cjk-hit.png");
    ASSERT_FALSE(cjkOpened.isNull()) << programOutput();
    const QRect inCJKBubble = cjkBubble->translated(-origin);
    EXPECT_GT(pixelsNear(cjkOpened, inCJKBubble,
                         blendedOver(tokenColor(ColorToken::searchHit, dark), mostCommonColor(cjkOpened, inCJKBubble)), 3),
              40)
        << "the word is not marked in the transcript's bubble";

    QFile quit(folder + QStringLiteral("/quit.request"));
    ASSERT_TRUE(quit.open(QIODevice::WriteOnly));
    quit.close();
    EXPECT_TRUE(program.waitForFinished(patienceMs)) << programOutput();
}

}  // namespace
}  // namespace cobaltmere::app
