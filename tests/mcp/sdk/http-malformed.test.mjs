// Malformed and hostile HTTP requests against a real program's HTTP mode, as anyone who reaches
// the port could send them, without a token: each gets one answer that says it closes, then the
// connection ends; a request hidden in a refused body is never served; and a thousand requests
// with a trailer too large leave their address served. TOLVANE_MCP_MALFORMED_PROGRAM is
// "tolvane-mcp" (the program in TOLVANE_MCP_PROGRAM) or "cov" (TOLVANE_MCP_COV_PROGRAM, in
// first-run onboarding, whose setup API takes requests without a token).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { onFreePort } from "./proxy-tunnel.mjs";

const which = process.env.TOLVANE_MCP_MALFORMED_PROGRAM;
assert.ok(which === "tolvane-mcp" || which === "cov", "TOLVANE_MCP_MALFORMED_PROGRAM is tolvane-mcp or cov");
const program = which === "cov" ? process.env.TOLVANE_MCP_COV_PROGRAM : process.env.TOLVANE_MCP_PROGRAM;
assert.ok(program, "the program's path is given");

const TOKEN = `malformed-${randomBytes(12).toString("hex")}`;
const home = mkdtempSync(join(tmpdir(), "sdk-http-malformed-"));
let server;
let log = "";
let port;

// Sends `bytes` on a new connection and collects what comes back until the server ends the
// connection, `millis` pass or more than a server should ever answer has come; `ended` says
// whether the server ended it.
function exchange(bytes, millis = 10_000) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: "127.0.0.1", port });
    const chunks = [];
    let received = 0;
    let ended = false;
    const timer = setTimeout(() => socket.destroy(), millis);
    socket.on("data", (chunk) => {
      chunks.push(chunk);
      received += chunk.length;
      if (received > 65_536) socket.destroy();
    });
    socket.on("end", () => {
      ended = true;
      socket.end();
    });
    socket.on("error", (error) => {
      // A reset after the answer still ends the connection.
      if (error.code === "ECONNRESET" || error.code === "EPIPE") ended = true;
      else reject(error);
    });
    socket.on("close", () => {
      clearTimeout(timer);
      resolve({ text: Buffer.concat(chunks).toString("latin1"), ended });
    });
    socket.write(bytes);
  });
}

function statusLines(text) {
  return [...text.matchAll(/HTTP\/1\.1 (\d{3})[^\r\n]*\r\n/g)].map((match) => match[1]);
}

const host = () => `127.0.0.1:${port}`;
const origin = () => `http://127.0.0.1:${port}`;
// Where a POST without a token reaches the parser's body path: the token endpoint, or the setup
// API's session claim.
const tokenlessPost = () => (which === "cov" ? "/setup/api/session" : "/oauth/token");
const chunkedPost = (path, extra = "") =>
  `POST ${path} HTTP/1.1\r\nHost: ${host()}\r\nOrigin: ${origin()}\r\n${extra}` +
  "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
const largeTrailer = () => chunkedPost(tokenlessPost()) + `2\r\n{}\r\n0\r\nX-Big: ${"a".repeat(70_000)}\r\n\r\n`;
// Served to anyone: if one of these were answered, a request that should never have been read was.
const hidden = () => `GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: ${host()}\r\n\r\n`;

before(async () => {
  // Onboarding needs a port given: the program is started again on another when it finds the
  // port taken.
  await onFreePort(async (free) => {
    port = free;
    log = "";
    const args = ["--mode", "http", "--host", "127.0.0.1", "--port", String(port)];
    const env = { PATH: process.env.PATH, HOME: home, MCP_TOKEN: TOKEN, MCP_UPDATE_CHECK: "off" };
    if (which === "cov") args.push("--onboarding");
    else args.push("--no-update-check");
    server = spawn(program, args, { stdio: ["ignore", "ignore", "pipe"], env });
    server.stderr.setEncoding("utf8");
    await new Promise((resolve, reject) => {
      server.stderr.on("data", (chunk) => {
        log += chunk;
        if (/Serving MCP over HTTP at /.test(log)) resolve();
      });
      server.on("exit", (code) => reject(new Error(`${which} ended with ${code} before serving:\n${log}`)));
    });
  });
  // The issuer document is served without a token: the hidden request's answer would be a 200.
  const served = await exchange(hidden().replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n"));
  assert.deepEqual(statusLines(served.text), ["200"], served.text.slice(0, 300));
});

after(async () => {
  if (server && server.exitCode === null) {
    const exited = once(server, "exit");
    server.kill("SIGTERM");
    // A server that does not stop is not left behind.
    const stuck = setTimeout(() => server.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(stuck);
  }
  assert.ok(!log.includes(TOKEN), "the token stays out of the log");
  rmSync(home, { recursive: true, force: true });
});

test("each malformed request gets one answer with Connection: close, then the connection ends", async () => {
  const cases = [
    ["a word after the version", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", "400"],
    ["a NUL in a header", `GET / HTTP/1.1\r\nHost: ${host()}\r\nX-A: a\0b\r\n\r\n`, "400"],
    ["Content-Length beside Transfer-Encoding",
      chunkedPost(tokenlessPost(), "Content-Length: 2\r\n") + "2\r\n{}\r\n0\r\n\r\n", "400"],
    ["two different Content-Lengths",
      `POST ${tokenlessPost()} HTTP/1.1\r\nHost: ${host()}\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{} `, "400"],
    ["chunked, gzip",
      `POST ${tokenlessPost()} HTTP/1.1\r\nHost: ${host()}\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n`, "400"],
    ["two Host headers", `GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: ${host()}\r\nHost: evil.example\r\n\r\n`, "400"],
    ["two Origin headers",
      `POST ${tokenlessPost()} HTTP/1.1\r\nHost: ${host()}\r\nOrigin: ${origin()}\r\nOrigin: http://evil.example\r\n` +
      "Content-Length: 2\r\n\r\n{}", "400"],
    ["headers past the limit", `GET / HTTP/1.1\r\nHost: ${host()}\r\nX-Big: ${"a".repeat(70_000)}\r\n\r\n`, "431"],
    ["a trailer past the limit", largeTrailer(), "431"],
    // The body's second chunk is a request of its own; behind a front end that frames bodies
    // differently it would be smuggled.
    ["a request in a broken chunked body",
      chunkedPost("/mcp", `Authorization: Bearer ${TOKEN}\r\nAccept: application/json, text/event-stream\r\n`) +
      "2\r\n{}\r\n" + hidden(), "400"],
  ];
  for (const [name, bytes, status] of cases) {
    // A good request follows each: a server that went on parsing would answer it too.
    const { text, ended } = await exchange(bytes + hidden());
    assert.deepEqual(statusLines(text), [status], `${name}: ${text.slice(0, 300)}`);
    assert.match(text, /\r\nConnection: close\r\n/i, name);
    assert.ok(ended, `${name}: the server ended the connection`);
  }
});

test("a thousand requests with a trailer too large leave their address served", { timeout: 240_000 }, async () => {
  const request = largeTrailer();
  for (let i = 0; i < 1000; i++) {
    const { text, ended } = await exchange(request);
    assert.deepEqual(statusLines(text), ["431"], `request ${i}: ${text.slice(0, 300)}`);
    assert.ok(ended, `request ${i} ended`);
  }
  const { text } = await exchange(hidden().replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n"));
  assert.deepEqual(statusLines(text), ["200"], text.slice(0, 300));
});
