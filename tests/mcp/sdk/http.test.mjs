// The MCP TypeScript SDK's client drives our framework's test server over streamable HTTP, as an
// agent's client would, and ends its session. The server program comes from
// TOLVANE_MCP_TEST_SERVER; it listens on 127.0.0.1 at a port it prints.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { after, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { clientScenarios } from "./scenarios.mjs";

const command = process.env.TOLVANE_MCP_TEST_SERVER;
assert.ok(command, "TOLVANE_MCP_TEST_SERVER names the test server program");

// Short keep-alive, so the pings on the client's GET stream happen while the tests run.
const server = spawn(command, ["--http"], {
  stdio: ["pipe", "pipe", "inherit"],
  env: { ...process.env, MCP_TEST_KEEP_ALIVE_MILLIS: "200" },
});
const endpoint = await new Promise((resolve, reject) => {
  let seen = "";
  server.stdout.on("data", (chunk) => {
    seen += chunk;
    const match = /listening on (\d+)/.exec(seen);
    if (match) resolve(new URL(`http://127.0.0.1:${match[1]}/mcp`));
  });
  server.on("exit", (code) => reject(new Error(`test server ended with ${code} before listening`)));
});

after(async () => {
  server.stdin.end();
  const [code] = await once(server, "exit");
  assert.equal(code, 0);
});

const session = clientScenarios(() => new StreamableHTTPClientTransport(endpoint));

test("the session has an id and stays usable across keep-alive pings", async () => {
  assert.match(session.transport.sessionId, /^[0-9a-f]{32}$/);
  // Several keep-alive rounds pass; the client answers each ping on its own.
  await new Promise((resolve) => setTimeout(resolve, 700));
  await session.client.ping();
});

test("a second client gets a session of its own, and ending it leaves the first serving", async () => {
  const transport = new StreamableHTTPClientTransport(endpoint);
  const client = new Client({ name: "sdk-test-2", version: "1.0.0" });
  await client.connect(transport);
  const id = transport.sessionId;
  assert.notEqual(id, session.transport.sessionId);
  await transport.terminateSession();
  await client.close();
  const reply = await fetch(endpoint, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream", "Mcp-Session-Id": id },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(reply.status, 404);
  await session.client.ping();
});
