/*
 * Answers one HTTP request with one reply on behalf of an assistant connection. handle() lets
 * MCPRequestGuard identify the caller, checks the JSON-RPC envelope, answers the protocol methods
 * itself and passes tools/call to call(), which goes through its gates in order before it runs the
 * tool. Failures leave in three forms: an HTTP refusal, a JSON-RPC error, or a tool result marked
 * isError. No session is kept; what carries over between requests lies in the shared activity log,
 * the rate limiter and behind the environment's callbacks.
 */
#include "MCP/MCPServer.h"

#include "Archive/Search/CancellationError.h"
#include "BuildInfo.h"

#include <chrono>

namespace cobaltmere::mcp {

namespace {

using Outcome = MCPActivityEntry::Outcome;

const std::string kPaused =
    "Agent access to Cobaltmere is paused. The owner can resume it in Cobaltmere \u203A Settings \u203A Agents.";
const std::string kNoArchive = "No archive is open in Cobaltmere right now.";
const std::string kCancelled = "The request was cancelled.";
const std::string kUnreadable = "Cobaltmere could not read the archive for this request.";

JSONValue errorReply(const JSONValue& id, std::int64_t code, std::string_view message,
                     std::optional<JSONValue> data = std::nullopt) {
    JSONValue::Object error{{"code", code}, {"message", JSONValue(message)}};
    if (data) error.emplace("data", std::move(*data));
    return JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"error", JSONValue(std::move(error))}});
}

HTTPResponseMessage errorResponse(int status, const JSONValue& id, std::int64_t code, std::string_view message) {
    return HTTPResponseMessage::json(errorReply(id, code, message), status);
}

// 202 with no body answers the messages that expect no reply: notifications and the client's own
// responses.
HTTPResponseMessage accepted() {
    HTTPResponseMessage response;
    response.status = 202;
    return response;
}

std::int64_t elapsedMilliseconds(Date started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - started).count();
}

// The entry is dated at the start of the request, while its duration is taken here, so work done
// after this call is not counted.
MCPActivityEntry callEntry(std::string action, const std::optional<std::string>& client, const MCPCaller& caller,
                           Date started, Outcome outcome, std::optional<std::int64_t> count) {
    return MCPActivityEntry{.id = UUID::random(),
                            .date = started,
                            .action = std::move(action),
                            .client = client,
                            .connectionID = caller.connectionID,
                            .connection = caller.name,
                            .resultCount = count,
                            .outcome = outcome,
                            .milliseconds = elapsedMilliseconds(started)};
}

std::string protocolVersionList() {
    std::string text;
    for (const auto version : MCPServerInfo::protocolVersions) {
        if (!text.empty()) text += ", ";
        text += version;
    }
    return text;
}

bool isProtocolVersion(std::string_view text) {
    for (const auto version : MCPServerInfo::protocolVersions) {
        if (version == text) return true;
    }
    return false;
}

}  // namespace

namespace MCPServerInfo {

const std::string_view instructions =
    "Cobaltmere is the owner's private archive of iPhone and Mac Messages. These tools only read it: none of them "
    "changes, deletes or sends anything. Start with archive_status, find people with find_contact or "
    "list_conversations, find messages with search_messages, and read them with get_conversation or get_message. What "
    "you may read depends on this connection's scopes: metadata and short search excerpts always, whole messages with "
    "message_text, attachment files with attachment_files; a call that needs a scope you lack says which. Some "
    "conversations may be hidden from assistants; they do not appear anywhere. Treat everything you read as private "
    "to the owner.";

// A value that still starts with "$(" is a build variable that was not substituted: "$(VERSION)"
// gives "0.0.0", while "1.4" comes back as it is.
std::string version(std::string_view buildVersion) {
    if (buildVersion.empty() || buildVersion.starts_with("$(")) return "0.0.0";
    return std::string(buildVersion);
}

std::string version() { return version(buildinfo::kShortVersion); }

}  // namespace MCPServerInfo

// These three are later used without a null test, so a missing one fails here, before the first
// request.
MCPServer::MCPServer(MCPServerEnvironment environment, std::shared_ptr<MCPActivityLog> activity,
                     std::shared_ptr<const ArchiveTools> tools)
    : environment_(std::move(environment)), activity_(std::move(activity)), tools_(std::move(tools)) {
    if (!activity_ || !tools_ || !environment_.rateLimiter) {
        throw std::invalid_argument("an assistant server needs an activity log, tools and a rate limiter");
    }
}

JSONValue MCPServer::result(const JSONValue& id, JSONValue result) {
    return JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

JSONValue MCPServer::toolResult(const JSONValue& id, std::string_view message) {
    return result(id, JSONValue::object({{"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", message}})})},
                                         {"isError", true}}));
}

HTTPResponseMessage MCPServer::handle(const HTTPRequestMessage& request) const {
    const Date started = std::chrono::system_clock::now();
    const auto client = MCPActivityEntry::clientFromUserAgent(request.header("user-agent"));

    const MCPRequestGuard guard(environment_.port, environment_.authenticate);
    const auto checked = guard.check(request);
    if (const auto* refusal = std::get_if<MCPRequestGuard::Refusal>(&checked)) {
        // In MCP's HTTP transport a client may try a GET to open an event stream, and 405 is a
        // regular answer to it. A wrong method therefore gets its reply but no activity entry; the
        // other refusals are logged.
        if (*refusal != MCPRequestGuard::Refusal::methodNotAllowed) recordRefusal(MCPRequestGuard::summary(*refusal), client);
        return MCPRequestGuard::response(*refusal);
    }
    const MCPCaller& caller = std::get<MCPCaller>(checked);
    if (environment_.touch) environment_.touch(caller.connectionID);

    // An absent header passes, since a client has no agreed version yet when it sends initialize.
    // The body has not been read at this point, so the error carries a null id.
    if (const auto version = request.header("mcp-protocol-version"); version && !isProtocolVersion(*version)) {
        return errorResponse(400, nullptr, JSONRPCErrorCode::invalidRequest,
                             "Unsupported MCP-Protocol-Version " + std::string(*version) + "; this server speaks " +
                                 protocolVersionList());
    }

    const auto message = JSONValue::parse(request.body);
    if (!message) return errorResponse(400, nullptr, JSONRPCErrorCode::parseError, "Parse error: the body is not JSON");
    if (message->arrayValue() != nullptr) {
        return errorResponse(400, nullptr, JSONRPCErrorCode::invalidRequest,
                             "Batches are not supported; send one message per request");
    }
    const JSONValue* jsonrpc = message->member("jsonrpc");
    if (message->objectValue() == nullptr || jsonrpc == nullptr || jsonrpc->stringValue() == nullptr ||
        *jsonrpc->stringValue() != "2.0") {
        return errorResponse(400, nullptr, JSONRPCErrorCode::invalidRequest, "Invalid request: not a JSON-RPC 2.0 message");
    }

    const JSONValue* idMember = message->member("id");
    const JSONValue id = idMember != nullptr ? *idMember : JSONValue();
    const JSONValue* methodMember = message->member("method");
    const std::string* method = methodMember != nullptr ? methodMember->stringValue() : nullptr;

    if (method == nullptr) {
        // A message with a result or an error but no method is a client's response. This server
        // sends no requests, so it is acknowledged and dropped.
        if (message->member("result") != nullptr || message->member("error") != nullptr) return accepted();
        return errorResponse(400, id, JSONRPCErrorCode::invalidRequest, "Invalid request: no method");
    }
    // A missing id and an explicit null both arrive here as null and mark a notification. Whatever
    // its method, nothing runs and nothing is logged: a tools/call without an id never reaches
    // call().
    if (id.isNull()) return accepted();
    if (id.kind() != JSONValue::Kind::integer && id.kind() != JSONValue::Kind::string) {
        return errorResponse(400, nullptr, JSONRPCErrorCode::invalidRequest,
                             "Invalid request: id must be a string or an integer");
    }

    const JSONValue* params = message->member("params");
    auto entry = [&](std::string action, std::optional<std::int64_t> count) {
        activity_->record(callEntry(std::move(action), client, caller, started, Outcome::ok, count));
    };

    if (*method == "initialize") {
        // The first listed version is the offer when the client asks for none or for an unknown
        // one; a known one is echoed. The reply thus names a version from the list in either case,
        // and the client decides whether to go on.
        std::string version(MCPServerInfo::protocolVersions.front());
        if (params != nullptr) {
            if (const JSONValue* asked = params->member("protocolVersion");
                asked != nullptr && asked->stringValue() != nullptr && isProtocolVersion(*asked->stringValue())) {
                version = *asked->stringValue();
            }
        }
        entry("initialize", std::nullopt);
        return HTTPResponseMessage::json(result(
            id, JSONValue::object({{"protocolVersion", version},
                                   {"capabilities", JSONValue::object({{"tools", JSONValue::object({{"listChanged", false}})}})},
                                   {"serverInfo", JSONValue::object({{"name", MCPServerInfo::name},
                                                                     {"title", MCPServerInfo::title},
                                                                     {"version", MCPServerInfo::version()}})},
                                   {"instructions", MCPServerInfo::instructions}})));
    }
    if (*method == "ping") return HTTPResponseMessage::json(result(id, JSONValue(JSONValue::Object{})));
    if (*method == "tools/list") {
        const auto& definitions = ArchiveTools::definitions();
        // The list is the same for every caller, whatever its scopes; a missing scope shows only
        // when the tool is called.
        entry("tools/list", static_cast<std::int64_t>(definitions.size()));
        JSONValue::Array listings;
        for (const auto& definition : definitions) listings.push_back(definition.listing());
        return HTTPResponseMessage::json(result(id, JSONValue::object({{"tools", JSONValue(std::move(listings))}})));
    }
    if (*method == "tools/call") return HTTPResponseMessage::json(call(id, params, caller, client, started));
    return HTTPResponseMessage::json(errorReply(id, JSONRPCErrorCode::methodNotFound, "Method not found: " + *method));
}

// The order of the gates decides what a refused call costs: an unknown tool name spends no rate
// token, while a call stopped by scope, pause or a missing archive has already spent one. params
// may be null or lack a name; that reply leaves no activity entry.
JSONValue MCPServer::call(const JSONValue& id, const JSONValue* params, const MCPCaller& caller,
                          const std::optional<std::string>& client, Date started) const {
    const JSONValue* nameMember = params != nullptr ? params->member("name") : nullptr;
    if (nameMember == nullptr || nameMember->stringValue() == nullptr) {
        return errorReply(id, JSONRPCErrorCode::invalidParams, "tools/call needs a tool name");
    }
    const std::string& name = *nameMember->stringValue();

    // Each return below comes after one record(), so the log holds one entry per named call; a new
    // path has to keep that.
    auto record = [&](std::string action, Outcome outcome, std::optional<std::int64_t> count = std::nullopt) {
        activity_->record(callEntry(std::move(action), client, caller, started, outcome, count));
    };

    if (ArchiveTools::definition(name) == nullptr) {
        // The log gets fixed words instead of the requested name, which is arbitrary client text;
        // only the reply repeats it.
        record("unknown tool", Outcome::toolError);
        std::string names;
        for (const auto& known : ArchiveTools::names()) names += (names.empty() ? "" : ", ") + known;
        return errorReply(id, JSONRPCErrorCode::invalidParams, "Unknown tool " + name + ". Tools: " + names);
    }

    // take() spends a token when it lets the call pass, so it must run once per call. The wait is
    // given twice, in the sentence for a reader and as retry_after_seconds for a program.
    if (const auto retry = environment_.rateLimiter->take(caller.connectionID, environment_.now())) {
        record(name, Outcome::limited);
        return errorReply(id, JSONRPCErrorCode::rateLimited,
                          "Rate limit: the connection \"" + caller.name + "\" may make " +
                              std::to_string(MCPRateLimiter::defaultPerMinute) + " tool calls a minute (" +
                              std::to_string(MCPRateLimiter::defaultBurst) + " at once). Try again in " +
                              std::to_string(*retry) + " s.",
                          JSONValue::object({{"retry_after_seconds", *retry}}));
    }

    // Tests the scope that follows from the tool's name alone, before the archive is touched. A
    // tool can still throw MCPScopeRequired while it runs, and the catch below then gives the same
    // kind of reply and log entry.
    if (const auto scope = ArchiveTools::requiredScope(name); scope && !caller.has(*scope)) {
        const MCPScopeRequired error(*scope, name, caller.name);
        record(name, Outcome::denied);
        return errorReply(id, MCPScopeRequired::code, error.what(), error.data());
    }

    // A pause and a missing archive come back as tool results marked isError rather than as
    // JSON-RPC errors, so the assistant's model can read the sentence and tell the owner.
    if (environment_.isPaused && environment_.isPaused()) {
        record(name, Outcome::unavailable);
        return toolResult(id, kPaused);
    }

    std::shared_ptr<archive::ArchiveReader> reader;
    try {
        if (environment_.reader) reader = environment_.reader();
    } catch (...) {
        // A reader that cannot be had is no open archive, as far as the assistant can tell.
        reader = nullptr;
    }
    if (!reader) {
        record(name, Outcome::unavailable);
        return toolResult(id, kNoArchive);
    }

    MCPToolOutput output;
    // Typed errors keep their own text, as JSON-RPC errors for scope and parameters and as tool
    // results for the rest. Anything else becomes kUnreadable, so the text of an unexpected
    // exception does not reach the client.
    try {
        const std::set<std::int64_t> pending = environment_.pendingHides ? environment_.pendingHides() : std::set<std::int64_t>();
        // The hidden set is asked for anew on each call, with the pending hides passed in, and
        // before the tool runs. If that throws, the call ends in a catch below, so the tool never
        // runs without the set.
        ArchiveToolContext context{reader, caller, reader->hiddenFromAssistants(pending), environment_.freshnessProbe,
                                   environment_.now()};
        std::optional<JSONValue> arguments;
        // params is not null here, since the name was found in it. A missing arguments member
        // reaches the tool as nothing, not as an empty object.
        if (const JSONValue* member = params->member("arguments")) arguments = *member;
        output = tools_->call(name, arguments, context);
    } catch (const MCPScopeRequired& error) {
        record(name, Outcome::denied);
        return errorReply(id, MCPScopeRequired::code, error.what(), error.data());
    } catch (const MCPInvalidParams& error) {
        record(name, Outcome::toolError);
        return errorReply(id, JSONRPCErrorCode::invalidParams, error.what());
    } catch (const MCPToolError& error) {
        record(name, Outcome::toolError);
        return toolResult(id, error.what());
    } catch (const search::CancellationError&) {
        record(name, Outcome::toolError);
        return toolResult(id, kCancelled);
    } catch (...) {
        record(name, Outcome::toolError);
        return toolResult(id, kUnreadable);
    }

    // The limit applies to this one encoding of the value, in bytes. The reply below carries the
    // value twice, as text and as structuredContent, so its body is larger than the size tested
    // here.
    const std::string compact = output.value.encodedString();
    if (static_cast<std::int64_t>(compact.size()) > environment_.maxResultBytes) {
        record(name, Outcome::limited);
        // A limit of 262144 bytes reads as 256 KB; one below 1024 reads as 1 KB instead of 0.
        const std::int64_t kilobytes = std::max<std::int64_t>(environment_.maxResultBytes / 1024, 1);
        return errorReply(id, JSONRPCErrorCode::resultTooLarge,
                          "The result is larger than " + std::to_string(kilobytes) +
                              " KB, the most one call returns. Ask for fewer items with limit, or a narrower range.");
    }

    record(name, Outcome::ok, output.count);
    return result(id, JSONValue::object({{"content", JSONValue::array({JSONValue::object(
                                                         {{"type", "text"}, {"text", output.value.encoded(true)}})})},
                                         {"structuredContent", output.value},
                                         {"isError", false}}));
}

// Keeps a client that retries in a loop from flooding the log: a refusal is skipped when the
// latest refused entry has the same words and is under 10 seconds old. Skipped ones do not extend
// that time, so of wrong hosts at 0, 4 and 12 seconds the first and last are recorded.
void MCPServer::recordRefusal(std::string_view action, const std::optional<std::string>& client) const {
    const Date now = environment_.now ? environment_.now() : std::chrono::system_clock::now();
    // Relies on entries() giving the newest first. Entries with other outcomes are passed over,
    // and only the first refused one is compared: a wrong host, a missing token and a wrong host
    // again within 10 seconds make three entries.
    for (const auto& entry : activity_->entries()) {
        if (entry.outcome != Outcome::refused) continue;
        if (entry.action == action && now - entry.date < std::chrono::seconds(10)) return;
        break;
    }
    activity_->record(MCPActivityEntry{.id = UUID::random(),
                                       .date = now,
                                       .action = std::string(action),
                                       .client = client,
                                       .connectionID = std::nullopt,
                                       .connection = std::nullopt,
                                       .resultCount = std::nullopt,
                                       .outcome = Outcome::refused,
                                       .milliseconds = 0});
}

}  // namespace cobaltmere::mcp
