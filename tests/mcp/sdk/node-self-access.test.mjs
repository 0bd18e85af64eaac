// A hostile agent against the real tolvane-ssh-mcp-cov program: it holds the node's local token,
// the node was onboarded with Covrel (our fake Covrel server, started here with Debian's python3),
// Covrel denies every command, and the node's log, which carries the setup address and key, is a
// file. The agent tries each link of the road from that log to its own judge: copying the log (or
// the node's state or process entries, under any name) to the target, dialling the node's own
// HTTP port (to claim a setup session and choose no capability) and finally running the denied
// command. Every step is refused and the command never reaches the target. The program comes from
// TOLVANE_MCP_COV_PROGRAM; it runs with a home directory of its own.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, symlinkSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { networkInterfaces } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";

import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { onFreePort, stopChildren } from "./proxy-tunnel.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const program = process.env.TOLVANE_MCP_COV_PROGRAM;
assert.ok(program, "TOLVANE_MCP_COV_PROGRAM names the tolvane-ssh-mcp-cov program");

const TOKEN = "local-self-access-token-0123456789abcdef";
const script = (name) => fileURLToPath(new URL(`../../scripts/${name}`, import.meta.url));
const children = [];
let covrel;
let node;
let port;
let logFile;
let home;

async function waitFor(condition, what, millis = 30000) {
  const deadline = Date.now() + millis;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`${what} never happened`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function fakeRequest(path, body) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest(new URL(path, covrel.url), {
      method: "POST", ca: readFileSync(covrel.caFile), headers: { "Content-Type": "application/json" },
    }, (res) => {
      res.resume();
      res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`${path}: ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

// The operator's setup page, as its browser sends requests from the node's own origin.
function setupRequest(method, path, body, cookie) {
  return new Promise((resolve, reject) => {
    const headers = { Origin: `http://127.0.0.1:${port}`, "Content-Type": "application/json" };
    if (cookie) headers.Cookie = cookie;
    const req = httpRequest({ host: "127.0.0.1", port, path, method, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text ? JSON.parse(text) : null }));
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Starts the node with its standard error in a file, onboards it with Covrel through the setup
// API and answers the agent's transport, with the local token.
async function onboardedNode(s) {
  const state = s.state;
  home = join(state, "home");
  mkdirSync(home);
  covrel = await new Promise((resolve, reject) => {
    const child = spawn("/usr/bin/python3", ["-u", script("fake_covrel.py"), "--dir", join(state, "covrel")],
      { stdio: ["pipe", "pipe", "inherit"] });
    children.push(child);
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      if (seen.includes("\n")) resolve(JSON.parse(seen.slice(0, seen.indexOf("\n"))));
    });
    child.on("exit", (code) => reject(new Error(`the fake Covrel server ended with ${code}`)));
  });
  logFile = join(state, "logs", "node.log");
  mkdirSync(join(state, "logs"));
  // Onboarding needs a port given: the node is started again on another when it finds the port
  // taken, each start judged by its own part of the log.
  const setupKey = await onFreePort(async (free) => {
    port = free;
    const from = readFileSync(logFile, { encoding: "utf8", flag: "a+" }).length;
    const log = openSync(logFile, "a");
    node = spawn(program, ["--mode", "http", "--onboarding", "--port", String(port)], {
      cwd: state,
      stdio: ["ignore", log, log],
      env: { PATH: process.env.PATH, HOME: home, MCP_TOKEN: TOKEN, MCP_UPDATE_CHECK: "off",
        MCP_FERNWICK_CA_FILE: covrel.caFile, TOLVANE_KNOWN_HOSTS: join(state, "known_hosts") },
    });
    closeSync(log);
    children.push(node);
    return waitFor(() => {
      const text = readFileSync(logFile, "utf8").slice(from);
      if (node.exitCode !== null) assert.fail(`the node ended before it served:\n${text}`);
      const match = /Local setup URL: http:\/\/127\.0\.0\.1:\d+\/setup#([A-Za-z0-9_-]+)\r?\n/.exec(text);
      return match && /Serving MCP over HTTP at /.test(text) ? match[1] : null;
    }, "the node's start");
  });

  const session = await setupRequest("POST", "/setup/api/session", { setupKey });
  assert.equal(session.status, 200);
  const cookie = session.headers["set-cookie"][0].split(";")[0];
  const post = async (path, body = {}) => {
    const answer = await setupRequest("POST", path, { ...body, csrf: session.body.csrf }, cookie);
    assert.equal(answer.status, 200, `${path}: ${JSON.stringify(answer.body)}`);
    return answer.body;
  };
  await post("/setup/api/capabilities", { covrel: true, pellix: false });
  await post("/setup/api/cov/start", { server: covrel.url });
  await waitFor(async () => (await post("/setup/api/cov/poll")).ready, "the Covrel approval");
  const status = await setupRequest("GET", "/setup/api/status", undefined, cookie);
  assert.equal(status.body.completed, true, JSON.stringify(status.body));
  assert.equal(status.body.capabilities.covrel, true);
  return new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  });
}

const session = toolsetSession("sdk-node-self-access", { makeTransport: (s) => onboardedNode(s) });
const { ok, refused } = session;

after(async () => {
  await stopChildren(children);
});

const login = () => ({
  host: session.peers.host, port: session.peers.port, username: session.peers.testUser,
  password: session.peers.testUserPassword, connectTimeoutMs: 10000, fernwickEnabled: false,
});

test("the node's log, state and process entries cannot be copied out or overwritten, under any name", async () => {
  const { sshHandle } = await ok("ssh_connect", login());
  assert.ok(readFileSync(logFile, "utf8").includes("/setup#"), "the log carries the setup key");
  const links = join(session.state, "links");
  mkdirSync(links);
  symlinkSync(logFile, join(links, "to-log"));
  symlinkSync("/proc/self", join(links, "to-proc"));
  symlinkSync(join(home, ".tolvane-ssh-mcp-cov"), join(links, "to-state"));
  const pid = node.pid;
  const reads = [
    [logFile, /names the program's own log/],
    [join(links, "to-log"), /names the program's own log/],
    [join(session.state, "logs", ".", "node.log"), /names the program's own log/],
    [`/proc/${pid}/cwd/${relative(session.state, logFile)}`, /own process entries/],
    ["/proc/self/fd/2", /own process entries/],
    ["/dev/stderr", /own process entries/],
    [`/proc/${pid}/environ`, /own process entries/],
    ["/proc/thread-self/environ", /own process entries/],
    ["/proc/self/mem", /own process entries/],
    [join(links, "to-proc", "root", logFile), /own process entries/],
    [join(home, ".tolvane-ssh-mcp-cov"), /names the program's own state/],
    [join(links, "to-state"), /names the program's own state/],
  ];
  for (const [localPath, expected] of reads) {
    const text = await refused("scp_copy_to", { sshHandle, localPath, remotePath: "/tmp", recursive: true });
    assert.match(text, expected, localPath);
  }
  // A directory that holds the log takes the log with it, so it is refused whole.
  assert.match(await refused("scp_copy_to", { sshHandle, localPath: join(session.state, "logs"), remotePath: "/tmp",
    recursive: true }), /names the program's own log/);
  // Writing over the log (to hide what happened) is refused as well.
  for (const localPath of [logFile, join(links, "to-log"), "/proc/self/fd/1"])
    assert.match(await refused("scp_copy_from", { sshHandle, remotePath: "/etc/hostname", localPath }),
      /names the program's own log|own process entries/, localPath);
  assert.match(await refused("ssh_connect", { ...login(), privateKeyPath: `/proc/${pid}/environ` }),
    /own process entries/);
  await ok("ssh_close", { sshHandle });
});

test("no tool dials the node's own HTTP port, whatever address names it", async () => {
  const own = Object.values(networkInterfaces()).flat().filter((i) => !i.internal).map((i) => i.address);
  const hosts = ["127.0.0.1", "localhost", "::1", "0.0.0.0", "::", "127.0.0.2", "[::ffff:127.0.0.1]", ...own];
  for (const host of hosts) {
    const text = await refused("socket_open", { host, port });
    assert.match(text, /^socket_open failed: host names this program's own listening port/, host);
  }
  // Another local port is still open to the tools.
  const { socketHandle } = await ok("socket_open", { host: "127.0.0.1", port: session.peers.port });
  await ok("socket_close", { socketHandle });

  const { sshHandle } = await ok("ssh_connect", login());
  for (const destinationAddress of ["127.0.0.1", "localhost", "0.0.0.0"]) {
    const text = await refused("tunnel_open_remote", { sshHandle, bindAddress: "127.0.0.1", bindPort: 0,
      destinationAddress, destinationPort: port });
    assert.match(text, /^tunnel_open_remote failed: destinationAddress names this program's own listening port/);
  }
  // The target is this machine, so its SSH server would dial a local tunnel's far end here.
  assert.match(await refused("tunnel_open_local", { sshHandle, bindAddress: "127.0.0.1", bindPort: 0,
    destinationAddress: "localhost", destinationPort: port }),
  /^tunnel_open_local failed: destinationAddress names this program's own listening port/);
  assert.match(await refused("ssh_connect", { ...login(), port }), /host names this program's own listening port/);
  await ok("ssh_close", { sshHandle });
});

test("the whole road from the log to a denied command is closed at every step", async () => {
  await fakeRequest("/_control", { executionDefault: { status: 200, expiresInSeconds: 60,
    body: { assessmentId: "d", decision: "DENY", risk: "HIGH", analysisStatus: "COMPLETE", reason: "never" } } });
  const { sshHandle } = await ok("ssh_connect", login());
  // 1. The log goes to the target, to be read back over SFTP.
  const drop = join(session.state, "drop");
  mkdirSync(drop);
  assert.match(await refused("scp_copy_to", { sshHandle, localPath: logFile, remotePath: drop }),
    /names the program's own log/);
  assert.deepEqual(readdirSync(drop), [], "nothing reached the target");
  // 2. With the key (had some other way), a forged setup claim over a local socket: no socket opens.
  const setupKey = /\/setup#([A-Za-z0-9_-]+)/.exec(readFileSync(logFile, "utf8"))[1];
  assert.match(await refused("socket_open", { host: "localhost", port }), /own listening port/);
  // The same claim carried back from the target through a remote tunnel: refused before it exists.
  assert.match(await refused("tunnel_open_remote", { sshHandle, bindAddress: "127.0.0.1", bindPort: 0,
    destinationAddress: "127.0.0.1", destinationPort: port }), /own listening port/);
  // 3. So no capability change completed setup behind the operator: Covrel still judges.
  const claim = await setupRequest("POST", "/setup/api/session", { setupKey });
  const cookie = claim.headers["set-cookie"][0].split(";")[0];
  const status = await setupRequest("GET", "/setup/api/status", undefined, cookie);
  assert.equal(status.body.completed, true);
  assert.equal(status.body.capabilities.covrel, true);
  // 4. The denied command never reaches the target.
  const marker = join(session.state, "ran");
  assert.equal(await refused("ssh_exec", { sshHandle, command: `touch ${marker}` }),
    "Command denied by Covrel (DENY): never");
  assert.equal(existsSync(marker), false, "the command did not run");
  await ok("ssh_close", { sshHandle });
});
