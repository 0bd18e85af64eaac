// What an agent sees of the whole tool set through the MCP TypeScript SDK's client: the
// tools exactly as the catalogue fixture has them, the handles resource, get_version and the
// confirmation of destructive tools. The server program comes from TOLVANE_MCP_TOOLSET_SERVER,
// the fixture from TOLVANE_TOOL_CATALOGUE.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const command = process.env.TOLVANE_MCP_TOOLSET_SERVER;
assert.ok(command, "TOLVANE_MCP_TOOLSET_SERVER names the tool-set server program");
const catalogue = JSON.parse(readFileSync(process.env.TOLVANE_TOOL_CATALOGUE, "utf8"));

let client;

before(async () => {
  const transport = new StdioClientTransport({ command, args: ["--destructive-policy", "prompt"], stderr: "inherit" });
  client = new Client({ name: "sdk-toolset-test", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client.close();
});

test("tools/list shows the catalogue in order, each tool exactly as the fixture has it", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    catalogue.map((t) => t.name),
  );
  for (const [i, tool] of tools.entries()) {
    const expected = catalogue[i];
    assert.equal(tool.description, expected.description, tool.name);
    // Member order is part of what clients see, so the texts are compared, not just the values.
    assert.equal(JSON.stringify(tool.inputSchema), JSON.stringify(expected.inputSchema), tool.name);
    assert.deepEqual(Object.keys(tool).sort(), ["description", "inputSchema", "name"], tool.name);
  }
});

test("the handles resource lists and reads as the registry's snapshot", async () => {
  const { resources } = await client.listResources();
  assert.deepEqual(resources, [
    {
      uri: "mcp://tolvane/handles",
      name: "Tolvane Handle Registry",
      description: "Current SSH/SFTP/shell/expect-shell/tunnel handles and status",
      mimeType: "application/json",
    },
  ]);
  const { contents } = await client.readResource({ uri: "mcp://tolvane/handles" });
  assert.equal(contents.length, 1);
  assert.equal(contents[0].mimeType, "application/json");
  const snapshot = JSON.parse(contents[0].text);
  assert.deepEqual(Object.keys(snapshot), ["ssh", "shell", "expectshell", "sftp", "sftpfile", "tunnel", "socket", "socketlistener"]);
  for (const list of Object.values(snapshot)) assert.deepEqual(list, []);
});

test("get_version answers the running version and no published one yet", async () => {
  const result = await client.callTool({ name: "get_version", arguments: {} });
  assert.equal(result.isError, false);
  assert.deepEqual(Object.keys(result.structuredContent), ["currentVersion", "availableVersion"]);
  assert.equal(typeof result.structuredContent.currentVersion, "string");
  assert.equal(result.structuredContent.availableVersion, null);
});

test("a destructive tool asks for confirmation and runs once confirmed", async () => {
  const asked = await client.callTool({ name: "sftp_rm", arguments: { sftpHandle: "sftp-x", path: "/tmp/a", recursive: true } });
  assert.equal(asked.isError, false);
  assert.deepEqual(asked.structuredContent, {
    approved: false,
    policy: "prompt",
    message: "Confirmation required for destructive operation.",
    tool: "sftp_rm",
    arguments: { sftpHandle: "sftp-x", path: "/tmp/a", recursive: true },
    next: 'Call again with "confirm": true to continue.',
  });
  assert.deepEqual(Object.keys(JSON.parse(asked.content[0].text)), ["approved", "policy", "message", "tool", "arguments", "next"]);

  const confirmed = await client.callTool({ name: "sftp_rm", arguments: { sftpHandle: "sftp-x", path: "/tmp/a", confirm: true } });
  // Confirmed, the call reaches the handler, which knows no such SFTP handle.
  assert.notEqual(confirmed.structuredContent?.approved, false);
  assert.doesNotMatch(confirmed.content[0].text, /Confirmation required/);
});
