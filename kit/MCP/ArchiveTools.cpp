/*
 * Holds the catalogue of tools an agent can call on the archive and carries out such calls. The
 * definitions are built once, and the lookups by name all read that one list. A call finds its
 * definition there, has its arguments checked against it, has the caller's scope checked, and only
 * then reaches the function stored under the same name. The tool names therefore tie together the
 * definitions, the scope rule and the table of functions, and a new or renamed tool has to agree
 * in each of them.
 */
#include "MCP/ArchiveTools.h"

#include "MCP/MCPHTTP.h"

namespace cobaltmere::mcp {

namespace {

// tool() puts this at the end of each description with no space before it.
constexpr std::string_view kReadOnly = "Read-only: Cobaltmere's agent tools never change, delete or send anything.";
// Only tells the agent about the scope; the check itself is made in call() through
// requiredScope(). There is no space at the end, so the descriptions that use it add one.
constexpr std::string_view kMessageTextScope =
    "Needs the message_text scope (the owner turns on Full message text for this connection in Cobaltmere \u203A "
    "Settings \u203A Agents).";

// Joins `ownText` and the read-only sentence directly, so `ownText` has to end with a space or the
// two sentences run together.
MCPToolDefinition tool(std::string name, std::string title, const std::string& ownText,
                       std::map<std::string, JSONValue, std::less<>> properties, std::vector<std::string> required) {
    return {std::move(name), std::move(title), ownText + std::string(kReadOnly), std::move(properties), std::move(required)};
}

// Sets a type and a description and nothing more. Limits on the value, such as the accepted date
// forms, are stated to the agent in words and are not part of this schema.
JSONValue plain(std::string_view type, std::string_view description) {
    return JSONValue::object({{"type", type}, {"description", description}});
}

// The order of the push_back calls is the order in which definitions() and names() give the tools.
std::vector<MCPToolDefinition> makeDefinitions() {
    // Starts with the bracket and ends the sentence, so it follows text such as "on or after this
    // date ".
    const std::string dateForms = "(2024-06-15 or a full ISO 8601 date-time).";
    std::vector<MCPToolDefinition> tools;
    tools.push_back(tool("archive_status", "Archive status",
                         "What the Cobaltmere archive holds: how many messages, conversations and attachments, how many "
                         "attachments are verified or missing, when the last iPhone backup was imported, and when "
                         "Messages were last captured from a Mac's Messages database. Start here. ",
                         {}, {}));
    // The length limit is taken from MCPLimits, so the text follows the constant when it changes.
    // requiredScope() names no scope for this tool, so call() lets it through without
    // message_text; the rule about excerpts for searches with only filters is not enforced in this
    // dispatch.
    tools.push_back(tool(
        "search_messages", "Search messages",
        "Full-text search of every message in the archive, with the same syntax as Cobaltmere's search field. A word "
        "matches that whole word, in any case and with or without accents; end it with * to match every word that begins "
        "with it (thei* finds their and theirs). \"quoted phrases\" match exactly; AND, OR and NOT (in capitals) combine "
        "words. A query holds at most " + std::to_string(MCPLimits::queryCharacters) + " characters. Filters: from:me, from:<name or number>, in:<conversation "
        "name>, is:sent|received|edited|unsent|reply|tapback, has:attachment|image|video|audio|pdf|link|sticker, "
        "service:imessage|sms|rcs, before:/after:/on: with 2024, 2024-06, 2024-06-15, today, yesterday, this week, last "
        "month, size:>5mb, missing:yes. Returns each match's message_id, conversation, sender and date, and a short "
        "excerpt around the matched words (between \u27E6 and \u27E7). A search with only filters and no words returns "
        "excerpts only with the message_text scope. Read more with get_conversation or get_message. ",
        {{"query", plain("string", "The search, e.g. \"dinner from:Sam after:2023\".")},
         {"limit", Schema::limit(20, 100)},
         {"cursor", Schema::cursor()}},
        {"query"}));
    // All parameters are optional, so a call with none is valid. The default order is stated only
    // in the description, so a change of default has to be made in the text too.
    tools.push_back(tool(
        "list_conversations", "List conversations",
        "The conversations in the archive with their people, services, message counts and last activity, newest first "
        "by default. No message text. Use the id with get_conversation, list_attachments or cleanup_status. ",
        {{"filter", plain("string", "Only conversations whose name, a former group name, or a person's name, number or "
                                    "email contains this.")},
         {"kind", Schema::string("Only group chats or only one-to-one chats.",
                                 std::vector<std::string>{"all", "group", "one_to_one"})},
         {"active_after", plain("string", "Only conversations with a message on or after this date " + dateForms)},
         {"active_before", plain("string", "Only conversations whose last message is before this date.")},
         {"sort", Schema::string("Order (default last_message).", std::vector<std::string>{"last_message", "name", "size"})},
         {"limit", Schema::limit(25, 100)},
         {"cursor", Schema::cursor()}},
        {}));
    // The cut-off length comes from MCPLimits, like the query length above. By its wording
    // `before` includes the date given, whereas `active_before` in list_conversations leaves it
    // out.
    tools.push_back(tool(
        "get_conversation", "Read a conversation",
        "Messages of one conversation, oldest first, with who sent each, when, its text, reactions, replies, edits and "
        "attachments (as metadata). With no position it returns the newest messages. Give around_message_id to read "
        "the messages around one message (for example a search hit), or after/before to read a date range. Page with "
        "cursor_before (older) and cursor_after (newer). Each message's text is cut at " +
            std::to_string(MCPLimits::conversationMessageChars) + " characters. " + std::string(kMessageTextScope) + " ",
        {{"conversation_id", plain("integer", "The conversation's id from list_conversations or search_messages.")},
         {"around_message_id", plain("integer", "Center the window on this message.")},
         {"after", plain("string", "Only messages after this date " + dateForms)},
         {"before", plain("string", "Only messages on or before this date.")},
         {"limit", Schema::limit(50, 200)},
         {"cursor", Schema::cursor()}},
        {"conversation_id"}));
    // Takes neither limit nor cursor, since it answers with a single message. Like
    // get_conversation it carries the scope sentence, and these are the two names requiredScope()
    // knows.
    tools.push_back(tool(
        "get_message", "Read a message",
        "One message in full: its text, sender, date, service, reactions, the message it replies to, its attachments "
        "(as metadata), and every version Cobaltmere captured, including the text before an edit and messages later "
        "unsent on the phone. " +
            std::string(kMessageTextScope) + " ",
        {{"message_id", plain("integer", "The message's id from search_messages or get_conversation.")}}, {"message_id"}));
    // The attachment_files scope belongs to one argument and not to the whole tool, so
    // requiredScope() returns nothing and the list itself stays open to callers without it. call()
    // does not check that scope.
    tools.push_back(tool(
        "list_attachments", "List attachments",
        "Photos, videos, audio, PDFs and other files in the archive, as metadata: file name, kind, size, date, sender, "
        "conversation, and whether the archived copy is verified or missing. With include_file_paths, each verified "
        "file's path on this computer, which needs the attachment_files scope (the owner turns on Attachment files for this "
        "connection in Cobaltmere \u203A Settings \u203A Agents). ",
        {{"conversation_id", plain("integer", "Only this conversation's attachments.")},
         {"kind", Schema::string("Only this kind.",
                                 std::vector<std::string>{"image", "video", "audio", "pdf", "contact", "other"})},
         {"missing_only", Schema::boolean("Only attachments the iPhone backup did not contain (still in iCloud).")},
         {"sort", Schema::string("Order (default newest).", std::vector<std::string>{"newest", "oldest", "largest", "name"})},
         {"include_file_paths",
          Schema::boolean("Include each verified file's path on this computer. Needs the attachment_files scope.")},
         {"limit", Schema::limit(50, 200)},
         {"cursor", Schema::cursor()}},
        {}));
    // Has a limit but no cursor, so the agent cannot page on and has to narrow the query instead.
    tools.push_back(tool(
        "find_contact", "Find a contact",
        "Find people in the archive by name, phone number (any format, three or more digits) or email. Returns each "
        "address with the name Cobaltmere shows for it and where that name came from (renamed in Cobaltmere, an "
        "accepted suggested name, the phone's Contacts, or none), how many messages they sent, and their conversation "
        "ids. ",
        {{"query", plain("string", "A name, part of a name, a phone number or an email address.")},
         {"limit", Schema::limit(20, 100)}},
        {"query"}));
    // Without conversation_id the report is not tied to one conversation, and limit and cursor
    // page through it.
    tools.push_back(tool(
        "cleanup_status", "Cleanup status",
        "Which conversations are safe to delete from the iPhone because everything in them is archived and verified, "
        "and for the others, what is still missing. This only reports: Cobaltmere never deletes anything from the phone "
        "or the archive, and the owner deletes by hand in the Messages app, following Cobaltmere's Cleanup checklist, "
        "which checks again first. ",
        {{"conversation_id", plain("integer", "Only this conversation.")},
         {"only_safe", Schema::boolean("Only conversations that are safe to delete.")},
         {"limit", Schema::limit(25, 100)},
         {"cursor", Schema::cursor()}},
        {}));
    return tools;
}

}  // namespace

// The map may lack tools that definitions() lists. Calling one of those gives an MCPToolError
// instead of a crash.
ArchiveTools::ArchiveTools(std::map<std::string, Implementation, std::less<>> implementations)
    : implementations_(std::move(implementations)) {}

// Made on first use, which C++ keeps to one thread, and then shared by all callers as a const
// object. Each key has to be spelled as in makeDefinitions(): call() looks for the definition
// first, so a function under any other name is never reached.
std::shared_ptr<const ArchiveTools> ArchiveTools::standard() {
    static const auto tools = std::make_shared<const ArchiveTools>(std::map<std::string, Implementation, std::less<>>{
        {"archive_status", &ArchiveTools::archiveStatus},
        {"search_messages", &ArchiveTools::searchMessages},
        {"list_conversations", &ArchiveTools::listConversations},
        {"get_conversation", &ArchiveTools::getConversation},
        {"get_message", &ArchiveTools::getMessage},
        {"list_attachments", &ArchiveTools::listAttachments},
        {"find_contact", &ArchiveTools::findContact},
        {"cleanup_status", &ArchiveTools::cleanupStatus},
    });
    return tools;
}

// Builds the error and leaves throwing it to the caller. For id 42 it reads "There is no
// conversation 42. list_conversations gives the ids."
MCPToolError ArchiveTools::noSuchConversation(std::int64_t id) {
    return MCPToolError("There is no conversation " + std::to_string(id) + ". list_conversations gives the ids.");
}

// Built on the first call and never changed afterwards, so references to the list and the pointers
// definition() returns stay valid while the program runs.
const std::vector<MCPToolDefinition>& ArchiveTools::definitions() {
    static const std::vector<MCPToolDefinition> tools = makeDefinitions();
    return tools;
}

std::vector<std::string> ArchiveTools::names() {
    std::vector<std::string> names;
    for (const auto& definition : definitions()) names.push_back(definition.name);
    return names;
}

// Compares the exact name, case included, and returns null when there is none. The pointer leads
// into the shared list, so the caller must not delete it.
const MCPToolDefinition* ArchiveTools::definition(std::string_view name) {
    for (const auto& definition : definitions()) {
        if (definition.name == name) return &definition;
    }
    return nullptr;
}

// Covers only scopes that a whole tool needs. An unknown name also gives nullopt, so an empty
// result does not show that the tool exists; call() settles that beforehand.
std::optional<MCPScope> ArchiveTools::requiredScope(std::string_view name) {
    if (name == "get_conversation" || name == "get_message") return MCPScope::messageText;
    return std::nullopt;
}

// The checks run in a fixed order: the name, the arguments, the scope, then the function. A caller
// without messageText who sends a valid get_message call gets MCPScopeRequired, and no archive
// function has run by then. Each refusal is thrown as its own type, so whoever catches them can
// tell them apart.
MCPToolOutput ArchiveTools::call(std::string_view name, const std::optional<JSONValue>& arguments,
                                 const ArchiveToolContext& context) const {
    const MCPToolDefinition* tool = definition(name);
    if (tool == nullptr) throw MCPInvalidParams("unknown tool " + std::string(name));
    // Uses the same definition the agent is shown, so what is advertised and what is checked
    // cannot drift apart. `arguments` may be empty, for a call that sent none.
    const MCPArguments validated(arguments, *tool);
    if (const auto scope = requiredScope(name); scope && !context.caller.has(*scope)) {
        throw MCPScopeRequired(*scope, std::string(name), context.caller.name);
    }
    // The map's std::less<> comparator lets find() take the string_view without building a string.
    const auto implementation = implementations_.find(name);
    // Reached only for a tool that is defined but was left out of the map given to the
    // constructor.
    if (implementation == implementations_.end()) {
        throw MCPToolError(std::string(name) + " is not available in this version of Cobaltmere.");
    }
    // The context goes along with the arguments, so the function can still look at the caller's
    // scopes for rules that hang on a single argument.
    return implementation->second(validated, context);
}

}  // namespace cobaltmere::mcp
