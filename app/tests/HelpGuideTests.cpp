/*
 * Fixes the rules by which help texts become topics and topics are found again. Parsing splits a
 * Markdown text at its headings into numbered topics with slugs; lookup by slug, link routing and
 * search then work on that list, and are tested here on small texts parsed the same way. A topic's
 * id, the guide's name and the slug, ties these together: equality, link destinations and scores
 * go by it. Expected indexes and scores are worked out from the sample texts, so adding a heading
 * to one shifts the numbers after it.
 */
#include "Help/HelpGuide.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace cobaltmere::app {
namespace {

using GuideKind = HelpGuideKind;

// The number given as first goes to the first topic and the rest count on from it, which lets two
// texts share one numbering.
std::vector<HelpTopic> parsed(const char* text, GuideKind kind = GuideKind::help, int first = 0) {
    return HelpGuide::parse(kind, QString::fromUtf8(text), first);
}

// What a test expects of one topic: title, parent (nullptr for none), slug, body.
struct Expected {
    const char* title;
    const char* parent;
    const char* slug;
    const char* body;
};

struct ParseCase {
    const char* name;
    const char* text;
    std::vector<Expected> topics;
};

// Only "## " and "### " at the very start of a line, with the space, make a topic, and not inside
// a code fence; a fence left open hides headings to the end of the text. What stands before the
// first heading is dropped. Bodies lose blank space at both ends but keep it between paragraphs. A
// section called "contents", in any case, gives no topic itself, yet still serves as parent to the
// sub-topics under it.
TEST(HelpGuideParse, SplitsTextsIntoTopicsByTheHeadingRules) {
    // Slugs are lower-cased, signs are dropped, and each space becomes a hyphen with no merging.
    // So in the emoji case the lost emoji leaves its space as a leading hyphen, the lost dash
    // leaves two spaces and gives "--", and the kept hyphen between two spaces gives "---".
    // Accented and non-Latin letters stay. A sub-topic's slug starts with its parent's, and equal
    // titles get equal slugs.
    const ParseCase cases[] = {
        {"empty", "", {}},
        {"no headings", "Just a paragraph.\n# One sign\n#### Four\n  ## indented\n##no space\n", {}},
        {"sub-topic first", "### Alone\nbody", {{"Alone", nullptr, "alone", "body"}}},
        {"section and sub-topic",
         "intro dropped\n## Cleanup\n\n  First line\n\nmore  \n\n### Deleting safely\nSteps\n",
         {{"Cleanup", nullptr, "cleanup", "First line\n\nmore"},
          {"Deleting safely", "Cleanup", "cleanup-deleting-safely", "Steps"}}},
        {"empty title", "## \t \nx", {{"", nullptr, "", "x"}}},
        {"contents in any case",
         "## Contents\n- a\n## CONTENTS\n### Under it\nb\n## contents\n## Real\nc",
         {{"Under it", "CONTENTS", "contents-under-it", "b"}, {"Real", nullptr, "real", "c"}}},
        {"fence hides headings",
         "## Code\n```\n## not a heading\n### nor this\n```\nafter",
         {{"Code", nullptr, "code", "```\n## not a heading\n### nor this\n```\nafter"}}},
        {"unclosed fence", "## A\n```sh\n## B\ntext", {{"A", nullptr, "a", "```sh\n## B\ntext"}}},
        {"duplicate titles", "## Same\none\n## Same\ntwo", {{"Same", nullptr, "same", "one"}, {"Same", nullptr, "same", "two"}}},
        {"leading emoji and spaced hyphen",
         "## \xF0\x9F\x94\x92 Lock \xE2\x80\x93 up - now\n", {{"\xF0\x9F\x94\x92 Lock \xE2\x80\x93 up - now", nullptr, "-lock--up---now", ""}}},
        {"accents, scripts, punctuation",
         "## Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC What's new? 2FA: on\n",
         {{"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC What's new? 2FA: on", nullptr, "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-whats-new-2fa-on", ""}}},
        {"carriage returns", "## Windows line\r\nbody\r\n", {{"Windows line", nullptr, "windows-line", "body"}}},
        {"no-break space trimmed", "## \xC2\xA0Title\xC2\xA0\t\n", {{"Title", nullptr, "title", ""}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed as the FAQ from number 7, neither being the default, so a parser that ignored its
        // arguments would fail the checks of order, guide and id.
        const std::vector<HelpTopic> topics = parsed(c.text, GuideKind::faq, 7);
        // Must stop the case here: the loop below indexes both lists by the same number.
        ASSERT_EQ(topics.size(), c.topics.size());
        for (std::size_t i = 0; i < topics.size(); ++i) {
            const Expected& e = c.topics[i];
            EXPECT_EQ(topics[i].title, QString::fromUtf8(e.title));
            EXPECT_EQ(topics[i].parentTitle, e.parent ? std::optional(QString::fromUtf8(e.parent)) : std::nullopt);
            EXPECT_EQ(topics[i].slug, QString::fromUtf8(e.slug));
            EXPECT_EQ(topics[i].body, QString::fromUtf8(e.body));
            EXPECT_EQ(topics[i].order, 7 + static_cast<int>(i));
            EXPECT_EQ(topics[i].guide, GuideKind::faq);
            EXPECT_EQ(topics[i].id(), QStringLiteral("FAQ#") + QString::fromUtf8(e.slug));
        }
    }
}

TEST(HelpGuideParse, IdentityIsTheIdAlone) {
    const auto guide = parsed("## Same\none");
    const auto faq = parsed("## Same\ntwo", GuideKind::faq);
    const auto again = parsed("## Same\nthree\n### Sub\n");
    // Since equality looks at the id only, comparing two topics says nothing about their titles or
    // bodies; tests that care about those compare the fields.
    EXPECT_EQ(guide[0], again[0]);  // bodies differ, ids agree
    // The same slug in two guides gives "Guide#same" and "FAQ#same", which are different topics.
    EXPECT_FALSE(guide[0] == faq[0]);
    EXPECT_EQ(again[1].qualifiedTitle(), "Same: Sub");
    EXPECT_EQ(guide[0].qualifiedTitle(), "Same");
}

TEST(HelpGuideParse, BundledTopicsFallBackForAMissingGuideAndNumberAcrossBothTexts) {
    QTemporaryDir folder;
    // Opening for writing empties an existing file, so a second call with the same name replaces
    // the text. A failed assertion in here leaves only the lambda, not the test around it.
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(folder.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("FAQ.md", "## Q1\na\n## Q2\nb\n");
    std::vector<HelpTopic> topics = HelpGuide::bundledTopics(folder.path());
    // The notice about the missing guide takes number 0 and the two questions follow as 1 and 2,
    // so the numbering has no gap when the guide is absent.
    ASSERT_EQ(topics.size(), 3u);
    EXPECT_EQ(topics[0].title, "Help could not be loaded");
    EXPECT_EQ(topics[0].body, "This copy of Cobaltmere is missing its help guide. Reinstalling Cobaltmere puts it back.");
    EXPECT_EQ(topics[2].id(), "FAQ#q2");
    EXPECT_EQ(topics[2].order, 2);

    // The byte FF cannot occur in UTF-8, so the file exists but cannot be read as text; that
    // counts the same as a missing guide.
    write("HELP.md", "\xFF\xFE not UTF-8");
    EXPECT_EQ(HelpGuide::bundledTopics(folder.path())[0].title, "Help could not be loaded");

    // A guide that reads well but has no headings is not an error: it gives no topics and no
    // notice. A missing FAQ brings no notice either, so the list ends up empty.
    write("HELP.md", "no headings at all");
    QFile::remove(folder.filePath(QStringLiteral("FAQ.md")));
    EXPECT_TRUE(HelpGuide::bundledTopics(folder.path()).empty());
}

TEST(HelpGuideLookup, FindsExactSlugsThenUniqueSuffixes) {
    // Numbered from 0 in the order written, with sub-topics counted: "Moving" is 3 and 5, the two
    // "Same" are 6 and 7, "safely" is 8.
    const auto topics = parsed(
        "## Cleanup\n### Deleting safely\n## Storage\n### Moving\n## Export\n### Moving\n## Same\n## Same\n## safely\n");
    struct Case {
        const char* slug;
        const char* found;  // nullptr: nothing
        int index;
    } const cases[] = {
        {"cleanup-deleting-safely", "cleanup-deleting-safely", 1},
        {"deleting-safely", "cleanup-deleting-safely", 1},  // unique suffix
        {"safely", "safely", 8},                            // exact wins over suffixes
        {"moving", nullptr, -1},                            // two end so
        {"same", "same", 6},                                // the first of two equal slugs
        {"Cleanup", nullptr, -1},                           // case matters
        {"eleting-safely", nullptr, -1},                    // only after a hyphen
        {"", nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slug);
        const HelpTopic* topic = HelpGuide::topicFor(QString::fromUtf8(c.slug), topics);
        if (c.found == nullptr) {
            EXPECT_EQ(topic, nullptr);
        } else {
            ASSERT_NE(topic, nullptr);
            // Compares addresses, because topics 6 and 7 share an id and would pass as equal. The
            // pointer leads into the list handed in, so it is good only while that list lives
            // unchanged.
            EXPECT_EQ(topic, &topics[c.index]);
        }
    }
}

TEST(HelpGuideLinks, RoutesLinksByTheirPathAndFragment) {
    std::vector<HelpTopic> topics = parsed("## First\n## Cleanup\n### Deleting safely\n## x\n");
    // Starts at 4 because the guide's four topics hold 0 to 3. Both texts have a topic "x", so
    // only the file name in a link can tell them apart.
    const auto faq = parsed("## Question one\n## x\n", GuideKind::faq, 4);
    topics.insert(topics.end(), faq.begin(), faq.end());
    using D = HelpDestination;
    // A file name ties the search to one text, so "help.md#question-one" fails although the FAQ
    // has that slug, while a bare "#question-one" looks in both. Without a fragment the text's
    // first topic is meant. The file name may be in any case but must stand alone, without "./" or
    // a folder; the slug must match in case. Only web and mail addresses count as external, and an
    // unresolved link keeps its text as written.
    const std::pair<const char*, D> cases[] = {
        {"HELP.MD#x", D::topic("Guide#x")},
        {"help.md#x", D::topic("Guide#x")},
        {"faq.md#x", D::topic("FAQ#x")},
        {"Faq.md", D::topic("FAQ#question-one")},
        {"help.md", D::topic("Guide#first")},
        {"help.md#", D::topic("Guide#first")},
        {"#", D::topic("Guide#first")},
        {"", D::topic("Guide#first")},
        {"#deleting-safely", D::topic("Guide#cleanup-deleting-safely")},
        {"#question-one", D::topic("FAQ#question-one")},
        {"#X", D::unresolved("#X")},
        {"help.md#question-one", D::unresolved("help.md#question-one")},
        {"./help.md#x", D::unresolved("./help.md#x")},
        {"docs/faq.md", D::unresolved("docs/faq.md")},
        {"https://example.org/a#b", D::external("https://example.org/a#b")},
        {"HTTP://example.org", D::external("HTTP://example.org")},
        {"mailto:owner@example.org", D::external("mailto:owner@example.org")},
        {"file:///etc/passwd", D::unresolved("file:///etc/passwd")},
        {"javascript:alert(1)", D::unresolved("javascript:alert(1)")},
    };
    for (const auto& [link, expected] : cases) {
        SCOPED_TRACE(link);
        EXPECT_EQ(HelpGuide::destinationFor(QString::fromUtf8(link), topics), expected);
    }
    // With no FAQ topics there is no first one to lead to, so the link stays unresolved rather
    // than falling back to the guide.
    EXPECT_EQ(HelpGuide::destinationFor(QStringLiteral("faq.md"), parsed("## Only guide")),
              D::unresolved(QStringLiteral("faq.md")));
}

// Search: scores are worked out by hand from the rules (10 for a title hit, 5 more when the
// title's first word holds it, up to 3 for body occurrences; 1 for a body or parent-only hit).
class HelpSearch : public ::testing::Test {
protected:
    // The numbers at the right are the indexes the tests use; "Backups" and its sub-topic each
    // take one. Ids must stay unique here, because scores are read by id.
    std::vector<HelpTopic> topics = parsed(
        "## Deleting safely\ndelete delete\n"                        // 0
        "## Delete old copy\nnothing\n"                              // 1
        "## Moving the archive\nmove it; export export export export export\n"  // 2
        "## Export\nexport\n"                                        // 3
        "## Exporting a conversation\nplain\n"                       // 4
        "## Backups\n### Plain\nbody\n"                              // 5, 6
        "## Zebra\nbackup\n");                                       // 7

    // Gives 0 for a topic the search did not find, so absence and a score of 0 look the same to
    // the caller.
    int score(const char* query, int index) const {
        return HelpGuide::scores(topics, QString::fromUtf8(query)).value(topics[index].id(), 0);
    }
    // Topics that score nothing are left out of the ranking, so the whole list can be compared,
    // not just its start.
    std::vector<QString> rankedTitles(const char* query) const {
        std::vector<QString> titles;
        for (const HelpTopic& topic : HelpGuide::ranked(topics, QString::fromUtf8(query))) titles.push_back(topic.title);
        return titles;
    }
};

TEST_F(HelpSearch, ScoresHaveTheirExactValues) {
    struct Case {
        const char* query;
        int topic;
        int score;
    } const cases[] = {
        {"delete", 0, 17},          // stem "deleting" in title and first word, body twice
        {"delete", 1, 15},          // the word itself
        {"move", 2, 1},             // no stem under 5 characters: body only
        {"export", 2, 1},           // body only, however often
        {"export", 3, 16},          // 10 + 5 + 1
        {"Export!", 3, 16},         // case and punctuation do not matter
        {"EXPORT", 4, 15},          // "exporting" contains "export"
        {"export export", 3, 32},   // a repeated word counts twice
        {"how to export", 3, 16},   // stop words dropped
        {"backups", 6, 1},          // the parent title only
        {"plain", 6, 15},
        {"plain", 4, 1},
        {"port", 3, 16},            // substring: "port" in "export", title, first word and body
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + std::to_string(c.topic));
        EXPECT_EQ(score(c.query, c.topic), c.score);
    }
    // Five body occurrences add 3, not 5.
    const auto many = parsed("## Export\nexport export export export export\n");
    // 10 + 5 + 3: the title, its first word and the capped body count.
    EXPECT_EQ(HelpGuide::scores(many, QStringLiteral("export")).value(QStringLiteral("Guide#export")), 18);
}

TEST_F(HelpSearch, QueriesWithoutUsableWordsFindNothing) {
    // Words of a single letter are dropped along with punctuation, so "a b c" leaves nothing to
    // search for, which gives an empty result and not the whole help.
    for (const char* query : {"", "   ", "?!.,", "a b c", "t"}) {
        SCOPED_TRACE(query);
        EXPECT_TRUE(HelpGuide::scores(topics, QString::fromUtf8(query)).isEmpty());
        EXPECT_TRUE(rankedTitles(query).empty());
    }
    // Only stop words: they are searched after all ("how" 10 + 5, "to" 10).
    const auto stop = parsed("## How to begin\nx\n## Other\nhow\n");
    // "how" is the title's first word, 10 + 5; "to" is in the title but not first, 10 more; the
    // body "x" adds nothing, so 25. The second topic has only "how" in its body.
    EXPECT_EQ(HelpGuide::scores(stop, QStringLiteral("how to")).value(QStringLiteral("Guide#how-to-begin")), 25);
    EXPECT_EQ(HelpGuide::scores(stop, QStringLiteral("how to")).value(QStringLiteral("Guide#other")), 1);
    // "don't" is "don" and "t"; the "t" is too short.
    EXPECT_EQ(HelpGuide::scores(stop, QStringLiteral("don't")).size(), 0);
}

TEST_F(HelpSearch, RanksByScoreThenHelpOrder) {
    // The scores behind this order are 16, 15 and 1.
    EXPECT_EQ(rankedTitles("export"),
              (std::vector<QString>{"Export", "Exporting a conversation", "Moving the archive"}));
    // Equal scores (1 each) keep help order whatever the titles.
    EXPECT_EQ(rankedTitles("backup"), (std::vector<QString>{"Backups", "Plain", "Zebra"}));
    // Explains the order above: "Backups" leads with its title hit, and the tie is between
    // "Plain", found through its parent's title, and "Zebra", found in its body.
    EXPECT_EQ(score("backup", 5), 15);
    EXPECT_EQ(score("backup", 7), 1);
    // A title hit always outranks body-only hits.
    EXPECT_EQ(rankedTitles("delete").front(), "Deleting safely");
}

TEST(HelpSearchWords, SplitsAtEverythingButLettersAndNumbers) {
    // The single "t" is still returned here; leaving out words that short is the scoring's work.
    // Digits stay in a word, so "2FA" is one, and lower-casing covers accented letters too.
    EXPECT_EQ(HelpGuide::words(QStringLiteral("2FA don't re-import CAF\u00C9")),
              (QStringList{"2fa", "don", "t", "re", "import", "caf\u00E9"}));
    // A count only, so adding or removing a stop word means changing this number as well.
    EXPECT_EQ(HelpGuide::stopwords().size(), 30);
}

}  // namespace
}  // namespace cobaltmere::app
