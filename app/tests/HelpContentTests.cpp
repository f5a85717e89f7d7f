/*
 * Holds the shipped help texts against the program they describe: the slugs that screens ask for,
 * menu items, settings panes, release notes and the order of search hits. These tests load the
 * real topics through HelpGuide and compare their wording with live objects or with lists written
 * here, so renaming a menu item or a heading can fail them. The HelpBlocks tests instead feed
 * small handwritten inputs to HelpContent, which cuts a topic's body into blocks and picks symbols
 * and images.
 */
#include "Help/HelpContent.h"
#include "Help/HelpGuide.h"
#include "Help/ReleaseNote.h"

#include "App/CobaltmereCommands.h"
#include "App/CommandRouter.h"
#include "App/NavigationModel.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Support/LinuxWording.h"
#include "Support/SettingsStore.h"
#include "Views/Settings/SettingsPane.h"
#include "TestSupport/FixtureArchive.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace cobaltmere::app {
namespace {

using Block = HelpBlock;
using CK = HelpCalloutKind;

// Every slug a screen's help button, the first-run window or a settings pane asks for must
// find exactly one topic of the shipped texts.
TEST(ShippedHelp, EverySlugScreensRequestFindsExactlyOneTopic) {
    const std::vector<HelpTopic> topics = HelpGuide::bundledTopics();
    // Asserted before front() is used, which needs a topic to be there. It also keeps a nearly
    // empty load from passing.
    ASSERT_GT(topics.size(), 20u);
    // This is the title of the topic that bundledTopics puts in when the guide cannot be read, so
    // finding it first means the real guide was not loaded.
    EXPECT_NE(topics.front().title, "Help could not be loaded");
    for (const char* slug : {"full-disk-access", "making-a-backup-in-finder", "cleanup-deleting-safely",
                             "finding-names-for-numbers", "where-the-archive-lives-and-keeping-it-safe", "settings",
                             "messages-from-this-mac", "importing", "privacy", "connecting-ai-assistants-mcp"}) {
        SCOPED_TRACE(slug);
        const QString wanted = QString::fromUtf8(slug);
        // Counted by hand rather than through topicFor, which returns a single topic and so cannot
        // show that a slug is ambiguous.
        const auto exact = std::count_if(topics.begin(), topics.end(), [&](const HelpTopic& t) { return t.slug == wanted; });
        const auto suffixed = std::count_if(topics.begin(), topics.end(),
                                            [&](const HelpTopic& t) { return t.slug.endsWith(QLatin1Char('-') + wanted); });
        // An exact slug wins whatever else ends the same way, so 1 exact and 3 by suffix passes.
        // Without an exact one the suffix must be unique: 0 exact and 2 by suffix fails, and so do
        // 2 exact.
        EXPECT_TRUE(exact == 1 || (exact == 0 && suffixed == 1)) << exact << " exact, " << suffixed << " by suffix";
        EXPECT_NE(HelpGuide::topicFor(wanted, topics), nullptr);
    }
}

// The topic list names no place of the Mac in its headings, except those the wording table keeps
// because the topic explains them; the slugs stay as written, so links still find the topics.
TEST(ShippedHelp, HeadingsReadInLinuxWords) {
    const std::vector<HelpTopic> topics = HelpGuide::bundledTopics();
    for (const HelpTopic& topic : topics) {
        for (const QString& shown : {topic.title, topic.parentTitle.value_or(QString())}) {
            // The exemption goes by the text shown, so a title and its parent title are judged
            // separately. A topic without a parent contributes an empty string.
            if (keepsMacWords(shown)) continue;
            // A plain, case-sensitive substring search: a listed word is also found inside a
            // longer one.
            for (const QString& word : macOnlyWords()) EXPECT_FALSE(shown.contains(word)) << shown.toStdString();
        }
    }
    // Shows the two sides of the rule at once: the slug still says "this-mac" while the title has
    // been reworded.
    const HelpTopic* messages = HelpGuide::topicFor(QStringLiteral("messages-from-this-mac"), topics);
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(messages->title, QStringLiteral("Messages from a Mac"));
}

// Every link inside the shipped texts leads to a topic or outside, never nowhere; ids are unique.
TEST(ShippedHelp, LinksResolveAndIdsAreUnique) {
    const std::vector<HelpTopic> topics = HelpGuide::bundledTopics();
    QSet<QString> ids;
    // Captures what stands between "](" and ")" when it holds no space. An image's
    // "![text](name.png)" contains the same characters, which is why targets ending in .png are
    // skipped below.
    static const QRegularExpression link(QStringLiteral(R"(\]\(([^)\s]+)\))"));
    for (const HelpTopic& topic : topics) {
        // An id is the guide's name and the slug, so two equal headings at the same place in one
        // guide would clash. Scores are looked up by id, and a clash would merge the two topics
        // there.
        EXPECT_FALSE(ids.contains(topic.id())) << topic.id().toStdString();
        ids.insert(topic.id());
        for (auto match = link.globalMatch(topic.body); match.hasNext();) {
            const QString target = match.next().captured(1);
            if (target.endsWith(QLatin1String(".png"))) continue;
            // External addresses pass here by their form alone; nothing is fetched.
            EXPECT_NE(HelpGuide::destinationFor(target, topics).kind, HelpDestination::Kind::unresolved)
                << topic.id().toStdString() << " links to " << target.toStdString();
        }
    }
}

// Every "Menu › Item" the shipped texts name is an item of that menu, every "Settings › Pane" a
// pane, and the list of panes is the Settings window's own.
TEST(ShippedHelp, NamesOnlyMenuItemsAndSettingsPanesThatExist) {
    // The router is built from the navigation model and that from the settings, so the three stand
    // in this order and are destroyed in reverse.
    SettingsStore settings{std::filesystem::path()};
    NavigationModel navigation{settings};
    CommandRouter router{navigation, false};
    QMenuBar bar;
    // Run for its effect on the bar, whose menus are read back below; the test keeps no pointer to
    // the commands.
    new CobaltmereCommands(router, settings, {}, &bar);
    QStringList panes;
    // Kept in the order of allSettingsPanes, because the list in the help text is compared with it
    // as a sequence.
    for (const SettingsPane pane : allSettingsPanes) panes << title(pane);
    // Looks one level deep: a submenu gives its own entry's text, not the items inside it. An
    // unknown menu title gives an empty list, so the check that uses it fails and prints nothing
    // as the choices.
    const auto itemsOf = [&](const QString& menuTitle) {
        QStringList items;
        for (QAction* entry : bar.actions()) {
            if (entry->menu() == nullptr || entry->text() != menuTitle) continue;
            for (QAction* item : entry->menu()->actions()) items << item->text();
        }
        return items;
    };
    // Matches a bold path: "**Settings › Names**" gives "Settings" and "Names". Leaving asterisks
    // out of both parts keeps a match from running on into the next bold phrase. With three parts,
    // "A › B › C", the second capture is "B › C", which is then looked up as one item's text.
    static const QRegularExpression path(QStringLiteral(R"(\*\*([^*]+?) › ([^*]+?)\*\*)"));
    // Takes the list up to the first full stop, so a pane title must not contain one.
    static const QRegularExpression paneList(QStringLiteral(R"(holds the panes ([^.]+)\.)"));
    int named = 0;
    for (const HelpTopic& topic : HelpGuide::bundledTopics()) {
        for (auto match = path.globalMatch(topic.body); match.hasNext();) {
            const auto found = match.next();
            const QString first = found.captured(1);
            const QString second = found.captured(2);
            SCOPED_TRACE(topic.id().toStdString() + ": " + found.captured(0).toStdString());
            ++named;
            // Settings is a window with panes here, not a menu of the bar, so it is looked up in
            // the other list.
            if (first == QStringLiteral("Settings")) {
                EXPECT_TRUE(panes.contains(second));
            } else {
                EXPECT_TRUE(itemsOf(first).contains(second)) << itemsOf(first).join(", ").toStdString();
            }
        }
        if (const auto listed = paneList.match(topic.body); listed.hasMatch()) {
            QString names = listed.captured(1);
            // Turns "A, B and C" into "A, B, C" so that one separator splits it. A comma before
            // the "and" would leave "B," as a name and fail, and a pane title that itself contains
            // " and " would be cut in two.
            names.replace(QStringLiteral(" and "), QStringLiteral(", "));
            EXPECT_EQ(names.split(QStringLiteral(", ")), panes);
        }
    }
    // Guards the loop itself: if the separator or the bold marks changed and the pattern matched
    // nothing, the checks above would pass without having looked at anything.
    EXPECT_GT(named, 5);
}

// Help's Privacy section names every client of the network the program has, each by its own
// bold name, so none can be left out of the list the owner reads.
TEST(ShippedHelp, PrivacyNamesEveryNetworkClient) {
    const std::vector<HelpTopic> topics = HelpGuide::bundledTopics();
    const HelpTopic* privacy = HelpGuide::topicFor(QStringLiteral("privacy"), topics);
    ASSERT_NE(privacy, nullptr);
    // The asterisks are part of the search, so a passing mention in plain text does not count. The
    // list is written by hand: a new network client is checked only once its bold name is added
    // here.
    for (const char* client : {"**Updates**", "**Crash reports**", "**The assistants' server**", "**A language model**",
                               "**Microsoft 365**"}) {
        EXPECT_TRUE(privacy->body.contains(QString::fromUtf8(client))) << client << " in\n" << privacy->body.toStdString();
    }
    EXPECT_TRUE(privacy->body.contains(QStringLiteral("Microsoft Graph")));
    EXPECT_TRUE(privacy->body.contains(QStringLiteral("**Settings › Names**")));
}

// A release note that promises a help section ("a new help section, Badges and icons, …") names
// one the shipped help has.
TEST(ShippedHelp, EveryHelpSectionAReleaseNoteNamesExists) {
    const std::vector<HelpTopic> topics = HelpGuide::bundledTopics();
    // The name starts at a capital and ends before the first comma, full stop, semicolon or colon:
    // "a new help section, Badges and icons, …" gives "Badges and icons". Words that follow the
    // name without such a mark would be taken as part of it.
    static const QRegularExpression named(QStringLiteral(R"(help section,? ([A-Z][^,.;:]*))"));
    int promised = 0;
    for (const ReleaseNote& note : ReleaseNote::all()) {
        // The highlight is searched along with the changes, since either may promise a section.
        QStringList texts{note.highlight};
        for (const ReleaseNote::Change& change : note.changes) texts << change.text;
        for (const QString& text : texts) {
            for (auto match = named.globalMatch(text); match.hasNext();) {
                const QString title = match.next().captured(1).trimmed();
                ++promised;
                const bool found = std::any_of(topics.begin(), topics.end(), [&](const HelpTopic& topic) {
                    return topic.title == title || topic.qualifiedTitle() == title;
                });
                EXPECT_TRUE(found) << note.version.toStdString() << " names the help section " << title.toStdString();
            }
        }
    }
    // At least one promise must be found, or a pattern that no longer fits the notes' wording
    // would pass unnoticed.
    EXPECT_GE(promised, 1);
    // The note says searching the help for badge, seal or cloud finds the section.
    const HelpTopic* badges = HelpGuide::topicFor(QStringLiteral("badges-and-icons"), topics);
    ASSERT_NE(badges, nullptr);
    for (const char* word : {"badge", "seal", "cloud"}) {
        // A topic that does not match is absent from the scores, so the default of 0 makes it fail
        // here.
        EXPECT_GT(HelpGuide::scores(topics, QString::fromUtf8(word)).value(badges->id(), 0), 0) << word;
    }
}

// Help tells the owner in which order a search lists its hits; the search lists them so.
TEST(ShippedHelp, SearchingDescribesTheOrderTheSearchGives) {
    const std::vector<HelpTopic> topics = HelpGuide::bundledTopics();
    // Looked up by title, not slug; the assertion below must come before the iterator is
    // dereferenced.
    const auto searching =
        std::find_if(topics.begin(), topics.end(), [](const HelpTopic& topic) { return topic.title == "Searching"; });
    ASSERT_NE(searching, topics.end());
    EXPECT_TRUE(searching->body.contains("the best matches come first")) << searching->body.toStdString();
    EXPECT_TRUE(searching->body.contains("filters alone lists its hits newest first"));
    // The wrong claim differs by one word from the right one above ("the hits" against "its
    // hits"), so the two checks do not contradict each other.
    EXPECT_FALSE(searching->body.contains("lists the hits newest first"));

    testsupport::FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "chat-dinner"});
    fixture.defaultImportID();
    // The two messages are made to disagree: the older holds nothing but "dinner", three times,
    // while the newer, 100,000 seconds later, has it once among sixteen words. Ranking by match
    // and ranking by date therefore give opposite orders, and neither can pass for the other.
    const std::int64_t best = fixture.addMessage(
        {.guid = "older", .chatID = chat, .date = 1'700'000'000.0, .text = u"dinner dinner dinner"});
    const std::int64_t newest = fixture.addMessage(
        {.guid = "newer", .chatID = chat, .date = 1'700'100'000.0,
         .text = u"we could have dinner after the long walk home along the river if it stays dry"});
    archive::ArchiveReader reader(fixture.root());
    // Keeps the hits in the order the page lists them, which is what is being compared.
    const auto idsOf = [](const search::SearchPage& page) {
        std::vector<std::int64_t> ids;
        for (const search::SearchHit& hit : page.hits) ids.push_back(hit.messageID);
        return ids;
    };
    EXPECT_EQ(idsOf(reader.search("dinner", 0, 10)), (std::vector<std::int64_t>{best, newest}));
    // A filter with no search word gives nothing to rank by, so date decides. The cut-off lies
    // after both messages, so both are still listed and only their order changes.
    EXPECT_EQ(idsOf(reader.search("before:2030-01-01", 0, 10)), (std::vector<std::int64_t>{newest, best}));
}

// The transcript shows the iPhone with a slash only for messages a finished Cleanup checklist
// found removed from the phone (PhonePresence): the help says so, not that every message gone
// from the phone carries it.
TEST(ShippedHelp, TheRemovedFromThePhoneMarkSaysWhenItShows) {
    const std::vector<HelpTopic> topics = HelpGuide::bundledTopics();
    QString row;
    for (const HelpTopic& topic : topics) {
        for (const QString& line : topic.body.split('\n')) {
            // Takes the table row by its first cell, at the very start of a line. Only this row is
            // checked below, so the same words elsewhere in the help do not satisfy the test; if
            // several rows began so, the last would be used.
            if (line.startsWith("| An iPhone with a slash |")) row = line;
        }
    }
    ASSERT_FALSE(row.isEmpty());
    EXPECT_TRUE(row.contains("Cleanup checklist")) << row.toStdString();
    EXPECT_TRUE(row.contains("any other way has no mark")) << row.toStdString();
}

// A marker opens a callout only when it is alone on its line. Inside one, a line that starts with
// ">" belongs to it, less one space after the sign, so a second marker there becomes text: "a",
// "[!TIP]", "b". A line that starts otherwise ends it, even an indented "  > more"; an indented
// marker therefore closes one callout and opens the next.
TEST(HelpBlocks, CutsBodiesIntoMarkdownAndCallouts) {
    struct Case {
        const char* name;
        const char* body;
        // Markdown between callouts is trimmed and dropped when blank, so "\n  \n\n" gives no
        // blocks; a callout is kept even when its text is empty.
        std::vector<Block> blocks;
    } const cases[] = {
        {"tip between", "Intro\n\n> [!TIP]\n> Use search.\n\nMore",
         {Block::markdown("Intro"), Block::calloutOf(CK::tip, "Use search."), Block::markdown("More")}},
        {"any case, caution is a warning", "> [!tip]\n> a\nb\n> [!CAUTION]\n> c",
         {Block::calloutOf(CK::tip, "a"), Block::markdown("b"), Block::calloutOf(CK::warning, "c")}},
        {"text after marker is a quote", "> [!NOTE] Remember this", {Block::markdown("> [!NOTE] Remember this")}},
        {"empty callout", "> [!IMPORTANT]\nnext", {Block::calloutOf(CK::important, ""), Block::markdown("next")}},
        {"callout ending the body", "x\n> [!NOTE]", {Block::markdown("x"), Block::calloutOf(CK::note, "")}},
        {"second marker joins the first", "> [!NOTE]\n> a\n> [!TIP]\n> b", {Block::calloutOf(CK::note, "a\n[!TIP]\nb")}},
        {"indented marker closes and opens", "> [!NOTE]\n> a\n   > [!TIP]\n> b",
         {Block::calloutOf(CK::note, "a"), Block::calloutOf(CK::tip, "b")}},
        {"indented continuation ends it", "> [!NOTE]\n> a\n  > more", {Block::calloutOf(CK::note, "a"), Block::markdown("> more")}},
        {"one space removed", "> [!NOTE]\n>text\n>   x\n> y", {Block::calloutOf(CK::note, "text\n  x\ny")}},
        {"empty", "", {}},
        {"blank lines", "\n  \n\n", {}},
        {"marker inside a fence still opens", "```\n> [!TIP]\n> x\n```",
         {Block::markdown("```"), Block::calloutOf(CK::tip, "x"), Block::markdown("```")}},
        {"no exclamation mark", "> [NOTE]\n> x", {Block::markdown("> [NOTE]\n> x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HelpContent::blocks(QString::fromUtf8(c.body)), c.blocks);
    }
}

TEST(HelpBlocks, SymbolsBrandMarkAndWhatsNewWords) {
    // Sets the slug alone, so the symbol and the brand mark must follow from it without a title or
    // a body.
    const auto topic = [](const char* slug) {
        HelpTopic t;
        t.slug = QString::fromUtf8(slug);
        return t;
    };
    // The first two pairs fix a precedence: both slugs begin with "privacy", and the longer must
    // get its own symbol rather than the general one. Slugs that fit no rule, the empty one
    // included, get "doc.text".
    const std::pair<const char*, const char*> symbols[] = {
        {"privacy-ai-assistants-and-your-privacy", "lock.shield"},
        {"privacy", "eye.slash"},
        {"cleanup-deleting-safely", "checkmark.shield"},
        {"getting-started-what-cobaltmere-is", "archivebox"},
        {"nothing-known", "doc.text"},
        {"", "doc.text"},
    };
    for (const auto& [slug, symbol] : symbols) EXPECT_EQ(HelpContent::symbolFor(topic(slug)), symbol) << slug;
    EXPECT_TRUE(HelpContent::usesBrandMark(topic("getting-started-what-cobaltmere-is")));
    // The phrase counts inside a longer slug too, with words before it or after it; the product's
    // name alone, below, is not enough.
    EXPECT_TRUE(HelpContent::usesBrandMark(topic("what-cobaltmere-is-not")));
    EXPECT_TRUE(HelpContent::usesBrandMark(topic("about-cobaltmere")));
    EXPECT_FALSE(HelpContent::usesBrandMark(topic("cobaltmere")));

    for (const char* query : {"What's new?", "UPDATE", "release notes", "latest"}) {
        EXPECT_TRUE(HelpContent::whatsNewMatches(QString::fromUtf8(query))) << query;
    }
    // Whole words count, not parts of them: "UPDATE" matches above, but "updates" does not, and
    // "renew" is not taken for "new".
    for (const char* query : {"", "newest features", "updates", "renew"}) {
        EXPECT_FALSE(HelpContent::whatsNewMatches(QString::fromUtf8(query))) << query;
    }
}

TEST(HelpBlocks, ImageLinksFindOnlyBundledFiles) {
    // The shipped texts' folder; an unknown name and a web address find nothing.
    EXPECT_EQ(HelpContent::bundledImagePath(QUrl(QStringLiteral("https://example.org/shot.png"))), std::nullopt);
    EXPECT_EQ(HelpContent::bundledImagePath(QUrl(QStringLiteral("shots/not-a-screenshot"))), std::nullopt);
    EXPECT_EQ(HelpContent::bundledImagePath(QUrl()), std::nullopt);
    // A file the resources hold, found by name alone, with "png" supplied.
    EXPECT_EQ(HelpContent::bundledImagePath(QUrl(QStringLiteral("HELP.md"))), std::optional(QStringLiteral(":/help/HELP.md")));
    // The scheme and the folders are dropped and only the last name is looked up, so the answer is
    // the bundled FAQ.md and not the file the address points to.
    EXPECT_EQ(HelpContent::bundledImagePath(QUrl(QStringLiteral("file:///elsewhere/FAQ.md"))),
              std::optional(QStringLiteral(":/help/FAQ.md")));
}

}  // namespace
}  // namespace cobaltmere::app
