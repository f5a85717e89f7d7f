/*
 * Calls the archive's tools against fixture archives and compares the JSON they answer with. The
 * ArchiveToolsTest cases share one ToolArchive and one reader, set up once for the suite, while
 * each case has its own ToolCaller and so its own scopes. Tests that add records, age the search
 * index or hook the search engine use an archive or a reader of their own, so that the shared one
 * stays as it was. Refusals are compared word for word through failure. The fixture also holds
 * hidden conversations, which counts, searches and lookups by id must leave out.
 */
#include "MCP/ArchiveTools.h"

#include "Archive/Search/FullTextRow.h"
#include "MCP/ConversationIndex.h"
#include "MCP/MCPHTTP.h"
#include "MCP/MCPText.h"
#include "TestSupport/TempDirectory.h"
#include "TestSupport/UnsentLaterImports.h"
#include "ToolArchive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>
#include <thread>
#include <mutex>
#include <future>
#include <atomic>
#include <set>

namespace cobaltmere::mcp {
namespace {

using testing::failure;
using testing::ToolArchive;
using testing::ToolCaller;

// The dates of the fixture as the tools write them (TZ=UTC).
std::string iso(double seconds) {
    // The clock's duration takes no fractional seconds implicitly, hence the cast. The result
    // comes from the tools' own formatter, so a comparison with it checks which moment was written
    // but not the format; the literal dates in the status and message tests check that.
    return MCPDates::format(Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds))));
}

// Collects one integer member from the objects of an array, in their order, so that a comparison
// checks the order as well. A value that is no array gives an empty list, just as an empty array
// does. The member must be present in each object, and -999 stands for one that is not an integer.
std::vector<std::int64_t> ids(const JSONValue& array, std::string_view member = "id") {
    std::vector<std::int64_t> found;
    if (const auto* items = array.arrayValue()) {
        for (const auto& item : *items) found.push_back(item.member(member)->intValue().value_or(-999));
    }
    return found;
}

// Opens a cursor as the named tool would, so that a test can compare the plain payload, such as
// "3" for an offset, instead of the encoded text. With an absent or non-string cursor the result
// is "(none)", which makes the comparison fail with something readable.
std::string cursorPayload(const JSONValue& result, std::string_view member, std::string_view tool) {
    const JSONValue* cursor = result.member(member);
    if (cursor == nullptr || cursor->stringValue() == nullptr) return "(none)";
    return MCPCursor::read(*cursor->stringValue(), tool);
}

class ArchiveToolsTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The archive has to exist before the reader,
    // which is given its root folder.
    static void SetUpTestSuite() {
        archive_ = new ToolArchive();
        reader_ = std::make_shared<archive::ArchiveReader>(archive_->fixture.root());
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of the set-up, so that the suite's reader is not left on
        // an archive that has been destroyed.
        reader_.reset();
        delete archive_;
        archive_ = nullptr;
    }

    // Bound when a test's object is made, which is after SetUpTestSuite has run; before that the
    // pointer is still null.
    const ToolArchive& a = *archive_;
    // A new caller for each test, so a test that clears the scopes does not change what the next
    // one may read.
    ToolCaller tools{reader_};

    // Static because GoogleTest makes a new fixture object for each test, while these two have to
    // last for the whole suite.
    static inline ToolArchive* archive_ = nullptr;
    static inline std::shared_ptr<archive::ArchiveReader> reader_;
};

// ---- archive_status -----------------------------------------------------------------------

TEST_F(ArchiveToolsTest, StatusCountsTheVisibleArchiveAndNamesItsSourcesAndAccess) {
    const JSONValue status = tools.call("archive_status");
    // The whole array is compared, so an extra, missing or reordered source fails too.
    // "ios_version" is expected as a null member, not as an absent one.
    EXPECT_EQ(*status.member("sources"),
              JSONValue::array({JSONValue::object({{"source", "iphone_backup"},
                                                   {"imports", 1},
                                                   {"last_import_finished", "2023-11-14T22:14:20.000Z"},
                                                   {"last_backup_date", "2023-11-14T21:56:40.000Z"},
                                                   {"latest_import_status", "completed"},
                                                   {"device", "Test iPhone"},
                                                   {"ios_version", nullptr}}),
                                JSONValue::object({{"source", "this_mac_messages"},
                                                   {"last_capture", iso(ToolArchive::t0 + 2'010)},
                                                   {"attachments_not_downloaded_on_this_mac", 0}})}));
    EXPECT_EQ(*status.member("agent_access"),
              JSONValue::object({{"read_only", true},
                                 {"connection", "Claude"},
                                 {"scopes", JSONValue::array({"metadata", "attachment_files", "message_text"})},
                                 {"limits", JSONValue::object({{"calls_per_minute", 120},
                                                               {"burst", 30},
                                                               {"max_result_bytes", 524288}})}}));
    // A literal can be expected because the caller's clock stands still.
    EXPECT_EQ(*status.member("now"), JSONValue("2023-11-16T02:00:00.000Z"));
    // The four visible attachments: the Live Photo, the missing photo, the PDF and the card.
    EXPECT_EQ(*status.member("attachments")->member("total"), JSONValue(4));
    // Three verified and one missing add up to the four visible attachments.
    EXPECT_EQ(*status.member("attachments")->member("verified"), JSONValue(3));
    EXPECT_EQ(*status.member("attachments")->member("missing_from_backup"), JSONValue(1));
    EXPECT_EQ(*status.member("conversations"), JSONValue(2));

    // Hiding is what lowers the counts: the same archive with nothing hidden shows the two
    // hidden conversations, their three messages and two attachments.
    ArchiveToolContext all = tools.context();
    // Only the set of hidden conversations changes in this copy. The call then goes to the
    // standard tools directly, since they take the context as an argument.
    all.hidden = archive::HiddenConversations::none();
    const JSONValue everything = ArchiveTools::standard()->call("archive_status", std::nullopt, all).value;
    // Comparing the difference keeps the test independent of how many messages the fixture holds
    // in all.
    EXPECT_EQ(everything.member("messages")->intValue().value() - status.member("messages")->intValue().value(), 3);
    EXPECT_EQ(*everything.member("conversations"), JSONValue(4));
    EXPECT_EQ(*everything.member("attachments")->member("total"), JSONValue(6));
    EXPECT_EQ(*everything.member("sources"), *status.member("sources"));

    // With no scope granted "metadata" is still reported, so it does not depend on what the
    // caller's scopes hold.
    tools.caller.scopes.clear();
    EXPECT_EQ(*tools.call("archive_status").member("agent_access")->member("scopes"), JSONValue::array({"metadata"}));
    // An unknown argument is refused, not ignored. The sentence lists no accepted arguments here,
    // unlike the one find_contact gives further down.
    EXPECT_EQ(failure(tools, "archive_status", R"({"verbose":true})"), "archive_status has no argument \"verbose\"");
}

TEST(ArchiveToolsStatus, ANewArchiveHasNoSourcesAndARunningImportShowsItsStatus) {
    testsupport::FixtureArchive fixture;
    // The same reader serves all the calls in this test, before and after records are added, so
    // the test also shows that a new import is seen without opening the archive again.
    ToolCaller tools(std::make_shared<archive::ArchiveReader>(fixture.root()));
    JSONValue status = tools.call("archive_status");
    EXPECT_EQ(*status.member("sources"), JSONValue(JSONValue::Array{}));
    EXPECT_EQ(*status.member("messages"), JSONValue(0));

    fixture.addImportRun({.status = "running", .finishedAt = std::nullopt, .iosVersion = "18.1"});
    status = tools.call("archive_status");
    const JSONValue& source = status.member("sources")->arrayValue()->front();
    // A run without an end date still appears as a source: the date is null and the status tells
    // that the import is under way.
    EXPECT_EQ(*source.member("last_import_finished"), JSONValue());
    EXPECT_EQ(*source.member("latest_import_status"), JSONValue("running"));
    EXPECT_EQ(*source.member("ios_version"), JSONValue("18.1"));

    // A capture that stored messages but never completed a pass.
    const std::int64_t capture = fixture.addImportRun({.source = "mac_messages", .status = "running",
                                                       .finishedAt = std::nullopt, .backupDate = std::nullopt});
    // The import id ties the message to the capture run, which is how this run comes to have
    // stored something although it has no end date.
    fixture.addMessage({.guid = "captured", .isFromMe = true, .text = u"from this Mac", .importID = capture});
    status = tools.call("archive_status");
    // The test must stop here on a wrong size, because back() on an empty array is undefined. The
    // earlier iPhone import remains the other source.
    ASSERT_EQ(status.member("sources")->arrayValue()->size(), 2u);
    EXPECT_EQ(status.member("sources")->arrayValue()->back(),
              JSONValue::object({{"source", "this_mac_messages"},
                                 {"last_capture", nullptr},
                                 {"attachments_not_downloaded_on_this_mac", 0}}));
}

// ---- search_messages ---------------------------------------------------------------------

// An assistant's search runs at the assistant's priority: queued behind a search that holds the
// engine, it is overtaken by an owner's search that came after it.
TEST_F(ArchiveToolsTest, AnAssistantsSearchYieldsToTheOwnersThatCameAfterIt) {
    // A reader of its own: the hooks below must not reach the other tests' searches.
    const auto reader = std::make_shared<archive::ArchiveReader>(archive_->fixture.root());
    search::SearchEngine& engine = reader->searchEngine();
    std::mutex lock;
    std::vector<std::string> started;
    // Used here as a probe: it leaves the statement as it is and notes its first bound text, the
    // searched word. The order of the entries is therefore the order in which the searches got the
    // engine. A statement with no text in that place adds an empty entry.
    engine.setStatementRewriter([&](search::SearchSQL& statement) {
        const std::string* words = statement.bindings.empty() ? nullptr : statement.bindings.front().asText();
        // The hook runs on the threads of the searches, while the test reads the list from its
        // own.
        const std::lock_guard guard(lock);
        started.push_back(words ? *words : std::string());
    });
    // Two signals in opposite directions: the hook fulfils "holding" once the first search has the
    // engine, and the test fulfils "release" to let that search go on.
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held = false;
    engine.setWillStep([&] {
        // Only the first step to arrive blocks. The exchange also keeps later steps from calling
        // set_value again, which would throw, so the two queued searches run straight through.
        if (!held.exchange(true)) {
            holding.set_value();
            released.wait();
        }
    });
    const auto parsed = [&](std::string_view text) {
        return search::SearchQuery::parse(text, tools.now, search::SearchCalendar::current());
    };
    // Waits until exactly this many searches are queued, looking once a millisecond for at most
    // two minutes. The last comparison decides, so a search that never queues becomes a failed
    // assertion and not a test that hangs.
    const auto queued = [&](std::size_t length) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (engine.waiting() != length && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return engine.waiting() == length;
    };
    std::future<search::SearchPage> holder;
    std::future<search::SearchPage> ownersSearch;
    std::future<JSONValue> assistantsSearch;
    // However the test ends, nothing is left waiting on the hook (the searches end before their
    // futures, declared above, are waited for).
    bool releasedYet = false;
    const auto letGo = [&] {
        // A promise can be fulfilled only once. The flag makes the second call do nothing, when
        // the guard below runs after the test has already let the search go.
        if (!std::exchange(releasedYet, true)) release.set_value();
    };
    // A shared_ptr made with a deleter calls it even for a null pointer, which turns this into a
    // guard for the scope. Locals are destroyed in reverse order, so it runs before the futures'
    // destructors, which wait for their searches. Declared above them, it would leave a failed
    // assertion waiting for a search that is still held.
    const std::shared_ptr<void> releasedAtTheEnd(nullptr, [&](void*) { letGo(); });

    holder = std::async(std::launch::async, [&] { return engine.search(parsed("works"), 0, 10); });
    // From here on the first search is known to sit in the hook and hold the engine, so whatever
    // is started next has to queue.
    holding.get_future().wait();
    const ToolCaller assistant(reader);
    assistantsSearch =
        std::async(std::launch::async, [&] { return assistant.call("search_messages", R"({"query":"dinner"})"); });
    // Checked before the owner's search is started. Without this wait the two could queue in
    // either order, and the result would prove nothing about priority.
    ASSERT_TRUE(queued(1)) << "the assistant's search never queued";
    ownersSearch = std::async(std::launch::async, [&] { return engine.search(parsed("eight"), 0, 10); });
    ASSERT_TRUE(queued(2)) << "the owner's search never queued";
    letGo();

    // get() waits for a search to end, so after these three lines the list of started searches is
    // complete.
    EXPECT_FALSE(holder.get().hits.empty());
    EXPECT_FALSE(ownersSearch.get().hits.empty());
    EXPECT_FALSE(assistantsSearch.get().member("hits")->arrayValue()->empty());
    const std::lock_guard guard(lock);
    // The words appear in double quotes, as they are bound into the statement. Arrival order was
    // works, dinner, eight; the expected order has the last two exchanged.
    EXPECT_EQ(started, (std::vector<std::string>{"\"works\"", "\"eight\"", "\"dinner\""}))
        << "the owner's search, asked for last, runs before the assistant's";
}

TEST_F(ArchiveToolsTest, SearchFindsVisibleMessagesOnlyWithTheirConversationAndSender) {
    const JSONValue result = tools.call("search_messages", R"({"query":"dinner"})");
    // A set, because this test asks which messages are found and not how they are ranked.
    std::set<std::int64_t> found;
    for (const auto& hit : *result.member("hits")->arrayValue()) {
        const std::int64_t id = hit.member("message_id")->intValue().value();
        found.insert(id);
        const std::string snippet = *hit.member("snippet")->stringValue();
        // Both spellings are accepted because the excerpt keeps the message's own capitals, while
        // the query matches either. The two code points are the brackets that mark a match.
        EXPECT_TRUE(snippet.find("\u27E6dinner\u27E7") != std::string::npos ||
                    snippet.find("\u27E6Dinner\u27E7") != std::string::npos)
            << snippet;
        // The checks inside these conditions run only when the message is among the hits. A
        // missing one is caught after the loop, where the set of ids is compared.
        if (id == a.answer) {
            EXPECT_EQ(*hit.member("from"), JSONValue("me"));
        }
        if (id == a.question) {
            EXPECT_EQ(*hit.member("from"), JSONValue::object({{"name", "Sam Rivera"},
                                                              {"shown_as", "Sam Rivera"},
                                                              {"address", "+14155550101"}}));
            EXPECT_EQ(*hit.member("conversation_id"), JSONValue(a.samChat));
            EXPECT_EQ(*hit.member("date"), JSONValue(iso(ToolArchive::t0 + 100)));
            EXPECT_EQ(*hit.member("service"), JSONValue("iMessage"));
            EXPECT_EQ(*hit.member("kind"), JSONValue("text"));
        }
        if (id == a.unfiled) {
            // Messages that belong to no conversation are reported under the id -1. Their
            // conversation still has a name to show, so neither member is null here.
            EXPECT_EQ(*hit.member("conversation_id"), JSONValue(-1));
            EXPECT_EQ(*hit.member("conversation_name"), JSONValue("Not in a conversation"));
            // No contact name is known for this sender, so the address +14155550103 is shown in
            // its display form.
            EXPECT_EQ(*hit.member("from")->member("shown_as"), JSONValue("(415) 555-0103"));
        }
    }
    // The reaction is a hit of its own here, although get_conversation shows it on the message it
    // belongs to. Messages of hidden conversations would make the set larger.
    EXPECT_EQ(found, (std::set<std::int64_t>{a.question, a.answer, a.reaction, a.gymQuestion, a.unfiled}));
    EXPECT_EQ(*result.member("has_more"), JSONValue(false));
    // member gives a null pointer when there is no such member, so this checks that the cursor is
    // absent, which differs from a member holding a JSON null.
    EXPECT_EQ(result.member("next_cursor"), nullptr);
    EXPECT_EQ(result.member("ignored_filters"), nullptr);
    EXPECT_EQ(*result.member("query"), JSONValue("dinner"));
    EXPECT_EQ(tools.output("search_messages", R"({"query":"dinner"})").count, 5);
}

TEST_F(ArchiveToolsTest, SearchPagesWithItsOwnCursor) {
    const JSONValue first = tools.call("search_messages", R"({"query":"dinner","limit":3})");
    EXPECT_EQ(first.member("hits")->arrayValue()->size(), 3u);
    EXPECT_EQ(*first.member("has_more"), JSONValue(true));
    // The payload is the offset at which the next page starts: three hits were shown, so it is 3.
    EXPECT_EQ(cursorPayload(first, "next_cursor", "search_messages"), "3");
    const std::string cursor = *first.member("next_cursor")->stringValue();
    const JSONValue second = tools.call("search_messages", R"({"query":"dinner","limit":3,"cursor":")" + cursor + "\"}");
    std::set<std::int64_t> all;
    // The first page holds three of the five hits, so the second has to bring the other two; a hit
    // skipped between the pages would be missing from the set.
    for (const auto* page : {&first, &second}) {
        for (const auto id : ids(*page->member("hits"), "message_id")) all.insert(id);
    }
    EXPECT_EQ(all, (std::set<std::int64_t>{a.question, a.answer, a.reaction, a.gymQuestion, a.unfiled}));
    EXPECT_EQ(second.member("next_cursor"), nullptr);
}

TEST_F(ArchiveToolsTest, SearchReportsIgnoredFiltersAndRefusesEmptyQueries) {
    const std::string empty =
        "The query has no words and no filter Cobaltmere could read. Try words, a \"phrase\", or a filter such as "
        "from:me or after:2023.";
    // White space alone and a filter that cannot be read come to the same thing: nothing is left
    // to search for, so both get the same sentence.
    EXPECT_EQ(failure(tools, "search_messages", R"({"query":"   "})"), empty);
    EXPECT_EQ(failure(tools, "search_messages", R"({"query":"before:someday"})"), empty);
    // The same unreadable filter next to a word does not stop the search; it is named in the
    // answer instead.
    EXPECT_EQ(*tools.call("search_messages", R"({"query":"before:someday dinner"})").member("ignored_filters"),
              JSONValue::array({"before:someday was not understood and was ignored"}));
    // The space after the colon ends the filter, so "dinner" is searched as a word and is not
    // taken as the sender.
    EXPECT_EQ(*tools.call("search_messages", R"({"query":"from: dinner"})").member("ignored_filters"),
              JSONValue::array({"from: has no value"}));
    // Correctly made, but for another tool. A cursor is bound to the tool that returned it, and
    // the refusal is the same as for text that is no cursor at all.
    const std::string foreign = MCPCursor::make("list_conversations", "3");
    EXPECT_EQ(failure(tools, "search_messages", R"({"query":"dinner","cursor":")" + foreign + "\"}"),
              "\"cursor\" is not a cursor this tool returned");
}

TEST_F(ArchiveToolsTest, SearchSaysWhatAWordMatchesAndRefusesOverlongQueries) {
    // What the description promises, held against the search itself: a bare word matches
    // whole words only, a word with * every word it begins.
    std::string description;
    for (const auto& definition : ArchiveTools::definitions()) {
        if (definition.name == "search_messages") description = definition.description;
    }
    // These two lines hold the wording, and the searches below hold the behaviour. The second
    // keeps the description from promising matches on word beginnings for a plain word.
    EXPECT_NE(description.find("thei* finds their and theirs"), std::string::npos) << description;
    EXPECT_EQ(description.find("word prefixes"), std::string::npos) << description;
    // "dinn" begins "dinner" but is no whole word in the fixture, so it finds nothing; with the
    // asterisk it finds the same five messages as "dinner".
    EXPECT_EQ(ids(*tools.call("search_messages", R"({"query":"dinn"})").member("hits"), "message_id"),
              std::vector<std::int64_t>{});
    EXPECT_EQ(tools.output("search_messages", R"({"query":"dinn*"})").count, 5);

    // At the limit a query of a thousand filters' worth is answered; past it, refused in a
    // sentence of its own, not as a failure to read the archive.
    std::string longest;
    while (longest.size() + 7 <= static_cast<std::size_t>(MCPLimits::queryCharacters)) longest += "from:x ";
    // The loop adds seven characters at a time and stops when seven more would not fit. With the
    // limit of 1000 that is 142 filters, or 994 characters, and six more x bring the query to the
    // limit exactly.
    longest.resize(static_cast<std::size_t>(MCPLimits::queryCharacters), 'x');
    EXPECT_EQ(failure(tools, "search_messages", R"({"query":")" + longest + R"("})"), "");
    std::string tooLong;
    // The numbers make the filters differ. A thousand of them come to 9890 characters: seven
    // thousand for the fixed parts and 2890 for the digits.
    for (int filter = 0; filter < 1'000; ++filter) tooLong += "from:x" + std::to_string(filter) + " ";
    EXPECT_EQ(failure(tools, "search_messages", R"({"query":")" + tooLong + R"("})"),
              "The query is longer than 1000 characters. Search for fewer words or filters at a time, and page "
              "through the results with the cursor.");
    // Characters, not bytes: a thousand accented letters are still a query.
    std::string accented;
    // This letter takes two bytes in UTF-8, so the query has 1000 characters in 2000 bytes; a
    // limit counted in bytes would refuse it.
    for (int letter = 0; letter < MCPLimits::queryCharacters; ++letter) accented += "\u00e9";
    EXPECT_EQ(failure(tools, "search_messages", R"({"query":")" + accented + R"("})"), "");
}

// Thai words that differ only by a tone mark are two words for an assistant too; while the index
// waits for its rebuild, the answer says its results may be incomplete.
TEST(ArchiveToolsWords, SearchTellsWordsApartByTheirMarksAndSaysWhenTheIndexIsOld) {
    testsupport::FixtureArchive f;
    // The searched words of the two messages consist of the same letters and differ in the tone
    // mark alone. An index that dropped the marks would return both messages for either word.
    const std::int64_t rice = f.addMessage({.guid = "rice", .text = u"กินข้าวหรือยัง"});
    const std::int64_t news = f.addMessage({.guid = "news", .text = u"ดูข่าวทุกวัน"});
    {
        // The caller and its reader end with this block, so the second half starts with a new
        // reader after the index has been marked as old.
        ToolCaller tools(std::make_shared<archive::ArchiveReader>(f.root()));
        const JSONValue found = tools.call("search_messages", R"({"query":"ข้าว"})");
        EXPECT_EQ(ids(*found.member("hits"), "message_id"), std::vector<std::int64_t>{rice});
        // Thai puts no spaces between these words, so the match lies in the middle of an unbroken
        // run, and only the word itself is marked.
        EXPECT_EQ(*found.member("hits")->arrayValue()->front().member("snippet"), JSONValue("กิน⟦ข้าว⟧หรือยัง"));
        EXPECT_EQ(ids(*tools.call("search_messages", R"({"query":"ข่าว"})").member("hits"), "message_id"),
                  std::vector<std::int64_t>{news});
        EXPECT_EQ(found.member("notice"), nullptr);
    }
    // Changes the value recorded for the index and leaves its entries alone, so the search below
    // still runs and what differs is the notice.
    f.connection().run("UPDATE archive_meta SET value = '0.1' WHERE key = ?", std::string(search::indexUnicodeKey));
    ToolCaller tools(std::make_shared<archive::ArchiveReader>(f.root()));
    const JSONValue found = tools.call("search_messages", R"({"query":"ข้าว"})");
    // Stops the test when there is no notice, since the next line reads through the pointer.
    ASSERT_NE(found.member("notice"), nullptr);
    EXPECT_EQ(*found.member("notice"), JSONValue("Results may be incomplete until the search index has been rebuilt."));
}

TEST(ArchiveToolsDates, PagingByAWrittenDateNeitherRepeatsNorDropsTheMessageAtIt) {
    // Four messages, two of them in one second, none on a whole second.
    testsupport::FixtureArchive f;
    const std::int64_t person = f.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    const std::int64_t chat = f.addChat({.guid = "iMessage;-;+14155550101", .chatIdentifier = "+14155550101", .handleIDs = {person}});
    const double t0 = ToolArchive::t0;
    std::vector<std::int64_t> messages;
    // The offsets have four decimals, one more than the tools write, so what an assistant reads is
    // not exactly what is stored.
    for (const double offset : {0.2501, 0.7504, 1.0003, 1.9999}) {
        messages.push_back(f.addMessage({.guid = "m" + std::to_string(messages.size()), .chatID = chat,
                                         .senderHandleID = person, .date = t0 + offset, .text = u"hello"}));
    }
    ToolCaller tools(std::make_shared<archive::ArchiveReader>(f.root()));
    // The id is taken from the list, as an assistant would get it, and not from the chat the
    // fixture added.
    const std::string conversation = std::to_string(tools.call("list_conversations")
                                                         .member("conversations")->arrayValue()->front()
                                                         .member("id")->intValue().value_or(0));
    const JSONValue all = tools.call("get_conversation", R"({"conversation_id":)" + conversation + "}");
    ASSERT_EQ(ids(*all.member("messages")), messages);
    for (std::size_t at = 0; at < messages.size(); ++at) {
        const std::string written = *all.member("messages")->arrayValue()->at(at).member("date")->stringValue();
        SCOPED_TRACE(written);
        // Compares lengths only: the written form always has three decimals, whichever message it
        // belongs to.
        EXPECT_EQ(written.size(), std::string("2023-11-14T22:13:20.250Z").size());
        // Passes the written date back under the given argument name, "before" or "after", as an
        // assistant does when it pages by the dates it has read.
        const auto page = [&](std::string_view bound) {
            return ids(*tools.call("get_conversation", R"({"conversation_id":)" + conversation + R"(,")" +
                                                           std::string(bound) + R"(":")" + written + R"("})")
                            .member("messages"));
        };
        // The message at +0.2501 is written as .250, a little before its stored date. Compared as
        // stored, it would fall outside its own "before" and come back in its own "after".
        // Compared as written, the second date gives the first two messages before and the last
        // two after, so the halves always join without a gap or a repeat.
        EXPECT_EQ(page("before"), std::vector<std::int64_t>(messages.begin(), messages.begin() + static_cast<long>(at) + 1));
        EXPECT_EQ(page("after"), std::vector<std::int64_t>(messages.begin() + static_cast<long>(at) + 1, messages.end()));
    }
}

TEST_F(ArchiveToolsTest, SearchExcerptsOfFiltersOnlyNeedTheMessageTextScope) {
    // Gives the excerpt of one known message, taking the whole arguments text. A missing hit gives
    // "not found", so it cannot be mistaken for the null excerpt that one of the cases below
    // expects.
    const auto snippetOfAnswer = [&](const ToolCaller& caller, std::string_view query) {
        const JSONValue result = caller.call("search_messages", query);
        for (const auto& hit : *result.member("hits")->arrayValue()) {
            if (hit.member("message_id")->intValue() == a.answer) return *hit.member("snippet");
        }
        return JSONValue("not found");
    };
    // A filter alone has no word to mark, so the excerpt is the plain text of the message. That
    // needs the scope for message text, and without it the excerpt is null.
    EXPECT_EQ(snippetOfAnswer(tools, R"({"query":"from:me"})"), JSONValue("Yes, dinner works"));
    ToolCaller plain(reader_);
    plain.caller.scopes.clear();
    EXPECT_EQ(snippetOfAnswer(plain, R"({"query":"from:me"})"), JSONValue());
    // A matched word brings its marked excerpt even with no scope granted.
    EXPECT_EQ(snippetOfAnswer(plain, R"({"query":"works"})"), JSONValue("Yes, dinner \u27E6works\u27E7"));
}

// ---- list_conversations ------------------------------------------------------------------

TEST_F(ArchiveToolsTest, ListConversationsFiltersSortsAndPages) {
    // The total counts what the filters let through before the limit applies: with a limit of 1
    // there is one id and a total of 3.
    struct Case {
        std::string arguments;
        std::vector<std::int64_t> expected;
        std::int64_t total;
    };
    const std::string samLast = iso(ToolArchive::t0 + 600);
    // The conversation with id -1 comes last by default and by name alike, although it was active
    // later than Sam's, as the bound at 601 shows. For "kind" it counts as a group.
    const Case cases[] = {
        {"", {a.groupChat, a.samChat, -1}, 3},
        {R"({"kind":"group"})", {a.groupChat, -1}, 2},
        {R"({"kind":"one_to_one"})", {a.samChat}, 1},
        {R"({"sort":"name"})", {a.groupChat, a.samChat, -1}, 3},
        {R"({"filter":"Boulder"})", {a.groupChat}, 1},
        {R"({"filter":"Secret"})", {}, 0},
        {R"({"filter":"Hidden Person"})", {}, 0},
        {R"({"limit":1})", {a.groupChat}, 3},
        // The last message exactly at the moment: kept by active_after, left out by active_before.
        {R"({"active_after":")" + samLast + R"("})", {a.groupChat, a.samChat, -1}, 3},
        {R"({"active_before":")" + samLast + R"("})", {}, 0},
        {R"({"active_before":")" + iso(ToolArchive::t0 + 601) + R"("})", {a.samChat}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const JSONValue result = tools.call("list_conversations", c.arguments);
        EXPECT_EQ(ids(*result.member("conversations")), c.expected);
        EXPECT_EQ(*result.member("total"), JSONValue(c.total));
    }
}

TEST_F(ArchiveToolsTest, ListConversationsCursorContinuesAndAnOffsetPastTheEndIsEmpty) {
    const JSONValue first = tools.call("list_conversations", R"({"limit":2})");
    // Like the search cursor, this one holds an offset: two conversations were shown, so the next
    // page starts at 2.
    EXPECT_EQ(cursorPayload(first, "next_cursor", "list_conversations"), "2");
    const JSONValue second =
        tools.call("list_conversations", R"({"limit":2,"cursor":")" + *first.member("next_cursor")->stringValue() + "\"}");
    EXPECT_EQ(ids(*second.member("conversations")), std::vector<std::int64_t>{-1});
    EXPECT_EQ(second.member("next_cursor"), nullptr);
    // An offset of 50 among three conversations is no error. The page is empty, but the total
    // still tells how many there are.
    const JSONValue past = tools.call("list_conversations", R"({"cursor":")" + MCPCursor::make("list_conversations", "50") + "\"}");
    EXPECT_EQ(ids(*past.member("conversations")), std::vector<std::int64_t>{});
    EXPECT_EQ(*past.member("total"), JSONValue(3));
    // A cursor of another tool that also pages by offset; its payload would fit, so the refusal
    // can only come from the tool it was made for.
    EXPECT_EQ(failure(tools, "list_conversations", R"({"cursor":")" + MCPCursor::make("list_attachments", "2") + "\"}"),
              "\"cursor\" is not a cursor this tool returned");
    // Choices are compared with their case, so "Group" is not taken for "group".
    EXPECT_EQ(failure(tools, "list_conversations", R"({"kind":"Group"})"), "\"kind\" must be one of: all, group, one_to_one");
}

TEST_F(ArchiveToolsTest, ListedConversationCarriesItsFormerNamesAndPeople) {
    // The limit leaves only the first group, so the list has the group chat at its front and not
    // the conversation with id -1.
    const JSONValue result = tools.call("list_conversations", R"({"kind":"group","limit":1})");
    const JSONValue& group = result.member("conversations")->arrayValue()->front();
    EXPECT_EQ(*group.member("name"), JSONValue("Climbing"));
    // This earlier name is what lets the filter "Boulder" find the group in the test above, though
    // it is now called Climbing.
    EXPECT_EQ(*group.member("former_names"), JSONValue::array({"Boulder crew"}));
    std::vector<std::string> addresses;
    for (const auto& person : *group.member("participants")->arrayValue()) {
        addresses.push_back(*person.member("address")->stringValue());
    }
    // A vector, so the order of the participants is checked along with their addresses.
    EXPECT_EQ(addresses, (std::vector<std::string>{"+14155550101", "ana@example.com", "+14155550103"}));
    EXPECT_EQ(*group.member("archived_attachment_bytes"), JSONValue(9));
}


// ---- get_conversation --------------------------------------------------------------------

std::string withCursor(std::string arguments, const JSONValue& result, std::string_view member) {
    // Removes the closing brace to add one more member: {"limit":2} becomes
    // {"limit":2,"cursor":"..."}. The arguments must already hold a member, since the added text
    // begins with a comma, and the result must hold the named cursor.
    arguments.pop_back();
    return arguments + R"(,"cursor":")" + *result.member(member)->stringValue() + "\"}";
}

TEST_F(ArchiveToolsTest, ConversationPagesOlderAndBackWithCursors) {
    const std::string first = R"({"conversation_id":)" + std::to_string(a.samChat) + R"(,"limit":2})";
    // With no cursor the page is the newest one, yet its messages run from older to newer. The
    // five messages question, answer, edited, unsent and photos are thus read from the end as two,
    // two and one.
    const JSONValue newest = tools.call("get_conversation", first);
    // The reaction shows on the question, not as a message of its own.
    EXPECT_EQ(ids(*newest.member("messages")), (std::vector<std::int64_t>{a.unsent, a.photos}));
    EXPECT_EQ(*newest.member("has_more_before"), JSONValue(true));
    EXPECT_EQ(*newest.member("has_more_after"), JSONValue(false));
    // The payload names a direction and the message at the edge of the page, unlike the offsets of
    // the list tools. Here "b:" and the oldest message shown lead to what came before it.
    EXPECT_EQ(cursorPayload(newest, "cursor_before", "get_conversation"), "b:" + std::to_string(a.unsent));
    EXPECT_EQ(newest.member("cursor_after"), nullptr);

    const JSONValue older = tools.call("get_conversation", withCursor(first, newest, "cursor_before"));
    EXPECT_EQ(ids(*older.member("messages")), (std::vector<std::int64_t>{a.answer, a.edited}));
    // The arguments stay the same from page to page and only the cursor changes; here it comes
    // from the middle page.
    const JSONValue oldest = tools.call("get_conversation", withCursor(first, older, "cursor_before"));
    EXPECT_EQ(ids(*oldest.member("messages")), (std::vector<std::int64_t>{a.question}));
    EXPECT_EQ(*oldest.member("has_more_before"), JSONValue(false));
    // Reaching the first message takes the cursor away together with the flag, so there is nothing
    // left to follow.
    EXPECT_EQ(oldest.member("cursor_before"), nullptr);
    // The middle page also points forward, and following it gives the newest page again with the
    // same two messages.
    const JSONValue back = tools.call("get_conversation", withCursor(first, older, "cursor_after"));
    EXPECT_EQ(ids(*back.member("messages")), ids(*newest.member("messages")));

    const JSONValue& question = oldest.member("messages")->arrayValue()->front();
    EXPECT_EQ(*question.member("reactions"),
              JSONValue::array({JSONValue::object({{"reaction", "Loved"},
                                                   {"emoji", "\u2764\uFE0F"},
                                                   {"from", JSONValue::object({{"name", "Sam Rivera"},
                                                                               {"shown_as", "Sam Rivera"},
                                                                               {"address", "+14155550101"}})}})}));
    // The expected participant is taken from the reaction compared just above, because a person
    // has the same shape wherever it appears.
    EXPECT_EQ(*newest.member("conversation"),
              JSONValue::object({{"id", a.samChat},
                                 {"name", "Sam Rivera"},
                                 {"is_group", false},
                                 {"participants", JSONValue::array({*question.member("reactions")
                                                                         ->arrayValue()
                                                                         ->front()
                                                                         .member("from")})}}));
}

TEST_F(ArchiveToolsTest, ConversationDateBoundsKeepTheMessageExactlyAtBeforeAndDropItAtAfter) {
    // One row gives the bounds, the messages expected in order, and whether more lie beyond the
    // page on either side.
    struct Case {
        std::string bounds;
        std::vector<std::int64_t> expected;
        bool moreBefore;
        bool moreAfter;
    };
    const std::string atAnswer = iso(ToolArchive::t0 + 200);
    const std::string atEdited = iso(ToolArchive::t0 + 300);
    // The flags speak only of what lies inside the bounds: the first case ends at the edited
    // message and reports nothing after it, though two more messages follow. With a limit,
    // "before" keeps the messages nearest its end and "after" those nearest its start. Around the
    // unsent message, "before" still applies and removes that message itself, which leaves the
    // edited one.
    const Case cases[] = {
        {R"("before":")" + atEdited + "\"", {a.question, a.answer, a.edited}, false, false},
        {R"("after":")" + atAnswer + "\"", {a.edited, a.unsent, a.photos}, false, false},
        {R"("after":")" + atAnswer + R"(","before":")" + atEdited + "\"", {a.edited}, false, false},
        {R"("before":")" + atEdited + R"(","limit":2)", {a.answer, a.edited}, true, false},
        {R"("after":")" + atAnswer + R"(","limit":2)", {a.edited, a.unsent}, false, true},
        {R"("before":")" + atEdited + R"(","limit":2,"around_message_id":)" + std::to_string(a.unsent), {a.edited},
         true, false},
        {R"("after":"2030-01-01")", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bounds);
        const JSONValue result = tools.call(
            "get_conversation", R"({"conversation_id":)" + std::to_string(a.samChat) + "," + c.bounds + "}");
        EXPECT_EQ(ids(*result.member("messages")), c.expected);
        EXPECT_EQ(*result.member("has_more_before"), JSONValue(c.moreBefore));
        EXPECT_EQ(*result.member("has_more_after"), JSONValue(c.moreAfter));
        // A cursor names a message, so an empty page has none to offer, whatever its flags say.
        EXPECT_EQ(result.member("cursor_before") != nullptr, c.moreBefore && !c.expected.empty());
        EXPECT_EQ(result.member("cursor_after") != nullptr, c.moreAfter && !c.expected.empty());
    }
}

TEST_F(ArchiveToolsTest, ConversationAroundAMessageAndItsRefusals) {
    const std::string sam = std::to_string(a.samChat);
    // A limit of 3 around a message gives the message with one neighbour on each side.
    const JSONValue around =
        tools.call("get_conversation", R"({"conversation_id":)" + sam + R"(,"limit":3,"around_message_id":)" +
                                           std::to_string(a.edited) + "}");
    EXPECT_EQ(ids(*around.member("messages")), (std::vector<std::int64_t>{a.answer, a.edited, a.unsent}));
    // The id -1 that search reports is accepted here like that of a real conversation.
    const JSONValue unfiled =
        tools.call("get_conversation", R"({"conversation_id":-1,"around_message_id":)" + std::to_string(a.unfiled) + "}");
    EXPECT_EQ(ids(*unfiled.member("messages")), std::vector<std::int64_t>{a.unfiled});
    EXPECT_EQ(*unfiled.member("conversation")->member("name"), JSONValue("Not in a conversation"));

    struct Case {
        std::string arguments;
        std::string message;
    };
    const std::string notACursor = "\"cursor\" is not a cursor this tool returned";
    // Wraps any payload in a cursor correctly made for this tool, so that the refusals below come
    // from reading the payload and not from its wrapping.
    const auto cursor = [&](std::string_view payload) {
        return R"({"conversation_id":)" + sam + R"(,"cursor":")" + MCPCursor::make("get_conversation", payload) + "\"}";
    };
    // A hidden conversation gets the same sentence as 999, which does not exist, and that sentence
    // also wins over the limit of 0. The payloads fail on a missing number, an unknown direction,
    // a trailing letter and twenty digits that do not fit in 64 bits. Arguments of the wrong JSON
    // type have sentences of their own.
    const Case cases[] = {
        {R"({"conversation_id":)" + std::to_string(a.hiddenChat) + "}",
         "There is no conversation " + std::to_string(a.hiddenChat) + ". list_conversations gives the ids."},
        {R"({"conversation_id":)" + std::to_string(a.hiddenGroup) + R"(,"limit":0})",
         "There is no conversation " + std::to_string(a.hiddenGroup) + ". list_conversations gives the ids."},
        {R"({"conversation_id":999})", "There is no conversation 999. list_conversations gives the ids."},
        {R"({"conversation_id":)" + sam + R"(,"around_message_id":)" + std::to_string(a.gymQuestion) + "}",
         "Message " + std::to_string(a.gymQuestion) + " is not in conversation " + sam + "."},
        {R"({"conversation_id":)" + sam + R"(,"around_message_id":)" + std::to_string(a.hiddenMessage) + "}",
         "Message " + std::to_string(a.hiddenMessage) + " is not in conversation " + sam + "."},
        {cursor("b:"), notACursor},
        {cursor("x:5"), notACursor},
        {cursor("b:5z"), notACursor},
        {cursor("a:99999999999999999999"), notACursor},
        // Well formed, but from another conversation's page, or naming what does not exist.
        {cursor("b:" + std::to_string(a.gymQuestion)), notACursor},
        {cursor("a:" + std::to_string(a.hiddenMessage)), notACursor},
        {cursor("a:9999"), notACursor},
        {R"({"conversation_id":)" + sam + R"(,"cursor":")" + MCPCursor::make("list_conversations", "b:3") + "\"}",
         notACursor},
        {R"({"conversation_id":)" + sam + R"(,"cursor":"!!"})", notACursor},
        {R"({"conversation_id":)" + sam + R"(,"cursor":""})", notACursor},
        {R"({"conversation_id":)" + sam + R"(,"cursor":5})", "\"cursor\" must be a string"},
        {R"({"conversation_id":"1"})", "\"conversation_id\" must be an integer"},
    };
    // The arguments are printed with a failure, since the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(failure(tools, "get_conversation", c.arguments), c.message) << c.arguments;

    ToolCaller plain(reader_);
    plain.caller.scopes.clear();
    // The expected sentence is taken from the exception itself, so this checks which scope, tool
    // and connection are named, not the wording.
    EXPECT_EQ(failure(plain, "get_conversation", R"({"conversation_id":)" + sam + "}"),
              MCPScopeRequired(MCPScope::messageText, "get_conversation", "Claude").what());
}

TEST_F(ArchiveToolsTest, ConversationTextsAreCutAt4000Characters) {
    testsupport::FixtureArchive fixture;
    const std::int64_t chat = fixture.addChat({.guid = "long"});
    std::u16string text;
    // One round adds a woman, a joiner and a laptop, which show as a single character but take 11
    // bytes in UTF-8: four, three and four. With 4001 of them the text is one character over the
    // cap.
    for (int i = 0; i < 4'001; ++i) text += u"\U0001F469\u200D\U0001F4BB";
    fixture.addMessage({.guid = "long", .chatID = chat, .isFromMe = true, .text = text});
    ToolCaller longTools(std::make_shared<archive::ArchiveReader>(fixture.root()));
    const JSONValue result = longTools.call("get_conversation", R"({"conversation_id":)" + std::to_string(chat) + "}");
    const JSONValue& message = result.member("messages")->arrayValue()->front();
    EXPECT_EQ(*message.member("text_truncated"), JSONValue(true));
    // The expected text comes from the same cutting function, so it shows only that the cap of
    // 4000 was used; the line below checks the cut by its size.
    EXPECT_EQ(*message.member("text"), JSONValue(MCPText::cut(text, 4'000).text));
    // 4000 characters of 11 bytes are 44,000, and the cut adds three bytes of its own. A cut
    // counted in code points or bytes would give another size.
    EXPECT_EQ(MCPText::cut(text, 4'000).text.size(), 4'000 * 11 + 3);
}

// ---- get_message -------------------------------------------------------------------------

TEST_F(ArchiveToolsTest, MessageCarriesItsVersionsAndThePhonesEdits) {
    const JSONValue edited = tools.call("get_message", R"({"message_id":)" + std::to_string(a.edited) + "}");
    EXPECT_EQ(*edited.member("edited"), JSONValue(true));
    EXPECT_EQ(*edited.member("text"), JSONValue("See you at 8"));
    const JSONValue::Array& versions = *edited.member("versions")->arrayValue();
    // Both entries are read by index below, so the test stops when there are not two.
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(*versions[0].member("text"), JSONValue("See you at 8"));
    EXPECT_EQ(*versions[1].member("text"), JSONValue("See you at 7"));
    // Versions run from newest to oldest, so the first has the higher number and the text the
    // message shows now.
    EXPECT_GT(versions[0].member("seq")->intValue(), versions[1].member("seq")->intValue());
    EXPECT_EQ(*versions[1].member("captured_at"), JSONValue("2023-11-14T22:13:20.000Z"));
    // A list apart from the versions: those carry the time of capture, while this one gives the
    // earlier text with the phone's own date.
    EXPECT_EQ(*edited.member("phone_edit_history"),
              JSONValue::array({JSONValue::object({{"text", "See you at 7"}, {"date", iso(ToolArchive::t0 + 300)}})}));
    EXPECT_EQ(*edited.member("conversation")->member("id"), JSONValue(a.samChat));

    const JSONValue question = tools.call("get_message", R"({"message_id":)" + std::to_string(a.question) + "}");
    // A message that was never edited lacks both members altogether, but its one version is still
    // listed.
    EXPECT_EQ(question.member("edited"), nullptr);
    EXPECT_EQ(question.member("phone_edit_history"), nullptr);
    EXPECT_EQ(question.member("versions")->arrayValue()->size(), 1u);

    const JSONValue unsent = tools.call("get_message", R"({"message_id":)" + std::to_string(a.unsent) + "}");
    EXPECT_EQ(*unsent.member("unsent"), JSONValue(true));
    EXPECT_EQ(*unsent.member("unsent_at"), JSONValue(iso(ToolArchive::t0 + 450)));
    // The message's own text is null once it is unsent; what it said is still found in the phone's
    // edit history.
    EXPECT_EQ(*unsent.member("text"), JSONValue());
    EXPECT_EQ(*unsent.member("phone_edit_history"),
              JSONValue::array({JSONValue::object({{"text", "Wrong chat, sorry"}, {"date", iso(ToolArchive::t0 + 400)}})}));

    const JSONValue undecodable = tools.call("get_message", R"({"message_id":)" + std::to_string(a.undecodable) + "}");
    EXPECT_EQ(*undecodable.member("body_state"), JSONValue("undecodable"));
    // The newest version could not be decoded and has no text, while the oldest one still reads. A
    // later capture does not take away what an earlier one held.
    EXPECT_EQ(*undecodable.member("versions")->arrayValue()->front().member("text"), JSONValue());
    EXPECT_EQ(*undecodable.member("versions")->arrayValue()->back().member("text"), JSONValue("Climbing at 6"));

    const JSONValue unfiled = tools.call("get_message", R"({"message_id":)" + std::to_string(a.unfiled) + "}");
    EXPECT_EQ(*unfiled.member("conversation")->member("id"), JSONValue(-1));
    // An id written with ".0" is accepted as an integer, since JSON has only one type of number.
    EXPECT_EQ(tools.output("get_message", R"({"message_id":)" + std::to_string(a.question) + ".0}").count, 1);
}

// Archived with its text, unsent on the phone before the next import: both tools say it was
// unsent (no date: the phone's retraction date never reached the archive's row), neither calls
// it edited, and get_message still hands over the text in its versions.
TEST(ArchiveToolsUnsentLater, MessageAndConversationSayAMessageUnsentAfterItWasArchivedWasUnsent) {
    testsupport::FixtureArchive fixture;
    testsupport::TempDirectory scratch("cobaltmere-mcp-unsent-later");
    testsupport::UnsentLaterImports::importInto(fixture.archive(), scratch.path());
    // The import gives out the ids, so they are looked up by guid and by address in the database
    // itself.
    const auto idOf = [&](const char* sql, const char* value) {
        return *fixture.connection().query(sql, std::string(value)).at(0).int64("id");
    };
    const std::int64_t unsentID = idOf("SELECT id FROM message WHERE guid = ?", testsupport::UnsentLaterImports::unsentGUID);
    const std::int64_t chat = idOf("SELECT id FROM chat WHERE chat_identifier = ?", testsupport::UnsentLaterImports::annAddress);
    ToolCaller tools(std::make_shared<archive::ArchiveReader>(fixture.root()));

    const JSONValue message = tools.call("get_message", R"({"message_id":)" + std::to_string(unsentID) + "}");
    // The whole message is printed on a failure, because a null pointer alone would not tell what
    // the tool answered instead.
    ASSERT_NE(message.member("unsent"), nullptr) << message.encodedString();
    EXPECT_EQ(*message.member("unsent"), JSONValue(true));
    // The two lines together require a member that is present and null; an absent one would fail
    // here.
    ASSERT_NE(message.member("unsent_at"), nullptr);
    EXPECT_EQ(*message.member("unsent_at"), JSONValue());
    EXPECT_EQ(message.member("edited"), nullptr);
    EXPECT_EQ(*message.member("text"), JSONValue());
    const JSONValue::Array& versions = *message.member("versions")->arrayValue();
    // Newest first, as for an edited message: entry 1 is what was archived before the message was
    // unsent, and it still has the text.
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(*versions[1].member("text"), JSONValue(testsupport::UnsentLaterImports::unsentText));

    const JSONValue conversation = tools.call("get_conversation", R"({"conversation_id":)" + std::to_string(chat) + "}");
    // The checks sit inside a loop that skips the other messages. Without this flag the test would
    // pass on a conversation that left the message out.
    bool seen = false;
    for (const JSONValue& shown : *conversation.member("messages")->arrayValue()) {
        if (*shown.member("id") != JSONValue(unsentID)) continue;
        seen = true;
        ASSERT_NE(shown.member("unsent"), nullptr) << shown.encodedString();
        EXPECT_EQ(*shown.member("unsent"), JSONValue(true));
        EXPECT_EQ(shown.member("edited"), nullptr);
    }
    EXPECT_TRUE(seen);
}

TEST_F(ArchiveToolsTest, MessageOfAHiddenConversationIsNoMessage) {
    // Two ids belong to hidden conversations and 9999 to no message; the answer is the same, so it
    // does not tell that something is hidden. The last id is written with its type so that the
    // list has a single one.
    for (const std::int64_t id : {a.hiddenMessage, a.hiddenGroupFirst, std::int64_t{9'999}}) {
        EXPECT_EQ(failure(tools, "get_message", R"({"message_id":)" + std::to_string(id) + "}"),
                  "There is no message " + std::to_string(id) + ".");
    }
    // Digits in a string are not converted to a number.
    EXPECT_EQ(failure(tools, "get_message", R"({"message_id":"42"})"), "\"message_id\" must be an integer");
    EXPECT_EQ(failure(tools, "get_message", "{}"), "get_message needs \"message_id\"");
}

// ---- list_attachments --------------------------------------------------------------------

TEST_F(ArchiveToolsTest, AttachmentsListTheVisibleOnesWithTheirMessage) {
    const JSONValue all = tools.call("list_attachments");
    EXPECT_EQ(*all.member("total"), JSONValue(4));
    // Without a "sort" the newest come first, which makes this order the reverse of the one that
    // "oldest" begins with below.
    EXPECT_EQ(ids(*all.member("attachments")), (std::vector<std::int64_t>{a.card, a.topoPDF, a.missingPhoto, a.livePhoto}));
    const JSONValue::Array& items = *all.member("attachments")->arrayValue();
    // The card's message belongs to no conversation, which is null here, whereas search reports -1
    // for such a message. The filter on -1 below still finds it.
    EXPECT_EQ(*items[0].member("conversation_id"), JSONValue());
    EXPECT_EQ(*items[0].member("conversation_name"), JSONValue());
    EXPECT_EQ(*items[1].member("from"), JSONValue("me"));
    EXPECT_EQ(*items[1].member("conversation_name"), JSONValue("Climbing"));
    EXPECT_EQ(*items[3].member("live_photo"), JSONValue(true));
    EXPECT_EQ(*items[3].member("date"), JSONValue(iso(ToolArchive::t0 + 500)));
    EXPECT_EQ(*items[2].member("missing_from_backup"), JSONValue(true));
    // This caller holds the scope for attachment files, yet no path is given, because the call did
    // not ask for any.
    for (const auto& item : items) EXPECT_EQ(item.member("local_path"), nullptr);

    struct Case {
        std::string arguments;
        std::vector<std::int64_t> expected;
        std::int64_t total;
    };
    // The total is again counted before the limit. Filters combine, so "missing_only" with a kind
    // must satisfy both. Under "largest" the missing photo comes first, so its size counts though
    // it is missing from the backup.
    const Case cases[] = {
        {R"({"conversation_id":)" + std::to_string(a.samChat) + "}", {a.missingPhoto, a.livePhoto}, 2},
        {R"({"missing_only":true,"kind":"image"})", {a.missingPhoto}, 1},
        {R"({"kind":"pdf"})", {a.topoPDF}, 1},
        {R"({"kind":"video"})", {}, 0},
        {R"({"sort":"oldest","limit":2})", {a.livePhoto, a.missingPhoto}, 4},
        {R"({"sort":"largest","limit":1})", {a.missingPhoto}, 4},
        {R"({"conversation_id":-1})", {a.card}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const JSONValue result = tools.call("list_attachments", c.arguments);
        EXPECT_EQ(ids(*result.member("attachments")), c.expected);
        EXPECT_EQ(*result.member("total"), JSONValue(c.total));
    }
    const JSONValue first = tools.call("list_attachments", R"({"limit":3})");
    EXPECT_EQ(cursorPayload(first, "next_cursor", "list_attachments"), "3");
    // Three of the four attachments were on the first page, so the offset of 3 leaves exactly one.
    EXPECT_EQ(ids(*tools.call("list_attachments", withCursor(R"({"limit":3})", first, "next_cursor")).member("attachments")),
              std::vector<std::int64_t>{a.livePhoto});
    EXPECT_EQ(failure(tools, "list_attachments", R"({"sort":"Newest"})"),
              "\"sort\" must be one of: newest, oldest, largest, name");
    EXPECT_EQ(failure(tools, "list_attachments", R"({"conversation_id":)" + std::to_string(a.hiddenChat) + "}"),
              "There is no conversation " + std::to_string(a.hiddenChat) + ". list_conversations gives the ids.");
}

TEST_F(ArchiveToolsTest, AttachmentPathsNeedTheirScopeAndOnlyVerifiedFilesHaveOne) {
    // Message text is granted but attachment files are not, so only the request for paths can be
    // what is refused.
    ToolCaller textOnly(reader_);
    textOnly.caller.scopes = {MCPScope::messageText};
    EXPECT_EQ(failure(textOnly, "list_attachments", R"({"include_file_paths":true})"),
              MCPScopeRequired(MCPScope::attachmentFiles, "list_attachments with include_file_paths", "Claude").what());
    // Naming the argument is not enough to need the scope: with false the call is answered.
    EXPECT_EQ(failure(textOnly, "list_attachments", R"({"include_file_paths":false})"), "");

    const JSONValue result = tools.call("list_attachments", R"({"include_file_paths":true})");
    for (const auto& item : *result.member("attachments")->arrayValue()) {
        const JSONValue* path = item.member("local_path");
        // The list holds both kinds, three verified and one missing, so both branches of this
        // condition are taken.
        if (*item.member("verified") == JSONValue(true)) {
            ASSERT_NE(path, nullptr);
            EXPECT_TRUE(std::filesystem::is_regular_file(*path->stringValue()));
            // The digest is part of the path, which ties the path to the attachment it is listed
            // with.
            EXPECT_NE(path->stringValue()->find(*item.member("sha256")->stringValue()), std::string::npos);
        } else {
            EXPECT_EQ(path, nullptr);
        }
    }
}

// ---- find_contact ------------------------------------------------------------------------

TEST_F(ArchiveToolsTest, FindContactTellsNamesTheirSourceAndVisibleConversations) {
    // The raw string leaves the backslash to the JSON parser, so the query really ends in a line
    // break. The spaces and the break around the name are ignored.
    const JSONValue sam = tools.call("find_contact", R"({"query":"  Sam \n"})");
    ASSERT_EQ(sam.member("contacts")->arrayValue()->size(), 1u);
    const JSONValue& found = sam.member("contacts")->arrayValue()->front();
    EXPECT_EQ(*found.member("name"), JSONValue("Sam Rivera"));
    EXPECT_EQ(*found.member("name_source"), JSONValue("contacts"));
    // Sam also wrote in the hidden group, but its id is not listed.
    EXPECT_EQ(*found.member("conversation_ids"), JSONValue::array({a.samChat, a.groupChat}));

    ArchiveToolContext all = tools.context();
    all.hidden = archive::HiddenConversations::none();
    // Called on the standard tools, as in the status test, so that the context with nothing hidden
    // can be passed in.
    const JSONValue everywhere =
        ArchiveTools::standard()->call("find_contact", JSONValue::object({{"query", "Sam"}}), all).value;
    const JSONValue& unhidden = everywhere.member("contacts")->arrayValue()->front();
    // Sam wrote one message in the hidden group.
    EXPECT_EQ(unhidden.member("messages_sent")->intValue().value() - found.member("messages_sent")->intValue().value(), 1);

    const JSONValue ana = tools.call("find_contact", R"({"query":"Ana"})");
    // A name that was changed in the archive is told apart from one that came from the contacts.
    EXPECT_EQ(*ana.member("contacts")->arrayValue()->front().member("name_source"), JSONValue("renamed"));
    EXPECT_EQ(*ana.member("contacts")->arrayValue()->front().member("name"), JSONValue("Ana Bell"));
    // The space and the hyphen in the query do not matter: it still finds the address stored as
    // +14155550103.
    const JSONValue number = tools.call("find_contact", R"({"query":"415 555-0103"})");
    // The whole contact is compared, including the null name of a number without a contact. This
    // number also sent the message that belongs to no conversation, but -1 is not among the ids.
    EXPECT_EQ(number.member("contacts")->arrayValue()->front(),
              JSONValue::object({{"name", nullptr},
                                 {"shown_as", "(415) 555-0103"},
                                 {"name_source", "none"},
                                 {"address", "+14155550103"},
                                 {"services", JSONValue::array({"SMS"})},
                                 {"messages_sent", 2},
                                 {"conversation_ids", JSONValue::array({a.groupChat})}}));

    // Known only from a hidden conversation: not found by name or by number.
    for (const char* query : {R"({"query":"Hidden"})", R"({"query":"555-0104"})"}) {
        EXPECT_EQ(*tools.call("find_contact", query).member("contacts"), JSONValue(JSONValue::Array{})) << query;
    }
    // White space alone is refused with a shorter sentence than the one for search_messages, since
    // this tool has no filters to suggest.
    EXPECT_EQ(failure(tools, "find_contact", R"({"query":" \n "})"), "The query is empty.");
    EXPECT_EQ(failure(tools, "find_contact", R"({"query":"Sam","limit":0})"), "\"limit\" must be at least 1");
    // This tool does not page, so a cursor is an unknown argument here. The sentence lists the
    // arguments that are accepted, in alphabetical order.
    EXPECT_EQ(failure(tools, "find_contact", R"({"query":"Sam","cursor":"x"})"),
              "find_contact has no argument \"cursor\" (it takes: limit, query)");
}

// ---- The conversation index shared between calls ----------------------------------------

TEST(ConversationIndexCache, ACommitByAnotherConnectionIsSeenByTheNextCall) {
    testsupport::FixtureArchive fixture;
    const std::int64_t first = fixture.addChat({.guid = "first", .style = 43, .displayName = "First"});
    fixture.addMessage({.guid = "f1", .chatID = first, .isFromMe = true, .text = u"hello"});
    ToolCaller tools(std::make_shared<archive::ArchiveReader>(fixture.root()));
    // Reduces a call to its refusal, because this test asks only whether the conversation can be
    // found.
    const auto conversation = [&](std::int64_t id) {
        return failure(tools, "get_conversation", R"({"conversation_id":)" + std::to_string(id) + "}");
    };
    // This first call makes the tools read the conversations before anything changes, so the next
    // one would miss the second chat if an index from before were used again.
    EXPECT_EQ(conversation(first), "");

    // Written through the fixture's connection while the tools read through the reader's, so the
    // reader has to notice a change it did not make.
    const std::int64_t second = fixture.addChat({.guid = "second", .style = 43, .displayName = "Second"});
    fixture.addMessage({.guid = "s1", .chatID = second, .isFromMe = true, .text = u"later"});
    EXPECT_EQ(conversation(second), "");

    // Hiding a conversation changes no message, yet it too must show in the very next call.
    fixture.addVisibility("first", 43, true);
    EXPECT_EQ(conversation(first), "There is no conversation " + std::to_string(first) + ". list_conversations gives the ids.");
    // The same index serves calls while nothing changes.
    const auto context = tools.context();
    EXPECT_EQ(ConversationIndex::of(context.reader, context.hidden), ConversationIndex::of(context.reader, context.hidden));
}

// ---- A conversation of two chats ---------------------------------------------------------

TEST(ArchiveToolsMergedChats, EitherChatIdFindsTheConversationWhichIsNamedOnce) {
    testsupport::FixtureArchive fixture;
    const std::int64_t sam = fixture.addHandle({.address = "+14155550101", .normalized = "14155550101"});
    // The same address as the handle above, under another service. The two handles and their two
    // chats are one person and should be shown as one conversation.
    const std::int64_t smsSam = fixture.addHandle({.address = "+14155550101", .service = "SMS", .normalized = "14155550101"});
    const std::int64_t imessage = fixture.addChat({.guid = "iMessage;-;+14155550101", .chatIdentifier = "+14155550101",
                                                   .handleIDs = {sam}});
    const std::int64_t sms = fixture.addChat({.guid = "SMS;-;+14155550101", .chatIdentifier = "+14155550101",
                                              .service = "SMS", .handleIDs = {smsSam}});
    fixture.addMessage({.guid = "i1", .chatID = imessage, .senderHandleID = sam, .date = 1'700'000'100, .text = u"hi"});
    fixture.addMessage({.guid = "s1", .chatID = sms, .senderHandleID = smsSam, .service = "SMS", .date = 1'700'000'200,
                        .text = u"hi by SMS"});
    fixture.rebuildStats();
    ToolCaller tools(std::make_shared<archive::ArchiveReader>(fixture.root()));

    const JSONValue listed = tools.call("list_conversations");
    ASSERT_EQ(*listed.member("total"), JSONValue(1));
    // Taken from the list, because the test does not settle which of the two chats lends the
    // conversation its id.
    const JSONValue conversationID = *listed.member("conversations")->arrayValue()->front().member("id");
    for (const std::int64_t chat : {imessage, sms}) {
        const JSONValue byChat = tools.call("get_conversation", R"({"conversation_id":)" + std::to_string(chat) + "}");
        EXPECT_EQ(*byChat.member("conversation")->member("id"), conversationID);
        // Either id brings both messages, the one sent by iMessage and the one sent by SMS.
        EXPECT_EQ(byChat.member("messages")->arrayValue()->size(), 2u);
        // The other tool that takes a conversation id accepts both chats as well.
        EXPECT_EQ(failure(tools, "list_attachments", R"({"conversation_id":)" + std::to_string(chat) + "}"), "");
    }
    // The last four digits are enough to find the address. Its two handles count as one contact,
    // whose conversation is listed a single time.
    const JSONValue contact = tools.call("find_contact", R"({"query":"0101"})");
    EXPECT_EQ(*contact.member("contacts")->arrayValue()->front().member("conversation_ids"), JSONValue::array({conversationID}));
}

}  // namespace
}  // namespace cobaltmere::mcp
