/*
 * Pins down how raw bytes become an HTTP request and how a response becomes bytes. Requests go
 * through `HTTPRequestMessage::parse` in one piece or through `HTTPRequestParser` in pieces, and
 * both must reach the same outcome: incomplete, too large, malformed or a finished message. The
 * small helpers below turn that variant into a word or a pointer, so the tables can state outcomes
 * as text. The later tests build messages directly, to check header lookup, bearer tokens and the
 * exact wire text of responses. No state is shared between tests, and no sockets are involved.
 */
#include "MCP/MCPHTTP.h"

#include <gtest/gtest.h>

#include <string>

namespace cobaltmere::mcp {
namespace {

using Result = HTTPRequestMessage::ParseResult;

bool isIncomplete(const Result& result) { return std::holds_alternative<HTTPRequestMessage::Incomplete>(result); }
bool isTooLarge(const Result& result) { return std::holds_alternative<HTTPRequestMessage::TooLarge>(result); }
bool isMalformed(const Result& result) { return std::holds_alternative<HTTPRequestMessage::Malformed>(result); }
// Points into the variant it is given and is null for the other three outcomes. The result must
// therefore outlive the pointer. Passing a temporary works only when the pointer is used up within
// the same expression, as in the null checks further down.
const HTTPRequestMessage* complete(const Result& result) { return std::get_if<HTTPRequestMessage>(&result); }

// The four words are the ones the `outcome` column of the table is compared with, so changing one
// here means changing it there too.
std::string describe(const Result& result) {
    if (isIncomplete(result)) return "incomplete";
    if (isTooLarge(result)) return "tooLarge";
    if (isMalformed(result)) return "malformed";
    return "complete";
}

TEST(HTTPRequestMessage, ParsesARequest) {
    // The two spaces before `application/json` and the one after it must both be trimmed. The
    // expected message also shows lower-cased header names and a path without `?x=1`.
    const std::string bytes =
        "POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8784\r\nContent-Type:  application/json \r\n"
        "Content-Length: 5\r\n\r\nhello";
    const Result result = HTTPRequestMessage::parse(bytes);
    const HTTPRequestMessage* request = complete(result);
    ASSERT_NE(request, nullptr) << describe(result);
    EXPECT_EQ(*request, HTTPRequestMessage("POST", "/mcp",
                                           {{"host", "127.0.0.1:8784"},
                                            {"content-type", "application/json"},
                                            {"content-length", "5"}},
                                           "hello"));
}

TEST(HTTPRequestMessage, TableOfOutcomes) {
    // Following the 23 bytes of `POST /mcp HTTP/1.1\r\nX: `, this gives 65,559 bytes without a
    // blank line, which is past the point where the head could still end within its limit.
    const std::string big(MCPLimits::maxHeaderBytes, 'a');
    // `method` and `path` default to empty because they are compared only when a request comes
    // back; rows with another outcome leave them out.
    struct Case {
        std::string name;
        std::string bytes;
        std::string outcome;
        std::string method = "";
        std::string path = "";
    };
    // Most rows differ from a plain valid request in one respect, so a failure points at one rule.
    // In the row at the head limit, 23 bytes of prefix plus 65,536 - 23 bytes of filler give
    // exactly 65,536, with the closing blank line not counted. The row with length 1048577 is
    // refused from the declared number alone, as no body byte has been sent.
    const Case cases[] = {
        {"empty", "", "incomplete"},
        {"no blank line yet", "POST /mcp HTTP/1.1\r\nHost: localhost\r\n", "incomplete"},
        {"bare line feeds never end the head", "POST /mcp HTTP/1.1\n\n", "incomplete"},
        {"query dropped", "POST /mcp?x=1 HTTP/1.1\r\n\r\n", "complete", "POST", "/mcp"},
        {"method upper-cased, HTTP/1.0", "post /mcp HTTP/1.0\r\n\r\n", "complete", "POST", "/mcp"},
        {"doubled spaces", "GET  /mcp  HTTP/1.1\r\n\r\n", "complete", "GET", "/mcp"},
        {"digit in method", "P0ST /mcp HTTP/1.1\r\n\r\n", "malformed"},
        {"two pieces", "POST /mcp\r\n\r\n", "malformed"},
        {"four pieces", "POST /mcp HTTP/1.1 x\r\n\r\n", "malformed"},
        {"HTTP/2", "POST /mcp HTTP/2\r\n\r\n", "malformed"},
        {"tab is no separator", "POST\t/mcp HTTP/1.1\r\n\r\n", "malformed"},
        {"empty request line", "\r\n\r\n", "malformed"},
        {"empty header name", "POST /mcp HTTP/1.1\r\n: x\r\n\r\n", "malformed"},
        {"name of spaces", "POST /mcp HTTP/1.1\r\n   : x\r\n\r\n", "malformed"},
        {"name with a space", "POST /mcp HTTP/1.1\r\nX Y: z\r\n\r\n", "malformed"},
        {"line without colon", "POST /mcp HTTP/1.1\r\nHost\r\n\r\n", "malformed"},
        {"invalid UTF-8 in the head", "POST /mcp HTTP/1.1\r\nX: \xff\r\n\r\n", "malformed"},
        {"body incomplete", "POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", "incomplete"},
        {"negative length", "POST /mcp HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "malformed"},
        {"length not a number", "POST /mcp HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "malformed"},
        {"length with two signs", "POST /mcp HTTP/1.1\r\nContent-Length: +-1\r\n\r\n", "malformed"},
        {"length beyond 64 bits", "POST /mcp HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "malformed"},
        {"length over the limit", "POST /mcp HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "tooLarge"},
        {"chunked", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", "malformed"},
        {"gzip alone is fine", "POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "complete", "POST", "/mcp"},
        {"head of 65,536 bytes", "POST /mcp HTTP/1.1\r\nX: " + std::string(MCPLimits::maxHeaderBytes - 23, 'a') + "\r\n\r\n",
         "complete", "POST", "/mcp"},
        {"head of 65,537 bytes with a body", "POST /mcp HTTP/1.1\r\nX: " + std::string(MCPLimits::maxHeaderBytes - 22, 'a') +
             "\r\nContent-Length: 2\r\n\r\nok", "tooLarge"},
        {"head that can no longer end in time", "POST /mcp HTTP/1.1\r\nX: " + big, "tooLarge"},
    };
    // The checks are EXPECT and carry the row's name, so one failing row does not hide those after
    // it.
    for (const Case& testCase : cases) {
        const Result result = HTTPRequestMessage::parse(testCase.bytes);
        EXPECT_EQ(describe(result), testCase.outcome) << testCase.name;
        if (const HTTPRequestMessage* request = complete(result)) {
            EXPECT_EQ(request->method, testCase.method) << testCase.name;
            EXPECT_EQ(request->path, testCase.path) << testCase.name;
        }
    }
}

TEST(HTTPRequestMessage, HeaderBlockEndingJustAtTheLimitStillReads) {
    // 65,536 bytes of head, then the terminator: the longest head that is accepted, arriving
    // in one piece and one byte at a time.
    const std::string head = "POST /mcp HTTP/1.1\r\nX: " + std::string(MCPLimits::maxHeaderBytes - 23, 'a');
    // Guards the 23 in the line above. If the prefix text is edited without adjusting it, this
    // stops the test before it checks the wrong size.
    ASSERT_EQ(head.size(), MCPLimits::maxHeaderBytes);
    const std::string bytes = head + "\r\n\r\n";
    EXPECT_NE(complete(HTTPRequestMessage::parse(bytes)), nullptr);
    HTTPRequestParser parser;
    // Each view covers a loop variable that is gone after the iteration, so the parser has to keep
    // its own copy of the byte.
    for (const char byte : bytes) parser.append(std::string_view(&byte, 1));
    EXPECT_NE(complete(parser.result()), nullptr);
}

TEST(HTTPRequestMessage, BodyIsExactlyContentLengthBytes) {
    // Eight bytes follow the head but five are declared, so `fgh` must stay out of the body. The
    // second request shows that a single plus sign before the length is accepted, whereas the
    // table rejects `+-1`.
    const Result result = HTTPRequestMessage::parse("POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdefgh");
    ASSERT_NE(complete(result), nullptr);
    EXPECT_EQ(complete(result)->body, "abcde");
    const Result plus = HTTPRequestMessage::parse("POST /mcp HTTP/1.1\r\nContent-Length: +2\r\n\r\nabc");
    ASSERT_NE(complete(plus), nullptr);
    EXPECT_EQ(complete(plus)->body, "ab");
}

TEST(HTTPRequestMessage, LimitsUseTheGivenBodySize) {
    // Without a blank line, only the head's own limit counts: 65,539 bytes may still end in
    // a head of 65,536, one more cannot.
    EXPECT_TRUE(isTooLarge(HTTPRequestMessage::parse(std::string(1'048'577, 'a'), 1'048'576)));
    // The terminator is four bytes long, so up to three of them may already be among the bytes
    // received: 65,536 + 3 can still turn out well.
    EXPECT_TRUE(isIncomplete(HTTPRequestMessage::parse(std::string(MCPLimits::maxHeaderBytes + 3, 'a'))));
    EXPECT_TRUE(isTooLarge(HTTPRequestMessage::parse(std::string(MCPLimits::maxHeaderBytes + 4, 'a'))));
    // Eleven bytes exceed the body limit of 10, but without a blank line they still count as head,
    // so that limit does not apply yet.
    EXPECT_TRUE(isIncomplete(HTTPRequestMessage::parse(std::string(11, 'a'), 10)));
    // A full head does not count against the body.
    const std::string request = "POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    EXPECT_NE(complete(HTTPRequestMessage::parse(request, 10)), nullptr);
    // The declared length settles it: 11 is over 10, and the answer comes without waiting for a
    // body.
    EXPECT_TRUE(isTooLarge(HTTPRequestMessage::parse("POST /mcp HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 10)));
}

TEST(HTTPRequestMessage, FirstOfARepeatedHeaderWins) {
    // `Host` and `HOST` fall together once names are lower-cased, which makes this a repeat.
    const Result result = HTTPRequestMessage::parse("POST /mcp HTTP/1.1\r\nHost: first\r\nHOST: second\r\n\r\n");
    ASSERT_NE(complete(result), nullptr);
    EXPECT_EQ(complete(result)->header("host"), "first");
}

TEST(HTTPRequestParser, ByteAtATimeGivesWhatTheWholeBufferGives) {
    // The first body is 12 bytes including its line feed, so `trailing` lies beyond it. In the
    // last request a carriage return breaks off a terminator that had matched three bytes, and
    // that same byte begins the real one. A parser that resumes its search too far along would
    // miss it.
    const std::string requests[] = {
        "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 12\r\n\r\n{\"a\":[1,2]}\ntrailing",
        "POST /mcp HTTP/1.1\r\nContent-Length: x\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "POST /mcp HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
        "POST /mcp HTTP/1.1\r\nX: \r\n\r\r\n\r\n",
    };
    for (const std::string& bytes : requests) {
        HTTPRequestParser parser;
        for (std::size_t index = 0; index < bytes.size(); ++index) {
            // The reference is to the parser's running result, so it is compared before the next
            // append. Every prefix is checked, including those that go on after the request is
            // complete or refused, where further bytes must not make the two ways differ.
            const Result& partial = parser.append(bytes.substr(index, 1));
            EXPECT_EQ(partial, HTTPRequestMessage::parse(bytes.substr(0, index + 1))) << bytes << " at " << index;
        }
    }
}

TEST(HTTPRequestMessage, BearerToken) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> token;
    };
    // The scheme matches in any case, and spaces or tabs around the token are dropped. A scheme
    // with nothing but spaces after it yields no token rather than an empty one.
    const Case cases[] = {
        {"Bearer abc", "abc"},
        {"bearer   abc ", "abc"},
        {"  BEARER abc\t", "abc"},
        {"Basic abc", std::nullopt},
        {"Bearer", std::nullopt},
        {"Bearer    ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& testCase : cases) {
        std::map<std::string, std::string> headers;
        // A row without a header leaves the map empty, which is a different case from a header
        // with an empty value. The capital A also relies on the constructor lower-casing names.
        if (testCase.header) headers["Authorization"] = *testCase.header;
        const HTTPRequestMessage request("POST", "/mcp", headers, "");
        EXPECT_EQ(request.bearerToken(), testCase.token) << testCase.header.value_or("(none)");
    }
}

TEST(HTTPRequestMessage, InitialiserLowerCasesNamesAndKeepsOneOfTwo) {
    // The two spellings are separate keys in the map passed in and merge into one, leaving two
    // headers out of three. Which value survives is deliberately not asserted.
    const HTTPRequestMessage request("get", "/p", {{"Content-Type", "a"}, {"content-type", "b"}, {"X-Y", "c"}}, "");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.header("x-y"), "c");
}

TEST(HTTPResponseMessage, RefusalWireForm) {
    // The text has 36 characters and the serialized body gains a line feed, hence the
    // Content-Length of 37.
    const HTTPResponseMessage response = HTTPResponseMessage::refusal(404, "Not found. The MCP endpoint is /mcp.");
    EXPECT_EQ(response.serialized(),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 37\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "\r\n"
              "Not found. The MCP endpoint is /mcp.\n");
}

TEST(HTTPResponseMessage, ReasonsAndHeaders) {
    // A status without a known reason phrase falls back to the word `Status`, so the status line
    // stays complete.
    EXPECT_TRUE((HTTPResponseMessage{299, {}, ""}.serialized().starts_with("HTTP/1.1 299 Status\r\n")));
    EXPECT_TRUE((HTTPResponseMessage{413, {}, ""}.serialized().starts_with("HTTP/1.1 413 Content Too Large\r\n")));
    // Extra headers follow the refusal's own Content-Type in the order given. Unlike a request, a
    // response keeps both spellings of a repeated name on the wire, while lookup ignores case and
    // returns the first.
    const HTTPResponseMessage response =
        HTTPResponseMessage::refusal(405, "no", {{"Allow", "POST"}, {"X-Two", "a"}, {"x-two", "b"}});
    EXPECT_EQ(response.header("allow"), "POST");
    EXPECT_EQ(response.header("X-TWO"), "a");
    EXPECT_EQ(response.header("missing"), std::nullopt);
    const std::string wire = response.serialized();
    EXPECT_NE(wire.find("Content-Type: text/plain; charset=utf-8\r\nAllow: POST\r\nX-Two: a\r\nx-two: b\r\n"),
              std::string::npos);
    // A header value cannot start a header of its own.
    const HTTPResponseMessage injected{200, {{"X", "a\r\nSet-Cookie: b"}}, ""};
    // Carriage return and line feed are removed rather than replaced, so the two parts join up on
    // one line.
    EXPECT_NE(injected.serialized().find("X: aSet-Cookie: b\r\n"), std::string::npos);
}

TEST(HTTPResponseMessage, JSONResponse) {
    // The keys are given as b, a and expected as a, b, so the output does not depend on the order
    // of building. The slash stays unescaped.
    const HTTPResponseMessage response = HTTPResponseMessage::json(JSONValue::object({{"b", 1}, {"a", "x/y"}}), 202);
    EXPECT_EQ(response, (HTTPResponseMessage{202, {{"Content-Type", "application/json"}}, R"({"a":"x/y","b":1})"}));
}

}  // namespace
}  // namespace cobaltmere::mcp
