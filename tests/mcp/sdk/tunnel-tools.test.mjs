// The tunnel and local socket tools as an agent uses them: the MCP TypeScript SDK's client
// drives the tool-set server over stdio against a local sshd, with an HTTP server, unix-socket
// servers and an echo server of the test's own on this machine.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { toolsetSession } from "./toolset-session.mjs";

const session = toolsetSession("sdk-tunnel-tools-test");
const { ok, refused, connectArgs } = session;
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// 100 MB of bytes that the server and the test can both compute: a block repeated with its
// index, so a shifted or dropped block changes the digest.
const BLOCK = 1 << 20;
const BLOCKS = 100;
function block(i) {
  const bytes = Buffer.alloc(BLOCK, i & 0xff);
  bytes.writeUInt32BE(i, 0);
  return bytes;
}
const expectedDigest = (() => {
  const hash = createHash("sha256");
  for (let i = 0; i < BLOCKS; ++i) hash.update(block(i));
  return hash.digest("hex");
})();

function listen(server, ...args) {
  return new Promise((resolve) => server.listen(...args, () => resolve(server)));
}

// Runs curl and answers what it wrote.
function curl(url) {
  return new Promise((resolve, reject) => {
    const child = spawn("curl", ["-sS", "--fail", "--max-time", "120", url], { stdio: ["ignore", "pipe", "inherit"] });
    const parts = [];
    child.stdout.on("data", (chunk) => parts.push(chunk));
    child.on("exit", (code) => (code === 0 ? resolve(Buffer.concat(parts)) : reject(new Error(`curl ended with ${code}`))));
  });
}

// One round trip over a TCP port or a unix socket path.
function roundTrip(target, text) {
  return new Promise((resolve, reject) => {
    const socket = connect(target, () => socket.end(text));
    const parts = [];
    socket.on("data", (chunk) => parts.push(chunk));
    socket.on("end", () => resolve(Buffer.concat(parts).toString()));
    socket.on("error", reject);
  });
}

const dir = mkdtempSync(join(tmpdir(), "mcp-tunnels-"));
let http;
let echo;
let unixEcho;

before(async () => {
  http = await listen(createHttpServer((request, response) => {
    if (request.url === "/big") {
      response.writeHead(200, { "Content-Length": BLOCK * BLOCKS });
      let i = 0;
      const more = () => {
        while (i < BLOCKS) if (!response.write(block(i++))) return response.once("drain", more);
        response.end();
      };
      more();
    } else {
      response.end(`hello from ${request.url}`);
    }
  }), 0, "127.0.0.1");
  const echoing = (socket) => socket.pipe(socket);
  echo = await listen(createServer(echoing), 0, "127.0.0.1");
  unixEcho = await listen(createServer(echoing), join(dir, "echo.sock"));
});

after(() => {
  http?.close();
  echo?.close();
  unixEcho?.close();
  rmSync(dir, { recursive: true, force: true });
});

describe("tunnels", () => {
  let sshHandle;
  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
  });
  after(async () => {
    await session.call("ssh_close", { sshHandle });
  });

  test("a local TCP tunnel carries 100 MB intact and closing it frees its port", async () => {
    const tunnel = await ok("tunnel_open_local", {
      sshHandle, bindAddress: "127.0.0.1", bindPort: 0, destinationAddress: "127.0.0.1", destinationPort: http.address().port,
    });
    assert.deepEqual(Object.keys(tunnel), ["tunnelHandle", "type", "boundPort", "boundPath"]);
    assert.equal(tunnel.type, "local");
    assert.ok(tunnel.boundPort > 0);
    assert.equal(tunnel.boundPath, null);
    const start = Date.now();
    const body = await curl(`http://127.0.0.1:${tunnel.boundPort}/big`);
    const seconds = (Date.now() - start) / 1000;
    assert.equal(body.length, BLOCK * BLOCKS);
    assert.equal(sha256(body), expectedDigest);
    console.log(`# 100 MB through the local tunnel in ${seconds.toFixed(2)} s`);

    assert.deepEqual(await ok("tunnel_close", { tunnelHandle: tunnel.tunnelHandle }), { type: "tunnel", closed: true });
    const again = createServer();
    await listen(again, tunnel.boundPort, "127.0.0.1");
    again.close();
  });

  test("a local tunnel without a bind address listens on loopback only", async () => {
    const tunnel = await ok("tunnel_open_local", {
      sshHandle, bindPort: 0, destinationAddress: "127.0.0.1", destinationPort: http.address().port,
    });
    assert.equal((await curl(`http://127.0.0.1:${tunnel.boundPort}/loop`)).toString(), "hello from /loop");
    await ok("tunnel_close", { tunnelHandle: tunnel.tunnelHandle });
  });

  test("a remote tunnel on port 0 reports its port and carries a request", async () => {
    const tunnel = await ok("tunnel_open_remote", {
      sshHandle, bindAddress: "127.0.0.1", bindPort: 0, destinationAddress: "127.0.0.1", destinationPort: http.address().port,
    });
    assert.equal(tunnel.type, "remote");
    assert.ok(tunnel.boundPort > 0);
    // The server listens on this same machine's loopback.
    assert.equal((await curl(`http://127.0.0.1:${tunnel.boundPort}/remote`)).toString(), "hello from /remote");
    await ok("tunnel_close", { tunnelHandle: tunnel.tunnelHandle });
  });

  test("unix-socket tunnels carry data both ways", async () => {
    const local = await ok("tunnel_open_local", {
      sshHandle, protocol: "unix", bindPath: join(dir, "local.sock"), destinationPath: join(dir, "echo.sock"),
    });
    assert.equal(local.boundPath, join(dir, "local.sock"));
    assert.equal(local.boundPort, null);
    assert.equal(await roundTrip(join(dir, "local.sock"), "through local"), "through local");

    const remote = await ok("tunnel_open_remote", {
      sshHandle, protocol: "unix", bindPath: join(dir, "remote.sock"), destinationPath: join(dir, "echo.sock"),
    });
    assert.equal(await roundTrip(join(dir, "remote.sock"), "through remote"), "through remote");
    for (const t of [local, remote]) await ok("tunnel_close", { tunnelHandle: t.tunnelHandle });
  });
});

describe("local sockets", () => {
  test("open, options, write, read with and without Base64, status and close", async () => {
    const opened = await ok("socket_open", {
      host: "127.0.0.1", port: echo.address().port, options: { tcpNoDelay: true, keepAlive: true, receiveBufferSize: 65536 },
    });
    assert.deepEqual(Object.keys(opened), ["socketHandle", "host", "port", "connected", "localAddress", "localPort"]);
    const { socketHandle } = opened;
    assert.equal((await ok("socket_set_options", { socketHandle, options: { lingerSeconds: 1, soTimeoutMs: 500 } })).updated, true);

    await ok("socket_write", { socketHandle, data: "héllo\n" });
    let text = "";
    while (text.length < 6) text += (await ok("socket_read", { socketHandle, waitMs: 1000 })).data;
    assert.equal(text, "héllo\n");
    assert.equal((await ok("socket_write", { socketHandle, data: "AAE=", base64: true })).bytesWritten, 2);
    const binary = await ok("socket_read", { socketHandle, waitMs: 1000, base64: true });
    assert.deepEqual(Buffer.from(binary.data, "base64"), Buffer.from([0, 1]));
    assert.equal(binary.encoding, "base64");
    const quiet = await ok("socket_read", { socketHandle, waitMs: 0 });
    assert.equal(quiet.bytesRead, 0);

    const status = await ok("socket_status", { socketHandle });
    assert.equal(status.connected, true);
    assert.equal(status.closed, false);
    assert.equal(status.remotePort, echo.address().port);
    assert.deepEqual(await ok("socket_close", { socketHandle }), { type: "socket", closed: true });
  });

  test("a listener accepts a connection the test makes, and times out without one", async () => {
    const listener = await ok("socket_listen_open", { bindPort: 0 });
    assert.deepEqual(Object.keys(listener), ["socketListenerHandle", "bindAddress", "bindPort", "backlog"]);
    const { socketListenerHandle, bindPort } = listener;
    const none = await ok("socket_listen_accept", { socketListenerHandle, timeoutMs: 200 });
    assert.deepEqual(none, { socketListenerHandle, accepted: false, message: "Accept timed out." });

    const client = connect(bindPort, "127.0.0.1");
    const accepted = await ok("socket_listen_accept", { socketListenerHandle, timeoutMs: 5000 });
    assert.equal(accepted.accepted, true);
    client.write("ping");
    let got = "";
    while (got.length < 4) got += (await ok("socket_read", { socketHandle: accepted.socketHandle, waitMs: 1000 })).data;
    assert.equal(got, "ping");
    client.destroy();
    await ok("socket_close", { socketHandle: accepted.socketHandle });
    await ok("socket_listen_close", { socketListenerHandle });
  });
});

test("bad input to the tunnel and socket tools is a tool error", async () => {
  const { sshHandle } = await ok("ssh_connect", connectArgs());
  const cases = [
    ["tunnel_open_local", { sshHandle: "ssh-gone", bindPort: 0, destinationAddress: "127.0.0.1", destinationPort: 1 }],
    ["tunnel_open_local", { sshHandle, bindPort: 0 }],
    ["tunnel_open_local", { sshHandle, protocol: "unix", bindPath: join(dir, "x.sock") }],
    ["tunnel_open_local", { sshHandle, protocol: "unix", bindPath: join(dir, "not-a-socket"), destinationPath: join(dir, "echo.sock") }],
    ["tunnel_open_remote", { sshHandle, bindPort: "many", destinationAddress: "127.0.0.1", destinationPort: 1 }],
    ["tunnel_close", { tunnelHandle: sshHandle }],
    ["socket_open", { host: "127.0.0.1" }],
    ["socket_open", { host: "127.0.0.1", port: 70000 }],
    ["socket_open", { host: "127.0.0.1", port: 1, connectTimeoutMs: 2000 }],
    ["socket_open", { host: "127.0.0.1", port: echo.address().port, options: 5 }],
    ["socket_read", { socketHandle: "socket-gone" }],
    ["socket_read", { socketHandle: "socket-gone", maxBytes: 0 }],
    ["socket_write", { socketHandle: sshHandle, data: "x" }],
    ["socket_status", {}],
    ["socket_set_options", { socketHandle: "socket-gone", options: {} }],
    ["socket_listen_open", { bindPort: -1 }],
    ["socket_listen_accept", { socketListenerHandle: "socketlistener-gone" }],
    ["socket_listen_close", { socketListenerHandle: "" }],
  ];
  // A plain file where a unix tunnel would bind is never replaced.
  const plain = join(dir, "not-a-socket");
  writeFileSync(plain, "keep me");
  for (const [tool, args] of cases) await refused(tool, args);
  assert.equal(readFileSync(plain, "utf8"), "keep me");
  await ok("ssh_close", { sshHandle });
});
