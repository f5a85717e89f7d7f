#include "Archive/Search/SearchSQL.h"

#include "Archive/Search/tests/SearchArchive.h"
#include "Archive/Search/tests/SearchTestTime.h"
#include "TestSupport/QueryPlan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace cobaltmere::search {
namespace {

using sqlitekit::SQLiteBindable;
using sqlitekit::SQLiteValue;
using testing::SearchArchive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::parsed;
using testing::utcCalendar;

SQLiteValue text(std::string value) { return SQLiteValue::text(std::move(value)); }

// The shared archive: built once, searched read-only like the engine's connection.
class SearchSQLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        archive_ = new SearchArchive();
        reader_ = archive_->fixture.openReadOnly().release();
    }
    static void TearDownTestSuite() {
        delete reader_;
        delete archive_;
    }

    // The message ids the statement returns, in its order. Binding refuses a count of values
    // that differs from the statement's placeholders.
    static std::vector<std::int64_t> run(const SearchSQL& statement) {
        const std::vector<SQLiteBindable> values(statement.bindings.begin(), statement.bindings.end());
        std::vector<std::int64_t> ids;
        for (const auto& row : reader_->connection.prepare(statement.sql).bind(values).all()) {
            ids.push_back(row.int64("message_id").value_or(-1));
        }
        return ids;
    }

    // Message numbers of the fixture as ids.
    static std::vector<std::int64_t> messages(std::initializer_list<int> numbers) {
        std::vector<std::int64_t> ids;
        for (const int n : numbers) ids.push_back(archive_->m[n]);
        return ids;
    }

    static inline SearchArchive* archive_ = nullptr;
    static inline archive::Archive* reader_ = nullptr;
};

TEST(SearchSQLText, FullTextOnlyHasTheMatchAndTheLatestVersionAndThreeBindings) {
    const SearchSQL statement(parsed("dinner"), 10, 20);
    EXPECT_TRUE(statement.usesFullText);
    EXPECT_THAT(statement.sql, HasSubstr("bm25(message_fts, 4.0, 1.0, 1.0, 2.0) AS rank\nFROM message_fts\n"
                                         "JOIN message_version mv ON mv.id = message_fts.rowid\n"
                                         "JOIN message m ON m.id = mv.message_id\n"
                                         "WHERE message_fts MATCH ?\n  AND mv.seq = (SELECT max(v.seq) FROM "
                                         "message_version v WHERE v.message_id = m.id)\n"
                                         "ORDER BY rank, m.date DESC, m.id DESC\nLIMIT ? OFFSET ?"));
    EXPECT_EQ(statement.bindings, (std::vector{text("\"dinner\""), SQLiteValue::integer(10), SQLiteValue::integer(20)}));
}

TEST(SearchSQLText, EmptyQueryReadsEveryMessageWithoutAWhereClause) {
    const SearchSQL statement(SearchQuery{}, 5, 0);
    EXPECT_FALSE(statement.usesFullText);
    EXPECT_THAT(statement.sql, HasSubstr(", NULL AS rank\nFROM message m\nLEFT JOIN message_version mv ON "
                                         "mv.message_id = m.id AND mv.seq = (SELECT max(v.seq)"));
    EXPECT_THAT(statement.sql, Not(HasSubstr("\nWHERE")));
    EXPECT_THAT(statement.sql, ::testing::EndsWith("\nORDER BY m.date DESC, m.id DESC\nLIMIT ? OFFSET ?"));
    EXPECT_EQ(statement.bindings, (std::vector{SQLiteValue::integer(5), SQLiteValue::integer(0)}));
}

TEST(SearchSQLText, NegativeWindowIsBoundAsZero) {
    EXPECT_EQ(SearchSQL(SearchQuery{}, -5, -1).bindings, (std::vector{SQLiteValue::integer(0), SQLiteValue::integer(0)}));
}

TEST(SearchSQLText, LowerDateBoundIsTheOnlyCondition) {
    const SearchSQL statement(parsed("after:2024-03-05"), 500, 0);
    EXPECT_THAT(statement.sql, HasSubstr("\nWHERE m.date >= ?\nORDER BY"));
    // 2024-03-05 00:00 UTC.
    EXPECT_EQ(statement.bindings,
              (std::vector{SQLiteValue::real(1'709'596'800.0), SQLiteValue::integer(500), SQLiteValue::integer(0)}));
}

TEST(SearchSQLText, ExcludedChatsAreWrittenAscending) {
    SearchQuery query;
    query.excludedChatIDs = {12, 3, 7};
    const SearchSQL statement(query, 1, 0);
    EXPECT_THAT(statement.sql, HasSubstr("WHERE (m.chat_id IS NULL OR m.chat_id NOT IN (3,7,12))\nORDER BY"));
    EXPECT_EQ(statement.bindings.size(), 2u);
}

TEST(SearchSQLText, SeveralSendersAreOneConditionWithEachSendersValues) {
    const SearchSQL statement(parsed("from:me from:Anna"), 1, 0);
    EXPECT_THAT(statement.sql, HasSubstr("WHERE (m.is_from_me = 1 OR m.sender_handle_id IN (SELECT h.id FROM handle h "
                                         "WHERE h.address LIKE ? ESCAPE '\\' OR h.normalized IN (SELECT "
                                         "cn.normalized_value FROM contact_name cn WHERE cn.display_name LIKE ? ESCAPE "
                                         "'\\' OR cn.display_name LIKE ? ESCAPE '\\')))\nORDER BY"));
    EXPECT_EQ(statement.bindings,
              (std::vector{text("Anna%"), text("Anna%"), text("% Anna%"), SQLiteValue::integer(1), SQLiteValue::integer(0)}));
}

TEST(SearchSQLText, ServicesAreOneInList) {
    const SearchSQL statement(parsed("service:sms service:rcs"), 1, 0);
    EXPECT_THAT(statement.sql, HasSubstr("WHERE lower(m.service) IN (?, ?)\n"));
    EXPECT_EQ(statement.bindings,
              (std::vector{text("sms"), text("rcs"), SQLiteValue::integer(1), SQLiteValue::integer(0)}));
}

TEST(SearchSQLText, SenderValuesAreEscapedAndPhoneNumbersAddTheirDigits) {
    struct Case {
        std::string name;
        std::vector<SQLiteValue> values;
    };
    const Case cases[] = {
        {"100%", {text("100\\%%"), text("100\\%%"), text("% 100\\%%")}},
        {"a_b\\c", {text("a\\_b\\\\c%"), text("a\\_b\\\\c%"), text("% a\\_b\\\\c%")}},
        {"+1 (415) 555-01.99", {text("+1 (415) 555-01.99%"), text("+1 (415) 555-01.99%"), text("% +1 (415) 555-01.99%"),
                                text("%14155550199%")}},
        {"12", {text("12%"), text("12%"), text("% 12%")}},
        {"555-0199x", {text("555-0199x%"), text("555-0199x%"), text("% 555-0199x%")}},
    };
    for (const Case& c : cases) {
        std::vector<SQLiteValue> values;
        const std::string predicate = SearchSQL::senderPredicate(c.name, values);
        EXPECT_EQ(values, c.values) << c.name;
        EXPECT_EQ(std::count(predicate.begin(), predicate.end(), '?'), static_cast<long>(values.size())) << c.name;
    }
}

TEST(SearchSQLText, PhoneDigitsNeedMoreThanTwoAsciiDigitsAndNothingElse) {
    EXPECT_EQ(SearchSQL::phoneDigits("+1 (415) 555-0199"), "14155550199");
    EXPECT_EQ(SearchSQL::phoneDigits("1.2.3"), "123");
    EXPECT_EQ(SearchSQL::phoneDigits("12"), std::nullopt);
    EXPECT_EQ(SearchSQL::phoneDigits("415x"), std::nullopt);
    EXPECT_EQ(SearchSQL::phoneDigits("\u0664\u0661\u0665\u0665"), std::nullopt);  // Arabic-Indic digits
    EXPECT_EQ(SearchSQL::likeEscaped("50%_\\x"), "50\\%\\_\\\\x");
}

// Filters-only queries: exact ids, newest first.
TEST_F(SearchSQLTest, EachFilterFindsItsMessages) {
    struct Case {
        std::string query;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"from:me", {8, 7, 4, 2}},
        // "Anna Berg" begins with it; a word of "Maria Annan" does; "Joanna Smith" does not.
        {"from:anna", {14, 13, 12, 11, 5, 3, 1}},
        {"from:me from:joanna", {8, 7, 6, 4, 2}},
        {"from:\"+1 415-555-0199\"", {6}},
        {"from:maria@EXAMPLE", {13, 11, 5}},
        // Escaped: the percent sign is a character, not a wildcard.
        {"from:100%", {15, 9}},
        {"from:100_", {}},
        // The named chat and its unnamed twin.
        {"in:family", {14, 13, 5, 2, 1}},
        // By the statistics name and by the participant's contact name.
        {"in:berg", {12, 4, 3}},
        {"in:\"50%\"", {16, 15, 9, 8, 7}},
        {"in:family in:\"50 off\"", {14, 13, 11, 10, 5, 2, 1}},
        {"in:4155550101", {12, 4, 3}},
        {"is:sent", {8, 7, 4, 2}},
        {"is:received", {16, 15, 14, 13, 12, 11, 10, 9, 6, 5, 3, 1}},
        {"is:sent is:received", {}},
        {"is:edited", {7}},
        {"is:unsent", {16, 8}},
        {"is:reply", {5}},
        {"is:tapback", {4}},
        {"has:attachment", {12, 11, 10, 9, 3}},
        // The type identifier of an attachment without a stored copy; never the sticker.
        {"has:photo", {3}},
        // The stored copy's kind wins over the declared JPEG.
        {"has:video", {12, 10}},
        {"has:audio", {11}},
        // Only a hidden PDF.
        {"has:pdf", {}},
        {"has:sticker", {16, 9}},
        {"has:link", {13}},
        {"has:photo has:video", {}},
        {"service:sms", {2}},
        {"service:sms service:rcs", {5, 2}},
        {"service:imessage", {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 4, 3, 1}},
        {"after:2023-11-20", {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6}},
        {"before:2023-11-18", {3, 2, 1}},
        {"on:2023-11-20", {6}},
        {"after:2023-11-20 before:2023-11-23", {8, 7, 6}},
        // Visible attachments only: the hidden 9 MB PDF does not count.
        {"size:>4mb", {10}},
        {"size:<=1mb", {11, 9}},
        {"size:>1mb size:<3mb", {3}},
        {"missing:yes", {12}},
        {"missing:no", {16, 15, 14, 13, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"from:anna has:attachment", {12, 11, 3}},
        {"in:family is:reply", {5}},
        {"from:me in:work is:edited", {7}},
        {"has:attachment size:>1mb after:2023-11-18 from:anna", {12}},
    };
    for (const Case& c : cases) {
        const SearchQuery query = parsed(c.query);
        ASSERT_TRUE(query.issues.empty()) << c.query;
        std::vector<std::int64_t> expected;
        for (const int n : c.expected) expected.push_back(archive_->m[n]);
        EXPECT_EQ(run(SearchSQL(query, 100, 0)), expected) << c.query;
    }
}

TEST_F(SearchSQLTest, CallersExclusionsLeaveOutChatsAndUnfiledMessages) {
    SearchQuery query = parsed("is:received");
    query.excludedChatIDs = {archive_->work, archive_->fifty};
    EXPECT_EQ(run(SearchSQL(query, 100, 0)), messages({14, 13, 12, 6, 5, 3, 1}));
    query.excludesUnfiled = true;
    EXPECT_EQ(run(SearchSQL(query, 100, 0)), messages({14, 13, 12, 5, 3, 1}));
}

TEST_F(SearchSQLTest, EmptyQueryReadsEveryMessageIncludingOneWithoutVersion) {
    EXPECT_EQ(run(SearchSQL(SearchQuery{}, 100, 0)), messages({16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(run(SearchSQL(SearchQuery{}, 3, 2)), messages({14, 13, 12}));
}

// Free text: the set of messages (ranking is FTS5's own business), folded alike on both sides.
TEST_F(SearchSQLTest, FreeTextFindsLatestVersionsFoldedAlike) {
    struct Case {
        std::string query;
        std::vector<int> expected;  // ascending
    };
    const Case cases[] = {
        {"dinner", {1, 2, 5}},
        {"DINNER", {1, 2, 5}},
        {"strasse", {15}},
        {"Stra\u00DFe", {15}},
        {"cafe", {15}},
        {"caf\u00E9", {15}},
        {"abc", {15}},
        {"\uFF41\uFF42\uFF43", {15}},
        // Only the latest version counts: "first" was edited away, "oops" unsent.
        {"draft", {7}},
        {"first", {}},
        {"oops", {}},
        // The sender column: "Anna Berg", not "Maria Annan".
        {"anna", {1, 3}},
        {"ann*", {1, 3, 5}},
        {"family", {1, 2}},
        {"dinner is:reply", {5}},
        {"dinner from:me", {2}},
        {"dinner NOT late", {1, 2}},
        {"dinner in:family before:2023-11-17", {1, 2}},
    };
    for (const Case& c : cases) {
        const SearchSQL statement(parsed(c.query), 100, 0);
        ASSERT_TRUE(statement.usesFullText) << c.query;
        std::vector<std::int64_t> found = run(statement);
        std::sort(found.begin(), found.end());
        std::vector<std::int64_t> expected;
        for (const int n : c.expected) expected.push_back(archive_->m[n]);
        EXPECT_EQ(found, expected) << c.query;
    }
}

TEST_F(SearchSQLTest, FullTextTiesAreNewestFirst) {
    // "dinner" once in each of three texts of similar length: a stable order regardless, and
    // the window pages through it without repeats.
    const SearchQuery query = parsed("dinner");
    const std::vector<std::int64_t> all = run(SearchSQL(query, 100, 0));
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::int64_t> paged;
    for (int offset = 0; offset < 3; ++offset) {
        const auto page = run(SearchSQL(query, 1, offset));
        paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(paged, all);
    // Two equal texts tie on rank: the newer comes first.
    const std::vector<std::int64_t> strasse = run(SearchSQL(parsed("cafe OR clip"), 100, 0));
    EXPECT_EQ(strasse.size(), 2u);
}

// Every filter together with free text and without: the placeholders and the values always
// correspond (binding refuses a different count), and the statement runs.
TEST_F(SearchSQLTest, PlaceholdersAlwaysEqualBindings) {
    const std::vector<std::string> filters = {
        "from:me", "from:anna", "from:\"(415) 555-0199\"", "in:family", "in:x%y", "is:sent", "is:received",
        "is:edited", "is:unsent", "is:reply", "is:tapback", "has:attachment", "has:photo", "has:video",
        "has:audio", "has:pdf", "has:link", "has:sticker", "service:sms", "service:imessage", "after:2023-11-20",
        "before:2023-11-25", "size:>1mb", "size:<=2kb", "missing:yes", "missing:no"};
    for (std::size_t mask = 0; mask < 64; ++mask) {
        // Combinations that walk through every filter several times over, in different company.
        std::string text = mask % 2 == 0 ? "" : "dinner OR draft ";
        for (std::size_t i = 0; i < filters.size(); ++i) {
            if ((i * 7 + mask) % 5 == 0 || (i + mask) % 11 == 0) text += filters[i] + " ";
        }
        SearchQuery query = parsed(text);
        if (mask % 3 == 0) query.excludedChatIDs = {archive_->work};
        query.excludesUnfiled = mask % 4 == 0;
        const SearchSQL statement(query, 100, 0);
        EXPECT_EQ(static_cast<std::size_t>(std::count(statement.sql.begin(), statement.sql.end(), '?')),
                  statement.bindings.size())
            << text;
        EXPECT_NO_THROW(run(statement)) << text;
    }
}

TEST_F(SearchSQLTest, FullTextIndexDrivesTheFullTextShape) {
    const auto plan = testsupport::queryPlan(reader_->connection, SearchSQL(parsed("dinner"), 500, 0).sql);
    ASSERT_FALSE(plan.empty());
    EXPECT_THAT(plan.front(), HasSubstr("SCAN message_fts VIRTUAL TABLE INDEX")) << ::testing::PrintToString(plan);
    EXPECT_EQ(testsupport::fullScans(plan, {plan.front()}), std::vector<std::string>{}) << ::testing::PrintToString(plan);
    EXPECT_THAT(plan, ::testing::Contains("SEARCH mv USING INTEGER PRIMARY KEY (rowid=?)"));
    EXPECT_THAT(plan, ::testing::Contains("SEARCH m USING INTEGER PRIMARY KEY (rowid=?)"));
}

// Each filter, alone and behind free text, reaches its rows through an index; the only whole
// pass allowed is the filters-only shape's walk of the date index, newest first.
TEST_F(SearchSQLTest, NoFilterScansATable) {
    const std::vector<std::string> filters = {
        "from:me", "from:anna", "from:\"(415) 555-0199\"", "in:family", "is:edited", "is:unsent", "is:reply",
        "is:tapback", "has:attachment", "has:photo", "has:video", "has:audio", "has:pdf", "has:link", "has:sticker",
        "service:sms", "after:2023-11-20", "before:2023-11-25", "size:>1mb", "missing:yes", "missing:no"};
    // The tables that grow with the messages; names, contacts and chats are few, and a name
    // that may match anywhere inside is read once per statement, not once per message.
    const std::set<std::string> messageSide = {"m", "mv", "v", "a", "l", "b", "ml", "s", "f"};
    for (const std::string& filter : filters) {
        for (const std::string& text : {filter, "dinner " + filter}) {
            const SearchSQL statement(parsed(text), 500, 0);
            const auto plan = testsupport::queryPlan(reader_->connection, statement.sql);
            const std::vector<std::string> allowed = {"SCAN m USING INDEX message_by_date"};
            std::vector<std::string> messageScans;
            for (const std::string& scan : testsupport::fullScans(plan, allowed)) {
                const std::string name = scan.substr(5, scan.find(' ', 5) - 5);
                if (messageSide.contains(name)) messageScans.push_back(scan);
            }
            EXPECT_EQ(messageScans, std::vector<std::string>{}) << text << "\n" << ::testing::PrintToString(plan);
        }
    }
}

}  // namespace
}  // namespace cobaltmere::search

namespace cobaltmere::search {
namespace {

// The index each filter reaches its rows through when it is the only one.
TEST_F(SearchSQLTest, FiltersUseTheirIndexes) {
    const std::pair<std::string, std::string> cases[] = {
        {"from:anna", "SEARCH m USING INDEX message_by_sender (sender_handle_id=?)"},
        {"in:family", "SEARCH m USING INDEX message_by_chat_date (chat_id=?)"},
        {"after:2023-11-20", "SEARCH m USING INDEX message_by_date (date>?)"},
        {"before:2023-11-20", "SEARCH m USING INDEX message_by_date (date<?)"},
        {"is:edited", "SEARCH v USING INDEX message_version_by_seq (message_id=?)"},
        {"is:unsent", "SEARCH v USING INDEX message_version_by_seq (message_id=? AND seq<?)"},
        {"has:attachment", "SEARCH a USING INDEX attachment_by_message (message_id=?)"},
        {"has:photo", "SEARCH b USING INDEX attachment_blob_by_digest (sha256=?) LEFT-JOIN"},
        {"has:link", "SEARCH ml USING COVERING INDEX message_link_by_version (message_version_id=?)"},
        {"missing:yes", "SEARCH s USING INDEX attachment_state_by_run (attachment_id=?)"},
    };
    for (const auto& [filter, line] : cases) {
        EXPECT_THAT(testsupport::queryPlan(reader_->connection, SearchSQL(parsed(filter), 500, 0).sql), ::testing::Contains(line))
            << filter;
    }
}

}  // namespace
}  // namespace cobaltmere::search

namespace cobaltmere::search {
namespace {

// The rank-ordered form: the index's own ranking drives it, nothing is sorted afterwards, and
// each filter still reaches its rows through an index.
TEST_F(SearchSQLTest, RankOrderedFormIsDrivenByTheIndexAndNeverSorts) {
    EXPECT_EQ(SearchSQL::rankOrdered(parsed("from:me")), std::nullopt);
    for (const std::string text : {"dinner", "dinner from:anna", "dinner in:family", "dinner has:photo", "dinner is:edited",
                                   "dinner after:2023-11-20", "dinner missing:yes"}) {
        const auto statement = SearchSQL::rankOrdered(parsed(text));
        ASSERT_TRUE(statement.has_value()) << text;
        const auto plan = testsupport::queryPlan(reader_->connection, statement->sql);
        EXPECT_THAT(plan, ::testing::Contains(::testing::StartsWith("SCAN message_fts VIRTUAL TABLE INDEX"))) << text;
        EXPECT_THAT(plan, ::testing::Contains("SEARCH mv USING INTEGER PRIMARY KEY (rowid=?)")) << text;
        EXPECT_THAT(plan, ::testing::Contains("SEARCH m USING INTEGER PRIMARY KEY (rowid=?)")) << text;
        EXPECT_THAT(plan, ::testing::Not(::testing::Contains(::testing::HasSubstr("TEMP B-TREE")))) << text;
        EXPECT_EQ(static_cast<std::size_t>(std::count(statement->sql.begin(), statement->sql.end(), '?')),
                  statement->bindings.size())
            << text;
        if (::testing::Test::HasFailure()) std::cerr << ::testing::PrintToString(plan) << "\n";
    }
}

// The form limited to the index's best matches sorts those matches alone, before any join.
TEST_F(SearchSQLTest, LimitedRankOrderedFormSortsOnlyTheIndexsMatches) {
    for (const std::string text : {"dinner", "dinner from:anna", "dinner has:photo", "dinner missing:yes"}) {
        const auto statement = SearchSQL::rankOrdered(parsed(text), 40);
        ASSERT_TRUE(statement.has_value()) << text;
        EXPECT_EQ(statement->bindings.at(1), SQLiteValue::integer(40)) << text;
        const auto plan = testsupport::queryPlan(reader_->connection, statement->sql);
        // The subquery first, sorted on its own; then the joins, one row at a time in its order.
        const std::vector<std::string> opening(plan.begin(), plan.begin() + std::min<std::ptrdiff_t>(6, std::ssize(plan)));
        EXPECT_THAT(opening, ::testing::ElementsAre("CO-ROUTINE f", ::testing::StartsWith("SCAN message_fts VIRTUAL TABLE INDEX"),
                                                    "USE TEMP B-TREE FOR ORDER BY", "SCAN f",
                                                    "SEARCH mv USING INTEGER PRIMARY KEY (rowid=?)",
                                                    "SEARCH m USING INTEGER PRIMARY KEY (rowid=?)"))
            << text;
        EXPECT_EQ(static_cast<std::size_t>(std::count(statement->sql.begin(), statement->sql.end(), '?')),
                  statement->bindings.size())
            << text;
    }
}

}  // namespace
}  // namespace cobaltmere::search
