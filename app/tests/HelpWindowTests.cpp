/*
 * Checks the help from its topic-selection logic up to what its windows draw, in light and dark. A
 * request for a topic travels as a slug in the settings: a help button or the What's New sheet
 * writes it under kKey, and the window's model turns it into a topic id, selects it and empties
 * the key. The model tests run on a small made-up guide, while most window tests use the bundled
 * texts and count pixels of a given colour in snapshots. The remaining tests cover Markdown
 * rendering and the contrast of the help's text colours.
 */
#include "AppTestEnvironment.h"

#include "Help/HelpContent.h"
#include "Help/HelpMarkdown.h"
#include "Help/HelpTheme.h"
#include "Help/HelpTopicButton.h"
#include "Help/HelpView.h"
#include "Help/HelpWidgets.h"
#include "Help/HelpWindowModel.h"
#include "Help/WhatsNewViews.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextTable>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

// The one settings slot that carries a request from whoever asks for help to the help window. An
// empty value means that no request is waiting.
constexpr const char* kKey = HelpWindowModel::kRequestedTopicKey;

// Builds eight topics whose positions the tests rely on: 0 Getting started, 1 Cleanup, 2 Deleting
// safely, 3 and 4 both Export, 5 Last, then the questions at 6 and 7. Adding or moving a heading
// shifts the indexes used in LinksAndNextTopics.
std::vector<HelpTopic> fixtureTopics() {
    // The headings are chosen for their ids: the ### entry gets its parent's slug in front,
    // "Guide#cleanup-deleting-safely", and the two Export headings share "Guide#export", so
    // lookups by id have a duplicate to deal with.
    std::vector<HelpTopic> topics = HelpGuide::parse(HelpGuideKind::help,
                                                     QStringLiteral("## Getting started\nSee [cleanup](#deleting-safely).\n"
                                                                    "## Cleanup\nWhy.\n### Deleting safely\nSteps.\n"
                                                                    "## Export\nExport a conversation.\n## Export\nSecond.\n## Last\nEnd.\n"),
                                                     0);
    // The last argument is the number of topics that come before this batch: 0 for the guide, 6
    // here.
    const auto faq = HelpGuide::parse(HelpGuideKind::faq, QStringLiteral("## Does it delete?\nNo. [Guide](help.md#export)\n"
                                                                         "## Is it private?\nYes.\n"),
                                      static_cast<int>(topics.size()));
    topics.insert(topics.end(), faq.begin(), faq.end());
    return topics;
}

// Gives each test a fresh store and model, so a request or query left by one test can't reach the
// next.
class HelpModelTest : public ::testing::Test {
protected:
    // Declared before the model because members are built in this order and destroyed in reverse:
    // the model is given this store and follows its key, so the store has to outlive it.
    SettingsStore settings{std::filesystem::path()};
    HelpWindowModel model{fixtureTopics(), settings};
};

// Walks one model through the three list modes. The steps build on each other, as the selection
// carries over from one query to the next.
TEST_F(HelpModelTest, StartsOnTheFirstTopicAndListsByQuery) {
    EXPECT_EQ(model.selection(), "Guide#getting-started");
    EXPECT_EQ(model.listMode(), HelpWindowModel::ListMode::browsing);
    // A query of blanks counts as no query, so the list keeps browsing instead of reporting no
    // match.
    model.setQuery(QStringLiteral("   "));
    EXPECT_EQ(model.listMode(), HelpWindowModel::ListMode::browsing);
    model.setQuery(QStringLiteral("zzz"));
    EXPECT_EQ(model.listMode(), HelpWindowModel::ListMode::noMatch);
    model.setQuery(QStringLiteral("latest"));  // no topic, but the release notes
    EXPECT_EQ(model.listMode(), HelpWindowModel::ListMode::results);
    EXPECT_TRUE(model.results().empty());
    EXPECT_TRUE(model.offersReleaseNotes());
    // The spaces around the word don't take part in the search. The three hits are both Export
    // topics and the first question, where the word stands only in the link's address,
    // "help.md#export".
    model.setQuery(QStringLiteral(" export "));
    ASSERT_EQ(model.results().size(), 3u);
    EXPECT_EQ(model.selection(), "Guide#getting-started");  // typing never moves the selection
    model.submitSearch();
    EXPECT_EQ(model.selection(), "Guide#export");
    // Submitting selects the first hit but leaves the typed text as it was, spaces included.
    EXPECT_EQ(model.query(), " export ");
    model.setQuery(QStringLiteral("zzz"));
    // With no hit to go to, submitting keeps the earlier selection.
    model.submitSearch();
    EXPECT_EQ(model.selection(), "Guide#export");
}

// A request that resolves selects its topic and clears the query; one that doesn't leaves both
// alone. The key is emptied in either case, so an unknown slug can't linger and be tried again
// later.
TEST_F(HelpModelTest, RequestsAreAppliedOnceAndCleared) {
    struct Case {
        const char* request;
        const char* selection;  // expected afterwards
        // The cases share one model, so their order matters: the two unknown slugs expect the
        // selection that "deleting-safely" left behind. That request also shows that a subtopic is
        // found by its own slug, without its parent's.
        bool clearsQuery;
    } const cases[] = {
        {"whats-new", "whats-new", true},
        {"deleting-safely", "Guide#cleanup-deleting-safely", true},
        {"Whats-New", "Guide#cleanup-deleting-safely", false},  // not the release notes; no such slug
        {"nothing-like-it", "Guide#cleanup-deleting-safely", false},
        {"is-it-private", "FAQ#is-it-private", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        model.setQuery(QStringLiteral("typed"));
        settings.set(kKey, c.request);  // the open window follows the key at once
        EXPECT_EQ(model.selection(), QString::fromUtf8(c.selection));
        EXPECT_EQ(model.query().isEmpty(), c.clearsQuery);
        EXPECT_EQ(settings.string(kKey), "");
    }
    // The same request twice is applied twice.
    model.setSelection(QStringLiteral("Guide#export"));
    // This works a second time because applying the first request emptied the key, so writing the
    // same slug again is a change from "" and not a repeat of the stored value.
    settings.set(kKey, "is-it-private");
    model.setSelection(QStringLiteral("Guide#export"));
    settings.set(kKey, "is-it-private");
    EXPECT_EQ(model.selection(), "FAQ#is-it-private");
}

// Topic links move the selection and clear the query. Of the other addresses tried here, only the
// https one is handed on through openExternally; the unknown fragment and the file address are
// dropped and leave the selection where it was.
TEST_F(HelpModelTest, LinksAndNextTopics) {
    std::vector<QString> opened;
    QObject::connect(&model, &HelpWindowModel::openExternally, [&](const QString& url) { opened.push_back(url); });
    model.setQuery(QStringLiteral("x"));
    EXPECT_EQ(model.followLink(QStringLiteral("help.md#export")).kind, HelpDestination::Kind::topic);
    EXPECT_EQ(model.selection(), "Guide#export");
    EXPECT_TRUE(model.query().isEmpty());
    model.followLink(QStringLiteral("https://example.org"));
    model.followLink(QStringLiteral("#no-such-topic"));
    model.followLink(QStringLiteral("file:///etc/passwd"));
    EXPECT_EQ(opened, std::vector<QString>{"https://example.org"});
    EXPECT_EQ(model.selection(), "Guide#export");

    // Held by reference on purpose: the checks below compare addresses of elements in the model's
    // own list, which a copy would not share.
    const auto& topics = model.topics();
    EXPECT_EQ(model.nextTopic(topics[0])->id(), "Guide#cleanup");
    EXPECT_EQ(model.nextTopic(topics[5]), nullptr);  // the last guide topic: the questions do not follow
    // Index 6 is the first question. The questions form a chain of their own, which ends at index
    // 7 just as the guide's ends at index 5.
    EXPECT_EQ(model.nextTopic(topics[6])->id(), "FAQ#is-it-private");
    EXPECT_EQ(model.nextTopic(topics[7]), nullptr);
    // Two topics share "Guide#export": either has the first one's next topic, which is the second.
    EXPECT_EQ(model.nextTopic(topics[4]), &topics[4]);
    EXPECT_EQ(model.nextTopic(topics[3]), &topics[4]);
    // Selection is by id, so choosing the second Export shows the first one, at index 3.
    model.setSelection(topics[4].id());
    EXPECT_EQ(model.selectedTopic(), &topics[3]);
    model.setSelection(std::nullopt);
    EXPECT_EQ(model.selectedTopic(), nullptr);
}

// Texts of the top-level rows in display order, section headings included; rows nested under
// another are not listed.
QStringList listTexts(const QTreeWidget& list) {
    QStringList texts;
    for (int i = 0; i < list.topLevelItemCount(); ++i) texts.append(list.topLevelItem(i)->text(0));
    return texts;
}

// Takes one window through browsing, results and no match, by typing into the real search field so
// that the path from field to model to list is covered too.
TEST(HelpWindow, BrowsesSearchesAndShowsNoMatch) {
    SettingsStore settings{std::filesystem::path()};
    HelpView view(HelpGuide::bundledTopics(), settings);
    const QSize size(1000, 680);

    auto shots = testing::writeSnapshots(view, size, "help-browsing");
    QStringList texts = listTexts(*view.list());
    EXPECT_EQ(texts.at(0), "What\u2019s New");
    EXPECT_EQ(texts.at(1), "Help guide");
    EXPECT_TRUE(texts.contains("Questions"));
    // The first topic is selected and shown with the brand mark in its tile.
    EXPECT_EQ(view.model().selection(), "Guide#what-cobaltmere-is");
    auto* title = view.currentDetail()->findChild<QLabel*>(QStringLiteral("topicTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "What Cobaltmere is");
    for (const bool dark : {false, true}) {
        const QRect sidebar(0, 0, 280, size.height());
        // The sidebar area is 280 by 680, or 190,400 pixels. Asking for more than 56,000 of them
        // in the plain background colour leaves room for rows, text and the selection.
        EXPECT_GT(testing::pixelsOf(shots.of(dark), sidebar, systemColors(dark).sidebarBackground), 280 * 200) << dark;
        EXPECT_GT(testing::pixelsOf(shots.of(dark), testing::areaIn(*title, view), systemColors(dark).label), 30) << dark;
    }

    view.searchField()->setText(QStringLiteral("backup"));
    shots = testing::writeSnapshots(view, size, "help-search-results");
    texts = listTexts(*view.list());
    EXPECT_TRUE(texts.at(0).endsWith(" topics"));
    // Only the start is compared, since a result row may show more than the topic's title.
    EXPECT_TRUE(texts.at(1).startsWith("Making a backup"));

    view.searchField()->setText(QStringLiteral("zebra crossing"));
    shots = testing::writeSnapshots(view, size, "help-no-match");
    EXPECT_EQ(listTexts(*view.list()), QStringList{"No topics match \u201Czebra crossing\u201D"});
    // The message takes a row in the list but must not act like a topic, so it can't be selected.
    EXPECT_FALSE(view.list()->topLevelItem(0)->flags() & Qt::ItemIsSelectable);
}

TEST(HelpWindow, RendersAPageWithEveryKindOfBlock) {
    const QString body = QStringLiteral(
        "A paragraph with `inline code`, **strong**, *emphasis*, ~~gone~~ and [a link](#second).\n\n"
        "<b>raw html</b> stays out<script>alert(1)</script>\n\n"
        "## A heading\n\n- first item\n- second item\n\n1. one\n2. two\n\n"
        "| Filter | Finds |\n|---|---|\n| `from:` | a sender |\n| `in:` | a conversation |\n| `is:` | a flag |\n\n"
        "```sh\nidevicebackup2 backup --full ~/iPhoneBackups\n```\n\n"
        "> A plain quote.\n\n"
        "> [!NOTE]\n> A note.\n\n> [!TIP]\n> A tip.\n\n> [!IMPORTANT]\n> Important.\n\n> [!WARNING]\n> A warning.\n\n"
        "![The import report](import-report.png)\n");
    // Built directly: a heading inside a body never comes out of the help texts' own splitter.
    std::vector<HelpTopic> topics = HelpGuide::parse(HelpGuideKind::help, QStringLiteral("## Page\n## Second\nx\n"), 0);
    // Swapped in before the view is built. The parsed guide supplies only the two topics and their
    // ids, so the page has a next topic to lead to.
    topics[0].body = body;
    SettingsStore settings{std::filesystem::path()};
    HelpView view(topics, settings);
    std::vector<QUrl> opened;
    view.setExternalOpener([&](const QUrl& url) { opened.push_back(url); });
    const auto shots = testing::writeSnapshots(view, QSize(1000, 1500), "help-page-blocks");

    const QList<HelpCalloutBox*> callouts = view.currentDetail()->findChildren<HelpCalloutBox*>();
    // The body holds five quotes, but the plain one has no [!KIND] marker and must not become a
    // box.
    ASSERT_EQ(callouts.size(), 4);
    for (const bool dark : {false, true}) {
        for (HelpCalloutBox* box : callouts) {
            // Each box shows its tint: the title and the symbol.
            EXPECT_GT(testing::pixelsOf(shots.of(dark), testing::areaIn(*box, view), HelpCalloutBox::tint(box->kind(), dark)), 20)
                << static_cast<int>(box->kind()) << " " << dark;
        }
    }
    auto* next = view.currentDetail()->findChild<QPushButton*>(QStringLiteral("nextTopic"));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->accessibleName(), "Next topic: Second");
    next->click();
    EXPECT_EQ(view.model().selection(), "Guide#second");
}

// Inline tags vanish but the words between them stay, so "bold" is kept, while an HTML block is
// dropped along with its content.
TEST(HelpMarkdownRendering, FollowsTheThemeAndNeverRendersHTML) {
    QTextDocument document;
    const HelpMarkdownTheme theme = HelpTheme::markdownTheme(false);
    HelpMarkdown::render(QStringLiteral("Text `code` <b>bold</b><img src=x>\n\n<div>block</div>\n\n"
                                        "| H `c` | I |\n|---|---|\n| a `c` | b |\n\nhttps://example.org\n"),
                         document, theme);
    const QString plain = document.toPlainText();
    EXPECT_FALSE(plain.contains("<b>"));
    EXPECT_FALSE(plain.contains("block"));
    EXPECT_TRUE(plain.contains("Text code bold"));
    // Counted because the checks in the loop run only on a fragment that matches: without a total,
    // a renderer that lost the code spans would still pass. Three are expected: "code" in the
    // paragraph and "c" in both the header and the body cell.
    int codeSizes = 0;
    bool foundTable = false;
    // Walks the blocks inside table cells as well as the paragraphs. A fragment is a run of one
    // character format, so inline code comes out apart from the words around it, and "H " and "a "
    // are what is left of their cells.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QTextCharFormat format = fragment.fragment().charFormat();
            const int pixels = format.property(QTextFormat::FontPixelSize).toInt();
            const QString text = fragment.fragment().text();
            if (text == "code") {
                EXPECT_EQ(pixels, 12);  // 0.88 of 14
                ++codeSizes;
            }
            if (text == "c") {
                EXPECT_EQ(pixels, 11);  // 0.88 of 13
                ++codeSizes;
            }
            if (text.startsWith("H ")) {
                EXPECT_EQ(format.fontWeight(), QFont::DemiBold);
            }
            if (text.startsWith("a ")) {
                EXPECT_EQ(format.fontWeight(), QFont::Normal);
            }
            if (text == "https://example.org") {
                EXPECT_TRUE(format.isAnchor());
                EXPECT_EQ(format.anchorHref(), "https://example.org");
            }
        }
        // The cursor sits at the start of the block, and currentTable is null outside a table.
        // This runs once for each cell's block, on the same table.
        if (QTextTable* table = qobject_cast<QTextTable*>(QTextCursor(block).currentTable())) {
            foundTable = true;
            // One header row and one body row; the line of dashes only marks the header.
            EXPECT_EQ(table->rows(), 2);
        }
    }
    EXPECT_EQ(codeSizes, 3);
    EXPECT_TRUE(foundTable);
}

TEST(HelpTopicButtonTest, WritesTheRequestAndOpensTheWindowEachTime) {
    SettingsStore settings{std::filesystem::path()};
    int opened = 0;
    // The opener is shared by all buttons and this one refers to a local counter, so it is reset
    // at the end of the test, before a later click could call it.
    HelpTopicButton::setWindowOpener([&] { ++opened; });
    HelpTopicButton button(QStringLiteral("cleanup-deleting-safely"), QStringLiteral("Help with Cleanup"), settings);
    EXPECT_EQ(button.toolTip(), "Help with Cleanup");
    EXPECT_EQ(button.accessibleName(), "Help with Cleanup");
    // The button shows no text, so the tooltip and the accessible name have to say what it is for.
    EXPECT_TRUE(button.text().isEmpty());
    // With the help window closed, the request waits for it.
    button.click();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(settings.string(kKey), "cleanup-deleting-safely");
    HelpView view(HelpGuide::bundledTopics(), settings);
    testing::renderWidget(view, QSize(1000, 680), false);  // coming on screen applies it
    EXPECT_EQ(view.model().selection(), "Guide#cleanup-deleting-safely");
    EXPECT_EQ(settings.string(kKey), "");
    // With the window open on another topic and a search typed, it switches at once.
    view.model().setSelection(QStringLiteral("Guide#privacy"));
    view.searchField()->setText(QStringLiteral("export"));
    button.click();
    // The opener is called even with the window already showing, so a click can also bring the
    // window back.
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(view.model().selection(), "Guide#cleanup-deleting-safely");
    EXPECT_TRUE(view.searchField()->text().isEmpty());
    EXPECT_EQ(settings.string(kKey), "");
    HelpTopicButton::setWindowOpener(nullptr);
}

// The request is written before the view exists, so no change is left for the view to hear of: it
// has to look at the key itself when it appears.
TEST(HelpWindow, ShowsARequestPendingWhenItOpens) {
    SettingsStore settings{std::filesystem::path()};
    settings.set(kKey, "whats-new");
    HelpView view(HelpGuide::bundledTopics(), settings);
    testing::renderWidget(view, QSize(1000, 680), false);
    EXPECT_EQ(view.model().selection(), "whats-new");
    EXPECT_EQ(settings.string(kKey), "");
    auto* panel = qobject_cast<WhatsNewPanel*>(view.currentDetail());
    ASSERT_NE(panel, nullptr);
    const QList<ReleaseNoteCard*> cards = panel->cards();
    // The count and the top version are fixed here, so adding a release note means updating both.
    ASSERT_EQ(cards.size(), 6);
    EXPECT_EQ(cards[0]->release().version, "0.1.5");
    EXPECT_TRUE(cards[0]->isLatest());
    EXPECT_EQ(std::count_if(cards.begin(), cards.end(), [](auto* card) { return card->isLatest(); }), 1);
    testing::writeSnapshots(view, QSize(1000, 900), "help-release-notes");
}

// The two flags passed to run stand for a test run and a probe launch, in that order; with both
// false and an older version stored, the sheet is due.
TEST(WhatsNewSheetTest, AnnouncesOnceAndSeeAllOpensTheReleaseNotes) {
    SettingsStore settings{std::filesystem::path()};
    settings.set("cobaltmere.whatsNew.lastSeenVersion", "0.1.4");
    QWidget window;
    int helpOpened = 0;
    WhatsNewSheet* sheet = WhatsNewAnnouncement::run(window, settings, false, false, QStringLiteral("0.1.5"), [&] {
        ++helpOpened;
    });
    ASSERT_NE(sheet, nullptr);
    // The new version is stored as soon as the sheet is made, not when it is dismissed.
    EXPECT_EQ(settings.string("cobaltmere.whatsNew.lastSeenVersion"), "0.1.5");
    const auto shots = testing::writeSnapshots(*sheet, QSize(520, sheet->sizeHint().height()), "whats-new-sheet");
    auto* subtitle = sheet->findChild<QLabel*>(QStringLiteral("sheetSubtitle"));
    ASSERT_NE(subtitle, nullptr);
    EXPECT_EQ(subtitle->text(), "Cobaltmere was updated to version 0.1.5.");
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("latestBadge")), nullptr);
    for (const bool dark : {false, true}) {
        EXPECT_GT(testing::pixelsOf(shots.of(dark), QRect(0, 0, 520, 80), tokenColor(ColorToken::mereViolet, dark)), 100);
    }
    EXPECT_TRUE(sheet->continueButton()->isDefault());
    sheet->seeAllButton()->click();
    EXPECT_EQ(helpOpened, 1);
    // No help view exists in this test, so the request stays in the key, ready for the window to
    // pick up when it opens.
    EXPECT_EQ(settings.string(kKey), "whats-new");
    // The same version again: no sheet; nor in a test run or a probe launch.
    EXPECT_EQ(WhatsNewAnnouncement::run(window, settings, false, false, QStringLiteral("0.1.5"), {}), nullptr);
    // Put back to the older version so that the flag alone can be what holds the sheet back in the
    // next two calls.
    settings.set("cobaltmere.whatsNew.lastSeenVersion", "0.1.4");
    EXPECT_EQ(WhatsNewAnnouncement::run(window, settings, true, false, QStringLiteral("0.1.5"), {}), nullptr);
    EXPECT_EQ(WhatsNewAnnouncement::run(window, settings, false, true, QStringLiteral("0.1.5"), {}), nullptr);
    // A launch held back by a flag doesn't count as seen, so the sheet is still due at the next
    // ordinary start.
    EXPECT_EQ(settings.string("cobaltmere.whatsNew.lastSeenVersion"), "0.1.4");
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

// Every colour the help draws text in reads at 4.5:1 on what it is drawn on, in both appearances.
TEST(HelpContrast, EveryHelpTextColourIsReadable) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const SystemColors& colors = systemColors(dark);
        const QColor detail = colors.controlBackground;
        const QColor violet = tokenColor(ColorToken::mereViolet, dark);
        const HelpMarkdownTheme theme = HelpTheme::markdownTheme(dark);
        struct Case {
            std::string name;
            QColor text;
            QColor background;
        };
        // Translucent fills are first flattened onto the surface below with HelpTheme::over,
        // because contrast is measured between two solid colours. The badge, for instance, is
        // violet at 46 of 255, about 18 percent, over the card.
        std::vector<Case> cases = {
            {"body text", theme.text, detail},
            {"a link", theme.link, detail},
            {"inline code", theme.text, HelpTheme::over(theme.inlineCodeBackground, detail)},
            {"a code block", theme.text, HelpTheme::over(theme.codeBlockBackground, detail)},
            {"an alternate table row", theme.text, HelpTheme::over(theme.tableAlternateRow, detail)},
            {"the next topic's title", violet, detail},
            {"captions on the page", colors.secondaryLabel, detail},
            {"a card's date", colors.secondaryLabel, ReleaseNoteCard::cardBackground(dark)},
            {"a card's text", colors.label, ReleaseNoteCard::cardBackground(dark)},
            {"the Latest badge", ReleaseNoteCard::badgeTextColor(dark),
             HelpTheme::over(QColor(violet.red(), violet.green(), violet.blue(), 46), ReleaseNoteCard::cardBackground(dark))},
        };
        for (const HelpCalloutKind kind :
             {HelpCalloutKind::note, HelpCalloutKind::tip, HelpCalloutKind::important, HelpCalloutKind::warning}) {
            QColor fill = HelpCalloutBox::tint(kind, dark);
            // The box is filled with 9 percent of its own tint, so each kind has a slightly
            // different background and both its title and its text are measured against it.
            fill.setAlphaF(0.09f);
            const QColor box = HelpTheme::over(fill, detail);
            cases.push_back({"callout title " + HelpContent::title(kind).toStdString(), HelpCalloutBox::titleColor(kind, dark), box});
            cases.push_back({"callout text " + HelpContent::title(kind).toStdString(), theme.text, box});
        }
        for (const ReleaseNote::Kind kind : kAllReleaseNoteKinds) {
            cases.push_back({"group heading " + title(kind).toStdString(), ReleaseNoteCard::headingColor(kind, dark),
                             ReleaseNoteCard::cardBackground(dark)});
        }
        for (const Case& c : cases) {
            // EXPECT and not ASSERT, so one run reports every pair that falls short, with its name
            // and both colours.
            EXPECT_GE(HelpTheme::contrast(c.text, c.background), 4.5)
                << c.name << ": " << c.text.name().toStdString() << " on " << c.background.name().toStdString();
        }
    }
}

}  // namespace
}  // namespace cobaltmere::app
