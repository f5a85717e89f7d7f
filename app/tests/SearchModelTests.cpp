/*
 * Checks the model behind the search screen without an archive: text goes in through submit, waits
 * out a debounce, is queued on an executor and comes back as a page of hits. The executor runs a
 * queued search when the test says so, which lets a test hold a search back or finish two in the
 * wrong order. FakeSearcher stands in for the reader, noting each call and answering with whatever
 * page or exception the test sets. Results reach the model through the event loop, so the tests
 * wait or process events before they look. Grouping by conversation and the footer and issue texts
 * are checked on pages built by hand.
 */
#include "AppTestEnvironment.h"
#include "Archive/Reader/ArchiveReader.h"
#include "Archive/Search/CancellationError.h"
#include "Views/Search/SearchModel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace cobaltmere::app {
namespace {

using namespace std::chrono_literals;

using testing::waitFor;

// Without a chat ID the hit belongs to no chat, which the grouping test below relies on.
search::SearchHit hit(std::int64_t messageID, std::optional<std::int64_t> chatID = std::nullopt) {
    search::SearchHit made;
    made.messageID = messageID;
    made.chatID = chatID;
    return made;
}

// Records every call and answers with pages it is told to give.
struct FakeSearcher {
    struct Call {
        std::string text;
        std::int64_t offset;
    };
    // Guards calls and answer between the searcher and count().
    std::mutex mutex;
    std::vector<Call> calls;
    // The one hit's ID is the offset plus one, so a result shows which page it came from: offset 0
    // gives message 1.
    std::function<search::SearchPage(const std::string&, std::int64_t)> answer = [](const std::string&, std::int64_t offset) {
        search::SearchPage page;
        page.offset = offset;
        page.hits = {hit(offset + 1)};
        page.elapsed = 3ms;
        return page;
    };

    // The returned function points back at this object, which must outlive every search. It
    // ignores the stop token, so a search that was superseded still delivers its page and the
    // model itself has to drop it.
    SearchModel::Searcher searcher() {
        return [this](const std::string& text, std::int64_t offset, std::stop_token) {
            std::function<search::SearchPage(const std::string&, std::int64_t)> respond;
            {
                std::lock_guard lock(mutex);
                calls.push_back({text, offset});
                // The answer is copied under the lock and called after it is released, so a slow
                // answer does not hold up count().
                respond = answer;
            }
            return respond(text, offset);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

class SearchModelTest : public ::testing::Test {
protected:
    ManualReadExecutor executor;
    FakeSearcher fake;

    // Runs queued searches and delivers their results until the model is idle.
    void settle(SearchModel& model) {
        // The executor is run on every turn because a search may reach its queue only after the
        // debounce. Don't use this where the search ends cancelled or its reader closed: the model
        // then goes on searching and the wait would not be met.
        waitFor([&] {
            executor.runAll();
            return !model.isSearching();
        });
    }
};

TEST_F(SearchModelTest, TextWithBlanksSearchesOnce) {
    SearchModel model(0ms, executor);
    model.submit("  dinner ", fake.searcher());
    model.submit("dinner", fake.searcher());
    settle(model);
    // Both texts trim to "dinner", so the second submit starts no search of its own.
    EXPECT_EQ(fake.count(), 1u);
    EXPECT_EQ(model.issuedQueries(), 1);
    EXPECT_EQ(fake.calls[0].text, "dinner");
    EXPECT_EQ(model.appliedText(), "dinner");
    // The same text again, once applied, changes nothing.
    model.submit("dinner ", fake.searcher());
    EXPECT_FALSE(model.isSearching());
    EXPECT_EQ(model.issuedQueries(), 1);
}

TEST_F(SearchModelTest, TheDebounceDropsTheFirstText) {
    SearchModel model(300ms, executor);
    // The owner types on within the debounce: a precise timer of the test's own, due before the
    // model's, fires first however late a busy machine delivers them both.
    std::optional<std::size_t> searchedMeanwhile;
    QTimer typing;
    typing.setTimerType(Qt::PreciseTimer);
    typing.setSingleShot(true);
    QObject::connect(&typing, &QTimer::timeout, [&] {
        // Anything the model had queued too early would run here and be counted, so a count of 0
        // proves that "din" was still waiting.
        executor.runAll();
        searchedMeanwhile = fake.count();
        model.submit("dinner", fake.searcher());
    });
    // Started before the submit and due after 250 ms against the model's 300 ms, it leaves at
    // least 50 ms in which "dinner" can replace "din".
    typing.start(250ms);
    model.submit("din", fake.searcher());
    EXPECT_TRUE(model.isSearching());
    waitFor([&] { return searchedMeanwhile.has_value(); });
    EXPECT_EQ(searchedMeanwhile, 0u) << "nothing was searched meanwhile";
    settle(model);
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.calls[0].text, "dinner");
    EXPECT_EQ(model.issuedQueries(), 1);
}

TEST_F(SearchModelTest, EmptyTextCancelsAndClears) {
    SearchModel model(0ms, executor);
    model.submit("dinner", fake.searcher());
    settle(model);
    ASSERT_FALSE(model.hits().empty());
    model.submit("later", fake.searcher());
    // Waits until "later" is past the debounce and queued but not yet run, so that the blank text
    // has a search under way to cancel.
    waitFor([&] { return executor.pendingCount() == 1; });
    model.submit("  \n", fake.searcher());
    // The search that was under way ends unseen.
    executor.runAll();
    QCoreApplication::processEvents();
    EXPECT_TRUE(model.hits().empty());
    EXPECT_FALSE(model.hasMore());
    EXPECT_EQ(model.elapsed(), 0ns);
    EXPECT_FALSE(model.query());
    EXPECT_EQ(model.appliedText(), "");
    EXPECT_FALSE(model.isSearching());
    EXPECT_FALSE(model.error());
    // "dinner" and "later" were issued; the blank text clears the model without counting as a
    // query.
    EXPECT_EQ(model.issuedQueries(), 2);
}

TEST_F(SearchModelTest, OnlyTheNewestSearchApplies) {
    SearchModel model(0ms, executor);
    // The ID tells the searches apart: 1 for "first", 2 for any other text.
    fake.answer = [](const std::string& text, std::int64_t) {
        search::SearchPage page;
        page.hits = {hit(text == "first" ? 1 : 2)};
        return page;
    };
    model.submit("first", fake.searcher());
    // The first search has to be queued before the second text comes, or the debounce would simply
    // swap one text for the other and leave a single search.
    waitFor([&] { return executor.pendingCount() == 1; });
    model.submit("second", fake.searcher());
    waitFor([&] { return executor.pendingCount() == 2; });
    // The second search finishes first and the older one after it, the order in which a stale page
    // could overwrite a newer one.
    executor.runLast();
    executor.runNext();
    waitFor([&] { return !model.isSearching(); });
    // A few more turns of the event loop give the stale result the chance to arrive before the
    // hits are checked.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    ASSERT_EQ(model.hits().size(), 1u);
    EXPECT_EQ(model.hits()[0].messageID, 2);
    EXPECT_EQ(model.appliedText(), "second");
}

TEST_F(SearchModelTest, LoadMoreAppendsFromTheHeldCount) {
    SearchModel model(0ms, executor);
    // Offset 0 gives messages 1 and 2 and promises more; offset 2 gives 3 and 4 and ends the list.
    fake.answer = [](const std::string&, std::int64_t offset) {
        search::SearchPage page;
        page.offset = offset;
        page.hits = {hit(offset + 1), hit(offset + 2)};
        page.hasMore = offset == 0;
        return page;
    };
    model.loadMore(fake.searcher());  // nothing applied yet
    EXPECT_EQ(model.issuedQueries(), 0);
    model.submit("dinner", fake.searcher());
    model.loadMore(fake.searcher());  // still searching
    settle(model);
    EXPECT_EQ(model.issuedQueries(), 1);
    EXPECT_TRUE(model.hasMore());
    model.loadMore(fake.searcher());
    EXPECT_TRUE(model.isSearching());
    settle(model);
    ASSERT_EQ(fake.count(), 2u);
    // The next page starts at the number of hits already held, here 2.
    EXPECT_EQ(fake.calls[1].offset, 2);
    EXPECT_EQ(fake.calls[1].text, "dinner");
    ASSERT_EQ(model.hits().size(), 4u);
    EXPECT_EQ(model.hits()[3].messageID, 4);
    EXPECT_FALSE(model.hasMore());
    model.loadMore(fake.searcher());  // nothing more
    EXPECT_EQ(model.issuedQueries(), 2);
}

TEST_F(SearchModelTest, AFailureKeepsTheOldHitsAndTheNextSuccessClearsIt) {
    SearchModel model(0ms, executor);
    model.submit("dinner", fake.searcher());
    settle(model);
    // Copied before the failure, since the model's own hits are what is being checked.
    const std::vector<search::SearchHit> before = model.hits();
    const QString footer = model.footerText();
    fake.answer = [](const std::string&, std::int64_t) -> search::SearchPage { throw std::runtime_error("disk I/O error"); };
    model.submit("dinner plans", fake.searcher());
    settle(model);
    // The exception's own text ends up between the parentheses.
    EXPECT_EQ(model.error(), QStringLiteral("The search could not run (disk I/O error)."));
    EXPECT_EQ(model.hits(), before);
    EXPECT_EQ(model.appliedText(), "dinner");
    EXPECT_EQ(model.footerText(), footer);
    fake.answer = [](const std::string&, std::int64_t) { return search::SearchPage{}; };
    model.refresh(fake.searcher());
    settle(model);
    EXPECT_FALSE(model.error());
    // The refresh ran the text submitted last, not the one applied last: "dinner plans" had failed
    // and so was not applied until now.
    EXPECT_EQ(model.appliedText(), "dinner plans");
}

// A search whose reader the host closed or replaced is no failure; the refresh that the new
// generation brings runs it again.
TEST_F(SearchModelTest, AReplacedReaderIsRefreshedNotAFailure) {
    SearchModel model(0ms, executor);
    // Both rounds use the same model with different texts, "b" and then "a", because submitting a
    // text that is already applied would start nothing.
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "closed");
        fake.answer = [cancelled](const std::string&, std::int64_t) -> search::SearchPage {
            if (cancelled) throw search::CancellationError();
            throw archive::ArchiveReaderClosed();
        };
        const std::size_t calls = fake.count();
        model.submit(cancelled ? "a" : "b", fake.searcher());
        // settle would not return here, as the model still counts as searching after such an end.
        // The fake's call count tells that the search has run.
        waitFor([&] {
            executor.runAll();
            return fake.count() > calls;
        });
        // Its outcome arrives, and changes nothing.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        EXPECT_FALSE(model.error());
        EXPECT_TRUE(model.isSearching());
        fake.answer = [](const std::string&, std::int64_t) {
            search::SearchPage page;
            page.hits = {hit(9)};
            return page;
        };
        model.refresh(fake.searcher());
        settle(model);
        EXPECT_FALSE(model.error());
        ASSERT_EQ(model.hits().size(), 1u);
    }
}

TEST(SearchModelGroups, GroupsByConversationInOrderOfTheBestHit) {
    ManualReadExecutor executor;
    SearchModel model(0ms, executor);
    archive::ConversationSummary family;
    family.id = 10;
    // One conversation can span several chats. A hit in chat 11 therefore belongs to the group
    // with ID 10.
    family.chatIDs = {10, 11};
    family.name = "Family";
    archive::ConversationSummary sam;
    sam.id = 20;
    sam.chatIDs = {20};
    archive::ConversationSummary unfiled;
    unfiled.id = archive::ConversationSummary::unfiledID;
    unfiled.chatIDs = {-1};
    search::SearchPage page;
    // Hits 1 and 3 fall to 20, hits 2 and 6 to 10, hit 4 has no chat and goes to -1, and hit 5 to
    // 99. The first hit of a group sets its place, so the order is 20, 10, -1, 99.
    page.hits = {hit(1, 20), hit(2, 11), hit(3, 20), hit(4), hit(5, 99), hit(6, 10)};
    model.submit("x", [page](const std::string&, std::int64_t, std::stop_token) { return page; });
    waitFor([&] {
        executor.runAll();
        return !model.isSearching();
    });

    const std::vector<SearchResultGroup> groups = model.groups({family, sam, unfiled});
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].id, 20);
    EXPECT_EQ(groups[0].hits.size(), 2u);
    EXPECT_EQ(groups[1].id, 10);
    EXPECT_EQ(groups[1].conversation, family);
    ASSERT_EQ(groups[1].hits.size(), 2u);
    EXPECT_EQ(groups[1].hits[1].messageID, 6);
    EXPECT_EQ(groups[2].id, -1);
    EXPECT_EQ(groups[2].conversation, unfiled);
    EXPECT_EQ(groups[3].id, 99);
    // No listed conversation holds chat 99, so its hit keeps a group under the chat's own ID
    // instead of being lost.
    EXPECT_FALSE(groups[3].conversation);
    // Without an unfiled conversation listed, the group -1 has none.
    EXPECT_FALSE(model.groups({family, sam})[2].conversation);

    EXPECT_EQ(SearchModel::conversation(11, {family, sam, unfiled}), family);
    EXPECT_EQ(SearchModel::conversation(std::nullopt, {family, unfiled}), unfiled);
    EXPECT_FALSE(SearchModel::conversation(99, {family, sam, unfiled}));
}

TEST(SearchModelTexts, FooterAndIssueText) {
    struct Case {
        std::size_t hits;
        bool hasMore;
        std::chrono::nanoseconds elapsed;
        const char* footer;
    };
    // "result" is singular for exactly one hit with no more to come; a plus sign marks a count
    // that may grow. Times round to the nearest millisecond, so 2500 µs shows as 3 ms and 1400 µs
    // as 1 ms.
    const Case cases[] = {
        {1, false, 3ms, "1 result \u00B7 3 ms"},
        {1, true, 3ms, "1+ results \u00B7 3 ms"},
        {500, true, 48ms, "500+ results \u00B7 48 ms"},
        {1234, false, 2500us, "1,234 results \u00B7 3 ms"},
        {0, false, 1400us, "0 results \u00B7 1 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.footer);
        ManualReadExecutor executor;
        SearchModel model(0ms, executor);
        search::SearchPage page;
        for (std::size_t i = 0; i < c.hits; ++i) page.hits.push_back(hit(static_cast<std::int64_t>(i)));
        page.hasMore = c.hasMore;
        page.elapsed = c.elapsed;
        // Two filters have values the language rejects and are named in the issue text; "from:"
        // has no value and is passed over in silence.
        page.query = search::SearchQuery::parse("size:abc from: is:nope x", std::chrono::system_clock::now(),
                                                search::SearchCalendar("en_US", "UTC"));
        // The submitted text is a plain "x", so the issue text can come only from the query
        // carried by the page.
        model.submit("x", [page](const std::string&, std::int64_t, std::stop_token) { return page; });
        waitFor([&] {
            executor.runAll();
            return !model.isSearching();
        });
        EXPECT_EQ(model.footerText(), QString::fromUtf8(c.footer));
        EXPECT_EQ(model.issueText(), QStringLiteral("Ignored size:abc and is:nope, which the search does not understand."));
    }
    ManualReadExecutor executor;
    SearchModel model(0ms, executor);
    EXPECT_FALSE(model.issueText());
    search::SearchPage page;
    page.query = search::SearchQuery::parse("from: x", std::chrono::system_clock::now(), search::SearchCalendar("en_US", "UTC"));
    model.submit("x", [page](const std::string&, std::int64_t, std::stop_token) { return page; });
    waitFor([&] {
        executor.runAll();
        return !model.isSearching();
    });
    EXPECT_FALSE(model.issueText());  // an empty value alone is not worth a line
}

// Results read from an index that waits for its rebuild say so, in the same line as ignored
// filters, and the line goes once the index is rebuilt.
TEST_F(SearchModelTest, ResultsFromAnOldIndexSayTheyMayBeIncomplete) {
    SearchModel model(0ms, executor);
    // Builds a searcher whose page does or does not come from an old index. The flag is copied
    // into the inner function, which runs after this one has returned.
    const auto answer = [](bool old) {
        return [old](const std::string&, std::int64_t, std::stop_token) {
            search::SearchPage page;
            page.query = search::SearchQuery::parse("size:abc x", std::chrono::system_clock::now(), search::SearchCalendar("en_US", "UTC"));
            page.hits = {hit(1)};
            page.mayBeIncomplete = old;
            return page;
        };
    };
    model.submit("size:abc x", answer(true));
    settle(model);
    EXPECT_EQ(model.issueText(), QStringLiteral("Ignored size:abc, which the search does not understand. Results may be "
                                                "incomplete until the search index has been rebuilt."));
    // The text is unchanged and already applied, so a submit would do nothing; refresh runs it
    // again regardless.
    model.refresh(answer(false));
    settle(model);
    EXPECT_EQ(model.issueText(), QStringLiteral("Ignored size:abc, which the search does not understand."));
}

}  // namespace
}  // namespace cobaltmere::app
