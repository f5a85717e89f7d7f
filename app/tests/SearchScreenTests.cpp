/*
 * Drives the search field, the filter button with its popover, and the results screen through key
 * presses, clicks and snapshots. The three share their state through the navigation model, which
 * holds the text, the filter tokens and the selected hit, so a test can change it in one place and
 * look for the effect in another. The field and filter tests run without an open archive, while
 * the screen tests write a small one, close it and wait for the host to open it before building a
 * view. Searches and lists of names arrive later, so checks wait for them first. Appearance is
 * judged by counting or sampling pixels of snapshots, mostly in both the light and the dark
 * palette.
 */
#include "App/AppCommand.h"
#include "App/ArchiveHost.h"
#include "Archive/Reader/ArchiveReader.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "AppTestEnvironment.h"
#include "Support/ColorTokens.h"
#include "Support/Palettes.h"
#include "Support/SettingsStore.h"
#include "Support/Symbols.h"
#include "TestSupport/FixtureArchive.h"
#include "Views/Search/SearchField.h"
#include "Views/Search/SearchFilterButton.h"
#include "Views/Search/SearchHitRow.h"
#include "Views/Search/SearchResultsList.h"
#include "Views/Search/SearchResultsView.h"
#include "Views/SectionPlaceholder.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QFontMetrics>
#include <QVBoxLayout>
#include <QScrollBar>
#include <QTest>

#include <chrono>
#include <set>
#include <thread>

namespace cobaltmere::app {
namespace {

using namespace std::chrono_literals;
using Key = search::SearchQuery::Key;
using Tokens = std::vector<SearchToken>;

using testing::waitFor;

// The standard environment with its check of the archive's location replaced by one that refuses
// nothing, so an archive in a temporary folder opens wherever that folder lies.
ArchiveHost::Environment searchOnThisDisk() {
    ArchiveHost::Environment environment = ArchiveHost::Environment::standard();
    environment.refusal = [](const std::filesystem::path&) { return std::optional<ArchiveLocation::Refusal>(); };
    return environment;
}

// --- The field ---------------------------------------------------------------------------------

class SearchFieldTest : public ::testing::Test {
protected:
    // The order of these members matters: each is built from those above it, and they are
    // destroyed from the last to the first.
    SettingsStore store{std::filesystem::path()};
    NavigationModel navigation{store};
    ArchiveHost host{searchOnThisDisk(), {}};
    SearchField field{host, navigation};

    // Setting the text does not emit textEdited, which Qt keeps for the user's own edits, so it is
    // emitted by hand. Unlike typing, the whole text arrives as a single edit.
    void paste(const QString& text) {
        field.input()->setText(text);
        emit field.input()->textEdited(text);
    }
};

TEST_F(SearchFieldTest, FinishedFiltersBecomeTokensAsTheOwnerTypes) {
    QTest::keyClicks(field.input(), "from:Sam");
    // Without a space after it the word may still grow, "Sam" into "Samuel", so it stays text for
    // now.
    EXPECT_TRUE(navigation.searchTokens().empty());
    EXPECT_EQ(navigation.searchText(), "from:Sam");
    QTest::keyClick(field.input(), Qt::Key_Space);
    EXPECT_EQ(navigation.searchTokens(), (Tokens{{Key::from, "Sam"}}));
    EXPECT_EQ(navigation.searchText(), "");
    EXPECT_EQ(field.input()->text(), "");

    // The same filter again adds no second token, and still leaves the text.
    QTest::keyClicks(field.input(), "from:Sam ");
    EXPECT_EQ(navigation.searchTokens(), (Tokens{{Key::from, "Sam"}}));
    EXPECT_EQ(navigation.searchText(), "");

    // A value the language rejects stays text, space and all.
    QTest::keyClicks(field.input(), "is:foo ");
    EXPECT_EQ(navigation.searchText(), "is:foo ");
    EXPECT_EQ(navigation.searchTokens().size(), 1u);
}

TEST_F(SearchFieldTest, ReturnTurnsTheLastWordIntoAToken) {
    QTest::keyClicks(field.input(), "dinner from:Sam");
    QTest::keyClick(field.input(), Qt::Key_Return);
    EXPECT_EQ(navigation.searchTokens(), (Tokens{{Key::from, "Sam"}}));
    // The blank that stood between the two words goes with the filter, leaving "dinner" and not
    // "dinner ".
    EXPECT_EQ(navigation.searchText(), "dinner");
}

// Only a token the owner chose replaces a half-typed filter; a pasted one is left as typed.
TEST_F(SearchFieldTest, APastedHalfFilterStaysAsTyped) {
    paste("has:photo from:Sa");
    // The blank after has:photo finishes it even inside a paste, while from:Sa stands at the end
    // and could still go on.
    EXPECT_EQ(navigation.searchTokens(), (Tokens{{Key::has, "photo"}}));
    EXPECT_EQ(navigation.searchText(), "from:Sa");
}

TEST_F(SearchFieldTest, ChosenSuggestionsCompleteWhatWasTyped) {
    paste("dinner fr");
    // A key suggestion carries the complete new text, so the "fr" is replaced rather than added
    // to.
    field.choose(SearchSuggestion::forKey(Key::from, "dinner from:"));
    EXPECT_EQ(navigation.searchText(), "dinner from:");
    field.refreshSuggestions(true);
    ASSERT_FALSE(field.suggestionRows().suggestions().empty());
    // Without an archive, "from" offers only the owner.
    EXPECT_EQ(field.suggestionRows().suggestions().size(), 1u);
    EXPECT_EQ(field.suggestionRows().suggestions()[0].token, (SearchToken{Key::from, "me"}));

    paste("dinner from:Sa");
    // The token takes the place of the unfinished "from:Sa", and the blank before it goes too.
    field.choose(SearchSuggestion::forToken({Key::from, "Sam"}));
    EXPECT_EQ(navigation.searchTokens(), (Tokens{{Key::from, "Sam"}}));
    EXPECT_EQ(navigation.searchText(), "dinner");
}

TEST_F(SearchFieldTest, BackspaceAtTheStartRemovesTheLastTokenAndEscapeEndsTheSearch) {
    navigation.setSearchTokens({{Key::from, "Sam"}, {Key::has, "photo"}});
    paste("x");
    // With the cursor behind the "x", the first Backspace is ordinary editing. Only the second
    // one, at the start of an empty field, reaches the tokens.
    field.input()->setCursorPosition(1);
    QTest::keyClick(field.input(), Qt::Key_Backspace);
    EXPECT_EQ(navigation.searchText(), "");
    EXPECT_EQ(navigation.searchTokens().size(), 2u);
    QTest::keyClick(field.input(), Qt::Key_Backspace);
    EXPECT_EQ(navigation.searchTokens(), (Tokens{{Key::from, "Sam"}}));

    paste("dinner");
    // Any ID will do: it is set so that Escape has a selection to clear along with the text and
    // tokens.
    navigation.setSelectedSearchHitID(4);
    QTest::keyClick(field.input(), Qt::Key_Escape);
    EXPECT_EQ(navigation.searchText(), "");
    EXPECT_TRUE(navigation.searchTokens().empty());
    EXPECT_FALSE(navigation.selectedSearchHitID());
}

TEST_F(SearchFieldTest, TheMenusKeysWorkWhileTheFieldHasFocus) {
    QWidget window;
    // A shortcut needs an active window around the focused widget, so this test builds its own
    // field inside one. The window owns the field and the action and deletes them.
    auto* own = new SearchField(host, navigation, ReadExecutor::pool(), &window);
    int exports = 0;
    auto* exportAction = new QAction(&window);
    exportAction->setShortcut(shortcut(AppCommand::exportConversation)->keySequence());
    QObject::connect(exportAction, &QAction::triggered, [&] { ++exports; });
    window.addAction(exportAction);
    window.show();
    QApplication::setActiveWindow(&window);
    own->input()->setFocus();
    waitFor([&] { return own->input()->hasFocus(); });

    // On some desktops Qt's line edit takes Ctrl+E for a move to the end of the line. The field
    // has to leave the key to the action for the count to rise.
    QTest::keyClick(own->input(), Qt::Key_E, Qt::ControlModifier);
    EXPECT_EQ(exports, 1);
    // Typing and the field's other editing keys still belong to the field.
    QTest::keyClicks(own->input(), "dinner");
    QTest::keyClick(own->input(), Qt::Key_Home);
    QTest::keyClick(own->input(), Qt::Key_Delete);
    // Home moved the cursor to the front and Delete took the "d", so both keys were handled by the
    // field.
    EXPECT_EQ(own->input()->text(), "inner");
    EXPECT_EQ(exports, 1);
}

// The list opens when the owner types or presses Down, never because the field got the focus
// back, and closes when the focus leaves or a press lands elsewhere (the transcript takes no
// focus when clicked).
TEST_F(SearchFieldTest, SuggestionsOpenOnlyOnTypingOrDownAndCloseWhenTheOwnerGoesElsewhere) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* own = new SearchField(host, navigation, ReadExecutor::pool(), &window);
    auto* elsewhere = new QLineEdit(&window);
    auto* transcript = new QWidget(&window);
    // A click here leaves the focus where it is, so the list can't rely on losing focus to close
    // and has to notice the press itself.
    transcript->setFocusPolicy(Qt::NoFocus);
    transcript->setMinimumSize(200, 100);
    layout->addWidget(own);
    layout->addWidget(elsewhere);
    layout->addWidget(transcript);
    window.show();
    QApplication::setActiveWindow(&window);
    const auto focus = [&](QWidget* widget) {
        // Gives the focus as a mouse click would, and waits, because focus may change only after
        // the window has become active.
        widget->setFocus(Qt::MouseFocusReason);
        waitFor([&] { return widget->hasFocus(); });
    };
    QWidget* popup = own->suggestionPopup();

    focus(own->input());
    EXPECT_FALSE(popup->isVisible()) << "the focus alone opens nothing";
    QTest::keyClicks(own->input(), "fr");
    EXPECT_TRUE(popup->isVisible()) << "typing opens the list";
    focus(elsewhere);
    EXPECT_FALSE(popup->isVisible()) << "the focus leaving closes it";
    focus(own->input());
    EXPECT_FALSE(popup->isVisible()) << "coming back with text in the field opens nothing";
    // The field still holds "fr" from before, so there is something to suggest when Down is
    // pressed.
    QTest::keyClick(own->input(), Qt::Key_Down);
    EXPECT_TRUE(popup->isVisible()) << "Down asks for the list";
    QTest::mouseClick(transcript, Qt::LeftButton, {}, transcript->rect().center());
    EXPECT_TRUE(own->input()->hasFocus());
    EXPECT_FALSE(popup->isVisible()) << "a press on the transcript closes it";
    // A change of the text from elsewhere (a chosen hit, the filter popover) opens nothing.
    navigation.setSearchText("from:S");
    EXPECT_FALSE(popup->isVisible());
}

TEST_F(SearchFieldTest, RendersTokensAndBothPopups) {
    navigation.setSearchTokens({{Key::from, "Sam"}, {Key::has, "photo"}});
    paste("dinner");
    const auto shots = testing::writeSnapshots(field, QSize(360, 28), "search-field-tokens");
    const std::vector<QRect> chips = field.chipRects();
    ASSERT_EQ(chips.size(), 2u);
    // Chips stand to the left of the input, so the last one must end before the input begins.
    EXPECT_LT(chips[1].right(), field.input()->geometry().left());
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QColor background = systemColors(dark).controlBackground;
        // Each chip is filled, and carries its label's ink.
        for (const QRect& chip : chips) {
            // Two pixels in from the right edge lies the chip's fill, clear of the label; it must
            // differ from the field's background.
            EXPECT_NE(shots.of(dark).pixelColor(chip.right() - 2, chip.center().y()), background);
            // Counts the pixels in a line one pixel high through the chip's middle that are not of
            // the fill colour. A chip 60 wide with 50 fill pixels leaves 10, which passes as the
            // label's ink.
            EXPECT_GT(chip.width() - testing::pixelsOf(shots.of(dark), QRect(chip.left(), chip.center().y(), chip.width(), 1),
                                                       shots.of(dark).pixelColor(chip.right() - 2, chip.center().y())),
                      5);
        }
    }

    paste("");
    field.refreshSuggestions(true);
    // An empty field offers the ten filter keys, the number of rows the list must show without
    // scrolling.
    EXPECT_EQ(field.suggestionRows().rowCount(), 10);
    const QSize keysSize = field.suggestionPopup()->size();
    const auto keys = testing::writeSnapshots(*field.suggestionPopup(), keysSize, "search-suggestions-keys");
    // Every row whole inside the list, none scrolled away or cut by the frame.
    const int rowHeight = field.suggestionList()->sizeHintForRow(0);
    // A row is at least 26 pixels high and also leaves 8 pixels beyond the font's height, so a
    // larger font makes taller rows instead of clipped text.
    EXPECT_GE(rowHeight, 26);
    EXPECT_GE(rowHeight, QFontMetrics(field.suggestionList()->font()).height() + 8);
    EXPECT_GE(field.suggestionList()->viewport()->height(), 10 * rowHeight);
    // A maximum of 0 means the list has nothing left to scroll to.
    EXPECT_EQ(field.suggestionList()->verticalScrollBar()->maximum(), 0);

    paste("before:");
    field.refreshSuggestions(true);
    ASSERT_EQ(field.suggestionRows().rowCount(), 8);
    const auto values = testing::writeSnapshots(*field.suggestionPopup(), field.suggestionPopup()->size(),
                                                "search-suggestions-values");
    // With a 14 pixel symbol centred in a 26 pixel row below a margin of 4, the square checked
    // starts at 4 + 6 = 10. It has 256 pixels, and fewer than 246 of them in the background colour
    // means that more than 10 were drawn on.
    for (const bool dark : {false, true}) {
        // Each row starts with its symbol.
        const QRect firstSymbol(12, 4 + (26 - 14) / 2, 16, 16);
        // Sampled to the left of the symbol in the list of keys; the list of values is compared
        // with the same colour.
        const QColor background = keys.of(dark).pixelColor(4, 14);
        EXPECT_LT(testing::pixelsOf(keys.of(dark), firstSymbol, background), 16 * 16 - 10) << dark;
        EXPECT_LT(testing::pixelsOf(values.of(dark), firstSymbol, background), 16 * 16 - 10) << dark;
    }
}

// --- The filter button and popover -------------------------------------------------------------

TEST(SearchFilter, Toggle) {
    struct Case {
        Tokens held;
        const char* text;
        SearchToken toggled;
        Tokens expected;
        const char* expectedText;
        // True where toggling adds a token, so the owner can type on; taking one away asks for no
        // focus.
        bool asksForFocus;
    };
    // Toggling a held token removes it. A second "on" replaces the first, while "before" and "on"
    // stand side by side, and senders that differ in case count as different. A half-typed
    // "has:ph" at the end of the text gives way to the chosen token, but with a blank after it the
    // word is finished and stays.
    const Case cases[] = {
        {{}, "", {Key::has, "photo"}, {{Key::has, "photo"}}, "", true},
        {{{Key::has, "photo"}}, "", {Key::has, "photo"}, {}, "", false},
        {{{Key::on, "today"}}, "", {Key::on, "yesterday"}, {{Key::on, "yesterday"}}, "", true},
        {{{Key::before, "2024"}}, "", {Key::on, "today"}, {{Key::before, "2024"}, {Key::on, "today"}}, "", true},
        {{{Key::from, "sam"}}, "", {Key::from, "Sam"}, {{Key::from, "sam"}, {Key::from, "Sam"}}, "", true},
        {{}, "dinner has:ph", {Key::has, "photo"}, {{Key::has, "photo"}}, "dinner", true},
        {{}, "dinner has:ph ", {Key::has, "photo"}, {{Key::has, "photo"}}, "dinner has:ph ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toggled.id() + " over \"" + c.text + "\"");
        // A new router for every case starts its count of focus requests at 0, so the check can
        // expect exactly 1 or 0.
        SettingsStore store{std::filesystem::path()};
        NavigationModel navigation(store);
        CommandRouter router(navigation, false);
        navigation.setSearchTokens(c.held);
        navigation.setSearchText(c.text);
        SearchFilterButton::toggle(navigation, router, c.toggled);
        EXPECT_EQ(navigation.searchTokens(), c.expected);
        EXPECT_EQ(navigation.searchText(), c.expectedText);
        EXPECT_EQ(router.focusSearchRequest(), c.asksForFocus ? 1 : 0);
    }
}

TEST(SearchFilter, FlowLayout) {
    const std::vector<QSize> chips = {{60, 20}, {30, 24}, {50, 20}};
    // 60 + 6 + 30 = 96 fits into 100, and another 6 + 50 would not, so the third chip wraps. The
    // first row is as high as its tallest chip, 24, which makes 24 + 6 + 20 = 50 in all.
    EXPECT_EQ(SearchFilterFlow::sizeThatFits(chips, 100, 6), QSize(96, 24 + 6 + 20));
    // The same layout moved to (10, 5): the second chip starts at 10 + 60 + 6 = 76 and the second
    // row at 5 + 24 + 6 = 35. Chips in a row line up at the top.
    EXPECT_EQ(SearchFilterFlow::place(chips, QRect(10, 5, 100, 100), 6),
              (std::vector<QRect>{QRect(10, 5, 60, 20), QRect(76, 5, 30, 24), QRect(10, 35, 50, 20)}));
    // Without a width every chip shares one row.
    EXPECT_EQ(SearchFilterFlow::sizeThatFits(chips, -1, 6), QSize(152, 24));
    EXPECT_EQ(SearchFilterFlow::sizeThatFits({}, 100, 6), QSize(0, 0));
    // A chip wider than the row sits alone and keeps its width.
    EXPECT_EQ(SearchFilterFlow::place({{30, 20}, {150, 20}, {30, 20}}, QRect(0, 0, 100, 100), 6),
              (std::vector<QRect>{QRect(0, 0, 30, 20), QRect(0, 26, 150, 20), QRect(0, 52, 30, 20)}));
}

TEST(SearchFilter, ChipTitlesAndGroups) {
    // "me" is recognised in any case and shown as "Me", while another sender's name is shown just
    // as it was given, so "sam" keeps its small letter.
    const std::pair<SearchToken, const char*> cases[] = {
        {{Key::from, "ME"}, "Me"},          {{Key::from, "sam"}, "sam"},          {{Key::has, "pdf"}, "PDF"},
        {{Key::has, "photo"}, "Photo"},     {{Key::service, "SMS"}, "SMS"},       {{Key::size, ">10MB"}, "Larger than 10 MB"},
        {{Key::missing, "yes"}, "Missing from backup"}, {{Key::on, "last week"}, "Last week"},
        {{Key::is, "unsent"}, "Unsent"},
    };
    for (const auto& [token, title] : cases) EXPECT_EQ(FilterChip::title(token), QString::fromUtf8(title)) << token.id();
    const auto groups = SearchFilterPopover::groups({"Sam", "Ana"});
    ASSERT_EQ(groups.size(), 6u);
    // "me" comes first, then the people in the order they were passed.
    EXPECT_EQ(groups[0].tokens, (Tokens{{Key::from, "me"}, {Key::from, "Sam"}, {Key::from, "Ana"}}));
    EXPECT_EQ(groups[5].tokens, (Tokens{{Key::missing, "yes"}, {Key::size, ">10MB"}}));
}

TEST(SearchFilter, ButtonAndPopover) {
    SettingsStore store{std::filesystem::path()};
    NavigationModel navigation(store);
    CommandRouter router(navigation, false);
    ArchiveHost host(searchOnThisDisk(), {});
    SearchFilterButton button(host, navigation, router);
    EXPECT_EQ(button.accessibleName(), "Filter");
    navigation.setSearchTokens({{Key::has, "photo"}, {Key::on, "today"}});
    // The count is part of the accessible name, so a screen reader tells how many filters are on
    // without opening the popover.
    EXPECT_EQ(button.accessibleName(), "Filter, 2 active");
    // The command waits for an open archive.
    EXPECT_FALSE(button.commandHandler()->isEnabled());

    SearchFilterPopover& popover = *button.popover();
    // No archive is open to supply names, so the test hands one over itself.
    popover.setPeople({"Sam Smith"});
    const auto chips = popover.chips();
    // The sum follows the six groups in order: "me" and Sam Smith make the first 2, and the
    // missing and size filters the last 2.
    ASSERT_EQ(chips.size(), 2u + 6 + 5 + 6 + 3 + 2);
    const auto isOn = [&](const SearchToken& token) {
        for (FilterChip* chip : popover.chips()) {
            if (chip->token() == token) return chip->isOn();
        }
        return false;
    };
    EXPECT_TRUE(isOn({Key::has, "photo"}));
    EXPECT_FALSE(isOn({Key::has, "video"}));

    // Turns the popover from a window of its own into a plain widget, so it can be laid out and
    // drawn here without being opened.
    popover.setWindowFlags(Qt::Widget);
    popover.adjustSize();
    const QSize size = popover.size();
    EXPECT_EQ(size.width(), SearchFilterPopover::kWidth);
    const auto shots = testing::writeSnapshots(popover, size, "search-filter-popover");
    FilterChip* photo = nullptr;
    FilterChip* video = nullptr;
    for (FilterChip* chip : popover.chips()) {
        if (chip->token() == SearchToken{Key::has, "photo"}) photo = chip;
        if (chip->token() == SearchToken{Key::has, "video"}) video = chip;
    }
    ASSERT_TRUE(photo && video);
    // Chips sit inside other widgets, so their areas are taken in the popover's coordinates, which
    // are also those of the snapshot.
    const QRect on = testing::areaIn(*photo, popover);
    const QRect off = testing::areaIn(*video, popover);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Four pixels in from the right edge at middle height lies the chip's fill and not its
        // title.
        EXPECT_EQ(shots.of(dark).pixelColor(on.right() - 4, on.center().y()), tokenColor(ColorToken::mereVioletFill, dark));
        EXPECT_NE(shots.of(dark).pixelColor(off.right() - 4, off.center().y()), tokenColor(ColorToken::mereVioletFill, dark));
        // The on chip's title is white.
        EXPECT_GT(testing::pixelsOf(shots.of(dark), on, Qt::white), 5);
    }
    // Chips share rows, and a group that needs two rows gets both inside the popover.
    EXPECT_EQ(testing::areaIn(*chips[2], popover).top(), testing::areaIn(*chips[3], popover).top());
    // Starts as a null rectangle, which intersects nothing and has its top at 0, so the first chip
    // passes the comparisons without a special case.
    QRect previous;
    for (FilterChip* chip : popover.chips()) {
        const QRect area = testing::areaIn(*chip, popover);
        // Chips follow each other down the popover and never overlap.
        EXPECT_TRUE(area.top() >= previous.top() && !area.intersects(previous)) << chip->token().id();
        // A chip whose top lies lower has begun a new row, which must start below the chip before
        // it.
        if (area.top() > previous.top()) {
            EXPECT_GE(area.top(), previous.bottom()) << chip->token().id();
        }
        previous = area;
        EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(area)) << chip->token().id();
        // Lying within the popover is not enough: a group that is too low would clip its second
        // row, so each chip must also fit inside its own parent.
        EXPECT_TRUE(chip->isVisibleTo(&popover) && chip->parentWidget()->rect().contains(chip->geometry())) << chip->token().id();
    }
}

// --- The results -------------------------------------------------------------------------------

search::SearchHit makeHit(std::int64_t id, bool fromMe, std::optional<std::u16string> text = std::nullopt,
                          const char* query = "", std::string kind = "text") {
    // Without a text the snippet has nothing to show, which is how the tests below get at the
    // placeholder words.
    search::SearchHit hit;
    hit.messageID = id;
    hit.isFromMe = fromMe;
    hit.kind = std::move(kind);
    // This instant is 22:15 UTC on November 14, 2023. The label test expects 10:15 PM, so it holds
    // only where times are shown in UTC.
    hit.date = search::SearchHit::Instant(std::chrono::seconds(1'700'000'100));
    hit.snippet = search::SearchSnippet::make(text, search::FTSQuerySanitizer::highlightTerms(query), 100);
    return hit;
}

TEST(SearchHitRow, ExcerptPlaceholderAndLabel) {
    const search::SearchHit received = makeHit(1, false, u"see you at dinner\ntonight", "dinner");
    // The snippet is cut around the match: the words before it, "dinner" itself, and the rest
    // beginning with the line break.
    ASSERT_EQ(received.snippet.parts().size(), 3u);
    const SearchHitRow::Excerpt excerpt = SearchHitRow::excerpt(received);
    EXPECT_EQ(excerpt.text, "see you at dinner tonight");
    // "see you at " is 11 characters long, so the match starts at 11 and runs for 6. The line
    // break became a single blank, which keeps positions after it unchanged too.
    EXPECT_EQ(excerpt.matches, (std::vector<std::pair<int, int>>{{11, 6}}));
    EXPECT_EQ(SearchHitRow::accessibleLabel(received, "Sam"),
              "From Sam, Nov 14, 2023 at 10:15\u202FPM, see you at dinner\ntonight");
    // For the owner's own message the label begins with "Sent" and the name passed in is not used
    // there.
    EXPECT_TRUE(SearchHitRow::accessibleLabel(makeHit(2, true, u"x", "x"), "You").startsWith("Sent, "));

    struct Case {
        std::string kind;
        std::optional<std::string> bodyState;
        const char* word;
        bool unsent = false;
    };
    // A body that could not be read comes before the kind, so the sticker loses its own word. A
    // kind without a word falls back to "Attachment", and kinds are compared exactly, so "Audio"
    // does not count as "audio". Being unsent overrides even an unreadable body for plain text,
    // but a tapback remains a reaction.
    const Case cases[] = {
        {"sticker", "undecodable", "Message content could not be read"},
        {"sticker", std::nullopt, "Sticker"},
        {"audio", "ok", "Audio message"},
        {"location", std::nullopt, "Location"},
        {"app", std::nullopt, "App message"},
        {"tapback", std::nullopt, "Reaction"},
        {"system", std::nullopt, "Conversation event"},
        {"text", std::nullopt, "Attachment"},
        {"Audio", std::nullopt, "Attachment"},
        // Unsent after it was archived: the latest version is empty, no attachment ever was.
        {"text", "empty", "Unsent message", true},
        {"text", "undecodable", "Unsent message", true},
        {"tapback", std::nullopt, "Reaction", true},
    };
    for (const Case& c : cases) {
        search::SearchHit hit = makeHit(3, false, std::nullopt, "", c.kind);
        hit.bodyState = c.bodyState;
        hit.isUnsent = c.unsent;
        EXPECT_EQ(SearchHitRow::placeholder(hit), QString::fromUtf8(c.word)) << c.kind;
        EXPECT_EQ(SearchHitRow::excerpt(hit).text, QString::fromUtf8(c.word));
        // The words are the program's and not the message's, so nothing in them may be marked as a
        // match.
        EXPECT_TRUE(SearchHitRow::excerpt(hit).matches.empty());
    }
}

TEST(SearchResults, SenderNames) {
    archive::ConversationSummary sam;
    sam.id = 1;
    sam.name = "Sam Smith";
    // This participant has no contact name, so the hit from handle 7 shows the address, formatted
    // and without its +1.
    sam.participants = {{.handleID = 7, .address = "+15555550001", .service = "iMessage", .contactName = std::nullopt}};
    archive::ConversationSummary group = sam;
    group.isGroup = true;
    group.name = "Book club";
    search::SearchHit hit = makeHit(1, false);
    hit.senderHandleID = 7;
    EXPECT_EQ(SearchResultsListModel::senderName(hit, sam), "(555) 555-0001");
    hit.senderHandleID = 8;
    // Handle 8 is not among the participants. In a one-to-one conversation the other side can only
    // be the one it is named after, so that name is used.
    EXPECT_EQ(SearchResultsListModel::senderName(hit, sam), "Sam Smith");
    // A group's name says nothing about who wrote, so an unlisted sender stays unknown there.
    EXPECT_EQ(SearchResultsListModel::senderName(hit, group), "Unknown sender");
    EXPECT_EQ(SearchResultsListModel::senderName(hit, std::nullopt), "Unknown sender");
    hit.isFromMe = true;
    EXPECT_EQ(SearchResultsListModel::senderName(hit, group), "You");
}

// A small archive: Sam's one-to-one conversation and a group, with "dinner" in three messages.
class SearchScreenTest : public ::testing::Test {
protected:
    // The archive is written and closed before the host is pointed at it, and the wait at the end
    // lets the tests use the reader at once.
    void SetUp() override {
        const auto sam = fixture.addHandle({.address = "+15550001"});
        // This handle gets no contact, so its messages appear under the formatted number, "(555)
        // 555-0002".
        const auto ana = fixture.addHandle({.address = "+15555550002"});
        fixture.addContact("+15550001", "Sam Smith");
        samChat = fixture.addChat({.guid = "iMessage;-;+15550001", .handleIDs = {sam}});
        groupChat = fixture.addChat({.guid = "iMessage;+;chat1", .style = 43, .displayName = "Book club", .handleIDs = {sam, ana}});
        std::int64_t row = 1;
        // No sender means that the owner wrote the message. Members in braces are evaluated in
        // order, so the GUID uses the row number before row++ raises it: the first message is "m1"
        // with source row 1.
        const auto add = [&](std::int64_t chat, std::optional<std::int64_t> sender, std::u16string text, double date) {
            return fixture.addMessage({.guid = "m" + std::to_string(row), .chatID = chat, .senderHandleID = sender,
                                       .isFromMe = !sender, .date = date, .sourceRowID = row++, .text = std::move(text),
                                       .sender = sender == sam ? "Sam Smith" : ""});
        };
        // The capital letter and the line break are deliberate: the search for "dinner" has to
        // find this message all the same.
        dinnerFromSam = add(samChat, sam, u"Dinner at eight? The place with the long\nbench by the window", 1'700'000'300);
        add(samChat, std::nullopt, u"dinner sounds good", 1'700'000'200);
        add(groupChat, ana, u"Who is bringing dessert to the dinner party", 1'700'000'100);
        // Lacks the word, so a group hit too many would show that the search returns more than it
        // should.
        add(groupChat, sam, u"nothing to see here", 1'700'000'000);
        fixture.close();
        host.configure(fixture.root(), false, {});
        waitFor([&] { return host.state().kind() == ArchiveHost::State::Kind::open; });
    }

    // Drops the debounce to 0 so that tests need not wait for it. A second call replaces the view
    // and destroys the former one, so a reference from an earlier call must not be used
    // afterwards.
    SearchResultsView& open(SearchResultsView::Options options = {}) {
        options.debounce = 0ms;
        view = std::make_unique<SearchResultsView>(host, navigation, store, std::move(options));
        view->resize(900, 560);
        return *view;
    }
    // Hits are grouped under conversation names that load separately, so the rows are complete
    // only when both the search and the list of conversations are there.
    void applied() {
        waitFor([&] { return !view->model().isSearching() && !view->conversations().empty(); });
    }

    // The view at the end refers to the members above it and, declared after them, is destroyed
    // before them. The archive's files outlive the host for the same reason.
    testsupport::FixtureArchive fixture;
    SettingsStore store{std::filesystem::path()};
    NavigationModel navigation{store};
    ArchiveHost host{searchOnThisDisk(), {}};
    std::unique_ptr<SearchResultsView> view;
    std::int64_t samChat = 0;
    std::int64_t groupChat = 0;
    std::int64_t dinnerFromSam = 0;
};

// Turns the rows into short strings so a whole list can be compared at once: "!" marks an issue,
// "#" a header with its number of hits, and "-" a hit with its sender.
std::vector<std::string> rowTexts(const SearchResultsListModel& rows) {
    std::vector<std::string> texts;
    for (const auto& row : rows.rows()) {
        switch (row.kind) {
        case SearchResultsListModel::RowKind::issue: texts.push_back("! " + row.text.toStdString()); break;
        case SearchResultsListModel::RowKind::header: texts.push_back("# " + row.text.toStdString() + " " + std::to_string(row.count)); break;
        case SearchResultsListModel::RowKind::hit: texts.push_back("- " + row.text.toStdString()); break;
        case SearchResultsListModel::RowKind::showMore: texts.push_back("Show More"); break;
        }
    }
    return texts;
}

TEST_F(SearchScreenTest, GroupsHitsAndOpensTheChosenOneAtItsMessage) {
    navigation.setSearchText("dinner");
    SearchResultsView& screen = open();
    applied();
    EXPECT_EQ(screen.face(), "list");
    // The owner's message stands above Sam's although it is the older of the two, so hits within a
    // group are not sorted by date.
    EXPECT_EQ(rowTexts(screen.rows()),
              (std::vector<std::string>{"# Sam Smith 2", "- You", "- Sam Smith", "# Book club 1", "- (555) 555-0002"}));
    EXPECT_TRUE(screen.footer()->text().startsWith("3 results \u00B7 ")) << screen.footer()->text().toStdString();
    EXPECT_EQ(static_cast<SectionPlaceholder*>(screen.detail())->message(), "Choose a result to read it in its conversation.");

    const int row = screen.rows().rowOfMessage(dinnerFromSam);
    ASSERT_GE(row, 0);
    // Making a row current is enough to choose it. The view then passes the message, its anchor
    // and the words to highlight on through the navigation model.
    screen.list()->setCurrentIndex(screen.rows().index(row));
    EXPECT_EQ(navigation.selectedSearchHitID(), dinnerFromSam);
    ASSERT_TRUE(navigation.pendingTranscriptAnchor());
    EXPECT_EQ(navigation.pendingTranscriptAnchor()->messageID(), dinnerFromSam);
    ASSERT_EQ(navigation.pendingTranscriptHighlightTerms().size(), 1u);
    EXPECT_EQ(navigation.pendingTranscriptHighlightTerms()[0].token, u"dinner");
    EXPECT_EQ(screen.detail()->property("messageID").toLongLong(), dinnerFromSam);
    EXPECT_EQ(screen.detail()->property("conversationID").toLongLong(), samChat);

    // A token narrows the search; the selected hit stays while the new hits hold it.
    navigation.setSearchTokens({{Key::from, "Sam Smith"}});
    applied();
    EXPECT_EQ(rowTexts(screen.rows()), (std::vector<std::string>{"# Sam Smith 1", "- Sam Smith"}));
    EXPECT_EQ(navigation.selectedSearchHitID(), dinnerFromSam);
    // Row 0 is the header, so the hit that stayed selected moved up from row 2 to row 1.
    EXPECT_EQ(screen.list()->currentIndex().row(), 1);

    QTest::keyClick(&screen, Qt::Key_Escape);
    EXPECT_EQ(navigation.searchText(), "");
    EXPECT_TRUE(navigation.searchTokens().empty());
    EXPECT_FALSE(navigation.selectedSearchHitID());
}

TEST_F(SearchScreenTest, TheFieldAndThePopoverOfferTheArchivesNames) {
    CommandRouter router(navigation, false);
    SearchField field(host, navigation);
    SearchFilterButton button(host, navigation, router);
    waitFor([&] { return !field.people().empty(); });
    // Every participant once and every conversation's name, in the reader's order.
    const auto listed = host.reader()->conversations(archive::ConversationSort::lastMessage);
    ASSERT_EQ(listed.size(), 2u);
    // Compared with what the reader itself returns, so the test does not depend on which
    // conversation comes first.
    EXPECT_EQ(field.conversationNames(), (std::vector<std::string>{listed[0].name, listed[1].name}));
    // The set ignores the order of the people. The size checked after it shows that Sam, who is in
    // both conversations, is offered once.
    EXPECT_EQ(std::set<std::string>(field.people().begin(), field.people().end()),
              (std::set<std::string>{"Sam Smith", "(555) 555-0002"}));
    EXPECT_EQ(field.people().size(), 2u);
    navigation.setSearchText("from:sa");
    field.refreshSuggestions(true);
    // "sa" finds "Sam Smith" despite the small letter, and "me" drops out because it does not
    // match.
    ASSERT_EQ(field.suggestionRows().suggestions().size(), 1u);
    EXPECT_EQ(field.suggestionRows().suggestions()[0].token, (SearchToken{Key::from, "Sam Smith"}));

    // The Filter… command opens the popover while the archive is open, and closes it again; the
    // popover offers the people of one-to-one conversations only.
    ASSERT_TRUE(button.commandHandler()->isEnabled());
    button.show();
    router.perform(AppCommand::filter);
    EXPECT_TRUE(button.isPresented());
    waitFor([&] { return !button.people().empty(); });
    // The other participant appears only in the group, so Sam alone is left.
    EXPECT_EQ(button.people(), (std::vector<std::string>{"Sam Smith"}));
    router.perform(AppCommand::filter);
    EXPECT_FALSE(button.isPresented());
}

// Reopening the archive replaces the reader: the search runs again on the new one, and the one
// that was running on the old reader is no failure.
TEST_F(SearchScreenTest, ANewReaderRunsTheSearchAgain) {
    navigation.setSearchText("dinner");
    SearchResultsView& screen = open();
    applied();
    // Both numbers are taken before the archive is opened again, since the waits below look for
    // values above them.
    const std::int64_t searches = screen.model().issuedQueries();
    const std::int64_t generation = host.generation();
    host.open();
    waitFor([&] { return host.generation() > generation; });
    // An idle view alone would prove nothing, as it may not have started the new search yet. The
    // raised query count shows that it has.
    waitFor([&] { return screen.model().issuedQueries() > searches && !screen.isLoading(); });
    EXPECT_FALSE(screen.model().error());
    EXPECT_EQ(screen.model().hits().size(), 3u);
    EXPECT_EQ(screen.face(), "list");
}

TEST_F(SearchScreenTest, ShowMoreLoadsTheNextPage) {
    navigation.setSearchText("dinner");
    SearchResultsView::Options options;
    // Three messages match, so a page of two leaves one for Show More.
    options.pageSize = 2;
    SearchResultsView& screen = open(options);
    applied();
    ASSERT_EQ(rowTexts(screen.rows()).back(), "Show More");
    EXPECT_TRUE(screen.footer()->text().startsWith("2+ results"));
    const QModelIndex more = screen.rows().index(screen.rows().rowCount() - 1);
    // The signal is sent directly, which spares the test from finding the row's place on the
    // screen.
    emit screen.list()->clicked(more);
    EXPECT_EQ(screen.footer()->text(), QStringLiteral("Searching\u2026"));
    // While the next page loads the row is disabled, so a second click can't ask for the same page
    // again.
    EXPECT_FALSE(screen.rows().flags(screen.rows().index(screen.rows().rowCount() - 1)) & Qt::ItemIsEnabled);
    applied();
    EXPECT_EQ(rowTexts(screen.rows()),
              (std::vector<std::string>{"# Sam Smith 2", "- You", "- Sam Smith", "# Book club 1", "- (555) 555-0002"}));
}

TEST_F(SearchScreenTest, Renders) {
    navigation.setSearchText("dinner size:abc");
    SearchResultsView::Options options;
    options.pageSize = 2;
    SearchResultsView& screen = open(options);
    applied();
    // Selected through the navigation model and not in the list, so the picture also shows that
    // the list follows a selection made elsewhere.
    const std::int64_t chosen = screen.model().hits().front().messageID;
    navigation.setSelectedSearchHitID(chosen);
    // The rejected filter does not stop the search: its notice takes the first row, and the hits
    // for "dinner" follow.
    ASSERT_EQ(rowTexts(screen.rows()).front(), "! Ignored size:abc, which the search does not understand.");
    EXPECT_EQ(rowTexts(screen.rows()).back(), "Show More");
    const auto shots = testing::writeSnapshots(screen, QSize(900, 560), "search-results");
    // The list gives a row's area in its viewport's coordinates, while the snapshot covers the
    // whole screen widget, so the corner is mapped over.
    const auto areaOf = [&](std::int64_t messageID) {
        const QRect row = screen.list()->visualRect(screen.rows().index(screen.rows().rowOfMessage(messageID)));
        return QRect(screen.list()->viewport()->mapTo(&screen, row.topLeft()), row.size());
    };
    const QRect chosenArea = areaOf(chosen);
    const QRect otherArea = areaOf(screen.model().hits()[1].messageID);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // The selected row is drawn in the selection's colour, the other row's match on the
        // search-hit colour laid over the list's background.
        EXPECT_GT(testing::pixelsOf(shots.of(dark), chosenArea, systemColors(dark).selection), 500);
        const QColor hit = tokenColor(ColorToken::searchHit, dark);
        const QColor under = systemColors(dark).controlBackground;
        int highlighted = 0;
        for (int y = otherArea.top(); y <= otherArea.bottom(); ++y) {
            for (int x = otherArea.left(); x <= otherArea.right(); ++x) {
                const QColor pixel = shots.of(dark).pixelColor(x, y);
                // Computes the blend of the highlight over the background and allows 2 steps for
                // rounding. With 200 over 100 at an alpha of 0.5 the result is 150, so 148 to 152
                // count. A pixel is highlighted when red, green and blue all agree.
                const auto near = [&](int shown, int over, int base) {
                    return std::abs(shown - (over * hit.alphaF() + base * (1 - hit.alphaF()))) <= 2;
                };
                if (near(pixel.red(), hit.red(), under.red()) && near(pixel.green(), hit.green(), under.green()) &&
                    near(pixel.blue(), hit.blue(), under.blue())) {
                    ++highlighted;
                }
            }
        }
        EXPECT_GT(highlighted, 40);
        EXPECT_GT(testing::pixelsOf(shots.of(dark), QRect(0, 0, 300, 560), systemColors(dark).controlBackground), 1000);
    }

    // The empty faces: nothing to search, nothing found, and a failure.
    struct Face {
        const char* text;
        const char* face;
        const char* title;
    };
    // A lone filter that is rejected leaves nothing to search for and shows the start face, unlike
    // a proper word that finds nothing.
    const Face faces[] = {
        {"size:abc", "start", "Search your messages"},
        {"zebra", "noResults", "No results"},
    };
    for (const Face& face : faces) {
        navigation.setSearchText(face.text);
        applied();
        EXPECT_EQ(screen.face(), face.face);
        // The list of hits is not a placeholder, so the cast also proves that the list has given
        // way; the check after it stops the test before a null pointer is used.
        auto* placeholder = dynamic_cast<SectionPlaceholder*>(screen.resultsFace());
        ASSERT_TRUE(placeholder);
        EXPECT_EQ(placeholder->title(), face.title);
        const auto pictures = testing::writeSnapshots(screen, QSize(900, 560), std::string("search-") + face.face);
        for (const bool dark : {false, true}) {
            EXPECT_GT(testing::pixelsOf(pictures.of(dark), QRect(0, 0, 300, 500), systemColors(dark).label), 20) << dark;
        }
    }
    EXPECT_EQ(screen.footer()->text().left(9), "0 results");

    SearchResultsView::Options failing;
    // The archive itself stays open and its conversations still load, so applied() returns, and
    // the search is the one thing that fails.
    failing.searcher = [](const std::string&, std::int64_t, std::stop_token) -> search::SearchPage {
        throw std::runtime_error("database disk image is malformed");
    };
    navigation.setSearchText("dinner");
    // Replaces the view behind screen, which is why the rest of the test uses broken.
    SearchResultsView& broken = open(failing);
    applied();
    EXPECT_EQ(broken.face(), "failed");
    const auto failed = testing::writeSnapshots(broken, QSize(900, 560), "search-failed");
    EXPECT_GT(testing::pixelsOf(failed.light, QRect(0, 0, 300, 500), systemColors(false).label), 20);
}

}  // namespace
}  // namespace cobaltmere::app
