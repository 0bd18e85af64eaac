// What an agent's client does with the framework's test server, whatever the transport: the
// stdio and HTTP suites each register these with their own way of connecting.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";

// `makeTransport` gives a fresh, unconnected SDK transport; the returned object holds the
// connected client once the suite's `before` has run.
export function clientScenarios(makeTransport) {
  const session = { client: undefined, transport: undefined };

  before(async () => {
    session.transport = await makeTransport();
    session.client = new Client({ name: "sdk-test", version: "1.0.0" });
    await session.client.connect(session.transport);
  });

  after(async () => {
    await session.client?.close();
  });

  test("initialize negotiates and names the server", () => {
    const { client } = session;
    assert.deepEqual(client.getServerVersion(), { name: "mcp-test-server", version: "1.0.0" });
    assert.match(client.getInstructions(), /test server/);
    const capabilities = client.getServerCapabilities();
    assert.ok(capabilities.tools);
    assert.ok(capabilities.resources);
  });

  test("lists and calls tools", async () => {
    const { client } = session;
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["echo", "slow"]);
    assert.equal(tools[0].inputSchema.type, "object");
    const result = await client.callTool({ name: "echo", arguments: { text: "hi" } });
    assert.equal(result.isError, false);
    assert.deepEqual(result.content, [{ type: "text", text: '"hi"' }]);
  });

  test("lists and reads resources", async () => {
    const { client } = session;
    const { resources } = await client.listResources();
    assert.deepEqual(resources.map((r) => r.uri), ["test://note"]);
    const { contents } = await client.readResource({ uri: "test://note" });
    assert.deepEqual(contents, [{ uri: "test://note", mimeType: "text/plain", text: "hello" }]);
  });

  test("a progress token gets progress notifications", async () => {
    const seen = [];
    const result = await session.client.callTool({ name: "slow", arguments: { millis: 200 } }, undefined, {
      onprogress: (p) => seen.push(p),
    });
    assert.deepEqual(result.content, [{ type: "text", text: "slept 200" }]);
    assert.deepEqual(seen.map((p) => p.progress), [1, 2, 3, 4]);
    assert.equal(seen[0].total, 4);
  });

  test("two slow calls overlap and a ping is answered meanwhile", async () => {
    const { client } = session;
    const start = Date.now();
    const calls = [400, 400].map((millis) => client.callTool({ name: "slow", arguments: { millis } }));
    await client.ping();
    const pinged = Date.now() - start;
    await Promise.all(calls);
    const elapsed = Date.now() - start;
    assert.ok(pinged < 300, `ping answered after ${pinged} ms`);
    assert.ok(elapsed < 750, `two 400 ms calls took ${elapsed} ms`);
  });

  test("an unknown tool is a protocol error and the server keeps serving", async () => {
    await assert.rejects(session.client.callTool({ name: "nope", arguments: {} }), /Unknown tool: nope/);
    await session.client.ping();
  });

  return session;
}
