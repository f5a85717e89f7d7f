// Calls the eight archive tools with the official MCP TypeScript SDK client over an archive
// imported from a generated backup, from connections with and without each scope. Exits 0
// when every check holds, 1 with the reason otherwise.
//
//   node tools.mjs <port> <message_text token> <no-scope token> <attachment_files token>
//                  <both-scopes token> <hidden conversation id>

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [port, textToken, noneToken, filesToken, bothToken, hiddenText] = process.argv.slice(2);
const hidden = Number(hiddenText);
const url = new URL(`http://127.0.0.1:${port}/mcp`);

async function connect(bearer) {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  const client = new Client({ name: "cobaltmere-tool-tests", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const text = await connect(textToken);
const none = await connect(noneToken);
const files = await connect(filesToken);
const both = await connect(bothToken);

// A successful result: its structured content, which the text copy repeats.
async function result(client, name, args = {}) {
  const reply = await client.callTool({ name, arguments: args });
  assert.notEqual(reply.isError, true, `${name} ${JSON.stringify(args)}: ${JSON.stringify(reply.content)}`);
  assert.deepEqual(JSON.parse(reply.content[0].text), reply.structuredContent);
  return reply.structuredContent;
}

// A refusal for a missing scope: JSON-RPC error -32003 naming the scope.
async function refusedForScope(client, name, args, scope) {
  await assert.rejects(client.callTool({ name, arguments: args }), (error) => {
    assert.equal(error.code, -32003, String(error));
    assert.equal(error.data.missing_scope, scope);
    return true;
  });
}

// -- archive_status: the scopes of each connection.
for (const [client, scopes] of [
  [none, ["metadata"]],
  [text, ["metadata", "message_text"]],
  [files, ["metadata", "attachment_files"]],
  [both, ["metadata", "attachment_files", "message_text"]],
]) {
  const status = await result(client, "archive_status");
  assert.deepEqual(status.agent_access.scopes, scopes);
  assert.ok(status.messages > 0);
  assert.equal(status.sources[0].source, "iphone_backup");
  assert.equal(status.sources[0].latest_import_status, "completed");
}

// -- list_conversations: every page, none of them the hidden conversation.
const conversations = [];
let page = await result(none, "list_conversations", { limit: 5 });
const total = page.total;
for (;;) {
  conversations.push(...page.conversations);
  if (!page.next_cursor) break;
  page = await result(none, "list_conversations", { limit: 5, cursor: page.next_cursor });
}
assert.equal(conversations.length, total);
assert.ok(total > 2);
assert.ok(!conversations.some((conversation) => conversation.id === hidden));

// -- get_conversation: needs message_text; pages older with its cursor; the hidden one is no conversation.
const someone = conversations.find((conversation) => conversation.id !== -1);
await refusedForScope(none, "get_conversation", { conversation_id: someone.id }, "message_text");
await refusedForScope(files, "get_conversation", { conversation_id: someone.id }, "message_text");
const newest = await result(text, "get_conversation", { conversation_id: someone.id, limit: 3 });
assert.equal(newest.conversation.id, someone.id);
assert.equal(newest.messages.length, 3);
assert.ok(newest.has_more_before && newest.cursor_before);
const older = await result(both, "get_conversation", { conversation_id: someone.id, limit: 3, cursor: newest.cursor_before });
assert.ok(older.messages.at(-1).date <= newest.messages[0].date);
assert.ok(!older.messages.some((message) => newest.messages.some((other) => other.id === message.id)));
const hiddenReply = await text.callTool({ name: "get_conversation", arguments: { conversation_id: hidden } });
assert.equal(hiddenReply.isError, true);
assert.equal(hiddenReply.content[0].text, `There is no conversation ${hidden}. list_conversations gives the ids.`);

// -- get_message: needs message_text.
const messageID = newest.messages.at(-1).id;
await refusedForScope(none, "get_message", { message_id: messageID }, "message_text");
const message = await result(text, "get_message", { message_id: messageID });
assert.equal(message.id, messageID);
assert.equal(message.conversation.id, someone.id);
assert.ok(Array.isArray(message.versions) && message.versions.length >= 1);

// -- search_messages: excerpts of a filters-only search need message_text.
const words = await result(none, "search_messages", { query: "dinner", limit: 5 });
assert.ok(words.hits.length > 0);
assert.ok(words.hits.every((hit) => hit.snippet === null || hit.snippet.includes("\u27E6")));
assert.ok(words.hits.every((hit) => hit.conversation_id !== hidden));
if (words.has_more) {
  const next = await result(none, "search_messages", { query: "dinner", limit: 5, cursor: words.next_cursor });
  assert.ok(next.hits.length > 0);
}
const filtersOnly = await result(none, "search_messages", { query: "from:me", limit: 10 });
assert.ok(filtersOnly.hits.length > 0);
assert.ok(filtersOnly.hits.every((hit) => hit.snippet === null && hit.from === "me"));
const withText = await result(text, "search_messages", { query: "from:me", limit: 10 });
assert.ok(withText.hits.some((hit) => typeof hit.snippet === "string"));
await assert.rejects(none.callTool({ name: "search_messages", arguments: { query: "dinner", cursor: page.next_cursor ?? "bm90IGEgY3Vyc29y" } }),
  (error) => error.code === -32602);

// -- list_attachments: file paths need attachment_files.
const plain = await result(none, "list_attachments", { limit: 10 });
assert.ok(plain.total > 0);
assert.ok(plain.attachments.every((attachment) => !("local_path" in attachment)));
await refusedForScope(text, "list_attachments", { include_file_paths: true }, "attachment_files");
for (const client of [files, both]) {
  const withPaths = await result(client, "list_attachments", { include_file_paths: true, limit: 200 });
  const verified = withPaths.attachments.filter((attachment) => attachment.verified);
  assert.ok(verified.length > 0);
  assert.ok(verified.every((attachment) => existsSync(attachment.local_path)));
  assert.ok(withPaths.attachments.filter((attachment) => !attachment.verified).every((attachment) => !("local_path" in attachment)));
}

// -- find_contact: by digits of a number.
const contacts = await result(none, "find_contact", { query: "+1 415", limit: 3 });
assert.ok(contacts.contacts.length > 0 && contacts.contacts.length <= 3);
assert.ok(contacts.contacts.every((contact) => !contact.conversation_ids.includes(hidden)));

// -- cleanup_status answers, as a result or as the stand-in's tool error.
const cleanup = await none.callTool({ name: "cleanup_status", arguments: {} });
assert.ok(cleanup.isError === true ? /cleanup_status/.test(cleanup.content[0].text) : "note" in cleanup.structuredContent);

for (const client of [text, none, files, both]) await client.close();
console.log(`MCP SDK client: called the eight tools over ${total} visible conversations with four connections`);
