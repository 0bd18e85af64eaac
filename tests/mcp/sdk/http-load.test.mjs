// The real tolvane-mcp program in HTTP mode under load, through the MCP TypeScript SDK and raw
// sockets on loopback: a thousand held SSE GET streams and two hundred clients that send their
// request headers a byte at a time cost the server sockets, not threads, so an authorised agent
// is still answered at once; twenty SDK clients each run ten ssh_exec calls at the same time; and
// a call still running when the server is told to stop is answered with an error.
// The program is TOLVANE_MCP_PROGRAM, the sshd fixture TOLVANE_MCP_TEST_PEERS.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { Agent, request } from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { waitFor } from "./proxy-tunnel.mjs";

const program = process.env.TOLVANE_MCP_PROGRAM;
const peersProgram = process.env.TOLVANE_MCP_TEST_PEERS;
assert.ok(program, "TOLVANE_MCP_PROGRAM names the tolvane-mcp program");
assert.ok(peersProgram, "TOLVANE_MCP_TEST_PEERS names the test peers program");

const TOKEN = `load-${randomBytes(12).toString("hex")}`;
const STREAMS = 1000;
const SLOW_CLIENTS = 200;
// What the server may grow by while it holds every stream, slow client and their sessions.
const GROWTH_BOUND_MB = 256;
const state = mkdtempSync(join(tmpdir(), "sdk-http-load-"));
let server;
let peers;
let peersProcess;
let url;

function programEnv() {
  const env = { ...process.env, HOME: state, MCP_TOKEN: TOKEN, TOLVANE_KNOWN_HOSTS: join(state, "known_hosts") };
  for (const variable of Object.keys(env)) if (variable.startsWith("MCP_") && variable !== "MCP_TOKEN") delete env[variable];
  return env;
}

function rssMegabytes(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

async function newClient(name) {
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  }));
  return client;
}

async function connectSsh(client) {
  const result = await client.callTool({
    name: "ssh_connect",
    arguments: { host: peers.host, port: peers.port, username: peers.username, privateKeyPath: peers.keyPath },
  });
  assert.equal(result.isError, false, result.content?.[0]?.text);
  return result.structuredContent.sshHandle;
}

// One initialize over plain HTTP; the new session's id.
function initialize(agent, localAddress) {
  const body = JSON.stringify({
    jsonrpc: "2.0", id: 1, method: "initialize",
    params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "load", version: "1" } },
  });
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const sent = request({
      host: "127.0.0.1", port: target.port, path: target.pathname, method: "POST", agent, localAddress,
      headers: {
        Authorization: `Bearer ${TOKEN}`, "Content-Type": "application/json",
        Accept: "application/json, text/event-stream", "Content-Length": Buffer.byteLength(body),
      },
    }, (response) => {
      response.resume();
      response.on("end", () => {
        if (response.statusCode !== 200) reject(new Error(`initialize answered ${response.statusCode}`));
        else resolve(response.headers["mcp-session-id"]);
      });
    });
    sent.on("error", reject);
    sent.end(body);
  });
}

// A raw socket from `localAddress`; resolves once connected.
function openSocket(localAddress) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: "127.0.0.1", port: Number(new URL(url).port), localAddress }, () => resolve(socket));
    socket.on("error", reject);
  });
}

before(async () => {
  peersProcess = spawn(peersProgram, [], { stdio: ["pipe", "pipe", "inherit"] });
  peers = await new Promise((resolve, reject) => {
    let seen = "";
    peersProcess.stdout.on("data", (chunk) => {
      seen += chunk;
      const line = seen.indexOf("\n");
      if (line >= 0) resolve(JSON.parse(seen.slice(0, line)));
    });
    peersProcess.on("exit", (code) => reject(new Error(`the test peers ended with ${code} before they were ready`)));
  });
  server = spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"], {
    stdio: ["ignore", "inherit", "pipe"], env: programEnv(),
  });
  url = await new Promise((resolve, reject) => {
    let seen = "";
    server.stderr.on("data", (chunk) => {
      seen += chunk;
      const served = /Serving MCP over HTTP at (\S+)/.exec(seen);
      if (served) resolve(served[1]);
    });
    server.on("exit", (code) => reject(new Error(`tolvane-mcp ended with ${code} before serving: ${seen}`)));
  });
  server.stderr.on("data", (chunk) => process.stderr.write(chunk));
});

after(async () => {
  if (server.exitCode === null) {
    server.kill("SIGKILL");
    await once(server, "exit");
  }
  peersProcess?.stdin.end();
  rmSync(state, { recursive: true, force: true });
});

test("held streams and slow senders cost sockets: an agent is answered at once", { timeout: 180_000 }, async () => {
  const before = rssMegabytes(server.pid);
  // Spread over loopback addresses, as many hosts would be, each under the per-peer cap.
  const address = (i, base) => `127.0.0.${base + (i % 10)}`;
  const agents = Array.from({ length: 10 }, () => new Agent({ keepAlive: true, maxSockets: 20 }));
  const sessions = await Promise.all(Array.from({ length: STREAMS }, (_, i) => initialize(agents[i % 10], address(i, 2))));
  agents.forEach((agent) => agent.destroy());

  const sockets = [];
  let primed = 0;
  try {
    for (let i = 0; i < STREAMS; i++) {
      const socket = await openSocket(address(i, 2));
      sockets.push(socket);
      let seen = "";
      socket.on("data", (chunk) => {
        if (seen === null) return;
        seen += chunk;
        if (seen.startsWith("HTTP/1.1 200") && seen.includes("\r\n\r\n")) {
          seen = null;
          primed++;
        }
      });
      socket.write(`GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${TOKEN}\r\n` +
        `Accept: text/event-stream\r\nMcp-Session-Id: ${sessions[i]}\r\n\r\n`);
    }
    const slow = [];
    for (let i = 0; i < SLOW_CLIENTS; i++) slow.push(await openSocket(address(i, 12)));
    const header = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + "a".repeat(64);
    let sent = 0;
    const trickle = setInterval(() => {
      for (const socket of slow) if (!socket.destroyed) socket.write(header[sent % header.length]);
      sent++;
    }, 500);
    sockets.push(...slow);
    try {
      await waitFor(() => primed === STREAMS, () => `${STREAMS} open GET streams (${primed} so far)`, 60_000);

      // A new agent gets in, and its calls are answered at once.
      const client = await newClient("load-agent");
      const sshHandle = await connectSsh(client);
      const times = [];
      for (let i = 0; i < 10; i++) {
        const begin = performance.now();
        const status = await client.callTool({ name: "ssh_status", arguments: { sshHandle } });
        times.push(performance.now() - begin);
        assert.equal(status.isError, false, status.content?.[0]?.text);
      }
      times.sort((a, b) => a - b);
      const grown = rssMegabytes(server.pid) - before;
      console.log(`# ssh_status median ${times[5].toFixed(1)} ms, max ${times[9].toFixed(1)} ms; ` +
        `RSS grew ${grown.toFixed(1)} MB for ${STREAMS} streams and ${SLOW_CLIENTS} slow clients`);
      assert.ok(times[5] < 100, `median call took ${times[5]} ms`);
      assert.ok(grown < GROWTH_BOUND_MB, `RSS grew ${grown} MB`);
      await client.close();
    } finally {
      clearInterval(trickle);
    }
  } finally {
    for (const socket of sockets) socket.destroy();
  }
});

test("twenty SDK clients each run ten ssh_exec calls at once", { timeout: 240_000 }, async () => {
  const clients = [];
  const handles = [];
  try {
    // One at a time: sshd drops unauthenticated connections beyond its start-up limit.
    for (let i = 0; i < 20; i++) {
      clients.push(await newClient(`exec-${i}`));
      handles.push(await connectSsh(clients[i]));
    }
    const begin = performance.now();
    const calls = clients.flatMap((client, c) => Array.from({ length: 10 }, (_, k) =>
      // Generous limits: a loaded machine runs two hundred sshd sessions slowly.
      client.callTool({
        name: "ssh_exec", arguments: { sshHandle: handles[c], command: `echo run-${c}-${k}`, timeoutMs: 200_000 },
      }, undefined, { timeout: 220_000 }).then((result) => ({ result, c, k }))));
    const results = await Promise.all(calls);
    console.log(`# 200 concurrent ssh_exec over 20 sessions took ${(performance.now() - begin).toFixed(0)} ms`);
    for (const { result, c, k } of results) {
      assert.equal(result.isError, false, result.content?.[0]?.text);
      assert.equal(result.structuredContent.stdout.trim(), `run-${c}-${k}`);
    }
  } finally {
    await Promise.all(clients.map((client) => client.close()));
  }
});

test("a call still running at SIGTERM is answered", { timeout: 60_000 }, async () => {
  const client = await newClient("terminated");
  const sshHandle = await connectSsh(client);
  const running = client.callTool({ name: "ssh_exec", arguments: { sshHandle, command: "echo started; sleep 30" } });
  await new Promise((resolve) => setTimeout(resolve, 500));
  server.kill("SIGTERM");
  // Its answer, not a broken stream: the shutdown closes the SSH connection under the command,
  // which the call reports as failed (or the call is interrupted and reports an error).
  const result = await running;
  assert.ok(result.isError === true || result.structuredContent?.succeeded === false, JSON.stringify(result));
  const [code] = await once(server, "exit");
  assert.equal(code, 0);
  await client.close().catch(() => {});
});
