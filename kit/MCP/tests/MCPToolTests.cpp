/*
 * Checks the path of a tool call from raw JSON to handler: arguments are validated against the
 * tool's definition, read through typed readers, and dispatched only once the caller's scopes
 * allow it. It also fixes the encoding of paging cursors, the JSON of schema fragments and the
 * content of scope errors. The two helpers build validated arguments from JSON text, so the reader
 * tests start from input that has already passed validation. Sentences are compared word for word,
 * so rewording an error message means changing it here as well.
 */
#include "MCP/ArchiveTools.h"
#include "MCP/MCPTool.h"

#include "TestSupport/Thrown.h"

#include <gtest/gtest.h>

namespace cobaltmere::mcp {
namespace {

using testsupport::thrownText;

// The lookup returns null for an unknown name and the result is dereferenced unchecked, so pass
// just names that have a definition.
const MCPToolDefinition& tool(std::string_view name) { return *ArchiveTools::definition(name); }

// Validation happens in this constructor, so an argument the tool does not take throws here,
// before any reader runs. The default tool takes the limit, cursor, missing_only and
// conversation_id arguments used below; tests of kind and active_after name another tool.
MCPArguments arguments(std::string_view json, std::string_view toolName = "list_attachments") {
    return MCPArguments(JSONValue::parse(json), tool(toolName));
}

TEST(MCPToolTests, ArgumentsAreValidatedInOrderWithFixedSentences) {
    struct Case {
        const char* tool;
        std::optional<std::string> json;  // nothing: "arguments" absent
        std::string expected;             // empty: accepted
    };
    // The rows fix the order of the checks. Unknown names are reported before missing ones:
    // {"zeta":1,"alpha":2} also lacks "query", yet the error is about "alpha", the alphabetically
    // first unknown name. A null counts as not given, so {"query":null} fails as missing and
    // {"limit":null} is accepted, but an unknown name is refused even when its value is null.
    const Case cases[] = {
        {"archive_status", std::nullopt, ""},
        {"archive_status", "null", ""},
        {"find_contact", std::nullopt, "find_contact needs \"query\""},
        {"find_contact", "[]", "arguments must be an object"},
        {"find_contact", "\"query\"", "arguments must be an object"},
        {"find_contact", R"({"zeta":1,"alpha":2})", "find_contact has no argument \"alpha\" (it takes: limit, query)"},
        {"find_contact", R"({"cursor":null,"query":"x"})", "find_contact has no argument \"cursor\" (it takes: limit, query)"},
        {"find_contact", R"({"query":null})", "find_contact needs \"query\""},
        {"find_contact", R"({"query":"x","limit":null})", ""},
        {"archive_status", R"({"verbose":true})", "archive_status has no argument \"verbose\""},
        {"get_conversation", R"({"limit":5})", "get_conversation needs \"conversation_id\""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.tool) + " " + test.json.value_or("absent"));
        const auto value = test.json ? JSONValue::parse(*test.json) : std::nullopt;
        if (test.json) {
            // A typo in a row's JSON would otherwise yield no value and run silently as the
            // "arguments absent" case.
            ASSERT_TRUE(value);
        }
        if (test.expected.empty()) {
            const MCPArguments validated(value, tool(test.tool));
            // An accepted null is dropped rather than stored: the row with "limit":null ends up
            // without that key.
            EXPECT_FALSE(validated.values().contains("limit"));
        } else {
            EXPECT_EQ(thrownText<MCPInvalidParams>([&] { MCPArguments(value, tool(test.tool)); }), test.expected);
        }
    }
}

TEST(MCPToolTests, ReadersAcceptTheirFormsAndNameTheArgument) {
    // A whole number written with a fraction part still counts as an integer.
    EXPECT_EQ(arguments(R"({"limit":20.0})").limit(50, 200), 20);
    // Too large a limit is lowered to the maximum instead of refused. The list goes past the
    // largest signed 64-bit value (9223372036854775807) and on to 1e300, so the reader must not
    // overflow or wrap while converting.
    for (const auto* json : {R"({"limit":5000})", R"({"limit":1e9})", R"({"limit":9223372036854775807})",
                             R"({"limit":9223372036854775808})", R"({"limit":18446744073709551616})", R"({"limit":1e300})"}) {
        EXPECT_EQ(arguments(json).limit(50, 200), 200) << json;
    }
    EXPECT_EQ(arguments("{}").limit(50, 200), 50);
    // Values below 1 are refused, not raised to 1, unlike values above the maximum.
    for (const auto* json : {R"({"limit":0})", R"({"limit":-3})"}) {
        EXPECT_EQ(thrownText<MCPInvalidParams>([&] { arguments(json).limit(50, 200); }), "\"limit\" must be at least 1");
    }
    for (const auto* json : {R"({"limit":2.5})", R"({"limit":"20"})", R"({"limit":true})"}) {
        EXPECT_EQ(thrownText<MCPInvalidParams>([&] { arguments(json).limit(50, 200); }), "\"limit\" must be an integer");
    }
    // Choices match case exactly, so "Group" is refused although "group" is in the list.
    const std::vector<std::string> kinds{"all", "group", "one_to_one"};
    EXPECT_EQ(thrownText<MCPInvalidParams>([&] { arguments(R"({"kind":"Group"})", "list_conversations").choice("kind", kinds); }),
              "\"kind\" must be one of: all, group, one_to_one");
    EXPECT_EQ(thrownText<MCPInvalidParams>([&] { arguments(R"({"kind":1})", "list_conversations").choice("kind", kinds); }),
              "\"kind\" must be a string");
    EXPECT_EQ(arguments(R"({"kind":"group"})", "list_conversations").choice("kind", kinds), "group");
    EXPECT_EQ(thrownText<MCPInvalidParams>([&] { arguments(R"({"missing_only":1})").boolean("missing_only"); }),
              "\"missing_only\" must be true or false");
    EXPECT_EQ(thrownText<MCPInvalidParams>([&] { arguments(R"({"conversation_id":"7"})").integer("conversation_id"); }),
              "\"conversation_id\" must be an integer");
    EXPECT_EQ(thrownText<MCPInvalidParams>([&] {
                  arguments(R"({"active_after":"June 2024"})", "list_conversations").date("active_after");
              }),
              "\"active_after\" must be a date like 2024-06-15 or 2024-06-15T18:04:05-04:00");
    EXPECT_EQ(arguments(R"({"active_after":"2024-06-15"})", "list_conversations").date("active_after"),
              Date(std::chrono::seconds(1'718'409'600)));  // midnight UTC (the tests run with TZ=UTC)
}

TEST(MCPToolTests, CursorsAreBoundToTheirToolAndReadLeniently) {
    EXPECT_EQ(MCPCursor::make("search_messages", "20"), "c2VhcmNoX21lc3NhZ2VzfDIw");
    EXPECT_EQ(MCPCursor::read("c2VhcmNoX21lc3NhZ2VzfDIw", "search_messages"), "20");
    // The same cursor with its padding kept, and a payload that itself holds "|".
    EXPECT_EQ(MCPCursor::read(MCPCursor::make("x", "a|b") + "=", "x"), "a|b");
    // base64(1) gives "dHw/Pj8=" for "t|?>?" and "eHx+fn4=" for "x|~~~".
    EXPECT_EQ(MCPCursor::make("t", "?>?"), "dHw_Pj8");
    // Tool name, bar and payload are encoded together, with "-" and "_" in place of "+" and "/"
    // and the padding dropped, so "eHx+fn4=" becomes "eHx-fn4".
    EXPECT_EQ(MCPCursor::make("x", "~~~"), "eHx-fn4");
    // Reading also takes the standard alphabet, with or without padding, so a cursor that was
    // re-encoded on its way back still works.
    EXPECT_EQ(MCPCursor::read("dHw/Pj8=", "t"), "?>?");
    EXPECT_EQ(MCPCursor::read("eHx+fn4", "x"), "~~~");

    // The cursor is spliced in as raw JSON, so callers supply their own quotes and can also pass
    // something that is not a string.
    const auto offset = [](std::string_view cursorJSON) {
        return MCPCursor::offset(arguments(R"({"cursor":)" + std::string(cursorJSON) + "}"), "list_attachments");
    };
    EXPECT_EQ(offset("\"" + MCPCursor::make("list_attachments", "40") + "\""), 40);
    // No cursor means the first page, offset 0.
    EXPECT_EQ(MCPCursor::offset(arguments("{}"), "list_attachments"), 0);
    const std::string message = "\"cursor\" is not a cursor this tool returned";
    // Another tool's cursor, a negative offset, a payload that is no number, an empty string and
    // characters outside the alphabet all get the same sentence.
    for (const std::string& bad : {MCPCursor::make("search_messages", "40"), MCPCursor::make("list_attachments", "-5"),
                                   MCPCursor::make("list_attachments", "abc"), std::string(), std::string("ab c"),
                                   std::string("abc!")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(thrownText<MCPInvalidParams>([&] { offset(JSONValue(bad).encodedString()); }), message);
    }
    EXPECT_EQ(thrownText<MCPInvalidParams>([&] { offset("5"); }), "\"cursor\" must be a string");
}

TEST(MCPToolTests, SchemaFragmentsAndScopeErrorsHaveTheirExactShapes) {
    EXPECT_EQ(Schema::limit(20, 100).encodedString(),
              R"({"description":"How many to return (default 20, at most 100).","maximum":100,"minimum":1,"type":"integer"})");
    // An empty list of choices still writes "enum", whereas passing no list leaves the member out.
    EXPECT_EQ(Schema::string("d", std::vector<std::string>{}).encodedString(), R"({"description":"d","enum":[],"type":"string"})");
    EXPECT_EQ(Schema::string("d").encodedString(), R"({"description":"d","type":"string"})");
    const MCPScopeRequired error(MCPScope::messageText, "get_message", "Claude");
    EXPECT_STREQ(error.what(),
                 "get_message needs the message_text scope, which the connection \"Claude\" does not have. The owner can "
                 "turn on Full message text for this connection in Cobaltmere \u203A Settings \u203A Agents.");
    // The same facts as the sentence, as separate members a client can read without parsing prose.
    EXPECT_EQ(error.data().encodedString(),
              R"({"connection":"Claude","grant_in":"Cobaltmere › Settings › Agents","missing_scope":"message_text"})");
}

TEST(MCPToolTests, DispatchValidatesBeforeTheScopeAndFindsNamesExactly) {
    bool ran = false;
    // A stub handler takes the place of the real one, while names and arguments are still checked
    // against the shared definitions. The flag records whether a call got as far as the handler.
    const ArchiveTools tools({{"get_message", [&](const MCPArguments&, const ArchiveToolContext&) {
                                   ran = true;
                                   return MCPToolOutput{JSONValue::object({}), 1};
                               }}});
    // This caller holds no scopes. The stub ignores its context, so null pointers will do here.
    const ArchiveToolContext plain{nullptr, MCPCaller(UUID::random(), "Plain", {}), {}, nullptr, Date{}};
    EXPECT_EQ(ArchiveTools::definition("Search_Messages"), nullptr);
    EXPECT_EQ(thrownText<MCPInvalidParams>([&] { tools.call("Search_Messages", std::nullopt, plain); }),
              "unknown tool Search_Messages");
    // The caller lacks the scope as well, but the missing argument is what gets reported, which
    // shows that validation comes first.
    EXPECT_EQ(thrownText<MCPInvalidParams>([&] { tools.call("get_message", std::nullopt, plain); }),
              "get_message needs \"message_id\"");
    const auto scope = testsupport::thrown<MCPScopeRequired>(
        [&] { tools.call("get_message", JSONValue::parse(R"({"message_id":3})"), plain); });
    EXPECT_EQ(scope, MCPScopeRequired(MCPScope::messageText, "get_message", "Plain"));
    // Neither the invalid call nor the one refused for its scope may have reached the handler.
    EXPECT_FALSE(ran);
    const ArchiveToolContext full{nullptr, MCPCaller(UUID::random(), "Full", {MCPScope::messageText}), {}, nullptr, Date{}};
    EXPECT_EQ(tools.call("get_message", JSONValue::parse(R"({"message_id":3})"), full).count, 1);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace cobaltmere::mcp
