// Connects to the assistant endpoint with the official MCP TypeScript SDK, lists the tools and
// calls one. Exits 0 when every check holds, 1 with the reason otherwise.
//
//   node client.mjs <port> <token>

import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [port, token] = process.argv.slice(2);
const url = new URL(`http://127.0.0.1:${port}/mcp`);

async function connect(bearer) {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  const client = new Client({ name: "cobaltmere-tests", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

const client = await connect(token);
assert.deepEqual(client.getServerVersion().name, "cobaltmere");
assert.deepEqual(client.getServerVersion().title, "Cobaltmere");
assert.match(client.getInstructions(), /^Cobaltmere is the owner's private archive/);

const { tools } = await client.listTools();
assert.deepEqual(
  tools.map((tool) => tool.name),
  ["archive_status", "search_messages", "list_conversations", "get_conversation", "get_message",
   "list_attachments", "find_contact", "cleanup_status"],
);
assert.deepEqual(tools[1].inputSchema.required, ["query"]);
assert.equal(tools[0].annotations.readOnlyHint, true);

// The test server has no archive open: the call is answered as a tool result marked as an error.
const status = await client.callTool({ name: "archive_status", arguments: {} });
assert.equal(status.isError, true);
assert.deepEqual(status.content, [{ type: "text", text: "No archive is open in Cobaltmere right now." }]);

// A wrong token never gets as far as initialize.
await assert.rejects(connect("0".repeat(64)));

await client.close();
console.log("MCP SDK client: connected, listed 8 tools, called archive_status");
