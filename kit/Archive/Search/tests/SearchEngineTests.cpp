#include "Archive/Search/SearchEngine.h"

#include "Archive/Search/tests/SearchArchive.h"
#include "Archive/Search/tests/SearchTestTime.h"
#include "MessageSource/UnicodeText.h"
#include "SQLiteKit/SQLiteError.h"
#include "TestSupport/Thrown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace cobaltmere::search {
namespace {

using namespace std::chrono_literals;
using sqlitekit::SQLiteError;
using testing::SearchArchive;

using testing::parsed;
using testing::utcCalendar;

// A statement that counts for minutes and returns no row, unless it is interrupted. Same
// columns as a search.
void makeSlow(SearchSQL& statement) {
    statement.sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000000) "
        "SELECT i AS message_id, NULL AS guid, NULL AS chat_id, NULL AS date, NULL AS is_from_me, "
        "NULL AS sender_handle_id, NULL AS service, NULL AS kind, NULL AS version_id, NULL AS text, "
        "NULL AS body_state, NULL AS rank FROM n WHERE i < 0 LIMIT ? OFFSET ?";
    statement.bindings.erase(statement.bindings.begin(), statement.bindings.end() - 2);
}

// One archive for all engine tests, searched through its own read-only connection.
class SearchEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { archive_ = new SearchArchive(); }
    static void TearDownTestSuite() { delete archive_; }

    void SetUp() override {
        reader_ = archive_->fixture.openReadOnly();
        engine_ = std::make_unique<SearchEngine>(reader_->connection);
    }
    void TearDown() override {
        engine_.reset();
        reader_.reset();
    }

    static std::vector<std::int64_t> ids(const SearchPage& page) {
        std::vector<std::int64_t> found;
        for (const SearchHit& hit : page.hits) found.push_back(hit.messageID);
        return found;
    }
    static std::vector<std::int64_t> messages(std::initializer_list<int> numbers) {
        std::vector<std::int64_t> found;
        for (const int n : numbers) found.push_back(archive_->m[n]);
        return found;
    }

    static inline SearchArchive* archive_ = nullptr;
    std::unique_ptr<archive::Archive> reader_;
    std::unique_ptr<SearchEngine> engine_;
};

TEST_F(SearchEngineTest, EmptyQueryOrNoRoomGivesTheEmptyPageWithoutQueueing) {
    std::atomic<int> steps = 0;
    engine_->setWillStep([&] { ++steps; });
    EXPECT_EQ(engine_->search(SearchQuery{}, 40, 10), SearchPage::empty(SearchQuery{}));
    EXPECT_EQ(engine_->search(parsed("* \" ( )"), 40, 10), SearchPage::empty(parsed("* \" ( )")));
    EXPECT_EQ(engine_->search(parsed("dinner"), 40, 0), SearchPage::empty(parsed("dinner")));
    EXPECT_EQ(engine_->search(parsed("dinner"), 0, -3), SearchPage::empty(parsed("dinner")));
    EXPECT_EQ(steps, 0);
}

TEST_F(SearchEngineTest, PagesThroughResultsWithHasMore) {
    const SearchQuery query = parsed("in:family");  // 14, 13, 5, 2, 1
    const SearchPage first = engine_->search(query, 0, 2);
    EXPECT_EQ(ids(first), messages({14, 13}));
    EXPECT_TRUE(first.hasMore);
    EXPECT_EQ(first.offset, 0);
    EXPECT_EQ(first.nextOffset(), 2);
    EXPECT_EQ(first.query, query);
    const SearchPage last = engine_->search(query, 2, 3);
    EXPECT_EQ(ids(last), messages({5, 2, 1}));  // exactly the limit: nothing more
    EXPECT_FALSE(last.hasMore);
    EXPECT_EQ(last.nextOffset(), 5);
    const SearchPage beyond = engine_->search(query, 5, 3);
    EXPECT_TRUE(beyond.hits.empty());
    EXPECT_FALSE(beyond.hasMore);
    // A negative offset counts as the start; a limit beyond every count does not overflow.
    EXPECT_EQ(ids(engine_->search(query, -7, std::numeric_limits<std::int64_t>::max())),
              messages({14, 13, 5, 2, 1}));
}

TEST_F(SearchEngineTest, HitsCarryTheirRowsAndSnippets) {
    const auto started = std::chrono::steady_clock::now();
    const SearchPage page = engine_->search("photo attached", 0, 10, testing::utc(2024, 6, 1), utcCalendar());
    const auto took = std::chrono::steady_clock::now() - started;
    // Message 3's text, and the tapback quoting it.
    ASSERT_EQ(page.hits.size(), 2u);
    const SearchHit* photo = page.hits[0].messageID == archive_->m[3] ? &page.hits[0] : &page.hits[1];
    EXPECT_EQ(photo->messageID, archive_->m[3]);
    EXPECT_EQ(photo->guid.rawValue(), "m3");
    EXPECT_EQ(photo->chatID, archive_->annaChat);
    EXPECT_EQ(photo->date, SearchHit::Instant(std::chrono::seconds(static_cast<std::int64_t>(SearchArchive::day(3)))));
    EXPECT_FALSE(photo->isFromMe);
    EXPECT_EQ(photo->senderHandleID, archive_->anna);
    EXPECT_EQ(photo->service, "iMessage");
    EXPECT_EQ(photo->kind, "text");
    EXPECT_TRUE(photo->versionID.has_value());
    EXPECT_EQ(photo->bodyState, "ok");
    EXPECT_EQ(photo->text, u"photo  attached");  // the placeholder removed
    EXPECT_EQ(photo->snippet.marked(), u"\u27E6photo\u27E7  \u27E6attached\u27E7");
    ASSERT_TRUE(photo->rank.has_value());
    EXPECT_LT(*photo->rank, 0.0);
    // The time the search itself took: some, and no more than the whole call.
    EXPECT_GT(page.elapsed, 0ns);
    EXPECT_LE(page.elapsed, took);
}

TEST_F(SearchEngineTest, FiltersOnlyHitsHaveNoRankNoMatchesAndMayLackAVersion) {
    const SearchPage page = engine_->search(parsed("from:anna in:family"), 0, 10);
    EXPECT_EQ(ids(page), messages({14, 13, 5, 1}));
    EXPECT_EQ(page.hits[0].versionID, std::nullopt);  // 14 has no version
    EXPECT_EQ(page.hits[0].text, std::nullopt);
    EXPECT_EQ(page.hits[0].snippet, SearchSnippet::empty());
    EXPECT_EQ(page.hits[3].text, u"Dinner at seven");
    for (const SearchHit& hit : page.hits) {
        EXPECT_EQ(hit.rank, std::nullopt);
        EXPECT_FALSE(hit.snippet.hasMatch());
    }
}

TEST_F(SearchEngineTest, NullColumnsReadAsTheirDefaults) {
    engine_->setStatementRewriter([](SearchSQL& statement) {
        statement.sql = "SELECT NULL AS message_id, NULL AS guid, NULL AS date, NULL AS is_from_me LIMIT ? OFFSET ?";
        statement.bindings.erase(statement.bindings.begin(), statement.bindings.end() - 2);
    });
    const SearchPage page = engine_->search(parsed("dinner"), 0, 10);
    ASSERT_EQ(page.hits.size(), 1u);
    EXPECT_EQ(page.hits[0], SearchHit{});
}

TEST_F(SearchEngineTest, QueriesAndTheIndexFoldAlike) {
    for (const std::string_view text : {"strasse", "STRASSE", "Stra\u00DFe", "cafe", "Caf\u00E9", "abc", "\uFF41\uFF42\uFF43"}) {
        EXPECT_EQ(ids(engine_->search(parsed(text), 0, 10)), messages({15})) << text;
    }
}

// Words that differ only by their marks, words written without spaces or with particles, flags
// and joined emoji, each in a message of its own; every query finds only its own messages and
// marks the word it found.
TEST(SearchEngineWords, MarksMakeOtherWordsAndEveryWordIsFoundWhereItStands) {
    const char16_t* const messages[] = {
        u"バスで行きます",            // 1: bus
        u"パスポートを忘れた",        // 2: passport
        u"ハスの花がきれい",          // 3: lotus
        u"ガラスが割れた",            // 4: glass
        u"カラスが鳴いている",        // 5: crow
        u"ฉันชอบกินข้าวผัดกุ้ง",           // 6: rice
        u"เสื้อสีขาวสวย",               // 7: white
        u"ดูข่าวทุกวัน",                // 8: watch the news
        u"เขาไปทำงาน",               // 9: he
        u"เข้ามาก่อน",                 // 10: come in
        u"อากาศดีมาก",               // 11: good
        u"ไปดูหนัง",                  // 12: watch a film
        u"ကားအသစ်ဝယ်တယ်",           // 13: car
        u"ကျေးဇူးတင်ပါတယ်",           // 14: thank you
        u"ទាពីរក្បាល",                // 15: duck
        u"ខ្ញុំចង់ទៅភ្នំពេញ",             // 16: go, in a sentence
        u"कल मिलते हैं",               // 17: tomorrow
        u"कुल कितना हुआ",             // 18: total
        u"Café au lait",              // 19
        u"ຂອບໃຈຫຼາຍໆ",                // 20: thank you, in a sentence
        u"서울에서 만나요",           // 21: in Seoul
        u"Trip 🇺🇸🇯🇵",                // 22: two flags
        u"Family 👨‍👩‍👧 photo",           // 23: a joined family
        u"北京₽",                     // 24: a symbol after Han
        u"ありがとう₿",               // 25: a symbol after Kana
        u"🇸🇯 Svalbard",              // 26: the flag two flags meet on
    };
    struct Case {
        const char* query;
        std::vector<int> found;
        const char* marked;  // the word marked in each hit's snippet
    };
    const Case cases[] = {
        {"バス", {1}, "バス"},
        {"パス", {2}, "パス"},
        {"ハス", {3}, "ハス"},
        {"ガラス", {4}, "ガラス"},
        {"カラス", {5}, "カラス"},
        {"ข้าว", {6}, "ข้าว"},
        {"ขาว", {7}, "ขาว"},
        {"ข่าว", {8}, "ข่าว"},
        {"เขา", {9}, "เขา"},
        {"เข้า", {10}, "เข้า"},
        {"ดี", {11}, "ดี"},
        {"ดู", {8, 12}, "ดู"},
        {"ကား", {13}, "ကား"},
        {"ကျေးဇူး", {14}, "ကျေးဇူး"},
        {"ទា", {15}, "ទា"},
        {"ទៅ", {16}, "ទៅ"},
        {"कल", {17}, "कल"},
        {"कुल", {18}, "कुल"},
        {"cafe", {19}, "Café"},
        {"café", {19}, "Café"},
        {"ຂອບໃຈ", {20}, "ຂອບໃຈ"},
        {"서울", {21}, "서울에서"},
        {"🇸🇯", {26}, "🇸🇯"},
        {"🇺🇸", {22}, "🇺🇸"},
        {"👨‍👩‍👧", {23}, "👨‍👩‍👧"},
        {"👩", {}, ""},
        {"北京₽", {24}, "北京"},
        {"ありがとう₿", {25}, "ありがとう"},
    };

    testsupport::FixtureArchive fixture;
    std::vector<std::int64_t> ids{0};
    for (const char16_t* text : messages) {
        ids.push_back(fixture.addMessage({.guid = "w" + std::to_string(ids.size()), .text = text}));
    }
    const auto reader = fixture.openReadOnly();
    SearchEngine engine(reader->connection);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const SearchPage page = engine.search(parsed(c.query), 0, 50);
        std::vector<std::int64_t> found;
        for (const SearchHit& hit : page.hits) {
            found.push_back(hit.messageID);
            const std::u16string marked = u"\u27E6" + messagesource::toUTF16(c.marked) + u"\u27E7";
            EXPECT_NE(hit.snippet.marked().find(marked), std::u16string::npos) << messagesource::toUTF8(hit.snippet.marked());
        }
        std::sort(found.begin(), found.end());
        std::vector<std::int64_t> expected;
        for (const int n : c.found) expected.push_back(ids[static_cast<std::size_t>(n)]);
        EXPECT_EQ(found, expected);
    }
}

TEST_F(SearchEngineTest, DatabaseFailuresPassUnchanged) {
    engine_->setStatementRewriter([](SearchSQL& statement) { statement.sql = "SELECT * FROM no_such_table"; });
    const auto error = testsupport::thrown<SQLiteError>([&] { engine_->search(parsed("dinner"), 0, 10); });
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.sql(), "SELECT * FROM no_such_table");
    // The engine goes on working afterwards.
    engine_->setStatementRewriter({});
    EXPECT_EQ(engine_->search(parsed("dinner"), 0, 10).hits.size(), 3u);
}

// The cancellation table, moment by moment.

TEST_F(SearchEngineTest, CancelledBeforeTheCallFailsWithoutAToken) {
    std::stop_source stop;
    stop.request_stop();
    std::atomic<int> steps = 0;
    engine_->setWillStep([&] { ++steps; });
    EXPECT_THROW(engine_->search(parsed("dinner"), 0, 10, stop.get_token()), CancellationError);
    // Even a search that would be answered at once.
    EXPECT_THROW(engine_->search(SearchQuery{}, 0, 10, stop.get_token()), CancellationError);
    EXPECT_EQ(steps, 0);
}

TEST_F(SearchEngineTest, CancelWhileStepping) {
    engine_->setStatementRewriter(makeSlow);
    std::promise<void> stepping;
    engine_->setWillStep([&] { stepping.set_value(); });
    std::stop_source stop;
    auto search = std::async(std::launch::async, [&] { return engine_->search(parsed("dinner"), 0, 10, stop.get_token()); });
    stepping.get_future().wait();
    std::this_thread::sleep_for(20ms);  // well inside the statement
    const auto cancelled = std::chrono::steady_clock::now();
    stop.request_stop();
    EXPECT_THROW(search.get(), CancellationError);
    // The statement would count for minutes; the interrupt ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
}

TEST_F(SearchEngineTest, CancelAfterTheLastCheckButBeforeSteppingStillFails) {
    // The interrupt finds no statement active yet; the statement runs, and the check after
    // stepping catches the mark.
    std::stop_source stop;
    engine_->setWillStep([&] { stop.request_stop(); });
    EXPECT_THROW(engine_->search(parsed("dinner"), 0, 10, stop.get_token()), CancellationError);
    engine_->setWillStep({});
    EXPECT_EQ(engine_->search(parsed("dinner"), 0, 10).hits.size(), 3u);
}

TEST_F(SearchEngineTest, CancelBeforeASlowStatementStepsStillEndsIt) {
    // The interrupt finds no statement active yet and SQLite forgets it; the statement makes
    // no row to check the mark after, so the interrupt must come again while it steps.
    engine_->setStatementRewriter(makeSlow);
    std::stop_source stop;
    engine_->setWillStep([&] { stop.request_stop(); });
    auto search = std::async(std::launch::async, [&] { return engine_->search(parsed("dinner"), 0, 10, stop.get_token()); });
    if (search.wait_for(1min) != std::future_status::ready) {
        engine_.reset();  // ends the search, so the test can end
        FAIL() << "the cancelled statement went on stepping";
    }
    EXPECT_THROW(search.get(), CancellationError);
}

TEST_F(SearchEngineTest, CancelWhileWaitingNeverStepsAndLeavesTheRunningOneAlone) {
    // The first search holds the worker until the test lets it go.
    std::promise<void> firstStepping;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> steps = 0;
    engine_->setWillStep([&] {
        if (++steps == 1) {
            firstStepping.set_value();
            released.wait();
        }
    });
    auto first = std::async(std::launch::async, [&] { return engine_->search(parsed("dinner"), 0, 10); });
    firstStepping.get_future().wait();

    std::stop_source stop;
    auto second = std::async(std::launch::async, [&] { return engine_->search(parsed("draft"), 0, 10, stop.get_token()); });
    std::this_thread::sleep_for(20ms);  // queued behind the first
    stop.request_stop();
    release.set_value();
    EXPECT_THROW(second.get(), CancellationError);
    EXPECT_EQ(first.get().hits.size(), 3u);
    EXPECT_EQ(steps, 1);  // the cancelled search never stepped
}

TEST_F(SearchEngineTest, CancellingTheRunningSearchLetsTheWaitingOneStart) {
    engine_->setStatementRewriter([](SearchSQL& statement) {
        // Only the first search is slow.
        if (statement.bindings.front() == sqlitekit::SQLiteValue::text("\"dinner\"")) makeSlow(statement);
    });
    std::promise<void> slowStepping;
    std::atomic<int> steps = 0;
    engine_->setWillStep([&] {
        if (++steps == 1) slowStepping.set_value();
    });
    std::stop_source stop;
    auto slow = std::async(std::launch::async, [&] { return engine_->search(parsed("dinner"), 0, 10, stop.get_token()); });
    slowStepping.get_future().wait();
    auto waiting = std::async(std::launch::async, [&] { return engine_->search(parsed("draft"), 0, 10); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    EXPECT_THROW(slow.get(), CancellationError);
    EXPECT_EQ(ids(waiting.get()), messages({7}));
}

TEST_F(SearchEngineTest, TheOwnersSearchNeverWaitsBehindAnAssistants) {
    // The assistant's search is slow the first time it runs, and would count for minutes.
    std::atomic<int> assistantRuns = 0;
    engine_->setStatementRewriter([&](SearchSQL& statement) {
        if (statement.bindings.front() == sqlitekit::SQLiteValue::text("\"dinner\"") && ++assistantRuns == 1) {
            makeSlow(statement);
        }
    });
    std::promise<void> assistantStepping;
    std::atomic<bool> signalled = false;
    engine_->setWillStep([&] {
        if (!signalled.exchange(true)) assistantStepping.set_value();
    });
    auto assistant = std::async(std::launch::async, [&] {
        return engine_->search(parsed("dinner"), 0, 10, {}, SearchPriority::assistant);
    });
    assistantStepping.get_future().wait();
    // The owner's search is answered while the assistant's is still to finish…
    auto owner = std::async(std::launch::async, [&] { return engine_->search(parsed("draft"), 0, 10); });
    if (owner.wait_for(2min) != std::future_status::ready) {
        engine_.reset();  // ends both searches, so the test can end
        FAIL() << "the owner's search waited behind the assistant's";
    }
    EXPECT_EQ(ids(owner.get()), messages({7}));
    // …which then runs again from the start and is answered in full, not cancelled.
    EXPECT_EQ(assistant.get().hits.size(), 3u);
    EXPECT_EQ(assistantRuns, 2);
}

TEST_F(SearchEngineTest, FailedPrepareAfterCancellationIsACancellation) {
    std::stop_source stop;
    engine_->setStatementRewriter([&](SearchSQL& statement) {
        stop.request_stop();  // arrives while the search waits to be prepared
        statement.sql = "SELECT * FROM no_such_table";
    });
    EXPECT_THROW(engine_->search(parsed("dinner"), 0, 10, stop.get_token()), CancellationError);
}

TEST_F(SearchEngineTest, CancelAfterTheSearchReturnedChangesNothing) {
    std::stop_source stop;
    EXPECT_EQ(engine_->search(parsed("dinner"), 0, 10, stop.get_token()).hits.size(), 3u);
    stop.request_stop();
    EXPECT_EQ(engine_->search(parsed("dinner"), 0, 10).hits.size(), 3u);
}

TEST_F(SearchEngineTest, DestroyingTheEngineEndsItsSearches) {
    engine_->setStatementRewriter(makeSlow);
    std::promise<void> stepping;
    engine_->setWillStep([&] { stepping.set_value(); });
    auto running = std::async(std::launch::async, [&] { return engine_->search(parsed("dinner"), 0, 10); });
    stepping.get_future().wait();
    engine_.reset();
    EXPECT_THROW(running.get(), CancellationError);
}

// Sixteen threads search and cancel at random, one in four as an assistant: owners' searches
// run on their own threads or the worker's, assistants' on the worker's, giving way to owners'.
// Every search ends with its page or the cancellation error, and a search that was never
// cancelled always gets its full page.
TEST_F(SearchEngineTest, SixteenThreadsSearchingAndCancelling) {
    const std::vector<std::pair<std::string, std::size_t>> queries = {
        {"dinner", 3}, {"in:family", 5}, {"has:attachment", 5}, {"draft OR clip", 2}, {"is:received", 12}, {"cafe", 1}};
    std::atomic<int> completed = 0;
    std::atomic<int> cancelled = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int round = 0; round < 12; ++round) {
                const auto& [text, count] = queries[random() % queries.size()];
                std::stop_source stop;
                const int mode = static_cast<int>(random() % 3);
                std::thread canceller;
                if (mode == 1) stop.request_stop();
                if (mode == 2) {
                    const auto delay = std::chrono::microseconds(random() % 3000);
                    canceller = std::thread([stop, delay]() mutable {
                        std::this_thread::sleep_for(delay);
                        stop.request_stop();
                    });
                }
                try {
                    const SearchPriority priority = t % 4 == 0 ? SearchPriority::assistant : SearchPriority::owner;
                    const SearchPage page = engine_->search(parsed(text), 0, 100, stop.get_token(), priority);
                    EXPECT_EQ(page.hits.size(), count) << text;
                    ++completed;
                } catch (const CancellationError&) {
                    EXPECT_NE(mode, 0) << text;
                    ++cancelled;
                }
                if (canceller.joinable()) canceller.join();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(completed + cancelled, 16 * 12);
    EXPECT_GT(completed, 0);
    EXPECT_GT(cancelled, 0);
    // The engine is still sound.
    EXPECT_EQ(engine_->search(parsed("dinner"), 0, 10).hits.size(), 3u);
}

}  // namespace
}  // namespace cobaltmere::search

namespace cobaltmere::search {
namespace {

// The engine reads full text in the index's rank order and completes ties itself; every window
// it returns must equal the same window of the whole statement, ties (equal texts) included.
TEST(SearchEngineOrder, EveryWindowEqualsTheStatementsOwn) {
    testsupport::FixtureArchive fixture;
    std::mt19937 random(5);
    const std::u16string texts[] = {u"lunch today", u"lunch today", u"lunch lunch today", u"maybe lunch",
                                    u"lunch at noon with everyone from the office", u"today"};
    for (int i = 0; i < 40; ++i) {
        // Several messages share a date, so that ids break some ties.
        const std::int64_t id = fixture.addMessage({.guid = "g" + std::to_string(i),
                                                    .isFromMe = i % 3 == 0,
                                                    .date = 1'700'000'000.0 + 3600.0 * static_cast<double>(random() % 12),
                                                    .text = texts[random() % std::size(texts)]});
        if (i % 7 == 0) fixture.addVersion(id, texts[random() % std::size(texts)]);
    }
    const auto statementReader = fixture.openReadOnly();
    const auto engineReader = fixture.openReadOnly();
    SearchEngine engine(engineReader->connection);
    for (const std::string_view text : {"lunch", "today", "lunch OR today", "lunch from:me", "lunch* is:received"}) {
        const SearchQuery query = parsed(text);
        for (const auto& [offset, limit] : std::vector<std::pair<int, int>>{{0, 1}, {0, 3}, {1, 4}, {2, 7}, {5, 5}, {9, 100}, {0, 500}, {38, 2}}) {
            const SearchSQL whole(query, limit + 1, offset);
            const std::vector<sqlitekit::SQLiteBindable> values(whole.bindings.begin(), whole.bindings.end());
            std::vector<std::int64_t> expected;
            std::vector<double> ranks;
            for (const auto& row : statementReader->connection.prepare(whole.sql).bind(values).all()) {
                expected.push_back(*row.int64("message_id"));
                ranks.push_back(*row.real("rank"));
            }
            const bool more = static_cast<int>(expected.size()) > limit;
            if (more) {
                expected.pop_back();
                ranks.pop_back();
            }
            const SearchPage page = engine.search(query, offset, limit);
            std::vector<std::int64_t> found;
            std::vector<double> foundRanks;
            for (const SearchHit& hit : page.hits) {
                found.push_back(hit.messageID);
                foundRanks.push_back(*hit.rank);
            }
            EXPECT_EQ(found, expected) << text << " " << offset << " " << limit;
            EXPECT_EQ(foundRanks, ranks) << text << " " << offset << " " << limit;
            EXPECT_EQ(page.hasMore, more) << text << " " << offset << " " << limit;
        }
    }
}

// A large group of equal rank (the same text) around the page's edges: the engine reads only
// the best-ranked matches of the index at first, and a page whose last group reaches past them,
// or whose filters leave too few of them, must still come out as the whole statement's own:
// the same hits with the same snippets, in the same order, with the same hasMore.
TEST(SearchEngineOrder, PagesInsideALargeGroupOfEqualRankEqualTheStatementsOwn) {
    testsupport::FixtureArchive fixture;
    std::mt19937 random(9);
    for (int i = 0; i < 12; ++i) fixture.addMessage({.guid = "best" + std::to_string(i), .date = 1'690'000'000.0 + i, .text = u"lunch"});
    for (int i = 0; i < 90; ++i) {
        // Dates repeat, so that ids order some of the group.
        const std::int64_t id = fixture.addMessage({.guid = "tie" + std::to_string(i),
                                                    .isFromMe = i % 9 == 0,
                                                    .date = 1'700'000'000.0 + 60.0 * static_cast<double>(random() % 40),
                                                    .text = u"lunch at the usual place"});
        if (i % 11 == 0) fixture.addVersion(id, u"lunch at the usual place");
    }
    for (int i = 0; i < 20; ++i) fixture.addMessage({.guid = "long" + std::to_string(i), .text = u"lunch is later than planned today"});
    // Messages edited many times: their older versions match as well as the best rows do, and
    // crowd the best-ranked rows that the statement then drops.
    for (int i = 0; i < 4; ++i) {
        const std::int64_t id = fixture.addMessage({.guid = "edited" + std::to_string(i), .date = 1'695'000'000.0 + i, .text = u"lunch"});
        for (int version = 0; version < 10; ++version) fixture.addVersion(id, u"lunch");
    }
    const auto statementReader = fixture.openReadOnly();
    const auto engineReader = fixture.openReadOnly();
    SearchEngine engine(engineReader->connection);
    for (const std::string_view text : {"lunch", "lunch from:me", "usual OR lunch"}) {
        const SearchQuery query = parsed(text);
        const auto terms = FTSQuerySanitizer::highlightTerms(query.freeText);
        for (const auto& [offset, limit] : std::vector<std::pair<int, int>>{{0, 1}, {0, 4}, {10, 3}, {12, 1}, {20, 20}, {40, 9}, {0, 101}, {100, 30}}) {
            const SearchSQL whole(query, limit + 1, offset);
            const std::vector<sqlitekit::SQLiteBindable> values(whole.bindings.begin(), whole.bindings.end());
            std::vector<SearchHit> expected;
            for (const auto& row : statementReader->connection.prepare(whole.sql).bind(values).all()) {
                expected.push_back(SearchHit::read(row, terms));
            }
            const bool more = static_cast<int>(expected.size()) > limit;
            if (more) expected.pop_back();
            const SearchPage page = engine.search(query, offset, limit);
            EXPECT_EQ(page.hits, expected) << text << " " << offset << " " << limit;
            EXPECT_EQ(page.hasMore, more) << text << " " << offset << " " << limit;
        }
    }
}

}  // namespace
}  // namespace cobaltmere::search
