// The MCP TypeScript SDK's client against the MCP runtime over streamable HTTP with a static token:
// the bearer filter's refusal and its pointer to the protected-resource metadata, a session with
// the static token, and the SDK's own OAuth client (discovery, dynamic registration, PKCE S256,
// the consent form, the token exchange) obtaining a token the endpoint accepts; forged, expired
// and replayed codes and tokens are refused. The server program comes from
// TOLVANE_MCP_RUNTIME_SERVER; it prints {"port":N} and stops when its standard input closes.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const command = process.env.TOLVANE_MCP_RUNTIME_SERVER;
assert.ok(command, "TOLVANE_MCP_RUNTIME_SERVER names the runtime server program");

const TOKEN = `static-${randomBytes(12).toString("hex")}`;
// Never contacted: the test reads the code from the consent form's redirect itself.
const REDIRECT_URL = "http://127.0.0.1:9/oauth-callback";
// The built-in tool list in order, as the golden catalogue has it.
const TOOL_NAMES = JSON.parse(readFileSync(new URL("../../data/mcp/tool-catalogue.json", import.meta.url), "utf8")).map(
  (tool) => tool.name,
);

async function startServer(env = {}) {
  const state = mkdtempSync(join(tmpdir(), "mcp-runtime-sdk-"));
  const child = spawn(command, ["--token", TOKEN, "--state-dir", state, "--fernwick-dir", join(state, "fernwick")], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  const port = await new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const line = seen.indexOf("\n");
      if (line >= 0) resolve(JSON.parse(seen.slice(0, line)).port);
    });
    child.on("exit", (code) => reject(new Error(`the runtime server ended with ${code} before serving`)));
  });
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    endpoint: new URL(`${origin}/mcp`),
    async stop() {
      const exited = once(child, "exit");
      child.stdin.end();
      const [code] = await exited;
      rmSync(state, { recursive: true, force: true });
      assert.equal(code, 0);
    },
  };
}

// The SDK's client side of OAuth, kept in memory: what a desktop agent would persist.
class MemoryOAuthProvider {
  constructor() {
    this.authorizationUrls = [];
    this.states = [];
  }
  get redirectUrl() {
    return REDIRECT_URL;
  }
  get clientMetadata() {
    return {
      client_name: "sdk-oauth-test",
      redirect_uris: [REDIRECT_URL],
      grant_types: ["authorization_code"],
      response_types: ["code"],
      token_endpoint_auth_method: "none",
    };
  }
  state() {
    const state = randomBytes(8).toString("hex");
    this.states.push(state);
    return state;
  }
  clientInformation() {
    return this.client;
  }
  saveClientInformation(client) {
    this.client = client;
  }
  tokens() {
    return this.savedTokens;
  }
  saveTokens(tokens) {
    this.savedTokens = tokens;
  }
  redirectToAuthorization(url) {
    this.authorizationUrls.push(url);
  }
  saveCodeVerifier(verifier) {
    this.verifier = verifier;
  }
  codeVerifier() {
    return this.verifier;
  }
}

const unescapeHtml = (text) =>
  text.replaceAll("&quot;", '"').replaceAll("&#39;", "'").replaceAll("&lt;", "<").replaceAll("&gt;", ">").replaceAll("&amp;", "&");

// Opens the consent form the authorisation URL leads to and submits it as a user would.
async function submitConsent(authorizationUrl, fields) {
  const page = await fetch(authorizationUrl, { redirect: "manual" });
  assert.equal(page.status, 200, `the authorisation request was not shown a form: ${await page.clone().text()}`);
  const html = await page.text();
  const action = /<form[^>]*\saction="([^"]*)"/.exec(html);
  assert.ok(action, "the consent page has a form");
  return fetch(new URL(unescapeHtml(action[1]), authorizationUrl), {
    method: "POST",
    redirect: "manual",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields),
  });
}

// Runs the SDK's flow up to the code: the 401, discovery, registration and the authorisation URL,
// then the consent form with the static token. Answers the code the client is redirected with.
async function authorize(server, provider) {
  const transport = new StreamableHTTPClientTransport(server.endpoint, { authProvider: provider });
  const client = new Client({ name: "sdk-oauth-test", version: "1.0.0" });
  await assert.rejects(client.connect(transport), UnauthorizedError);
  const authorizationUrl = provider.authorizationUrls.at(-1);
  assert.ok(authorizationUrl, "the SDK was sent to the authorisation endpoint");
  assert.equal(authorizationUrl.origin + authorizationUrl.pathname, `${server.origin}/oauth/authorize`);
  assert.equal(authorizationUrl.searchParams.get("code_challenge_method"), "S256");
  assert.equal(authorizationUrl.searchParams.get("client_id"), provider.client.client_id);
  const answer = await submitConsent(authorizationUrl, { password: TOKEN, decision: "allow" });
  assert.equal(answer.status, 302);
  const location = new URL(answer.headers.get("location"));
  assert.equal(location.origin + location.pathname, REDIRECT_URL);
  assert.equal(location.searchParams.get("state"), provider.states.at(-1));
  const code = location.searchParams.get("code");
  assert.ok(code, `no code in ${location}`);
  return { transport, code };
}

async function connectWith(server, provider) {
  const client = new Client({ name: "sdk-oauth-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(server.endpoint, { authProvider: provider }));
  return client;
}

const post = (server, authorization) =>
  fetch(server.endpoint, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      ...(authorization ? { Authorization: authorization } : {}),
    },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "fetch", version: "1" } },
    }),
  });

const exchange = (server, fields) =>
  fetch(`${server.origin}/oauth/token`, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ grant_type: "authorization_code", redirect_uri: REDIRECT_URL, ...fields }),
  });

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

test("a request without a token gets 401 with the protected-resource metadata pointer", async () => {
  const refused = await post(server);
  assert.equal(refused.status, 401);
  const metadataUrl = `${server.origin}/.well-known/oauth-protected-resource/mcp`;
  assert.equal(refused.headers.get("www-authenticate"), `Bearer resource_metadata="${metadataUrl}"`);
  assert.equal(await refused.text(), "Unauthorized");

  const metadata = await (await fetch(metadataUrl)).json();
  assert.equal(metadata.resource, server.endpoint.href);
  assert.deepEqual(metadata.authorization_servers, [server.origin]);

  // The SDK without credentials cannot get past the filter.
  const client = new Client({ name: "sdk-no-token", version: "1.0.0" });
  await assert.rejects(client.connect(new StreamableHTTPClientTransport(server.endpoint)), /401|Unauthorized/);
});

test("the static token opens a session with the whole tool set", async () => {
  const transport = new StreamableHTTPClientTransport(server.endpoint, {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  });
  const client = new Client({ name: "sdk-static-token", version: "1.0.0" });
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "tolvane-mcp");
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
  await transport.terminateSession();
  await client.close();
});

test("the SDK's OAuth flow obtains a token the endpoint accepts, for as long as the session runs", async () => {
  const provider = new MemoryOAuthProvider();
  const { transport, code } = await authorize(server, provider);
  await transport.finishAuth(code);
  const token = provider.tokens().access_token;
  assert.match(token, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(provider.tokens().token_type.toLowerCase(), "bearer");

  const client = await connectWith(server, provider);
  assert.deepEqual((await client.listTools()).tools.map((t) => t.name), TOOL_NAMES);
  await client.ping();
  await client.close();
  assert.equal((await post(server, `Bearer ${token}`)).status, 200);
});

test("a forged token, a forged or replayed code and a wrong verifier are refused", async () => {
  const forged = randomBytes(32).toString("base64url");
  assert.equal((await post(server, `Bearer ${forged}`)).status, 401);

  const provider = new MemoryOAuthProvider();
  const { code } = await authorize(server, provider);
  const clientId = provider.client.client_id;
  const wrongVerifier = await exchange(server, { code, client_id: clientId, code_verifier: randomBytes(32).toString("base64url") });
  assert.equal(wrongVerifier.status, 400);
  assert.equal((await wrongVerifier.json()).error, "invalid_grant");
  // The failed attempt spent the code: the right verifier comes too late.
  const afterFailure = await exchange(server, { code, client_id: clientId, code_verifier: provider.codeVerifier() });
  assert.equal(afterFailure.status, 400);
  assert.equal((await afterFailure.json()).error, "invalid_grant");

  const second = await authorize(server, provider);
  const fields = { code: second.code, client_id: clientId, code_verifier: provider.codeVerifier() };
  const granted = await exchange(server, fields);
  assert.equal(granted.status, 200);
  assert.equal((await post(server, `Bearer ${(await granted.json()).access_token}`)).status, 200);
  const replayed = await exchange(server, fields);
  assert.equal(replayed.status, 400);
  assert.equal((await replayed.json()).error, "invalid_grant");

  const made = await exchange(server, { ...fields, code: randomBytes(32).toString("base64url") });
  assert.equal(made.status, 400);
  assert.equal((await made.json()).error, "invalid_grant");
});

test("the consent form issues nothing for a wrong password or a rejection", async () => {
  const provider = new MemoryOAuthProvider();
  const transport = new StreamableHTTPClientTransport(server.endpoint, { authProvider: provider });
  await assert.rejects(new Client({ name: "sdk-consent", version: "1.0.0" }).connect(transport), UnauthorizedError);
  const authorizationUrl = provider.authorizationUrls.at(-1);

  const wrong = await submitConsent(authorizationUrl, { password: `${TOKEN}x`, decision: "allow" });
  assert.notEqual(wrong.status, 302, "a wrong password was accepted");
  assert.equal(wrong.headers.get("location"), null);

  const rejected = await submitConsent(authorizationUrl, { decision: "reject" });
  assert.equal(rejected.status, 302);
  const location = new URL(rejected.headers.get("location"));
  assert.equal(location.searchParams.get("error"), "access_denied");
  assert.equal(location.searchParams.get("code"), null);
});

test("a token is refused once it has expired, and by another server", async () => {
  const shortLived = await startServer({ MCP_OAUTH_TOKEN_TTL_SECONDS: "3" });
  try {
    const provider = new MemoryOAuthProvider();
    const { transport, code } = await authorize(shortLived, provider);
    await transport.finishAuth(code);
    const token = provider.tokens().access_token;
    assert.equal((await post(shortLived, `Bearer ${token}`)).status, 200);
    // Tokens live in the server that issued them only.
    assert.equal((await post(server, `Bearer ${token}`)).status, 401);

    await new Promise((resolve) => setTimeout(resolve, 4500));
    assert.equal((await post(shortLived, `Bearer ${token}`)).status, 401);
    // The SDK holding the expired token is sent back to the authorisation server.
    const before = provider.authorizationUrls.length;
    await assert.rejects(connectWith(shortLived, provider), UnauthorizedError);
    assert.equal(provider.authorizationUrls.length, before + 1);
  } finally {
    await shortLived.stop();
  }
});
