// How a real program's HTTP mode frames its answers and judges a request's head, over raw
// sockets: a HEAD answer is its head alone whoever makes it, a client that half-closes after its
// request still gets the answer, and requests outside HTTP/1.1 as RFC 9110 and 9112 have it are
// refused rather than served. TOLVANE_MCP_FRAMING_PROGRAM is "tolvane-mcp" (the program in
// TOLVANE_MCP_PROGRAM) or "cov" (TOLVANE_MCP_COV_PROGRAM, in first-run onboarding).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { exchange as exchangeWith, programFrom, startHttpProgram, stopHttpProgram } from "./raw-http.mjs";

const { which, program } = programFrom("TOLVANE_MCP_FRAMING_PROGRAM");

const TOKEN = `framing-${randomBytes(12).toString("hex")}`;
const home = mkdtempSync(join(tmpdir(), "sdk-http-framing-"));
let running;
let port;

// Sends `bytes` on a new connection, half-closing after them when asked, and collects what comes
// back until the server ends the connection or `millis` pass.
const exchange = (bytes, options) => exchangeWith(port, bytes, options);

const statusOf = (text) => text.match(/^HTTP\/1\.1 (\d{3}) /)?.[1];
const host = () => `127.0.0.1:${port}`;
// Served to anyone, in both programs.
const issuerPath = "/.well-known/oauth-authorization-server";
const issuerGet = (close = true) =>
  `GET ${issuerPath} HTTP/1.1\r\nHost: ${host()}\r\n${close ? "Connection: close\r\n" : ""}\r\n`;
// A POST that reaches a body without a token: the token endpoint, or the setup API's session claim.
const tokenlessPost = () => (which === "cov" ? "/setup/api/session" : "/oauth/token");
const initialize = JSON.stringify({
  jsonrpc: "2.0",
  id: 1,
  method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "framing", version: "1" } },
});
const initializeRequest = (authorization = `Authorization: Bearer ${TOKEN}\r\n`) =>
  `POST /mcp HTTP/1.1\r\nHost: ${host()}\r\n${authorization}Content-Type: application/json\r\n` +
  `Accept: application/json, text/event-stream\r\nContent-Length: ${Buffer.byteLength(initialize)}\r\n\r\n${initialize}`;

before(async () => {
  running = await startHttpProgram({ which, program, home, token: TOKEN });
  port = running.port;
  const served = await exchange(issuerGet());
  assert.equal(statusOf(served.text), "200", served.text.slice(0, 300));
});

after(async () => {
  await stopHttpProgram(running?.server);
  assert.ok(!(running?.log ?? "").includes(TOKEN), "the token stays out of the log");
  rmSync(home, { recursive: true, force: true });
});

test("a HEAD answer is its head alone, and the next answer on the connection starts right after it", async () => {
  const rows = [
    ["the token filter's 401", "/mcp", "401"],
    ["a path nothing serves", "/no/such/path", "404"],
  ];
  for (const [name, path, status] of rows) {
    const { text } = await exchange(`HEAD ${path} HTTP/1.1\r\nHost: ${host()}\r\n\r\n` + issuerGet());
    const headEnd = text.indexOf("\r\n\r\n");
    assert.equal(statusOf(text), status, `${name}: ${text.slice(0, 300)}`);
    assert.match(text.slice(0, headEnd), /\r\nContent-Length: [1-9]/i, `${name}: the length a GET would have`);
    assert.equal(statusOf(text.slice(headEnd + 4)), "200", `${name}: ${text.slice(0, 400)}`);
  }
});

test("a client that half-closes after its request gets the answer, then the connection ends", async () => {
  // The end of input raced the answer: ten in a row rule out a lucky one.
  for (let i = 0; i < 10; i++) {
    const { text, ended } = await exchange(initializeRequest(), { halfClose: true });
    assert.equal(statusOf(text), "200", `try ${i}: ${text.slice(0, 300)}`);
    assert.match(text, /"protocolVersion"/, `try ${i}`);
    assert.ok(ended, `try ${i}: the server ended the connection`);
  }
});

test("requests outside HTTP/1.1's rules are refused, not served", async () => {
  const rows = [
    ["no Host", `GET ${issuerPath} HTTP/1.1\r\nConnection: close\r\n\r\n`, "400"],
    ["a Host that is no host and port", `GET ${issuerPath} HTTP/1.1\r\nHost: [::1\r\nConnection: close\r\n\r\n`, "400"],
    ["a method in lower case", `get ${issuerPath} HTTP/1.1\r\nHost: ${host()}\r\nConnection: close\r\n\r\n`, "501"],
    ["a transfer coding the server does not undo",
      `POST ${tokenlessPost()} HTTP/1.1\r\nHost: ${host()}\r\nContent-Type: application/json\r\n` +
      "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "501"],
    ["a folded Content-Length",
      `POST ${tokenlessPost()} HTTP/1.1\r\nHost: ${host()}\r\nContent-Type: application/json\r\n` +
      "Content-Length:\r\n 2\r\n\r\n{}", "400"],
    ["a folded Authorization", initializeRequest(`Authorization: Bearer\r\n ${TOKEN}\r\n`), "400"],
  ];
  for (const [name, bytes, status] of rows) {
    const { text, ended } = await exchange(bytes);
    assert.equal(statusOf(text), status, `${name}: ${text.slice(0, 300)}`);
    assert.doesNotMatch(text, /"issuer"/, `${name}: no metadata is made from it`);
    assert.ok(ended, `${name}: the server ended the connection`);
  }
});

test("an HTTP/1.0 request gets no interim answer and its connection ends after the answer", async () => {
  const body = "{}";
  const { text, ended } = await exchange(
    `POST ${tokenlessPost()} HTTP/1.0\r\nHost: ${host()}\r\nContent-Type: application/json\r\n` +
      `Expect: 100-continue\r\nContent-Length: ${body.length}\r\n\r\n${body}`,
  );
  assert.notEqual(statusOf(text), "100", text.slice(0, 300));
  assert.doesNotMatch(text, /HTTP\/1\.1 100 /);
  assert.match(text, /\r\nConnection: close\r\n/i);
  assert.ok(ended, "the server ended the connection");
  // Asked to keep it, the answer says it is kept, and a second request is served on it.
  const kept = await exchange(
    `GET ${issuerPath} HTTP/1.0\r\nHost: ${host()}\r\nConnection: keep-alive\r\n\r\n` + issuerGet(),
  );
  assert.equal(statusOf(kept.text), "200", kept.text.slice(0, 300));
  assert.match(kept.text.slice(0, kept.text.indexOf("\r\n\r\n") + 2), /\r\nConnection: keep-alive\r\n/i);
  assert.equal([...kept.text.matchAll(/HTTP\/1\.1 200 /g)].length, 2, kept.text.slice(0, 600));
});
