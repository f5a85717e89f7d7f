// Starts the stdio bridge exactly as a Claude Desktop setup says (command, args, env) with the
// official MCP TypeScript SDK's stdio client, lists the tools and calls archive_status. Prints
// the status text; exits 0 when every check holds, 1 with the reason otherwise.
//
//   node stdio.mjs <setup.json>

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [setupFile] = process.argv.slice(2);
const setup = JSON.parse(readFileSync(setupFile, "utf8")).mcpServers.cobaltmere;
assert.deepEqual(setup.args, ["--mcp-stdio"]);

// The bridge is a process of its own and the program answers on its workers: on a busy machine a
// request may take far longer than the SDK's default minute, and the test that runs this client
// has its own patience.
const patience = { timeout: 10 * 60 * 1000 };

const transport = new StdioClientTransport({ command: setup.command, args: setup.args, env: setup.env, stderr: "inherit" });
const client = new Client({ name: "cobaltmere-stdio-tests", version: "1.0.0" });
await client.connect(transport, patience);
assert.equal(client.getServerVersion().name, "cobaltmere");

const { tools } = await client.listTools(undefined, patience);
assert.equal(tools.length, 8);

const status = await client.callTool({ name: "archive_status", arguments: {} }, undefined, patience);
assert.notEqual(status.isError, true, JSON.stringify(status));
console.log(status.content.map((part) => part.text ?? "").join("\n"));
await client.close();
