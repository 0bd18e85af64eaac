// The callback link of the real tolvane-ssh-mcp-cov program as a user runs it: the program with
// an enabled callback configuration file dials the stand-in cloud proxy, which authenticates (the
// mutual-key method, then "publickey" with the authorised cloud key) and carries a local port of
// its own to the node's MCP endpoint, where the MCP TypeScript SDK's client, with the remote
// bearer credential, lists the tools and runs a command on a local sshd. What the proxy may not
// do is refused with the link kept up; a lost link is dialled again 5 seconds later, 20 times
// without leaking; a hostile proxy never takes the local MCP service down.
// The program comes from TOLVANE_MCP_COV_PROGRAM, the sshd from TOLVANE_MCP_TEST_PEERS.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import { once } from "node:events";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import {
  agentThrough as sharedAgentThrough, makeKey, mcpClient, NodeProgram, onFreePort, onFreePorts, processFigures, sleep,
  StandInProxy, startTestPeers, waitFor, writeCallbackConfig,
} from "./proxy-tunnel.mjs";

const program = process.env.TOLVANE_MCP_COV_PROGRAM;
assert.ok(program, "TOLVANE_MCP_COV_PROGRAM names the tolvane-ssh-mcp-cov program");

const NODE_ID = randomUUID().toUpperCase();
const SERVICE_ID = randomUUID();
const RECONNECT_MILLIS = 5000;

let peers;
before(async () => {
  peers = await startTestPeers(process.env.TOLVANE_MCP_TEST_PEERS);
});
after(async () => {
  await peers?.stop();
});

// One node with its own directory, cloud key, credential and callback configuration; `proxy`
// runs the given connections' steps against it.
async function setUp(name, steps, { connections = 1, proxyPort, additional = [], env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), `sdk-callback-${name}-`));
  const cloud = makeKey(dir, "cloud");
  const credential = `remote-${randomBytes(16).toString("hex")}`;
  // The node's port is in the proxy's steps and the link's configuration before the node binds
  // it: both start again on another when the node finds it taken.
  const { port, proxy, node } = await onFreePort(async (port) => {
    const proxy = await StandInProxy.start(dir, steps({ dir, cloud, port }), { connections, port: proxyPort });
    const config = writeCallbackConfig(dir, {
      proxyPort: proxy.port, mcpPort: port, cloudPublicLine: cloud.publicLine, credential, nodeId: NODE_ID,
      serviceId: SERVICE_ID, additional,
    });
    try {
      const node = await NodeProgram.start(program, dir, {
        port, config, env: { TOLVANE_KNOWN_HOSTS: join(dir, "known_hosts"), ...env },
      });
      return { port, proxy, node };
    } catch (failure) {
      await proxy.kill();
      throw failure;
    }
  });
  const tearDown = async () => {
    const code = await node.stop();
    await proxy.kill();
    // Nothing the node logged carries the proxy's credential.
    assert.ok(!node.log.text.includes(credential), "the credential is in the node's log");
    rmSync(dir, { recursive: true, force: true });
    assert.equal(code, 0, `the node ended with ${code}:\n${node.log.text.slice(-4000)}`);
  };
  return { dir, cloud, credential, port, proxy, node, tearDown };
}

const mutualStep = (cloud) => ({ op: "mutual", key: cloud.privateKey, user: "any-user" });
const publicKeyStep = (cloud) => ({ op: "auth", key: cloud.privateKey, user: "any-user" });
const holdUntil = (path) => ({ op: "hold", seconds: 240, until: path });

const agentThrough = (url, credential) => sharedAgentThrough(url, credential, peers.peers);

describe("an agent reaches the node through the proxy", () => {
  let s;
  before(async () => {
    s = await setUp("agent", ({ dir, cloud, port }) => [
      [
        mutualStep(cloud),
        { op: "forward", host: "127.0.0.1", port },
        holdUntil(join(dir, "agent-done")),
        // What the proxy may not do; the link stays up through all of it.
        { op: "direct", host: "127.0.0.1", port: port + 1 },
        { op: "direct", host: "127.0.0.2", port },
        { op: "session", requests: [["exec", "id"], ["shell"], ["subsystem", "sftp"]] },
        { op: "global", name: "tcpip-forward", address: "127.0.0.1", port: 0 },
        { op: "open", kind: "x11" },
        { op: "direct", host: "0.0.0.0", port },
        { op: "alive" },
        // Targets are compared by their text: "localhost" is not the trusted "127.0.0.1".
        { op: "direct", host: "localhost", port },
        holdUntil(join(dir, "refusals-done")),
      ],
      [publicKeyStep(cloud), { op: "forward", host: "127.0.0.1", port }, holdUntil(join(dir, "second-done"))],
    ], { connections: 2 });
  });
  after(async () => s?.tearDown());

  test("with the mutual-key method, the credential opens the node's MCP endpoint", async () => {
    const [hostkey, mutual, forward] = await s.proxy.awaitConnection(0, 3);
    assert.equal(hostkey.remoteVersion, `SSH-2.0-CallbackClient_${NODE_ID.toLowerCase()}`);
    assert.deepEqual(mutual, { op: "mutual", ok: true, nodeVerified: true });
    assert.equal(forward.ok, true, JSON.stringify(forward));
    const url = `http://127.0.0.1:${forward.port}/mcp`;
    await s.node.awaitLines(/INFO - Client is connected to 127\.0\.0\.1:\d+$/);

    // Through the proxy the endpoint wants the credential as every other bearer.
    await assert.rejects(mcpClient(url, "not-the-credential"), /401|Unauthorized/);
    await agentThrough(url, s.credential);
    // The node's own endpoint takes the same credential.
    await agentThrough(s.node.url, s.credential);
    writeFileSync(join(s.dir, "agent-done"), "");
  });

  test("refusals through the program keep the link up", async () => {
    const results = (await s.proxy.awaitConnection(0, 12)).slice(4);
    const untrusted = { ok: false, code: 1, text: "Direct-tcpip destination is not trusted" };
    const cases = [
      ["another port", results[0], { op: "direct", ...untrusted }],
      ["another host", results[1], { op: "direct", ...untrusted }],
      ["exec, shell and sftp on a session", results[2], {
        op: "session", output: "", answers: [
          { request: "exec", arg: "id", answer: false, open: true },
          { request: "shell", arg: null, answer: false, open: true },
          { request: "subsystem", arg: "sftp", answer: false, open: true },
        ],
      }],
      ["tcpip-forward", results[3], { op: "global", ok: false, alive: true }],
      ["x11", results[4], { op: "open", ok: false, code: 3, text: "Unknown channel type x11" }],
      ["a second refused direct-tcpip", results[5], { op: "direct", ...untrusted }],
      ["the link afterwards", results[6], { op: "alive", alive: true }],
      ["another name of the trusted address", results[7], { op: "direct", ...untrusted }],
    ];
    for (const [name, got, want] of cases) assert.deepEqual(got, want, name);

    // The port the proxy forwards still reaches the endpoint over the same link.
    const forward = s.proxy.connection(0)[2];
    const client = await mcpClient(`http://127.0.0.1:${forward.port}/mcp`, s.credential);
    assert.ok((await client.listTools()).tools.length > 0);
    await client.close();
    assert.equal(s.node.lines(/Client is connected to/).length, 1, "the link was never dropped");
    writeFileSync(join(s.dir, "refusals-done"), "");
  });

  test("with public-key authentication and the authorised cloud key, after a reconnect", async () => {
    const [, auth, forward] = await s.proxy.awaitConnection(1, 3, 60000);
    assert.deepEqual(auth, { op: "auth", ok: true });
    await agentThrough(`http://127.0.0.1:${forward.port}/mcp`, s.credential);
    writeFileSync(join(s.dir, "second-done"), "");
  });
});

describe("a lost link is dialled again", () => {
  const DROPS = 20;
  let s;
  let restarted;
  before(async () => {
    // A fixed proxy port, so that a proxy started again later is the one the node dials: the
    // first start tries another when it finds the port taken.
    s = await onFreePort(async (proxyPort) => ({
      ...await setUp("drops", ({ dir, cloud }) => [
        publicKeyStep(cloud), holdUntil(join(dir, "never")),
      ], { proxyPort, env: { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:quarantine_size_mb=4` } }),
      proxyPort,
    }));
  });
  after(async () => {
    await restarted?.kill();
    await s?.tearDown();
  });

  test("killing the proxy: the node logs the loss and dials again 5 seconds later", async () => {
    await s.node.awaitLines(/INFO - Client is connected to /);
    await s.proxy.kill("SIGKILL");
    // The loss is the one WARN of the outage.
    const [lost] = await s.node.awaitLines(/WARN - Connection disconnected from 127\.0\.0\.1:\d+$/);
    const [announced] = await s.node.awaitLines(/INFO - Will reconnect to 127\.0\.0\.1:\d+ in 5 seconds$/);
    assert.ok(announced.stamp >= lost.stamp);
    // The proxy comes back on its port before the pause ends; each of its connections does a
    // request through the link and drops it, in turn gracefully and with a TCP reset.
    const drop = (index) => [
      publicKeyStep(s.cloud), { op: "direct", host: "127.0.0.1", port: s.port, http: "/mcp" },
      { op: "drop", abrupt: index % 2 === 1 },
    ];
    const last = [publicKeyStep(s.cloud), { op: "direct", host: "127.0.0.1", port: s.port, http: "/mcp" },
      holdUntil(join(s.dir, "never"))];
    restarted = await StandInProxy.start(s.dir, [...Array.from({ length: DROPS }, (_, i) => drop(i)), last],
      { connections: DROPS + 1, port: s.proxyPort, name: "restarted-proxy" });
    const [, dialled] = await s.node.awaitLines(/INFO - Connecting to 127\.0\.0\.1:\d+$/, 2);
    const pause = dialled.stamp - lost.stamp;
    assert.ok(pause >= RECONNECT_MILLIS && pause < RECONNECT_MILLIS + 3000, `dialled again after ${pause} ms`);
    console.log(`dialled again ${pause} ms after the loss was logged`);
    await s.node.awaitLines(/INFO - Client is connected to /, 2);
  });

  test(`${DROPS} drops in a row leak no thread, socket or memory`, async () => {
    // Figures in the pause after a loss, when the node holds no link: after the third loss (the
    // first connections warm up pools and caches) and after the last.
    // The library's protocol executor is a cached pool that grows with the work at hand and
    // shrinks when idle; every other thread is the same before and after.
    const pooled = (names) => names.filter((name) => name.startsWith("brenlow-executo"));
    const fixed = (names) => names.filter((name) => !name.startsWith("brenlow-executo"));
    // The figures once the lost link's threads and descriptors are gone: ten readings in a row
    // that agree, taken before the redial 5 s after the loss.
    const paused = async (losses) => {
      await s.node.awaitLines(/INFO - Will reconnect to /, losses, 180000);
      let previous = "";
      let agreeing = 0;
      return waitFor(() => {
        const figures = processFigures(s.node.pid);
        const key = JSON.stringify([fixed(figures.names), figures.fds]);
        agreeing = key === previous ? agreeing + 1 : 0;
        previous = key;
        return agreeing >= 9 ? figures : null;
      }, "the node's threads and descriptors to settle after a loss", RECONNECT_MILLIS);
    };
    const baseline = await paused(3);
    const final = await paused(DROPS + 1);
    const [, auth, reached] = await restarted.awaitConnection(DROPS, 3, 60000);
    assert.deepEqual(auth, { op: "auth", ok: true });
    assert.equal(reached.status, "HTTP/1.1 401 Unauthorized", JSON.stringify(reached));
    for (let index = 0; index < DROPS; index += 1)
      assert.equal(restarted.connection(index)[2].status, "HTTP/1.1 401 Unauthorized", `connection ${index}`);
    assert.deepEqual(fixed(final.names), fixed(baseline.names), "threads other than the protocol executor's");
    assert.ok(pooled(final.names).length <= 16, `${pooled(final.names).length} protocol executor threads`);
    assert.ok(final.fds <= baseline.fds, `descriptors ${baseline.fds} -> ${final.fds}`);
    // Bound: 16 MiB over 18 drops, the sanitizer's own bookkeeping included (its quarantine of
    // freed memory is kept small for this node, so that reuse shows; its leak check at the
    // node's exit sees the rest).
    assert.ok(final.rssKiB - baseline.rssKiB < 16 * 1024, `RSS ${baseline.rssKiB} KiB -> ${final.rssKiB} KiB`);
    console.log(`figures after 2 and after ${DROPS} drops: ${JSON.stringify(baseline)} ${JSON.stringify(final)}`);
  });
});

describe("a hostile proxy never takes down the local MCP service", () => {
  const GIB = 1024 * 1024 * 1024;
  let s;
  let sink;
  let stuck;
  before(async () => {
    // Further endpoints: one that reads whatever it is sent, for the long stream, and one that
    // never reads, which the node must not make up for by buffering what the proxy sends.
    sink = await startEndpoint();
    stuck = createServer((socket) => socket.pause());
    stuck.listen(0, "127.0.0.1");
    await once(stuck, "listening");
    s = await setUp("hostile", ({ dir, cloud, port }) => [
      // A packet of 2 GiB where the key exchange should start.
      [{ op: "garbage", hex: `7fffffff${"41".repeat(64)}`, seconds: 60 }],
      [{ op: "stall", seconds: 60 }],
      // The flood's channels are closed without waiting for the node's answers, and each still
      // counts until its close is through: the request after the flood waits for that.
      [publicKeyStep(cloud), { op: "flood", count: 300, host: "127.0.0.1", port }, { op: "hold", seconds: 3 },
        { op: "direct", host: "127.0.0.1", port, http: "/mcp" }, { op: "drop" }],
      [publicKeyStep(cloud), { op: "stream", host: "127.0.0.1", port: sink.port, bytes: GIB, window: 4294967295 },
        { op: "drop" }],
      [publicKeyStep(cloud), { op: "overflow", host: "127.0.0.1", port }],
      [publicKeyStep(cloud), { op: "stream", host: "127.0.0.1", port: stuck.address().port, bytes: GIB,
        window: 4294967295, seconds: 15 }, { op: "alive" }, { op: "drop" }],
      [publicKeyStep(cloud), { op: "forward", host: "127.0.0.1", port }, holdUntil(join(dir, "hostile-done"))],
    ], {
      connections: 7,
      additional: [{ port: sink.port, path: "/stream" }, { port: stuck.address().port, path: "/stuck" }],
      env: { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:quarantine_size_mb=4` },
    });
  });
  after(async () => {
    await s?.tearDown();
    await sink?.stop();
    stuck?.close();
  });

  test("garbage, a stall, a flood, a window past 2^32-1 and a 1 GiB stream", async () => {
    const local = await mcpClient(s.node.url, s.credential, "local-agent");
    let slowest = 0;
    let calls = 0;
    let polling = true;
    const startRss = processFigures(s.node.pid).rssKiB;
    let peakRss = startRss;
    // The local agent keeps calling while the proxy misbehaves.
    const poller = (async () => {
      while (polling) {
        const started = Date.now();
        const { tools } = await local.listTools();
        assert.ok(tools.length > 0);
        slowest = Math.max(slowest, Date.now() - started);
        calls += 1;
        peakRss = Math.max(peakRss, processFigures(s.node.pid).rssKiB);
        await sleep(250);
      }
    })();
    try {
      const [garbage] = await s.proxy.awaitConnection(0, 1, 90000);
      assert.equal(garbage.closed, true, JSON.stringify(garbage));
      assert.ok(garbage.seconds < 10, JSON.stringify(garbage));
      const [stall] = await s.proxy.awaitConnection(1, 1, 120000);
      assert.equal(stall.closed, true, JSON.stringify(stall));
      assert.ok(stall.seconds < 45, JSON.stringify(stall));

      const flood = await s.proxy.awaitConnection(2, 6, 120000);
      assert.equal(flood[2].alive, true, JSON.stringify(flood[2]));
      assert.equal(flood[2].confirmed + flood[2].refused, 300, JSON.stringify(flood[2]));
      assert.ok(flood[2].confirmed <= 100, `the channel limit bounds the sockets: ${JSON.stringify(flood[2])}`);
      assert.equal(flood[4].status, "HTTP/1.1 401 Unauthorized", JSON.stringify(flood[4]));

      const stream = await s.proxy.awaitConnection(3, 4, 600000);
      assert.equal(stream[2].sent, GIB, JSON.stringify(stream[2]));
      assert.equal(stream[2].body, `read ${GIB}`, JSON.stringify(stream[2]));

      const overflow = await s.proxy.awaitConnection(4, 3, 120000);
      assert.equal(overflow[2].alive, false, `a window past 2^32-1 ends the link: ${JSON.stringify(overflow[2])}`);

      // The endpoint that never reads holds the stream back: the node's window stops the proxy.
      const held = await s.proxy.awaitConnection(5, 5, 120000);
      assert.equal(held[2].stalled, true, JSON.stringify(held[2]));
      assert.ok(held[2].sent < 64 * 1024 * 1024, `the node took ${held[2].sent} bytes for a reader that reads none`);
      assert.equal(held[3].alive, true, JSON.stringify(held[3]));

      // Dialled again after all of it, and served.
      const [, auth, forward] = await s.proxy.awaitConnection(6, 3, 120000);
      assert.deepEqual(auth, { op: "auth", ok: true });
      const client = await mcpClient(`http://127.0.0.1:${forward.port}/mcp`, s.credential);
      assert.ok((await client.listTools()).tools.length > 0);
      await client.close();
    } finally {
      polling = false;
      await poller;
      await local.close();
      writeFileSync(join(s.dir, "hostile-done"), "");
    }
    const stream = s.proxy.connection(3)[2];
    console.log(`hostile: garbage closed after ${s.proxy.connection(0)[0].seconds} s, the stall after ` +
      `${s.proxy.connection(1)[0].seconds} s, 1 GiB streamed in ${stream.seconds} s, ` +
      `${s.proxy.connection(5)[2].sent} bytes taken for the stuck reader; ${calls} local calls, the slowest ` +
      `${slowest} ms; RSS ${startRss} KiB, at most ${peakRss} KiB`);
    // Bound: 128 MiB over the start, for 1 GiB through the node and the rest (the sanitizer's
    // quarantine is kept small for this node).
    assert.ok(peakRss - startRss < 128 * 1024, `RSS ${startRss} KiB rose to ${peakRss} KiB`);
    assert.ok(calls > 10, `${calls} local calls`);
    assert.ok(slowest < 10000, `the slowest local call took ${slowest} ms`);
    // Seven dials, the last one served above; the ones the proxy broke are told once per outage,
    // never as an ERROR each.
    assert.equal(s.node.lines(/ERROR - Connection failed/).length, 0, s.node.log.text.slice(-4000));
    assert.ok(s.node.lines(/WARN - Connection (failed to|disconnected from) 127\.0\.0\.1:\d+/).length <= 7);
  });
});

describe("OpenSSH's ssh as the proxy", () => {
  // ssh takes the node's connection through its ProxyCommand, logs in with the cloud key and
  // forwards a port of its own to the node's endpoint with -L; the node program is started and
  // stopped around it, as an operator would restart it, keeping its host identity on disk.
  test("learns the node's pending host key, which the next start makes the node's own", async () => {
    const dir = mkdtempSync(join(tmpdir(), "sdk-callback-openssh-"));
    const cloud = makeKey(dir, "cloud");
    const credential = `remote-${randomBytes(16).toString("hex")}`;
    const knownHosts = join(dir, "known_hosts");
    const keyPath = join(dir, "link", "callback-host-key");
    const keyOnly = (line) => line.trim().split(/\s+/).slice(0, 2).join(" ");
    // The node's port, socat's and ssh's -L port, all named before they are bound: every start
    // takes three free ports and begins again on others when one was taken meanwhile (the node,
    // socat or ssh then say so as they end). The host keys do not depend on the ports.
    const runLink = (strict, during) => onFreePorts(3, async ([port, proxyPort, forwarded]) => {
      const config = writeCallbackConfig(dir, {
        proxyPort, mcpPort: port, cloudPublicLine: cloud.publicLine, credential, nodeId: NODE_ID, serviceId: SERVICE_ID,
      });
      const ssh = spawn("/usr/bin/ssh", ["-F", "/dev/null", "-o", "BatchMode=yes", "-o", `StrictHostKeyChecking=${strict}`,
        "-o", "UpdateHostKeys=yes", "-o", `UserKnownHostsFile=${knownHosts}`, "-o", "GlobalKnownHostsFile=/dev/null",
        "-o", "HostKeyAlias=node", "-o", "IdentityAgent=none", "-o", "IdentitiesOnly=yes", "-i", cloud.privateKey,
        "-o", `ProxyCommand=socat - TCP-LISTEN:${proxyPort},bind=127.0.0.1,reuseaddr`, "-o", "ExitOnForwardFailure=yes",
        "-L", `127.0.0.1:${forwarded}:127.0.0.1:${port}`, "-N", "proxy@node"], { stdio: ["ignore", "ignore", "pipe"], env: { ...process.env, HOME: dir } });
      let sshLog = "";
      ssh.stderr.setEncoding("utf8");
      ssh.stderr.on("data", (chunk) => (sshLog += chunk));
      const sshExited = once(ssh, "exit");
      let node;
      try {
        node = await NodeProgram.start(program, dir, {
          port, config, env: { TOLVANE_KNOWN_HOSTS: join(dir, "tolvane_known_hosts") },
        });
        // ssh listens on its -L port once it has logged in.
        await waitFor(async () => {
          try {
            await agentThrough(`http://127.0.0.1:${forwarded}/mcp`, credential);
            return true;
          } catch (failure) {
            if (ssh.exitCode !== null) assert.fail(`ssh ended: ${sshLog}\n${node.log.text.slice(-3000)}`);
            return false;
          }
        }, () => `the agent through ssh's port: ${sshLog}`, 60000);
        await during();
      } finally {
        ssh.kill("SIGTERM");
        await sshExited;
        if (node) assert.equal(await node.stop(), 0, node.log.text.slice(-3000));
      }
    });
    try {
      // The first start makes the node's host key; ssh records it.
      await runLink("accept-new", async () => {});
      const primary = readFileSync(knownHosts, "utf8");
      assert.match(primary, /^node ssh-ed25519 /);

      // A pending key beside it is announced: ssh learns it and still sees the primary proved.
      const pending = makeKey(join(dir, "link"), "callback-host-key.pending");
      await runLink("yes", () => waitFor(() => readFileSync(knownHosts, "utf8").includes(keyOnly(pending.publicLine)),
        "ssh to record the pending key", 30000));

      // Activated, with ssh trusting the pending key alone: the node proves itself with it and
      // the link that comes up makes it permanent.
      writeFileSync(knownHosts, `node ${keyOnly(pending.publicLine)}\n`);
      writeFileSync(join(dir, "link", "callback-host-key.pending-active"), "");
      await runLink("yes", () => waitFor(() => !existsSync(`${keyPath}.pending`), "the rotation to complete", 30000));
      assert.ok(!existsSync(`${keyPath}.pending-active`));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

// tests/scripts/http_endpoint.py, which answers a POST with the number of bytes it read.
async function startEndpoint() {
  const script = new URL("../../scripts/http_endpoint.py", import.meta.url).pathname;
  const child = spawn("/usr/bin/python3", ["-u", script], { stdio: ["ignore", "pipe", "inherit"] });
  let seen = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => (seen += chunk));
  const port = await waitFor(() => /listening on 127\.0\.0\.1:(\d+)/.exec(seen)?.[1], "the endpoint", 20000);
  const exited = once(child, "exit");
  return {
    port: Number(port),
    stop: async () => {
      child.kill("SIGTERM");
      await exited;
    },
  };
}
