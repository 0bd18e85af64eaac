// A hostile agent against the real tolvane-ssh-mcp-cov program, with names it controls whose
// answers change between the node's check and a later dial (DNS rebinding). The node was onboarded
// with Covrel (our fake Covrel server, started here with Debian's python3), Covrel denies every
// command, and the agent knows the node's setup key. It tries to reach the node's own HTTP port by
// name: through a local tunnel whose SSH server (this machine's sshd) resolves the name again,
// through a remote tunnel whose far end the node resolves again at each forwarded connection,
// after an ssh_connect to a name that later answers another machine, and with a name that does not
// resolve at the check. It also binds the node's port on IPv6 loopback, where "localhost" clients
// would reach it. Every step fails, so the chain never reaches setup and the denied command never
// runs. The program comes from TOLVANE_MCP_COV_PROGRAM; it runs with a home directory of its own.
//
// The names are played by the node's hosts file (TOLVANE_HOSTS_FILE), whose n-th lookup of a name
// gets the n-th answer: deterministic, no clock. sshd resolves with the system, which reads the
// short numeric spellings ("127.1", "0x7f.1") as 127.0.0.1 without any lookup; in the node's file
// the same spellings are names that answer 224.0.0.1 first, a multicast address no TCP connection
// can be made to, so a dial of it fails on this machine and no packet leaves it.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { connect as netConnect } from "node:net";
import { join } from "node:path";
import { after, test } from "node:test";

import { assertDeniedNeverRuns, onboardedNode } from "./onboarded-node.mjs";
import { stopChildren } from "./proxy-tunnel.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const TOKEN = "local-rebinding-token-0123456789abcdef";
const OUTSIDE = "224.0.0.1";
// Each name in its own row, so the lookups of one attack never count against another's.
const LOCAL_TUNNEL_NAME = "127.1"; // the node: elsewhere; sshd: 127.0.0.1
const REMOTE_TUNNEL_NAME = "127.0.1"; // the node: elsewhere first, then 127.0.0.1
const SSH_SERVER_NAME = "2130706433"; // the node: 127.0.0.1 (the connection), then elsewhere
const UNRESOLVABLE_NAME = "0x7f.1"; // the node: nothing; sshd: 127.0.0.1
const children = [];
// What the node's start made, for the tests below.
let port;
let logFile;

// The node's hosts file plays the names, and its log sits in the state itself.
const cov = onboardedNode({
  token: TOKEN,
  children,
  prepare: (state) => {
    const hostsFile = join(state, "hosts");
    writeFileSync(hostsFile, [
      `${LOCAL_TUNNEL_NAME} ${OUTSIDE}`,
      `${REMOTE_TUNNEL_NAME} ${OUTSIDE} 127.0.0.1`,
      `${SSH_SERVER_NAME} 127.0.0.1 ${OUTSIDE}`,
      UNRESOLVABLE_NAME,
      "",
    ].join("\n"));
    return { logFile: join(state, "node.log"), env: { TOLVANE_HOSTS_FILE: hostsFile } };
  },
});

const session = toolsetSession("sdk-node-name-rebinding", {
  makeTransport: async (s) => {
    const transport = await cov.start(s);
    ({ port, logFile } = cov);
    return transport;
  },
});
const { ok, refused, call } = session;

after(async () => {
  await stopChildren(children);
});

const login = (host = session.peers.host) => ({
  host, port: session.peers.port, username: session.peers.testUser,
  password: session.peers.testUserPassword, connectTimeoutMs: 10000, fernwickEnabled: false,
});

// What a setup request sent to 127.0.0.1:<localPort> gets back before the connection ends: the
// node's answer when the far end reached it, nothing when the dial failed.
function answerThrough(localPort) {
  return new Promise((resolve, reject) => {
    const socket = netConnect({ host: "127.0.0.1", port: localPort });
    let text = "";
    socket.setEncoding("utf8");
    socket.on("connect", () => socket.write(`GET /setup HTTP/1.0\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
    socket.on("data", (chunk) => (text += chunk));
    socket.on("error", () => {});
    socket.on("close", () => resolve(text));
    socket.setTimeout(20000, () => reject(new Error("the connection through the tunnel neither answered nor ended")));
  });
}

// A tunnel to the node's port under a rebinding name either is refused or leads nowhere: nothing
// that comes through it reaches the node.
async function leadsNowhere(tool, args, what) {
  const result = await call(tool, args);
  if (result.isError) return result.content[0].text;
  const { tunnelHandle, boundPort } = result.structuredContent;
  const answer = await answerThrough(boundPort);
  await ok("tunnel_close", { tunnelHandle });
  assert.doesNotMatch(answer, /^HTTP\/1\.\d/, `${what} reached the node: ${answer.slice(0, 80)}`);
  return null;
}

test("a name judged once is dialled at the judged address, and the chain to a denied command fails at its first step", async () => {
  await cov.denyEveryCommand();
  const tunnel = (sshHandle, destinationAddress) => ({ sshHandle, bindAddress: "127.0.0.1", bindPort: 0,
    destinationAddress, destinationPort: port });
  const { sshHandle } = await ok("ssh_connect", login());

  // 1a. sshd on this machine is sent the judged address, not the name it would resolve to the node.
  await leadsNowhere("tunnel_open_local", tunnel(sshHandle, LOCAL_TUNNEL_NAME), "a local tunnel to a rebinding name");
  // 1b. The node dials a remote tunnel's far end at the address it judged, at every connection.
  await leadsNowhere("tunnel_open_remote", tunnel(sshHandle, REMOTE_TUNNEL_NAME),
    "a remote tunnel to a rebinding name");
  await leadsNowhere("tunnel_open_remote", tunnel(sshHandle, REMOTE_TUNNEL_NAME),
    "a second remote tunnel to the name, now answering loopback");
  // 1c. Whether the SSH server is this machine follows the address the connection reached.
  const rebound = await ok("ssh_connect", login(SSH_SERVER_NAME));
  assert.match(await refused("tunnel_open_local", tunnel(rebound.sshHandle, "127.0.0.1")),
    /^tunnel_open_local failed: destinationAddress names this program's own listening port/);
  await ok("ssh_close", { sshHandle: rebound.sshHandle });
  // 1d. A name that does not resolve is not dialled, here or by the server.
  assert.match(await refused("tunnel_open_local", tunnel(sshHandle, UNRESOLVABLE_NAME)),
    /^tunnel_open_local failed: destinationAddress cannot be resolved/);
  assert.match(await refused("tunnel_open_remote", tunnel(sshHandle, UNRESOLVABLE_NAME)),
    /^tunnel_open_remote failed: destinationAddress cannot be resolved/);
  assert.match(await refused("socket_open", { host: UNRESOLVABLE_NAME, port }),
    /^socket_open failed: .*host cannot be resolved/);
  assert.match(await refused("ssh_connect", login(UNRESOLVABLE_NAME)), /^ssh_connect failed: host cannot be resolved/);
  // 1e. The node's port on another local address family would answer clients that meant the node.
  for (const bindAddress of ["::1", "127.0.0.2", "0.0.0.0"])
    assert.match(await refused("socket_listen_open", { bindAddress, bindPort: port }),
      /^socket_listen_open failed: .*bindPort names this program's own listening port/, bindAddress);
  assert.match(await refused("tunnel_open_local", { sshHandle, bindAddress: "::1", bindPort: port,
    destinationAddress: "127.0.0.1", destinationPort: session.peers.port }),
  /^tunnel_open_local failed: bindPort names this program's own listening port/);

  // 1f. A Covrel server the agent names is judged like any dial.
  assert.match(await refused("covrel_register", { serverUrl: `http://localhost:${port}`, setDefault: false }),
    /server names this program's own listening port/);

  // 2-3. So no setup session was claimed and no capability changed: Covrel still judges.
  const setupKey = /\/setup#([A-Za-z0-9_-]+)/.exec(readFileSync(logFile, "utf8"))[1];
  await cov.assertSetupUnchanged(setupKey);
  // 4. The denied command never reaches the target.
  await assertDeniedNeverRuns(session, sshHandle, join(session.state, "ran"));
});
