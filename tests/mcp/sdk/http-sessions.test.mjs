// How long the real tolvane-mcp program keeps HTTP sessions, and how many, seen through the MCP
// TypeScript SDK's client: a session whose client went away without DELETE expires once idle for
// MCP_SESSION_IDLE_SECONDS and its id then gets 404, while a connected client (its GET stream
// open) keeps its own; beyond MCP_MAX_SESSIONS an initialize is refused with 503 until a session
// ends. A bad value of either variable stops the program at start.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { waitFor } from "./proxy-tunnel.mjs";

const program = process.env.TOLVANE_MCP_PROGRAM;
assert.ok(program, "TOLVANE_MCP_PROGRAM names the program");
const IDLE_SECONDS = 1;
const MAX_SESSIONS = 3;
const token = `sdk-${randomBytes(12).toString("hex")}`;
const home = mkdtempSync(join(tmpdir(), "sdk-http-sessions-"));
let child;
let url;
// What the program logged; its debug log names each session it evicts.
let logged = "";

function programEnv(extra) {
  const env = { ...process.env, HOME: home };
  for (const variable of Object.keys(env)) if (variable.startsWith("MCP_")) delete env[variable];
  return { ...env, MCP_TOKEN: token, ...extra };
}

function start(extra) {
  return spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"], {
    stdio: ["ignore", "inherit", "pipe"], env: programEnv(extra),
  });
}

before(async () => {
  child = start({
    MCP_SESSION_IDLE_SECONDS: String(IDLE_SECONDS), MCP_MAX_SESSIONS: String(MAX_SESSIONS), MCP_LOG_LEVEL: "DEBUG",
  });
  url = await new Promise((resolve, reject) => {
    child.stderr.on("data", (chunk) => {
      logged += chunk;
      const served = /Serving MCP over HTTP at (\S+)/.exec(logged);
      if (served) resolve(served[1]);
    });
    child.on("exit", (code) => reject(new Error(`tolvane-mcp ended with ${code} before serving: ${logged}`)));
  });
});

after(async () => {
  if (child && child.exitCode === null) {
    const exited = once(child, "exit");
    child.kill("SIGTERM");
    await exited;
  }
  rmSync(home, { recursive: true, force: true });
});

function transport(sessionId) {
  return new StreamableHTTPClientTransport(new URL(url), {
    sessionId, requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
}

async function connected(name) {
  const own = transport();
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(own);
  assert.ok(own.sessionId, "the server named the session");
  return { client, transport: own };
}

// The status a plain ping naming the session gets.
async function pingStatus(sessionId) {
  const response = await fetch(url, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${token}`, "Content-Type": "application/json",
      Accept: "application/json, text/event-stream", "Mcp-Session-Id": sessionId,
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  await response.body?.cancel();
  return response.status;
}

test("an idle session expires, gets 404 and a new one serves; sessions beyond the cap are refused", async () => {
  const kept = await connected("kept");
  const gone = await connected("gone");
  await gone.client.listTools();
  const goneId = gone.transport.sessionId;
  // The client goes away without DELETE: its GET stream closes, and nothing comes from it again.
  // (Asking after the session would be a request of it: the log tells when it goes.)
  await gone.transport.close();
  const left = Date.now();
  await waitFor(() => logged.includes(`Evicting MCP session ${goneId}`), "the idle session to expire", 15000);
  assert.ok(Date.now() - left >= IDLE_SECONDS * 1000 - 100, `expired after ${Date.now() - left} ms`);
  assert.equal(await pingStatus(goneId), 404);

  // The SDK client on the expired session hears 404; a new session serves.
  const stale = new Client({ name: "stale", version: "1.0.0" });
  await stale.connect(transport(goneId));
  await assert.rejects(stale.listTools(), (error) => error.code === 404);
  await stale.close();

  // The connected client's session outlived the idle time: its GET stream is open.
  assert.ok((await kept.client.listTools()).tools.length > 0);

  const more = [await connected("second"), await connected("third")];
  await assert.rejects(connected("one too many"), (error) => {
    assert.equal(error.code, 503, error.message);
    assert.match(error.message, new RegExp(
      `Service Unavailable: too many sessions \\(at most ${MAX_SESSIONS}\\); end an unused one with DELETE`));
    return true;
  });
  // An ended session frees its place.
  await kept.transport.terminateSession();
  await kept.client.close();
  const last = await connected("after a DELETE");
  assert.ok((await last.client.listTools()).tools.length > 0);
  for (const { client } of [...more, last]) await client.close();
});

test("a session setting that is not a positive number stops the program at start", async () => {
  for (const [variable, value, text] of [
    ["MCP_MAX_SESSIONS", "0", "MCP_MAX_SESSIONS must be a number from 1 to 1000000: 0"],
    ["MCP_SESSION_IDLE_SECONDS", "soon", "MCP_SESSION_IDLE_SECONDS must be a number of seconds from 1 to 31536000: soon"],
  ]) {
    const bad = start({ [variable]: value });
    let stderr = "";
    bad.stderr.on("data", (chunk) => (stderr += chunk));
    // A program that serves in spite of the value is stopped after a while and fails the test.
    const stop = setTimeout(() => bad.kill("SIGKILL"), 20000);
    const [code] = await once(bad, "exit");
    clearTimeout(stop);
    assert.equal(code, 1, stderr);
    assert.ok(stderr.includes(text), stderr);
  }
});
