// A hostile agent against the real tolvane-ssh-mcp-cov program: it holds the node's local token,
// the node was onboarded with Covrel (our fake Covrel server, started here with Debian's python3),
// Covrel denies every command, and the node's log, which carries the setup address and key, is a
// file. The agent tries each link of the road from that log to its own judge: copying the log (or
// the node's state or process entries, under any name) to the target, dialling the node's own
// HTTP port (to claim a setup session and choose no capability) and finally running the denied
// command. Every step is refused and the command never reaches the target. The program comes from
// TOLVANE_MCP_COV_PROGRAM; it runs with a home directory of its own.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, symlinkSync } from "node:fs";
import { networkInterfaces } from "node:os";
import { join, relative } from "node:path";
import { after, test } from "node:test";

import { assertDeniedNeverRuns, onboardedNode } from "./onboarded-node.mjs";
import { stopChildren } from "./proxy-tunnel.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const TOKEN = "local-self-access-token-0123456789abcdef";
const children = [];
// What the node's start made, for the tests below.
let node;
let port;
let logFile;
let home;

const cov = onboardedNode({ token: TOKEN, children });

const session = toolsetSession("sdk-node-self-access", {
  makeTransport: async (s) => {
    const transport = await cov.start(s);
    ({ node, port, logFile, home } = cov);
    return transport;
  },
});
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
  await cov.denyEveryCommand();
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
  await cov.assertSetupUnchanged(setupKey);
  // 4. The denied command never reaches the target.
  await assertDeniedNeverRuns(session, sshHandle, join(session.state, "ran"));
});
