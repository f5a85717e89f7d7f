// The sidebar: counted wording, the status footer's lines for every state of the archive, the
// rows with their badges and symbols, and what choosing a row or the footer does.
#include "AppTestEnvironment.h"

#include "App/NavigationModel.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Symbols.h"
#include "Views/Counted.h"
#include "Views/SectionPlaceholder.h"
#include "Views/Sidebar/SidebarStatusFooter.h"
#include "Views/Sidebar/SidebarView.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QLocale>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace cobaltmere::app {
namespace {

using Line = SidebarStatusFooter::Line;
using Tint = SidebarStatusFooter::Tint;
using State = ArchiveHost::State;

// The tests pin English for the wording of numbers; the locale is put back afterwards.
class EnglishLocale {
public:
    // The member initialiser runs before the body, so previous_ holds the default locale as it
    // stood before English is set. An assignment after setDefault would save English instead.
    EnglishLocale() : previous_(QLocale()) { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    // Runs however the test ends, also when an ASSERT returns early, and puts back the first
    // locale even if the test set yet another one meanwhile.
    ~EnglishLocale() { QLocale::setDefault(previous_); }

private:
    QLocale previous_;
};

// Takes seconds since the archive's epoch. The tests pass round numbers such as 1,800,000,000 so
// that ages can be worked out by subtraction; Renders passes the system clock's own count.
archive::ArchiveDate archiveAt(double seconds) { return archive::ArchiveDate(std::chrono::duration<double>(seconds)); }

// Only exactly 1 takes the singular noun: 0 and -1 both read "items". The noun is chosen by the
// number itself, not by its size without the sign.
TEST(Counted, ChoosesTheNounAndGroupsDigits) {
    EnglishLocale english;
    EXPECT_EQ(counted(1, "item", "items"), "1 item");
    EXPECT_EQ(counted(0, "item", "items"), "0 items");
    EXPECT_EQ(counted(2, "message", "messages"), "2 messages");
    EXPECT_EQ(counted(1234, "item", "items"), "1,234 items");
    EXPECT_EQ(counted(-1, "item", "items"), "-1 items");
    // Changing the default halfway shows that the grouping follows the locale in force at each
    // call: a comma in English, a full stop in German. The guard above still restores the locale
    // from before the test.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(counted(1234567, "Element", "Elemente"), "1.234.567 Elemente");
}

TEST(SectionPlaceholder, ShowsItsTextsAsGiven) {
    // The message holds a "%1" on purpose. It must come out unchanged, so the view may not run its
    // texts through a step that fills in numbered places.
    SectionPlaceholder placeholder("No Report Selected", "tray", "Choose an import %1 to see it.");
    const auto labels = placeholder.findChildren<QLabel*>();
    QStringList texts;
    for (QLabel* label : labels) texts << label->text();
    EXPECT_TRUE(texts.contains("No Report Selected"));
    EXPECT_TRUE(texts.contains("Choose an import %1 to see it."));
    const auto shots = testing::writeSnapshots(placeholder, QSize(520, 360), "section-placeholder");
    const QRect symbol =
        testing::areaIn(*placeholder.findChild<QLabel*>(QStringLiteral("sectionPlaceholderSymbol")), placeholder);
    auto* description = placeholder.findChild<QLabel*>(QStringLiteral("sectionPlaceholderMessage"));
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Each appearance is checked against its own palette, since the same symbol has to be
        // redrawn in another colour when the desktop is dark.
        EXPECT_GT(testing::pixelsOf(shots.of(dark), symbol, systemColors(dark).secondaryLabel), 20);
        // The description is drawn in the secondary colour, not the title's.
        EXPECT_GT(testing::pixelsOf(shots.of(dark), testing::areaIn(*description, placeholder),
                                    systemColors(dark).secondaryLabel),
                  0);
        // Finding the secondary colour is not enough, as a text drawn partly in the title's colour
        // would pass that check too. No pixel of the title's colour may lie in the description's
        // area.
        EXPECT_EQ(testing::pixelsOf(shots.of(dark), testing::areaIn(*description, placeholder), systemColors(dark).label),
                  0);
    }
}

TEST(SidebarStatusFooter, LinesForStatesWithoutFigures) {
    // All figures are left at their defaults. They are passed along with some states below to show
    // that opening and failed decide the line by themselves, even when figures are at hand.
    const archive::ArchiveStats stats;
    const auto now = archiveAt(1'800'000'000);
    EXPECT_EQ(SidebarStatusFooter::lines(State::unconfigured(), std::nullopt, now),
              (std::vector<Line>{{"Opening the archive\u2026", std::nullopt}}));
    EXPECT_EQ(SidebarStatusFooter::lines(State::opening(), stats, now),
              (std::vector<Line>{{"Opening the archive\u2026", std::nullopt}}));
    EXPECT_EQ(SidebarStatusFooter::lines(State::needsSetup(), std::nullopt, now),
              (std::vector<Line>{{"No archive yet", std::nullopt}}));
    // The reason given to the state, "The disk is gone.", does not appear in the footer: the line
    // stays short and general, with the error glyph beside it.
    EXPECT_EQ(SidebarStatusFooter::lines(State::failed("The disk is gone."), stats, now),
              (std::vector<Line>{{"The archive could not be opened", Line::Glyph{"xmark.octagon.fill", Tint::error}}}));
    EXPECT_EQ(SidebarStatusFooter::lines(State::open(), std::nullopt, now),
              (std::vector<Line>{{"Reading the archive\u2026", std::nullopt}}));
    // Changes the archive cannot take now are said first, whatever else is read.
    const std::string waits = "The archive cannot be written: its disk is read-only. 1 change you made is kept and "
                              "saved once it can be written.";
    // The text is taken from the state word for word, so the expected line is built from the same
    // string that State::open receives below.
    const Line problem{QString::fromStdString(waits), Line::Glyph{"exclamationmark.triangle.fill", Tint::warning}};
    EXPECT_EQ(SidebarStatusFooter::lines(State::open(waits), std::nullopt, now),
              (std::vector<Line>{problem, {"Reading the archive\u2026", std::nullopt}}));
    // The same state, now with figures read. ASSERT_GE guards the call to front() and makes sure
    // that ordinary lines follow the problem.
    const auto read = SidebarStatusFooter::lines(State::open(waits), stats, now);
    ASSERT_GE(read.size(), 2u);
    EXPECT_EQ(read.front(), problem);
    // One line more than the same archive without a problem: the warning is put in front of the
    // usual lines and replaces none of them.
    EXPECT_EQ(read.size(), SidebarStatusFooter::lines(State::open(), stats, now).size() + 1);
}

TEST(SidebarStatusFooter, LinesOfAnOpenArchive) {
    EnglishLocale english;
    const auto now = archiveAt(1'800'000'000);
    // A day and one minute before now, 86,460 seconds in all, so the age is safely past one full
    // day and reads "yesterday" rather than a number of hours.
    const auto yesterday = archiveAt(1'800'000'000 - 86'400 - 60);
    // Figures a case does not name keep their default values. An empty pair of braces after a text
    // means a line without a glyph.
    struct Case {
        const char* name;
        archive::ArchiveStats stats;
        std::vector<Line> lines;
    };
    // The seal is expected only where nothing is missing or unverified. Files not yet downloaded
    // change its wording to "Everything else verified", while one missing attachment removes it
    // altogether.
    const Line::Glyph seal{"checkmark.seal.fill", Tint::verified};
    // Sizes add the verified bytes to the database's: 1,000 + 1,000 gives "2 KB". Unverified
    // attachments are what remains after the verified, the missing and those not on the Mac: 1,012
    // - 2 - 2 - 1,005 = 3 in the last case. Where the counts overrun, 2 - 2 - 1 - 1 = -2 must give
    // no line. The archived ones are not subtracted. The date of the last completed import, not
    // the number of imports, decides whether the health lines appear.
    const Case cases[] = {
        {"one message, never imported",
         {.messages = 1, .bytesVerified = 1000, .databaseBytes = 1000},
         {{"1 message \u00B7 2 KB", {}}, {"Not imported yet", {}}}},
        {"imports that never completed hide the health lines",
         {.messages = 0, .attachments = 4, .attachmentsMissing = 4, .imports = 2},
         {{"0 messages \u00B7 Zero KB", {}}, {"No completed import", {}}}},
        {"all verified",
         {.messages = 1200, .attachments = 5, .attachmentsVerified = 5, .lastCompletedImport = yesterday},
         {{"1,200 messages \u00B7 Zero KB", {}}, {"Last import yesterday", {}}, {"Everything verified", seal}}},
        {"some not downloaded here",
         {.messages = 3, .attachments = 10, .attachmentsVerified = 7, .attachmentsNotOnThisMac = 3,
          .lastCompletedImport = yesterday},
         {{"3 messages \u00B7 Zero KB", {}},
          {"Last import yesterday", {}},
          {"3 not downloaded on the Mac yet", Line::Glyph{"icloud.and.arrow.down", Tint::pending}},
          {"Everything else verified", seal}}},
        {"one missing, none unverified",
         {.messages = 3, .attachments = 10, .attachmentsVerified = 6, .attachmentsMissing = 1,
          .attachmentsNotOnThisMac = 3, .lastCompletedImport = yesterday},
         {{"3 messages \u00B7 Zero KB", {}},
          {"Last import yesterday", {}},
          {"1 attachment not in the backup", Line::Glyph{"icloud.slash", Tint::warning}},
          {"3 not downloaded on the Mac yet", Line::Glyph{"icloud.and.arrow.down", Tint::pending}}}},
        {"counts that overrun give no negative line",
         {.messages = 3, .attachments = 2, .attachmentsVerified = 2, .attachmentsMissing = 1,
          .attachmentsNotOnThisMac = 1, .lastCompletedImport = yesterday},
         {{"3 messages \u00B7 Zero KB", {}},
          {"Last import yesterday", {}},
          {"1 attachment not in the backup", Line::Glyph{"icloud.slash", Tint::warning}},
          {"1 not downloaded on the Mac yet", Line::Glyph{"icloud.and.arrow.down", Tint::pending}}}},
        {"six lines at most",
         {.messages = 3, .attachments = 1012, .attachmentsVerified = 2, .attachmentsMissing = 2,
          .attachmentsArchivedNotOnPhone = 1, .attachmentsNotOnThisMac = 1005, .lastCompletedImport = yesterday},
         {{"3 messages \u00B7 Zero KB", {}},
          {"Last import yesterday", {}},
          {"3 attachments not verified", Line::Glyph{"xmark.octagon.fill", Tint::error}},
          {"2 attachments not in the backup", Line::Glyph{"icloud.slash", Tint::warning}},
          {"1,005 not downloaded on the Mac yet", Line::Glyph{"icloud.and.arrow.down", Tint::pending}},
          {"1 archived, not on the iPhone", Line::Glyph{"iphone.slash", Tint::secondary}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = SidebarStatusFooter::lines(State::open(), c.stats, now);
        // Stops before the loop could index past the shorter of the two lists. It ends the whole
        // test, so the cases after a wrong count are not run.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t index = 0; index < lines.size(); ++index) {
            // Text and glyph are compared apart, so a failure tells which of the two differs and
            // on which line.
            EXPECT_EQ(lines[index].text, c.lines[index].text) << index;
            EXPECT_EQ(lines[index].glyph, c.lines[index].glyph) << index;
        }
    }
}

// What is left over below the chosen unit is dropped: 3 hours and 5 seconds read "3 hr. ago".
// Fourteen days are given as "2 wk. ago", not in days, and no difference at all reads "now".
TEST(SidebarStatusFooter, RelativeDatesUseTheLargestUnitThatFits) {
    EnglishLocale english;
    const auto now = archiveAt(1'800'000'000);
    EXPECT_EQ(SidebarStatusFooter::relativeDate(archiveAt(1'800'000'000 - 3 * 3600 - 5), now), "3 hr. ago");
    EXPECT_EQ(SidebarStatusFooter::relativeDate(archiveAt(1'800'000'000 - 3 * 86400), now), "3 days ago");
    EXPECT_EQ(SidebarStatusFooter::relativeDate(archiveAt(1'800'000'000 - 2 * 7 * 86400), now), "2 wk. ago");
    EXPECT_EQ(SidebarStatusFooter::relativeDate(archiveAt(1'800'000'000), now), "now");
}

// The footer's "Last import … ago" moves on with the clock while nothing else changes, as it
// does with the window open for minutes after an import.
TEST(SidebarStatusFooter, TheLastImportsAgeMovesOnWhileTheWindowIsOpen) {
    EnglishLocale english;
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    SidebarStatusFooter footer(navigation);
    // Held by a shared pointer because the footer is declared earlier and so outlives this
    // variable. The clock's lambda keeps its own share, so the time it reads stays valid until the
    // footer is gone.
    auto now = std::make_shared<archive::ArchiveDate>(archiveAt(1'800'000'000));
    // Set before the facts, so that the first age shown is already reckoned by the test's clock
    // and not by the computer's.
    footer.setClock([now] { return *now; });
    footer.setFacts(State::open(),
                    archive::ArchiveStats{.messages = 3, .imports = 1, .lastCompletedImport = archiveAt(1'800'000'000 - 1)});
    const auto lastImportLine = [&] {
        for (const Line& line : footer.shownLines()) {
            if (line.text.startsWith("Last import")) return line.text;
        }
        // An empty text when no such line is shown, which makes the comparisons below fail instead
        // of reading a line that is not there.
        return QString();
    };
    ASSERT_EQ(lastImportLine(), "Last import 1 sec. ago");
    EXPECT_TRUE(footer.accessibleName().contains("Last import 1 sec. ago"));

    *now = archiveAt(1'800'000'000 + 16 * 60);
    // No setter is called after the clock has moved, so the footer has to refresh itself. The
    // import was 1 second before the start and 960 seconds have been added: 961 seconds read as 16
    // minutes.
    testing::waitFor([&] { return footer.accessibleName().contains("Last import 16 min. ago"); });
    EXPECT_EQ(lastImportLine(), "Last import 16 min. ago");
}

class SidebarTest : public ::testing::Test {
protected:
    // The order of these members matters: C++ constructs them as declared, and the model and the
    // view are each built from the ones above. They are destroyed in reverse, so the sidebar goes
    // first.
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    SidebarView sidebar{navigation, settings};
};

TEST_F(SidebarTest, RowsBeforeTheCountsAreReadHaveNoBadges) {
    EXPECT_EQ(sidebar.shownTexts(),
              (QStringList{"Archive", "Conversations", "Attachments", "Links", "Phone", "Cleanup", "Imports"}));
    for (const SidebarSection section : allSidebarSections) EXPECT_EQ(sidebar.row(section).badge, std::nullopt);
}

TEST_F(SidebarTest, BadgesShowCountsAboveZeroAndNeverOnCleanup) {
    EnglishLocale english;
    // The state is open but the figures for the footer are absent, which shows that the badges
    // depend on the section counts alone.
    sidebar.setFacts(State::open(), std::nullopt, archive::SectionCounts{.conversations = 1234, .attachments = 0,
                                                                         .links = 1, .imports = 3});
    EXPECT_EQ(sidebar.row(SidebarSection::conversations).badge, 1234);
    EXPECT_EQ(sidebar.row(SidebarSection::conversations).accessibleValue, "1,234 items");
    // A count of 0 is treated like an unknown one: no badge, and nothing for a screen reader to
    // say instead of "0 items".
    EXPECT_EQ(sidebar.row(SidebarSection::attachments).badge, std::nullopt);
    EXPECT_EQ(sidebar.row(SidebarSection::attachments).accessibleValue, "");
    EXPECT_EQ(sidebar.row(SidebarSection::links).accessibleValue, "1 item");
    EXPECT_EQ(sidebar.row(SidebarSection::cleanup).badge, std::nullopt);
    EXPECT_EQ(sidebar.row(SidebarSection::imports).badge, 3);
}

TEST_F(SidebarTest, ChoosingARowShowsTheSectionAndEndsTheSearch) {
    // A text, a token and a selected hit are all set first, so that the checks after the choice
    // prove each of them was cleared and not merely empty from the start.
    navigation.setSearchText("coffee");
    navigation.setSearchTokens({{search::SearchQuery::Key::from, "anna"}});
    navigation.setSelectedSearchHitID(4);
    QListWidgetItem* cleanup = sidebar.list()->findItems("Cleanup", Qt::MatchExactly).front();
    EXPECT_EQ(sidebar.row(SidebarSection::cleanup).symbol, "arrow.down.right.and.arrow.up.left.circle");
    // Selecting the item in the list stands for the owner's click. The list's change of selection
    // has to reach the navigation model.
    cleanup->setSelected(true);
    EXPECT_EQ(navigation.section(), SidebarSection::cleanup);
    EXPECT_EQ(navigation.searchText(), "");
    EXPECT_TRUE(navigation.searchTokens().empty());
    EXPECT_EQ(navigation.selectedSearchHitID(), std::nullopt);
    EXPECT_EQ(sidebar.row(SidebarSection::cleanup).symbol, "arrow.down.right.and.arrow.up.left.circle.fill");

    // An emptied selection is ignored; the highlight follows the model from anywhere.
    sidebar.list()->clearSelection();
    // The list was emptied, yet the model keeps its section and the row is selected again, so the
    // list never stays without a highlight.
    EXPECT_EQ(navigation.section(), SidebarSection::cleanup);
    EXPECT_TRUE(cleanup->isSelected());
    // The other direction: the section is changed in the model, and the list has to move its
    // highlight without being touched.
    navigation.setSection(SidebarSection::links);
    EXPECT_TRUE(sidebar.list()->findItems("Links", Qt::MatchExactly).front()->isSelected());
    EXPECT_FALSE(cleanup->isSelected());
}

TEST_F(SidebarTest, OnlyTheCurrentRowCarriesTheChevronWhenColourIsNotEnough) {
    for (const SidebarSection section : allSidebarSections) EXPECT_FALSE(sidebar.row(section).chevron);
    sidebar.setDifferentiateWithoutColor(true);
    int chevrons = 0;
    for (const SidebarSection section : allSidebarSections) chevrons += sidebar.row(section).chevron ? 1 : 0;
    // The total is checked before the row is named, so a chevron on a second row would fail the
    // test as well.
    EXPECT_EQ(chevrons, 1);
    EXPECT_TRUE(sidebar.row(SidebarSection::conversations).chevron);
}

TEST_F(SidebarTest, FooterFollowsItsSettingAndShowsImports) {
    EXPECT_TRUE(sidebar.isFooterShown());
    // Nothing is called on the sidebar between changing the setting and asking it: the footer must
    // react to the store's change by itself.
    settings.set("general.showArchiveStatus", false);
    EXPECT_FALSE(sidebar.isFooterShown());
    settings.set("general.showArchiveStatus", true);
    EXPECT_TRUE(sidebar.isFooterShown());

    navigation.setSearchText("coffee");
    // Clicking the footer acts like choosing the Imports row: it moves to that section and ends a
    // running search.
    sidebar.footer()->click();
    EXPECT_EQ(navigation.section(), SidebarSection::imports);
    EXPECT_FALSE(navigation.isSearchActive());
    EXPECT_EQ(sidebar.footer()->toolTip(), "Show imports");
    EXPECT_EQ(sidebar.footer()->accessibleName(), "Opening the archive\u2026");
}

// At the sidebar's default width the longer health lines do not fit on one row: each wraps,
// whole, within the footer, which grows to hold every row.
TEST_F(SidebarTest, TheFootersLinesWrapWithinItAtTheDefaultWidth) {
    EnglishLocale english;
    // The health figures overrun the total, so no line for unverified attachments appears. The
    // line for the 1,005 files not downloaded is among those too long for a narrow sidebar.
    sidebar.setFacts(State::open(),
                     archive::ArchiveStats{.messages = 48'210, .attachments = 1'204, .attachmentsVerified = 1'190,
                                           .attachmentsMissing = 1, .attachmentsArchivedNotOnPhone = 31,
                                           .attachmentsNotOnThisMac = 1'005, .imports = 6,
                                           .lastCompletedImport = archiveAt(1'700'000'000)},
                     std::nullopt);
    // Set before show(), so that the widget is laid out as a visible one without a window
    // appearing on the screen.
    sidebar.setAttribute(Qt::WA_DontShowOnScreen, true);
    sidebar.resize(220, 560);
    sidebar.show();
    // Lets waiting layout events run; before that the footer's width and height need not be the
    // final ones.
    QApplication::processEvents();
    SidebarStatusFooter& footer = *sidebar.footer();
    ASSERT_EQ(footer.width(), 220);
    const std::vector<Line> lines = footer.shownLines();
    const std::vector<QStringList> wrapped = footer.wrappedLines(footer.width());
    ASSERT_EQ(wrapped.size(), lines.size());
    const QFont caption = [&] {
        QFont font = footer.font();
        // Must be the size in which the footer draws its lines, or the widths measured below would
        // belong to another font.
        font.setPixelSize(11);
        return font;
    }();
    const QFontMetrics metrics(caption);
    int rows = 0;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        SCOPED_TRACE(lines[index].text.toStdString());
        // Joining the rows with spaces must give the line back exactly, which rules out a lost
        // word, a break inside a word and a shortened text.
        EXPECT_EQ(wrapped[index].join(' '), lines[index].text);
        // At a width of 220 this leaves 188 pixels for the text of each row.
        for (const QString& row : wrapped[index]) EXPECT_LE(metrics.horizontalAdvance(row), footer.width() - 32);
        rows += static_cast<int>(wrapped[index].size());
    }
    // Without this the test would also pass if every line happened to fit on one row and nothing
    // had wrapped.
    EXPECT_GT(rows, static_cast<int>(lines.size()));
    EXPECT_GE(footer.height(), footer.heightForWidth(footer.width()));
    // The height must depend on the width: fewer rows are needed at 600 than at 220.
    EXPECT_GT(footer.heightForWidth(220), footer.heightForWidth(600));
}

TEST_F(SidebarTest, Renders) {
    EnglishLocale english;
    // The footer keeps its usual clock here, so the import is dated two days before the real
    // present. A fixed date would make the picture change as time passes. The health figures add
    // up, 1,190 + 2 + 12 = 1,204, so no unverified line is drawn.
    sidebar.setFacts(State::open(),
                     archive::ArchiveStats{.messages = 48'210, .attachments = 1'204, .attachmentsVerified = 1'190,
                                           .attachmentsMissing = 2, .attachmentsArchivedNotOnPhone = 31,
                                           .attachmentsNotOnThisMac = 12, .bytesVerified = 2'400'000'000,
                                           .databaseBytes = 150'000'000, .imports = 6,
                                           .lastCompletedImport = archiveAt(std::chrono::duration<double>(
                                                                         std::chrono::system_clock::now().time_since_epoch())
                                                                         .count() - 2 * 86400)},
                     archive::SectionCounts{.conversations = 312, .attachments = 1'204, .links = 88, .imports = 6});
    sidebar.setDifferentiateWithoutColor(true);
    const auto shots = testing::writeSnapshots(sidebar, QSize(240, 560), "sidebar");
    auto* list = sidebar.findChild<QListWidget*>(QStringLiteral("sidebarList"));
    ASSERT_NE(list, nullptr);
    // Row 0 is the "Archive" header; row 1, Conversations, is the current section.
    QRect row = list->visualItemRect(list->item(1));
    // visualItemRect answers in the coordinates of the list's viewport, while the pictures are of
    // the whole sidebar, so the corner is moved over before any pixel is read.
    row.moveTopLeft(list->viewport()->mapTo(&sidebar, row.topLeft()));
    // A spot that neither the symbol nor the title covers, so the pixel shows the bare highlight
    // of the current row.
    const QPoint betweenSymbolAndTitle(row.left() + 30, row.center().y());
    const QRect footer = testing::areaIn(*sidebar.footer(), sidebar);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const SystemColors& colors = systemColors(dark);
        EXPECT_EQ(shots.of(dark).pixelColor(betweenSymbolAndTitle), colors.selection);
        // Halfway across the 240 pixels and a little above the footer, below the last row, where
        // only the background is painted.
        EXPECT_EQ(shots.of(dark).pixelColor(120, footer.top() - 20), colors.sidebarBackground);
        EXPECT_GT(testing::pixelsOf(shots.of(dark), footer, colors.secondaryLabel), 50);
    }
    EXPECT_GE(sidebar.footer()->height(), sidebar.footer()->heightForWidth(sidebar.footer()->width()));
}

}  // namespace
}  // namespace cobaltmere::app

namespace cobaltmere::app {
namespace {

TEST(SidebarSymbols, EverySymbolShownIsBundled) {
    // Symbols that no section supplies have to be listed by hand: one missing from this list is
    // not checked here.
    QStringList names = {"xmark.octagon.fill", "icloud.slash", "icloud.and.arrow.down", "checkmark.seal.fill",
                         "iphone.slash", "chevron.right", "iphone.and.arrow.forward", "magnifyingglass",
                         "gearshape", "questionmark.circle"};
    for (const SidebarSection section : allSidebarSections) {
        // Both forms are needed, the plain one and the one for the current row, since a row
        // changes its symbol when it is chosen.
        names << symbol(section, false) << symbol(section, true);
    }
    // EXPECT rather than ASSERT, so that one run names every symbol that is not bundled.
    for (const QString& name : names) EXPECT_TRUE(hasSymbol(name)) << name.toStdString();
}

}  // namespace
}  // namespace cobaltmere::app
