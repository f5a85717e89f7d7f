// Every tool, with every argument that names or filters something, run over an archive with
// two hidden conversations: nothing of them may surface, by id, text, count or cursor.

#include "Cleanup/BackupFreshness.h"
#include "Cleanup/CleanupRanker.h"
#include "MCP/ArchiveTools.h"

#include "ToolArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

namespace cobaltmere::mcp {
namespace {

using testing::ToolArchive;
using testing::ToolCaller;

// Runs tool calls from one queue and searches each answer for traces of the hidden conversations.
// The test first lists its opening calls, then takes them one by one through ToolCaller;
// LeakFinder checks the text, ids and cursors of each result, and the cursors other than
// cursor_after put further pages on the queue. Item counts are gathered under the opening call and
// held against the reported total at the end, which catches hidden items that are counted but not
// shown. The whole run happens twice, once with the hiding written in the archive and once with it
// only pending.
struct Call {
    std::string tool;
    std::string arguments;  // a JSON object
};

// Takes its own copy of the hidden ids and looks for them in three ways: known words anywhere in
// the encoded text, ids judged by what they name, and message ids inside transcript cursors. An id
// test alone would miss a name or a count of text, and a text search alone would miss a bare
// number.
class LeakFinder {
public:
    explicit LeakFinder(const ToolArchive& archive)
        : conversations_(asSet(archive.hiddenChats())),
          messages_(asSet(archive.hiddenMessages())),
          attachments_(asSet(archive.hiddenAttachments())) {}

    // What of the hidden conversations `result` shows, as readable lines.
    std::vector<std::string> leaks(const Call& call, const JSONValue& result) const {
        std::vector<std::string> found;
        // The search echoes its query, which may well name what is hidden.
        JSONValue::Object withoutQuery = *result.objectValue();
        // Works on a copy and drops only the top-level member; a hidden word elsewhere in the
        // result still counts as a leak. Results without a query are unaffected.
        withoutQuery.erase("query");
        const std::string text = JSONValue(withoutQuery).encodedString();
        for (const auto& word : ToolArchive::hiddenWords()) {
            if (text.find(word) != std::string::npos) found.push_back("the text holds \"" + word + "\"");
        }
        // get_message is walked as a message from the start, so that a plain "id" at its top level
        // is checked. For other tools a top-level "id" has no known kind and is passed over.
        walk(result, call.tool == "get_message" ? "message" : "", found);
        for (const char* member : {"next_cursor", "cursor_before", "cursor_after"}) {
            const JSONValue* cursor = result.member(member);
            if (cursor == nullptr) continue;
            const std::string payload = MCPCursor::read(*cursor->stringValue(), call.tool);
            // A transcript cursor's payload has two characters before the message id: "a:12" gives
            // 12. The tool is tested first, so payloads of other tools are never parsed as
            // numbers.
            if (call.tool == "get_conversation" && messages_.contains(std::stoll(payload.substr(2)))) {
                found.push_back(std::string(member) + " leads from a hidden message");
            }
        }
        return found;
    }

private:
    static std::set<std::int64_t> asSet(const std::vector<std::int64_t>& ids) { return {ids.begin(), ids.end()}; }

    // `kind` is what an "id" member names here: "conversation", "message", "attachment" or "".
    void walk(const JSONValue& value, std::string_view kind, std::vector<std::string>& found) const {
        if (const auto* items = value.arrayValue()) {
            // Items inherit the kind of their array, so each object under "messages" has its "id"
            // checked as a message.
            for (const auto& item : *items) walk(item, kind, found);
            return;
        }
        const auto* members = value.objectValue();
        if (members == nullptr) return;
        for (const auto& [key, member] : *members) {
            // Empty for a member that is no integer, which makes the three id checks below skip
            // it.
            const auto id = member.intValue();
            if (key == "id" && id) check(kind, *id, found);
            if (key == "message_id" && id) check("message", *id, found);
            if (key == "conversation_id" && id) check("conversation", *id, found);
            // The elements are bare numbers without keys, so the recursive walk would pass over
            // them; they have to be checked here.
            if (key == "conversation_ids") {
                for (const auto& each : *member.arrayValue()) check("conversation", each.intValue().value(), found);
            }
            // The kind starts over for each member instead of being inherited. Otherwise the "id"
            // of an import nested in some other object could be taken for a hidden message with
            // the same number.
            std::string_view inner = "";
            if (key == "conversations" || key == "conversation") inner = "conversation";
            if (key == "messages") inner = "message";
            if (key == "attachments") inner = "attachment";
            walk(member, inner, found);
        }
    }

    void check(std::string_view kind, std::int64_t id, std::vector<std::string>& found) const {
        // A kind outside these three gives a null set, and the id is ignored.
        const std::set<std::int64_t>* hidden = kind == "conversation" ? &conversations_
                                               : kind == "message"    ? &messages_
                                               : kind == "attachment" ? &attachments_
                                                                      : nullptr;
        if (hidden != nullptr && hidden->contains(id)) found.push_back("hidden " + std::string(kind) + " " + std::to_string(id));
    }

    // Kept as three sets because the same number may name a conversation, a message and an
    // attachment, of which only one is hidden.
    const std::set<std::int64_t> conversations_;
    const std::set<std::int64_t> messages_;
    const std::set<std::int64_t> attachments_;
};

// Adds a cursor to a JSON object by editing its text: {"limit":1} becomes
// {"limit":1,"cursor":"X"}, and empty arguments become {"cursor":"X"}.
std::string withCursor(const std::string& arguments, const std::string& cursor) {
    std::string text = arguments.empty() ? "{}" : arguments;
    // Takes off the closing brace. If only the opening one is left, the object had no members and
    // no comma is needed.
    text.pop_back();
    return text + (text.size() > 1 ? "," : "") + R"("cursor":")" + cursor + "\"}";
}

// Hidden in the archive, or hidden by the owner with the hiding still on its way to it (the server
// told of it): the same.
enum class Hiding { written, waiting };

class HiddenFromAssistants : public ::testing::TestWithParam<Hiding> {};

TEST_P(HiddenFromAssistants, NoToolShowsAnythingOfThemWhateverItIsAsked) {
    ToolArchive a(GetParam() == Hiding::written);
    // The backup import accounts for all it saw, so that cleanup_status finds chats safe,
    // the hidden one with its verified photo among them.
    a.fixture.accountForSource();
    ToolCaller tools(std::make_shared<archive::ArchiveReader>(a.fixture.root()));
    // In this case the archive was built without the hiding, so these two ids are all that tells
    // the tools what to hide.
    if (GetParam() == Hiding::waiting) tools.pendingHides = {a.hiddenChat, a.hiddenGroup};
    tools.freshnessProbe = std::make_shared<cleanup::StaticFreshnessProbe>(cleanup::BackupFreshness::current());
    const LeakFinder finder(a);

    std::vector<Call> calls{{"archive_status", ""}};
    // The queries mix plain words with filters by sender, chat, attachment and date, several of
    // them naming the hidden side. A limit of 1 makes any longer result come in pages, so cursors
    // are tested as well.
    for (const char* query : {"dinner", "secret", "surprise", "Hidden", "from:me", "from:Sam", "from:Hidden",
                              "in:Secret", "in:plans", "has:attachment", "has:image", "missing:yes", "after:2023"}) {
        calls.push_back({"search_messages", R"({"query":")" + std::string(query) + R"(","limit":1})"});
    }
    for (const char* arguments : {"{}", R"({"kind":"group"})", R"({"kind":"one_to_one"})", R"({"sort":"name"})",
                                  R"({"sort":"size"})", R"({"filter":"Secret"})", R"({"filter":"Hidden"})",
                                  R"({"filter":"Sam"})", R"({"filter":"104"})", R"({"active_after":"2023-11-14"})"}) {
        std::string paged = arguments;
        // Inserts the limit before the closing brace: "{}" has size 2 and becomes {"limit":1},
        // while {"sort":"name"} gets a comma first.
        paged.insert(paged.size() - 1, std::string(paged.size() > 2 ? "," : "") + R"("limit":1)");
        calls.push_back({"list_conversations", paged});
    }
    // -1 stands for a conversation that does not exist, beside two visible and two hidden ones.
    std::vector<std::int64_t> everyConversation{-1, a.samChat, a.groupChat, a.hiddenChat, a.hiddenGroup};
    std::vector<std::int64_t> everyMessage;
    // Plain counting from 1 covers visible and hidden messages alike, and goes one id beyond
    // hiddenGroupSecond.
    for (std::int64_t id = 1; id <= a.hiddenGroupSecond + 1; ++id) everyMessage.push_back(id);
    for (const auto conversation : everyConversation) {
        const std::string id = std::to_string(conversation);
        calls.push_back({"get_conversation", R"({"conversation_id":)" + id + R"(,"limit":1})"});
        calls.push_back({"get_conversation", R"({"conversation_id":)" + id + R"(,"limit":1,"after":"2023-11-01"})"});
        calls.push_back({"list_attachments", R"({"conversation_id":)" + id + R"(,"limit":1})"});
        // Pairs every conversation with every message, so a visible conversation is also asked to
        // centre on a hidden message.
        for (const auto message : everyMessage) {
            calls.push_back({"get_conversation", R"({"conversation_id":)" + id + R"(,"limit":2,"around_message_id":)" +
                                                     std::to_string(message) + "}"});
        }
    }
    for (const auto message : everyMessage) {
        calls.push_back({"get_message", R"({"message_id":)" + std::to_string(message) + "}"});
        // Cursors made by hand in the tool's own form, aimed at Sam's chat. Those naming a message
        // outside it are expected to be refused below.
        calls.push_back({"get_conversation", R"({"conversation_id":)" + std::to_string(a.samChat) + R"(,"cursor":")" +
                                                 MCPCursor::make("get_conversation", "a:" + std::to_string(message)) + "\"}"});
    }
    for (const char* arguments : {"{}", R"({"include_file_paths":true})", R"({"missing_only":true})", R"({"kind":"image"})",
                                  R"({"kind":"video"})", R"({"sort":"largest"})", R"({"sort":"name"})"}) {
        std::string paged = arguments;
        paged.insert(paged.size() - 1, std::string(paged.size() > 2 ? "," : "") + R"("limit":1)");
        calls.push_back({"list_attachments", paged});
    }
    for (const char* arguments : {"{}", R"({"only_safe":true})", R"({"limit":1})", R"({"only_safe":true,"limit":1})"}) {
        calls.push_back({"cleanup_status", arguments});
    }
    for (const auto conversation : everyConversation) {
        calls.push_back({"cleanup_status", R"({"limit":1,"conversation_id":)" + std::to_string(conversation) + "}"});
    }
    for (const char* query : {"Sam", "Ana", "Hidden", "Person", "104", "555-0104", "secret", "+1415", "e", "a"}) {
        calls.push_back({"find_contact", R"({"query":")" + std::string(query) + "\"}"});
    }

    // Each call, then every page its cursors lead to; pages of a listing add up to its total.
    std::deque<Call> pending(calls.begin(), calls.end());
    // Keyed by tool and arguments, so the opening calls must differ from one another: two equal
    // ones would share an entry and count their items twice.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> listed;  // first call: total, items seen
    std::map<std::string, std::string> firstOf;                         // call with cursor -> first call
    int ran = 0;
    while (!pending.empty()) {
        const Call call = pending.front();
        pending.pop_front();
        // Counted before the call is made, so calls that end in an expected error are included.
        ++ran;
        SCOPED_TRACE(call.tool + " " + call.arguments);
        JSONValue result;
        try {
            result = tools.call(call.tool, call.arguments);
        } catch (const MCPToolError& error) {
            // Naming a hidden conversation or message is answered as naming nothing at all.
            const std::string message = error.what();
            // An error is checked by its opening words only; there is no result to search, so the
            // loop moves on.
            EXPECT_TRUE(message.starts_with("There is no ") || message.starts_with("Message ")) << message;
            continue;
        } catch (const MCPInvalidParams& error) {
            // A cursor naming a message outside the conversation is no cursor of this tool.
            EXPECT_EQ(std::string(error.what()), "\"cursor\" is not a cursor this tool returned");
            continue;
        }
        for (const auto& leak : finder.leaks(call, result)) ADD_FAILURE() << leak << " in " << result.encoded(true);

        // A call not found here is an opening call and its own origin. A followed page passes its
        // origin on, so page three is credited to the opening call and not to page two.
        const std::string origin = firstOf.contains(call.tool + call.arguments) ? firstOf[call.tool + call.arguments]
                                                                                 : call.tool + call.arguments;
        for (const char* items : {"conversations", "attachments"}) {
            if (const JSONValue* total = result.member("total")) {
                if (const JSONValue* page = result.member(items)) {
                    auto& [expected, seen] = listed[origin];
                    // Each page overwrites the total and adds its own items: a total of 3 at one
                    // item per page must end as 1 + 1 + 1.
                    expected = total->intValue().value();
                    seen += static_cast<std::int64_t>(page->arrayValue()->size());
                }
            }
        }
        for (const char* member : {"next_cursor", "cursor_before", "cursor_after"}) {
            if (const JSONValue* cursor = result.member(member)) {
                // cursor_after is not followed, but the finder has already looked inside it above.
                Call next{call.tool, withCursor(call.arguments, *cursor->stringValue())};
                // Walking a transcript both ways would never end; older pages suffice.
                if (std::string(member) == "cursor_after") continue;
                // Recorded before the page is queued, because the lookup of its origin happens
                // when it runs.
                firstOf[next.tool + next.arguments] = origin;
                pending.push_back(next);
            }
        }
    }
    // A hidden item included in a total but left out of the pages makes the first figure larger
    // than the second.
    for (const auto& [call, counts] : listed) EXPECT_EQ(counts.second, counts.first) << call;

    // "safe_count" counts exactly the visible entries listed as safe, although the advisor
    // finds a hidden chat safe.
    const JSONValue cleanup = tools.call("cleanup_status", R"({"limit":100})");
    std::int64_t safe = 0;
    for (const auto& entry : *cleanup.member("conversations")->arrayValue()) {
        if (entry.member("safe_to_delete")->boolValue().value()) ++safe;
    }
    EXPECT_EQ(cleanup.member("safe_count")->intValue(), safe);
    // Reads the database directly instead of through the tools, so the ranking includes the hidden
    // chats.
    cleanup::CleanupReader cleanupReader(a.fixture.root() / "archive.sqlite");
    const auto ranking = cleanup::CleanupRanker(cleanupReader, *tools.freshnessProbe).rank();
    ASSERT_NE(ranking.entry(a.hiddenChat), nullptr);
    // Gives the comparison above its force: were the hidden chat not safe, a safe_count that
    // wrongly included hidden chats could still match.
    EXPECT_TRUE(ranking.entry(a.hiddenChat)->isSafe());
    // Guards against a run that passes because the list of calls has shrunk.
    EXPECT_GT(ran, 150);
}

INSTANTIATE_TEST_SUITE_P(WrittenOrWaiting, HiddenFromAssistants, ::testing::Values(Hiding::written, Hiding::waiting),
                         [](const ::testing::TestParamInfo<Hiding>& hiding) {
                             // Becomes the end of the test's name in place of a bare index.
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must differ.
                             return std::string(hiding.param == Hiding::written ? "Written" : "Waiting");
                         });

}  // namespace
}  // namespace cobaltmere::mcp
