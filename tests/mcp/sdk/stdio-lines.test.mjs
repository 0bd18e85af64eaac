// The real tolvane-mcp program over standard input, written to directly (an SDK client writes
// each message whole): a message of exactly the line limit ending in CR LF is answered whether
// its CR and LF come in one write or in two, and one character more is refused either way.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

const program = process.env.TOLVANE_MCP_PROGRAM;
assert.ok(program, "TOLVANE_MCP_PROGRAM names the tolvane-mcp program");
const LIMIT = 16 * 1024 * 1024;
const home = mkdtempSync(join(tmpdir(), "mcp-stdio-lines-"));

after(() => rmSync(home, { recursive: true, force: true }));

// A ping of exactly `chars` characters, padded in its _meta.
function ping(id, chars) {
  const bare = JSON.stringify({ jsonrpc: "2.0", id, method: "ping", params: { _meta: { pad: "" } } });
  return bare.replace('"pad":""', `"pad":"${"x".repeat(chars - bare.length)}"`);
}

function start() {
  const env = { ...process.env, HOME: home };
  for (const variable of Object.keys(env)) if (variable.startsWith("MCP_")) delete env[variable];
  const child = spawn(program, ["--no-update-check"], { stdio: ["pipe", "pipe", "inherit"], env });
  const replies = [];
  const waiters = [];
  let seen = "";
  child.stdout.on("data", (chunk) => {
    seen += chunk;
    for (let end = seen.indexOf("\n"); end >= 0; end = seen.indexOf("\n")) {
      replies.push(JSON.parse(seen.slice(0, end)));
      seen = seen.slice(end + 1);
      waiters.splice(0).forEach((wake) => wake());
    }
  });
  const write = (text) => new Promise((resolve) => child.stdin.write(text, resolve));
  // The next reply, within a deadline.
  const reply = async () => {
    const deadline = Date.now() + 60000;
    while (replies.length === 0) {
      assert.ok(Date.now() < deadline, "no reply");
      await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 1000); });
    }
    return replies.shift();
  };
  return { child, write, reply };
}

test("a line of exactly the limit ending in CR LF is the same message however the writes split it", async () => {
  const { child, write, reply } = start();
  try {
    await write(`${JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "lines", version: "1" } } })}\n`);
    assert.equal((await reply()).id, 0);
    await write(`${ping(1, LIMIT)}\r\n`);
    assert.deepEqual(await reply(), { jsonrpc: "2.0", id: 1, result: {} });
    // The CR ends one write and the LF comes a moment later, so the program's read ends between
    // them (a read that happened to take both would pass as well: the pause makes the split
    // likely, the answer does not depend on it).
    await write(`${ping(2, LIMIT)}\r`);
    await new Promise((resolve) => setTimeout(resolve, 500));
    await write("\n");
    assert.deepEqual(await reply(), { jsonrpc: "2.0", id: 2, result: {} });
    await write(`${ping(3, LIMIT + 1)}\r\n`);
    const refused = await reply();
    assert.equal(refused.error?.code, -32600, JSON.stringify(refused).slice(0, 200));
    assert.match(refused.error.message, /longer than 16777216 characters/);
  } finally {
    child.stdin.end();
    await new Promise((resolve) => child.on("exit", resolve));
  }
});
