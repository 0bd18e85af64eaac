// Malformed and hostile HTTP requests against a real program's HTTP mode, as anyone who reaches
// the port could send them, without a token: each gets one answer that says it closes, then the
// connection ends; a request hidden in a refused body is never served; and a thousand requests
// with a trailer too large leave their address served. TOLVANE_MCP_MALFORMED_PROGRAM is
// "tolvane-mcp" (the program in TOLVANE_MCP_PROGRAM) or "cov" (TOLVANE_MCP_COV_PROGRAM, in
// first-run onboarding, whose setup API takes requests without a token).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { exchange as exchangeWith, programFrom, startHttpProgram, stopHttpProgram } from "./raw-http.mjs";

const { which, program } = programFrom("TOLVANE_MCP_MALFORMED_PROGRAM");

const TOKEN = `malformed-${randomBytes(12).toString("hex")}`;
const home = mkdtempSync(join(tmpdir(), "sdk-http-malformed-"));
let running;
let port;

// Sends `bytes` on a new connection and collects what comes back until the server ends the
// connection, ten seconds pass or more than a server should ever answer has come.
const exchange = (bytes) => exchangeWith(port, bytes, { limit: 65_536 });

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
  running = await startHttpProgram({ which, program, home, token: TOKEN });
  port = running.port;
  // The issuer document is served without a token: the hidden request's answer would be a 200.
  const served = await exchange(hidden().replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n"));
  assert.deepEqual(statusLines(served.text), ["200"], served.text.slice(0, 300));
});

after(async () => {
  await stopHttpProgram(running?.server);
  assert.ok(!(running?.log ?? "").includes(TOKEN), "the token stays out of the log");
  rmSync(home, { recursive: true, force: true });
});

// The table of malformed requests is HttpServerTest's; here each way of refusing one is shown once
// through the program's own routes: a body that cannot be framed, a trailer past the header limit,
// and a request hidden in a refused body sent with a good token.
test("each malformed request gets one answer with Connection: close, then the connection ends", async () => {
  const cases = [
    ["Content-Length beside Transfer-Encoding",
      chunkedPost(tokenlessPost(), "Content-Length: 2\r\n") + "2\r\n{}\r\n0\r\n\r\n", "400"],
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
