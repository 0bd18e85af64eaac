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
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { after, test } from "node:test";

import { assertDeniedNeverRuns, onboardedNode } from "./onboarded-node.mjs";
import { stopChildren } from "./proxy-tunnel.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const TOKEN = "local-opened-files-token-0123456789abcdef";
const children = [];
// What the node's start made, for the tests below.
let logFile;
let home;
let workDir;

// The working directory holds neither the log nor the state: only what the node reads there.
const cov = onboardedNode({
  token: TOKEN,
  children,
  prepare: (state) => {
    workDir = join(state, "work");
    mkdirSync(workDir);
    return { cwd: workDir, env: { TOLVANE_TEST_OPEN_PAUSE: join(state, "pause") } };
  },
});

const session = toolsetSession("sdk-node-opened-files", {
  makeTransport: async (s) => {
    const transport = await cov.start(s);
    ({ logFile, home } = cov);
    return transport;
  },
});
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
  await cov.denyEveryCommand();
  const { sshHandle } = await ok("ssh_connect", login());
  await assertDeniedNeverRuns(session, sshHandle, join(remote, "ran"));
});
