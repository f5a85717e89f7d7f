// Calls the eight archive tools with the MCP Inspector's command-line client, with and without
// the scopes they need. Exits 0 when every check holds, 1 with the reason otherwise.
//
//   node inspector.mjs <port> <message_text token> <no-scope token> <both-scopes token> <hidden conversation id>

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [port, textToken, noneToken, bothToken, hiddenText] = process.argv.slice(2);
const hidden = Number(hiddenText);
// The CLI finds its own package.json relative to the working folder, so it runs from its own.
const cli = join(dirname(fileURLToPath(import.meta.url)), "node_modules/@modelcontextprotocol/inspector-cli/build");

function inspect(token, tool, args = {}) {
  const argv = [join(cli, "index.js"), `http://127.0.0.1:${port}/mcp`, "--transport", "http",
    "--header", `Authorization: Bearer ${token}`, "--method", "tools/call", "--tool-name", tool];
  for (const [key, value] of Object.entries(args)) argv.push("--tool-arg", `${key}=${JSON.stringify(value)}`);
  try {
    const output = execFileSync(process.execPath, argv, { cwd: cli, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    return { ok: true, reply: JSON.parse(output) };
  } catch (error) {
    return { ok: false, message: `${error.stdout ?? ""}${error.stderr ?? ""}` };
  }
}

function result(token, tool, args) {
  const call = inspect(token, tool, args);
  assert.ok(call.ok, `${tool}: ${call.message}`);
  assert.notEqual(call.reply.isError, true, `${tool}: ${JSON.stringify(call.reply.content)}`);
  return call.reply.structuredContent;
}

function refusedForScope(token, tool, args, scope) {
  const call = inspect(token, tool, args);
  assert.equal(call.ok, false, `${tool} answered without the ${scope} scope`);
  assert.match(call.message, /MCP error -32003/);
  assert.match(call.message, new RegExp(`needs the ${scope} scope`));
}

const status = result(bothToken, "archive_status");
assert.deepEqual(status.agent_access.scopes, ["metadata", "attachment_files", "message_text"]);
const listed = result(noneToken, "list_conversations", { limit: 100 });
assert.ok(!listed.conversations.some((conversation) => conversation.id === hidden));
const someone = listed.conversations.find((conversation) => conversation.id !== -1);
const transcript = result(textToken, "get_conversation", { conversation_id: someone.id, limit: 2 });
assert.equal(transcript.messages.length, 2);
refusedForScope(noneToken, "get_conversation", { conversation_id: someone.id }, "message_text");
const message = result(bothToken, "get_message", { message_id: transcript.messages[0].id });
assert.equal(message.conversation.id, someone.id);
refusedForScope(noneToken, "get_message", { message_id: transcript.messages[0].id }, "message_text");
const hits = result(noneToken, "search_messages", { query: "coffee", limit: 3 });
assert.ok(hits.hits.length > 0);
const attachments = result(bothToken, "list_attachments", { include_file_paths: true, limit: 5 });
assert.ok(attachments.attachments.some((attachment) => "local_path" in attachment));
refusedForScope(textToken, "list_attachments", { include_file_paths: true }, "attachment_files");
const contacts = result(noneToken, "find_contact", { query: "415" });
assert.ok(contacts.contacts.length > 0);
const cleanup = inspect(noneToken, "cleanup_status");
assert.ok(cleanup.ok, cleanup.message);
assert.ok(cleanup.reply.isError === true ? /cleanup_status/.test(cleanup.reply.content[0].text) : "note" in cleanup.reply.structuredContent);
console.log("MCP Inspector CLI: called the eight tools, and was refused for each missing scope");
