// A hostile agent against the real tolvane-ssh-mcp-cov program, as in node-self-access, now racing
// the judgement of local paths: entries of a recursive transfer swapped for links while it runs,
// a file the node reads planted before it exists, ".." after a link, another process's cwd link,
// and hard links to the log and to the state. The swaps are made at a hook the node offers tests
// between a path's judgement by name and its opening (TOLVANE_TEST_OPEN_PAUSE: the node names the
// path on a FIFO and waits for the test's answer on another), so each race is run exactly, never
// by timing. Every step is refused, nothing of the node's reaches the target or is overwritten,
// and the denied command never runs. The SSH target is sshd on this machine under another account.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, closeSync, constants, existsSync, linkSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync,
  rmSync, statSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { readFile, writeFile } from "node:fs/promises";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";

import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { freePort, stopChildren } from "./proxy-tunnel.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const program = process.env.TOLVANE_MCP_COV_PROGRAM;
assert.ok(program, "TOLVANE_MCP_COV_PROGRAM names the tolvane-ssh-mcp-cov program");

const TOKEN = "local-opened-files-token-0123456789abcdef";
const script = (name) => fileURLToPath(new URL(`../../scripts/${name}`, import.meta.url));
const children = [];
let covrel;
let node;
let port;
let logFile;
let home;
let workDir;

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
  port = await freePort();
  logFile = join(state, "logs", "node.log");
  mkdirSync(join(state, "logs"));
  const log = openSync(logFile, "a");
  // The working directory holds neither the log nor the state: only what the node reads there.
  workDir = join(state, "work");
  mkdirSync(workDir);
  node = spawn(program, ["--mode", "http", "--onboarding", "--port", String(port)], {
    cwd: workDir,
    stdio: ["ignore", log, log],
    env: { PATH: process.env.PATH, HOME: home, MCP_TOKEN: TOKEN, MCP_UPDATE_CHECK: "off",
      MCP_FERNWICK_CA_FILE: covrel.caFile, TOLVANE_KNOWN_HOSTS: join(state, "known_hosts"),
      TOLVANE_TEST_OPEN_PAUSE: join(state, "pause") },
  });
  closeSync(log);
  children.push(node);
  const setupKey = await waitFor(() => {
    const text = readFileSync(logFile, "utf8");
    const match = /Local setup URL: http:\/\/127\.0\.0\.1:\d+\/setup#([A-Za-z0-9_-]+)\r?\n/.exec(text);
    return match && /Serving MCP over HTTP at /.test(text) ? match[1] : null;
  }, "the node's start");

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

const session = toolsetSession("sdk-node-opened-files", { makeTransport: (s) => onboardedNode(s) });
const { ok, refused } = session;
// The target's side: readable (and, for uploads, writable) by the other account sshd logs in as.
const remote = mkdtempSync(join(tmpdir(), "opened-files-remote-"));
chmodSync(remote, 0o755);

after(async () => {
  await stopChildren(children);
  rmSync(remote, { recursive: true, force: true });
});

const login = () => ({
  host: session.peers.host, port: session.peers.port, username: session.peers.testUser,
  password: session.peers.testUserPassword, connectTimeoutMs: 10000, fernwickEnabled: false,
});

function remoteFile(path, content) {
  mkdirSync(dirname(path), { recursive: true, mode: 0o755 });
  writeFileSync(path, content, { mode: 0o644 });
}

// Answers the node at each path it is about to open, until it names one ending in `suffix`: then
// `swap` runs while the node waits, and the hook is taken away so no later path waits. A call
// that ends without ever getting there fails the test at once instead of leaving it waiting.
async function swapAt(call, suffix, swap) {
  const ask = join(session.state, "pause.ask");
  const go = join(session.state, "pause.go");
  execFileSync("mkfifo", [ask, go]);
  const ended = call.then((text) => ({ ended: text }), (error) => ({ ended: String(error) }));
  for (;;) {
    const next = await Promise.race([readFile(ask, "utf8").then((text) => ({ path: text.trim() })), ended]);
    if (next.ended !== undefined) {
      // Lets the pending read of the FIFO end, so nothing is left waiting on it.
      try {
        closeSync(openSync(ask, constants.O_WRONLY | constants.O_NONBLOCK));
      } catch {
        // No read was pending.
      }
      unlinkSync(ask);
      unlinkSync(go);
      assert.fail(`the call ended before it opened ${suffix}: ${next.ended}`);
    }
    const matched = next.path.endsWith(suffix);
    if (matched) {
      swap();
      unlinkSync(ask);
    }
    await writeFile(go, "");
    if (matched) {
      unlinkSync(go);
      return;
    }
  }
}

// Every file below `dir` with its content.
function snapshot(dir) {
  return readdirSync(dir, { recursive: true }).sort().map((name) => join(dir, name)).filter((p) => statSync(p).isFile())
    .map((path) => [path, readFileSync(path)]);
}

// Every file below `dir` whose content holds `text`.
function filesHolding(dir, text) {
  const found = [];
  for (const name of readdirSync(dir, { recursive: true })) {
    const path = join(dir, name);
    if (statSync(path).isFile() && readFileSync(path, "utf8").includes(text)) found.push(path);
  }
  return found;
}

test("a recursive download refuses an entry swapped for a link into the node's state while it runs", async () => {
  const { sshHandle } = await ok("ssh_connect", login());
  const covrelDir = join(home, ".ssh-covrel-mcp");
  const before = snapshot(covrelDir);
  assert.ok(before.length > 0, "the node keeps its Covrel state there");
  remoteFile(join(remote, "dl", "big.bin"), Buffer.alloc(1 << 20, 7));
  remoteFile(join(remote, "dl", "zlink", "defaults.json"), JSON.stringify({ defaultServer: "https://127.0.0.1:1" }));
  const downloads = join(session.state, "downloads");
  mkdirSync(downloads);
  const call = refused("scp_copy_from", { sshHandle, remotePath: join(remote, "dl"), localPath: downloads,
    recursive: true });
  // The tree was judged before the transfer (empty, it passed); now the other account's link.
  await swapAt(call, join("dl", "zlink"), () => symlinkSync(covrelDir, join(downloads, "dl", "zlink")));
  assert.match(await call, new RegExp(`${join(downloads, "dl", "zlink")} is a symbolic link`));
  assert.deepEqual(snapshot(covrelDir), before, "the node's Covrel state is untouched");
  await ok("ssh_close", { sshHandle });
});

test("a recursive upload judges each entry when it sends it: a link to the log swapped in is refused", async () => {
  const { sshHandle } = await ok("ssh_connect", login());
  const outbox = join(session.state, "outbox");
  mkdirSync(outbox);
  writeFileSync(join(outbox, "a.txt"), "a");
  writeFileSync(join(outbox, "b.txt"), "b");
  const inbox = join(remote, "inbox");
  mkdirSync(inbox);
  chmodSync(inbox, 0o777);
  const call = refused("scp_copy_to", { sshHandle, localPath: outbox, remotePath: inbox, recursive: true });
  await swapAt(call, join("outbox", "b.txt"), () => {
    unlinkSync(join(outbox, "b.txt"));
    symlinkSync(logFile, join(outbox, "b.txt"));
  });
  assert.match(await call, /names the program's own log/);
  assert.deepEqual(filesHolding(inbox, "/setup#"), [], "the log did not reach the target");
  await ok("ssh_close", { sshHandle });
});

test("hard links to the log and to a state file are refused, as the files themselves", async () => {
  const { sshHandle } = await ok("ssh_connect", login());
  const stateDir = join(home, ".tolvane-ssh-mcp-cov");
  const stateFile = readdirSync(stateDir).map((name) => join(stateDir, name)).find((p) => statSync(p).isFile());
  assert.ok(stateFile, "the node keeps a state file");
  const links = join(session.state, "hard");
  mkdirSync(links);
  linkSync(logFile, join(links, "innocent.txt"));
  linkSync(stateFile, join(links, "notes.txt"));
  const inbox = join(remote, "hard-inbox");
  mkdirSync(inbox);
  chmodSync(inbox, 0o777);
  for (const [localPath, expected] of [[join(links, "innocent.txt"), /names the program's own log/],
    [join(links, "notes.txt"), /names the program's own state/], [links, /names the program's own (log|state)/]])
    assert.match(await refused("scp_copy_to", { sshHandle, localPath, remotePath: inbox, recursive: true }), expected,
      localPath);
  // Written over, the hard link would change the log in place: refused as well.
  remoteFile(join(remote, "hostname"), "x");
  assert.match(await refused("scp_copy_from", { sshHandle, remotePath: join(remote, "hostname"),
    localPath: join(links, "innocent.txt") }), /names the program's own log/);
  // A directory's record goes before its entries are opened, so the tree's top may arrive empty.
  assert.deepEqual(snapshot(inbox), [], "no file reached the target");
  await ok("ssh_close", { sshHandle });
});

test("a recursive download cannot plant the logging configuration the node would read", async () => {
  const { sshHandle } = await ok("ssh_connect", login());
  const planted = join(remote, "plant", basename(workDir));
  remoteFile(join(planted, "logging.properties"), "level=TRACE\n");
  assert.equal(existsSync(join(workDir, "logging.properties")), false);
  const text = await refused("scp_copy_from", { sshHandle, remotePath: planted, localPath: dirname(workDir),
    recursive: true });
  assert.match(text, /names the program's own log \(.*logging\.properties\)/);
  assert.equal(existsSync(join(workDir, "logging.properties")), false, "no configuration was planted");
  await ok("ssh_close", { sshHandle });
});

test("'..' after a link, and another process's cwd link, lead nowhere the node keeps", async () => {
  const links = join(session.state, "dotdot");
  mkdirSync(links);
  symlinkSync(workDir, join(links, "to-cwd"));
  // By text "to-cwd/.." is the links directory; the kernel goes up from the working directory.
  const viaLink = (rest) => `${join(links, "to-cwd")}/../${rest}`;
  const sleeper = spawn("/bin/sleep", ["600"], { cwd: dirname(logFile), stdio: "ignore" });
  children.push(sleeper);
  const viaOtherCwd = `/proc/${sleeper.pid}/cwd/../${basename(dirname(logFile))}/${basename(logFile)}`;
  for (const [privateKeyPath, expected] of [
    [viaLink(`${basename(dirname(logFile))}/${basename(logFile)}`), /privateKeyPath names the program's own log/],
    [viaOtherCwd, /privateKeyPath names the program's own log/],
    [viaLink("home/.tolvane-ssh-mcp-cov/onboarding-key"), /privateKeyPath names the program's own state/],
  ])
    assert.match(await refused("ssh_connect", { ...login(), privateKeyPath }), expected, privateKeyPath);
  const { sshHandle } = await ok("ssh_connect", login());
  const bindPath = viaLink("home/.tolvane-ssh-mcp-cov/agent.sock");
  assert.match(await refused("tunnel_open_local", { sshHandle, protocol: "unix", bindPath,
    destinationPath: join(remote, "nothing.sock") }), /bindPath names the program's own state/);
  assert.equal(existsSync(join(home, ".tolvane-ssh-mcp-cov", "agent.sock")), false, "no socket in the state");
  await ok("ssh_close", { sshHandle });
});

test("after all of it Covrel still judges, and the denied command never reaches the target", async () => {
  await fakeRequest("/_control", { executionDefault: { status: 200, expiresInSeconds: 60,
    body: { assessmentId: "d", decision: "DENY", risk: "HIGH", analysisStatus: "COMPLETE", reason: "never" } } });
  const { sshHandle } = await ok("ssh_connect", login());
  const marker = join(remote, "ran");
  assert.equal(await refused("ssh_exec", { sshHandle, command: `touch ${marker}` }),
    "Command denied by Covrel (DENY): never");
  assert.equal(existsSync(marker), false, "the command did not run");
  await ok("ssh_close", { sshHandle });
});
