// The navigation model: what it reads from the store at launch (each kept field falling back
// on its own), what it writes back and when, the sidebar width rules, and the sections' table.
#include "App/NavigationModel.h"
#include "Support/SettingsStore.h"
#include "TestSupport/TempDirectory.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>

namespace cobaltmere::app {
namespace {

using archive::ConversationSort;
using nlohmann::json;

// Gives each test a fresh store built on an empty path. Tests plant raw values under the store's
// keys before they construct a model, because the model takes its starting values from the store
// at that moment. Tests of writing go the other way: they set a field through the model and read
// the key back from the same store.
class NavigationTest : public ::testing::Test {
protected:
    SettingsStore store{std::filesystem::path()};
};

TEST_F(NavigationTest, EmptyStoreGivesTheInitialValues) {
    NavigationModel model(store);
    EXPECT_EQ(model.section(), SidebarSection::conversations);
    EXPECT_EQ(model.selectedChatID(), std::nullopt);
    EXPECT_EQ(model.conversationSort(), ConversationSort::lastMessage);
    EXPECT_EQ(model.launchSidebarWidth(), 220);
    EXPECT_TRUE(model.isInspectorShown());
    EXPECT_FALSE(model.isSearchActive());
    // Reading writes nothing back.
    for (const char* key : {"navigation.section", "selection.chat", "conversations.sort", "selection.cleanupChat",
                            "layout.sidebarWidth"}) {
        // Asks whether the key itself was stored. A default written back during construction would
        // show here even though the model's own fields look right.
        EXPECT_FALSE(store.hasOwnValue(key)) << key;
    }
}

TEST_F(NavigationTest, LaunchSidebarWidthIsKeptBetween200And300) {
    // A positive number outside the range is moved to the nearer end: 150 becomes 200 and 350
    // becomes 300, while 257.4 keeps its fraction. Zero, negative numbers and values that are not
    // numbers count as missing, so -40 gives 220 and not 200.
    const std::pair<json, double> cases[] = {
        {150, 200}, {350, 300}, {0, 220}, {-40, 220}, {257.4, 257.4}, {"wide", 220}, {json::object(), 220},
    };
    for (const auto& [stored, expected] : cases) {
        SCOPED_TRACE(stored.dump());
        store.set("layout.sidebarWidth", stored);
        // The width is read once per model, so each row needs a new one.
        EXPECT_DOUBLE_EQ(NavigationModel(store).launchSidebarWidth(), expected);
    }
}

// Names are matched by exact case and by type: "Links" and the number 3 both end at conversations,
// without an error.
TEST_F(NavigationTest, StoredSectionAndSortFallBackOnAnythingUnknown) {
    const std::pair<json, SidebarSection> sections[] = {
        {"links", SidebarSection::links}, {"imports", SidebarSection::imports},
        {"Links", SidebarSection::conversations}, {"somewhere", SidebarSection::conversations},
        {3, SidebarSection::conversations},
    };
    for (const auto& [stored, expected] : sections) {
        SCOPED_TRACE(stored.dump());
        store.set("navigation.section", stored);
        EXPECT_EQ(NavigationModel(store).section(), expected);
    }
    // lastMessage is both a known name and the fallback, so the size and name rows are the ones
    // that prove a stored sort is read at all.
    const std::pair<json, ConversationSort> sorts[] = {
        {"size", ConversationSort::size}, {"name", ConversationSort::name},
        {"Size", ConversationSort::lastMessage}, {"lastMessage", ConversationSort::lastMessage},
        {"newest", ConversationSort::lastMessage},
    };
    for (const auto& [stored, expected] : sorts) {
        SCOPED_TRACE(stored.dump());
        store.set("conversations.sort", stored);
        EXPECT_EQ(NavigationModel(store).conversationSort(), expected);
    }
}

// Both bad values read as no selection, but they leave the store at different times: the cleanup
// key goes during construction, the chat key stays until the chat selection is next assigned.
TEST_F(NavigationTest, ASelectionOfTheWrongKindIsDroppedAtOnceOnlyForCleanup) {
    store.set("selection.chat", "not a number");
    store.set("selection.cleanupChat", "not a number");
    NavigationModel model(store);
    EXPECT_EQ(model.selectedChatID(), std::nullopt);
    EXPECT_EQ(model.selectedCleanupChatID(), std::nullopt);
    EXPECT_TRUE(store.hasOwnValue("selection.chat"));
    EXPECT_FALSE(store.hasOwnValue("selection.cleanupChat"));
    // The selection is already empty here, yet the assignment must still remove the key. A setter
    // that returned early on an unchanged value would leave the bad text in the store.
    model.setSelectedChatID(std::nullopt);
    EXPECT_FALSE(store.hasOwnValue("selection.chat"));

    store.set("selection.chat", 42);
    store.set("selection.cleanupChat", 7);
    // A second model is needed because the first took its selections before 42 and 7 were stored.
    NavigationModel again(store);
    EXPECT_EQ(again.selectedChatID(), 42);
    EXPECT_EQ(again.selectedCleanupChatID(), 7);
}

TEST_F(NavigationTest, KeptFieldsWriteOnEveryAssignmentButNotifyOnlyOnChange) {
    NavigationModel model(store);
    QSignalSpy sectionSignals(&model, &NavigationModel::sectionChanged);
    // Conversations is already the current section, so there is no signal, but the key must appear
    // in the store all the same.
    model.setSection(SidebarSection::conversations);
    EXPECT_EQ(sectionSignals.count(), 0);
    EXPECT_EQ(store.string("navigation.section"), "conversations");
    model.setSection(SidebarSection::cleanup);
    EXPECT_EQ(sectionSignals.count(), 1);
    EXPECT_EQ(store.string("navigation.section"), "cleanup");

    model.setConversationSort(ConversationSort::size);
    EXPECT_EQ(store.string("conversations.sort"), "size");
    model.setSelectedChatID(9);
    // Compares as JSON, so an id saved as the text "9" would not pass.
    EXPECT_EQ(store.value("selection.chat"), json(9));
    model.setSelectedCleanupChatID(11);
    EXPECT_EQ(store.value("selection.cleanupChat"), json(11));
    // Clearing a selection takes the key away instead of storing a null under it.
    model.setSelectedCleanupChatID(std::nullopt);
    EXPECT_FALSE(store.hasOwnValue("selection.cleanupChat"));

    // Fields that are not kept never reach the store, under any key.
    QSignalSpy storeSignals(&store, &SettingsStore::changed);
    model.setSearchText("coffee");
    model.setSearchTokens({{search::SearchQuery::Key::in, "family"}});
    model.setSelectedSearchHitID(4);
    model.setSelectedImportRunID(3);
    model.setInspectorShown(false);
    model.setConversationFilter("anna");
    EXPECT_EQ(storeSignals.count(), 0);
    EXPECT_EQ(model.searchText(), "coffee");
    // Removes the "family" token before the next spy is attached, so that this change is not in
    // its count.
    model.setSearchTokens({});

    QSignalSpy tokenSignals(&model, &NavigationModel::searchTokensChanged);
    model.setSearchTokens({{search::SearchQuery::Key::from, "anna"}});
    // An equal but separately built list: tokens are compared by value, so the count stays at one.
    model.setSearchTokens({{search::SearchQuery::Key::from, "anna"}});
    EXPECT_EQ(tokenSignals.count(), 1);
}

// The range is checked before rounding. 199.9 and 300.1 would round to 200 and 300 but are
// refused, while 251.5 is accepted and stored as 252. NaN is refused too.
TEST_F(NavigationTest, RecordingTheSidebarWidth) {
    store.set("layout.sidebarWidth", 250);
    NavigationModel model(store);
    struct Case {
        double width;
        // The rows share one model and one store, so their order matters: a refused width leaves
        // the value of the row before it, which is why 252 repeats.
        std::optional<double> storedAfter;
    };
    const Case cases[] = {
        {250.4, 250}, {251.5, 252}, {199.9, 252}, {300.1, 252}, {std::nan(""), 252}, {252.4, 252}, {252.9, 253}, {200, 200},
        {300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        model.recordSidebarWidth(c.width);
        EXPECT_EQ(store.number("layout.sidebarWidth"), c.storedAfter);
    }
    // The width in use at this launch stays as it was read.
    EXPECT_EQ(model.launchSidebarWidth(), 250);
}

TEST_F(NavigationTest, SearchIsActiveWithATokenOrTextThatIsNotOnlySpace) {
    NavigationModel model(store);
    // Includes U+2028, the line separator, so the test for blank text has to know Unicode spaces
    // and not just the ASCII ones.
    model.setSearchText(" \n\t\u2028 ");
    EXPECT_FALSE(model.isSearchActive());
    model.setSearchText(" x ");
    EXPECT_TRUE(model.isSearchActive());
    // The text is emptied first so that the token alone must make the search active.
    model.setSearchText("");
    model.setSearchTokens({{search::SearchQuery::Key::has, "link"}});
    EXPECT_TRUE(model.isSearchActive());
}

TEST_F(NavigationTest, OpeningAConversationEndsTheSearchAndReplacesTheAnchor) {
    NavigationModel model(store);
    // Starts away from conversations, so that the section change made by openConversation can be
    // seen.
    model.setSection(SidebarSection::attachments);
    model.setSearchText("coffee");
    model.setSearchTokens({{search::SearchQuery::Key::from, "anna"}});
    model.setSelectedSearchHitID(5);
    model.openConversation(12, archive::TranscriptAnchor::message(77));
    EXPECT_EQ(model.pendingTranscriptAnchor(), archive::TranscriptAnchor::message(77));
    // No anchor must also replace the old one. Otherwise message 77, asked for with chat 12, would
    // still be pending once chat 13 is open.
    model.openConversation(13, std::nullopt);
    EXPECT_EQ(model.section(), SidebarSection::conversations);
    EXPECT_EQ(model.selectedChatID(), 13);
    EXPECT_EQ(model.pendingTranscriptAnchor(), std::nullopt);
    EXPECT_EQ(model.searchText(), "");
    EXPECT_TRUE(model.searchTokens().empty());
    EXPECT_EQ(model.selectedSearchHitID(), std::nullopt);
    // Opening a conversation reaches the store as well, so the next launch would start in the same
    // section and chat.
    EXPECT_EQ(store.string("navigation.section"), "conversations");
    EXPECT_EQ(store.value("selection.chat"), json(13));
}

TEST(SidebarSection, TableOfSections) {
    struct Case {
        SidebarSection section;
        const char* raw;
        const char* title;
        const char* symbol;
        // Differs from the plain symbol for cleanup alone, which has a filled form.
        const char* selectedSymbol;
        SidebarGroup group;
        const char* goKeys;
    };
    const Case cases[] = {
        {SidebarSection::conversations, "conversations", "Conversations", "bubble.left.and.bubble.right",
         "bubble.left.and.bubble.right", SidebarGroup::archive, "Ctrl+1"},
        {SidebarSection::attachments, "attachments", "Attachments", "photo.on.rectangle.angled",
         "photo.on.rectangle.angled", SidebarGroup::archive, "Ctrl+2"},
        {SidebarSection::links, "links", "Links", "link", "link", SidebarGroup::archive, "Ctrl+3"},
        {SidebarSection::cleanup, "cleanup", "Cleanup", "arrow.down.right.and.arrow.up.left.circle",
         "arrow.down.right.and.arrow.up.left.circle.fill", SidebarGroup::phone, "Ctrl+4"},
        {SidebarSection::imports, "imports", "Imports", "tray.and.arrow.down", "tray.and.arrow.down",
         SidebarGroup::phone, "Ctrl+5"},
    };
    // Stops the test on a mismatch, since the loop below uses one index for both tables. A new
    // section therefore needs a row here.
    ASSERT_EQ(std::size(cases), allSidebarSections.size());
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.raw);
        // The position counts too: the rows stand in the order of allSidebarSections, which is
        // also the order of the Ctrl+1 to Ctrl+5 shortcuts.
        EXPECT_EQ(allSidebarSections[index], c.section);
        EXPECT_EQ(rawValue(c.section), c.raw);
        // The raw names are what the store holds. After a rename, a section stored under the old
        // name would fall back to conversations at launch.
        EXPECT_EQ(sidebarSectionFromRaw(c.raw), c.section);
        EXPECT_EQ(title(c.section), c.title);
        EXPECT_EQ(symbol(c.section, false), c.symbol);
        EXPECT_EQ(symbol(c.section, true), c.selectedSymbol);
        EXPECT_EQ(group(c.section), c.group);
        EXPECT_EQ(goShortcut(c.section).keySequence(), QKeySequence(QString::fromUtf8(c.goKeys)));
    }
    EXPECT_EQ(rawValue(SidebarGroup::archive), "Archive");
    EXPECT_EQ(rawValue(SidebarGroup::phone), "Phone");
    EXPECT_EQ(sections(SidebarGroup::archive),
              (std::vector{SidebarSection::conversations, SidebarSection::attachments, SidebarSection::links}));
    EXPECT_EQ(sections(SidebarGroup::phone), (std::vector{SidebarSection::cleanup, SidebarSection::imports}));
}

}  // namespace
}  // namespace cobaltmere::app
