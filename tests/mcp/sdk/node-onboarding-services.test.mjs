// First-run onboarding of the real tolvane-ssh-mcp-cov program with both capabilities, as an
// operator drives it through the setup JSON API (the browser's part played here: the sign-in
// redirect is followed by hand): our fake Covrel and fake Pellix services and the stand-in proxy
// of the callback link (all started here with Debian's python3, on 127.0.0.1), a restart in the
// middle of the road, a scripted fault of each service shown in the status document's "error",
// and at the end the gated tools over the MCP TypeScript SDK following the Covrel gate. The
// program comes from TOLVANE_MCP_COV_PROGRAM; it runs with a home directory of its own and no
// MCP_TOKEN, so onboarding is on by the program's own rule.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { onFreePort, stopChildren } from "./proxy-tunnel.mjs";

const program = process.env.TOLVANE_MCP_COV_PROGRAM;
assert.ok(program, "TOLVANE_MCP_COV_PROGRAM names the tolvane-ssh-mcp-cov program");

const script = (name) => fileURLToPath(new URL(`../../scripts/${name}`, import.meta.url));
const work = mkdtempSync(join(tmpdir(), "sdk-onboarding-services-"));
const home = join(work, "home");
const children = [];
let covrel;
let pellix;
let proxy;
let port;
let node;

// A child that prints one line when it is ready; resolves with what `ready` makes of the output.
function startChild(command, args, ready, options = {}) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"], ...options });
  children.push(child);
  child.output = "";
  child.stdout.setEncoding("utf8");
  const value = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      child.output += chunk;
      const found = ready(child.output);
      if (found !== undefined) resolve(found);
    });
    child.on("exit", (code) => reject(new Error(`${args[0]} ended with ${code} before it was ready:\n${child.output}`)));
  });
  return value.then((v) => ({ child, ...v }));
}
const firstJsonLine = (text) => (text.includes("\n") ? JSON.parse(text.slice(0, text.indexOf("\n"))) : undefined);

// One HTTPS request to a fake (trusting its certificate); answers { status, headers, body }.
function fakeRequest(service, method, path, body) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest(new URL(path, service.url), {
      method, ca: readFileSync(service.caFile), headers: { "Content-Type": "application/json" },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
async function control(service, settings) {
  const answer = await fakeRequest(service, "POST", "/_control", settings);
  assert.equal(answer.status, 200, answer.body);
}
const requests = async (service, prefix) =>
  JSON.parse((await fakeRequest(service, "GET", "/_requests")).body).filter((r) => r.path.startsWith(prefix));

// The running program, started on the same port each time so that its setup origin stays put.
async function startNode() {
  const child = spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", String(port),
    "--pellix-issuer", pellix.url], {
    stdio: ["ignore", "ignore", "pipe"],
    env: { PATH: process.env.PATH, HOME: home, MCP_UPDATE_CHECK: "off", MCP_FERNWICK_CA_FILE: join(work, "ca.pem") },
  });
  children.push(child);
  child.log = "";
  child.stderr.setEncoding("utf8");
  const setupKey = await new Promise((resolve, reject) => {
    child.stderr.on("data", (chunk) => {
      child.log += chunk;
      const match = /Local setup URL: http:\/\/127\.0\.0\.1:(\d+)\/setup#([A-Za-z0-9_-]+)\r?\n/.exec(child.log);
      if (match && /Serving MCP over HTTP at /.test(child.log)) resolve(match[2]);
    });
    child.on("exit", (code) => reject(new Error(`the node ended with ${code} before serving:\n${child.log}`)));
  });
  node = { child, setupKey, cookie: undefined, csrf: undefined };
  return node;
}
async function stopNode() {
  const exited = once(node.child, "exit");
  node.child.kill("SIGTERM");
  const [code] = await exited;
  assert.equal(code, 0, node.child.log);
}

// The node's own HTTP, as the setup page's browser sends it (same origin; the session cookie).
function nodeRequest(method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = { Origin: `http://127.0.0.1:${port}` };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (node.cookie) headers.Cookie = node.cookie;
    const req = httpRequest({ host: "127.0.0.1", port, path, method, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => {
        let parsed = text;
        try { parsed = text ? JSON.parse(text) : null; } catch { /* an HTML page or a redirect */ }
        resolve({ status: res.statusCode, headers: res.headers, body: parsed });
      });
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
const post = (path, body = {}) => nodeRequest("POST", path, { ...body, csrf: node.csrf });
async function claim() {
  const answer = await nodeRequest("POST", "/setup/api/session", { setupKey: node.setupKey });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  node.cookie = answer.headers["set-cookie"][0].split(";")[0];
  node.csrf = answer.body.csrf;
}
async function status() {
  const answer = await nodeRequest("GET", "/setup/api/status");
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
}

// The browser's part of the sign-in: the authorisation address at the issuer answers with a
// redirect to the node's callback, which the browser then opens with its setup session.
async function signIn() {
  const started = await post("/setup/api/proxy/start");
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const authorize = await fakeRequest(pellix, "GET", started.body.authorizationUrl);
  assert.equal(authorize.status, 302, authorize.body);
  const back = new URL(authorize.headers.location);
  assert.equal(`${back.origin}${back.pathname}`, `http://127.0.0.1:${port}/setup/oauth/callback`);
  const callback = await nodeRequest("GET", `${back.pathname}${back.search}`);
  assert.equal(callback.status, 302);
  assert.equal(callback.headers.location, `http://127.0.0.1:${port}/setup`);
  return status();
}

async function waitFor(condition, millis = 30000) {
  const deadline = Date.now() + millis;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) assert.fail("the condition never held");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const pending = { status: 400, body: { error: "authorization_pending" } };

before(async () => {
  covrel = await startChild("/usr/bin/python3", ["-u", script("fake_covrel.py"), "--dir", join(work, "covrel")],
    firstJsonLine);
  pellix = await startChild("/usr/bin/python3", ["-u", script("fake_pellix.py"), "--dir", join(work, "pellix")],
    firstJsonLine);
  // One trust file for the program's HTTPS clients: both fakes' self-signed certificates.
  writeFileSync(join(work, "ca.pem"), readFileSync(covrel.caFile, "utf8") + readFileSync(pellix.caFile, "utf8"));
  // The proxy authenticates with the cloud key Pellix hands the node, once per start of the link.
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "cloud", "-f", join(work, "cloud")]);
  const steps = [{ op: "auth", key: join(work, "cloud"), user: "pellix" }, { op: "hold", seconds: 120 }];
  writeFileSync(join(work, "steps.json"), JSON.stringify(steps));
  proxy = await startChild("/usr/bin/python3",
    ["-u", script("stand_in_proxy.py"), "--steps", join(work, "steps.json"), "--connections", "2"],
    (out) => { const m = /listening on 127\.0\.0\.1:(\d+)/.exec(out); return m ? { port: Number(m[1]) } : undefined; });
  const [algorithm, key] = readFileSync(join(work, "cloud.pub"), "utf8").trim().split(/\s+/);
  await control(pellix, { callbackHost: "127.0.0.1", callbackPort: proxy.port, cloudPublicKey: `${algorithm} ${key}` });
  // Onboarding needs a port given: the first start tries another when it finds the port taken.
  await onFreePort(async (free) => {
    port = free;
    await startNode();
  });
});

after(async () => {
  await stopChildren(children);
  rmSync(work, { recursive: true, force: true });
});

test("the logged key claims a session; both capabilities chosen, nothing is complete", async () => {
  assert.equal((await nodeRequest("POST", "/setup/api/session", { setupKey: `${node.setupKey}x` })).status, 401);
  await claim();
  const chosen = await post("/setup/api/capabilities", { covrel: true, pellix: true });
  assert.equal(chosen.status, 200);
  assert.equal(chosen.body.completed, false);
  assert.deepEqual(chosen.body.capabilities, { internalDeployment: true, covrel: true, pellix: true });
  assert.equal(chosen.body.defaultIssuer, pellix.url);
  assert.equal((await post("/setup/api/local-connection")).status, 400, "no connection before completion");
});

test("a refused Covrel approval shows in the error; a new enrolment is approved after a pending poll and a restart", async () => {
  const first = await post("/setup/api/cov/start", { server: covrel.url });
  assert.equal(first.status, 200, JSON.stringify(first.body));
  assert.equal(first.body.ready, false);
  assert.ok(first.body.userCode && first.body.verificationUri, JSON.stringify(first.body));
  await control(covrel, { deviceScript: { [first.body.deviceCode]: [{ status: 400, body: { error: "access_denied" } }] } });
  const denied = await post("/setup/api/cov/poll");
  assert.equal(denied.status, 200);
  assert.equal(denied.body.ready, false);
  assert.equal((await status()).error, "Authorization was denied by the user.");

  const second = await post("/setup/api/cov/start", { server: covrel.url });
  assert.notEqual(second.body.deviceCode, first.body.deviceCode);
  assert.equal((await status()).error, "", "a new enrolment clears the old failure");
  await control(covrel, { deviceScript: { [second.body.deviceCode]: Array(20).fill(pending) } });
  const waiting = await post("/setup/api/cov/poll");
  assert.equal(waiting.body.ready, false);
  assert.equal(waiting.body.deviceCode, second.body.deviceCode);
  assert.equal((await status()).error, "", "a pending approval is no failure");

  // A restart while the approval is pending: the check after it presents the key the server
  // bound the code to at the first poll.
  await stopNode();
  await startNode();
  await claim();
  await control(covrel, { deviceScript: { [second.body.deviceCode]: [] } });
  const approved = await post("/setup/api/cov/poll");
  assert.equal(approved.body.ready, true, JSON.stringify(approved.body));
  const enrolled = await status();
  assert.equal(enrolled.covrel.ready, true);
  assert.equal(enrolled.covrel.server, covrel.url);
  assert.equal(enrolled.completed, false, "Pellix is still to come");
  const form = (await requests(covrel, "/oauth2/device_authorization")).at(-1).body;
  assert.match(form, /client_id=tolvane-ssh-mcp-cov/);
});

test("an ID token for another audience fails the sign-in; a valid one signs in", async () => {
  await control(pellix, { idTokenClaims: { aud: "someone-else" } });
  const refused = await signIn();
  assert.equal(refused.proxy.authenticated, false);
  assert.equal(refused.error, "OIDC ID token claims are invalid");
  assert.equal((await nodeRequest("GET", "/setup/api/proxy/workspaces")).status, 409);

  await control(pellix, { idTokenClaims: { aud: "$client" } });
  const signedIn = await signIn();
  assert.equal(signedIn.proxy.authenticated, true, JSON.stringify(signedIn));
  assert.equal(signedIn.proxy.issuer, pellix.url);
  assert.equal(signedIn.error, "");
  const listed = await nodeRequest("GET", "/setup/api/proxy/workspaces");
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.body.workspaces.map((w) => [w.id, w.canManage]), [["ws-1", true]]);
});

test("a restart between sign-in and provisioning resumes from the stored state", async () => {
  const before = await status();
  const { setupKey, cookie } = node;
  await stopNode();
  await startNode();
  assert.equal(node.setupKey, setupKey, "the setup address stays the same");
  assert.equal((await nodeRequest("GET", "/setup/api/status")).status, 401, "sessions end with the process");
  await claim();
  assert.notEqual(node.cookie, cookie);
  const resumed = await status();
  const { csrf: _a, ...was } = before;
  const { csrf: _b, ...is } = resumed;
  assert.deepEqual(is, was);
  assert.equal(resumed.proxy.authenticated, true);
  assert.equal((await nodeRequest("GET", "/setup/api/proxy/workspaces")).status, 200, "the stored token still serves");
});

test("a 503 from Pellix fails provisioning; the retry links to the proxy and completes onboarding", async () => {
  const nodesPath = "/api/v1/workspaces/ws-1/nodes";
  await control(pellix, { clearRequests: true, replies: { [`POST ${nodesPath}`]: [{ status: 503, body: {} }] } });
  const failed = await post("/setup/api/proxy/provision", { serviceName: " Production ", description: "" });
  assert.equal(failed.status, 409);
  assert.equal(failed.body.error,
    "Could not provision the service. Check that your sign-in has access to one manageable workspace, then retry.");
  const afterFailure = await status();
  assert.equal(afterFailure.error, "Pellix request failed with HTTP 503");
  assert.equal(afterFailure.completed, false);
  assert.equal((await requests(pellix, `${nodesPath}/recover`)).length, 0, "a 503 is not recovered");

  const provisioned = await post("/setup/api/proxy/provision", { serviceName: "Production" });
  assert.equal(provisioned.status, 200, JSON.stringify(provisioned.body));
  assert.equal(provisioned.body.completed, true, JSON.stringify(provisioned.body));
  assert.equal(provisioned.body.proxy.ready, true);
  assert.equal(provisioned.body.proxy.serviceName, "Production");
  assert.equal(provisioned.body.error, "");
  // Both attempts announced the same node, chosen by the node before its first request.
  const announced = (await requests(pellix, nodesPath)).map((r) => JSON.parse(r.body).nodeId);
  assert.equal(announced.length, 2);
  assert.equal(announced[0], announced[1]);
  assert.match(proxy.child.output, /RESULT \{"ok": true, "op": "auth"\}/);
});

test("after setup the gated tools follow the Covrel gate, also after a restart", async () => {
  const connection = await post("/setup/api/local-connection");
  assert.equal(connection.status, 200);
  assert.equal(connection.body.url, `http://127.0.0.1:${port}/mcp`);
  const useTools = async () => {
    const client = new Client({ name: "onboarding-services-test", version: "1.0.0" });
    await client.connect(new StreamableHTTPClientTransport(new URL(connection.body.url), {
      requestInit: { headers: { Authorization: `Bearer ${connection.body.bearerToken}` } },
    }));
    const text = async (name, args) => {
      const result = await client.callTool({ name, arguments: args });
      return { isError: result.isError, text: result.content?.[0]?.text ?? "" };
    };
    await control(covrel, { clearRequests: true,
      connectionReplies: [{ status: 200, body: { decision: "DENY", reason: "not this host" } }],
      executionReplies: [{ status: 200, expiresInSeconds: 60,
        body: { assessmentId: "a", decision: "DENY", risk: "HIGH", analysisStatus: "COMPLETE", reason: "rule 9" } }] });
    const connect = await text("ssh_connect", { host: "127.0.0.1", port: 1, username: "nobody", password: "x",
      fernwickEnabled: false });
    assert.deepEqual(connect, { isError: true, text: "Connection denied by Covrel: not this host" });
    const exec = await text("ssh_exec", { sshHandle: "none", command: "id" });
    assert.deepEqual(exec, { isError: true, text: "Command denied by Covrel (DENY): rule 9" });
    const assessed = [...await requests(covrel, "/api/v1/connections/assess"), ...await requests(covrel, "/api/v1/executions/assess")];
    assert.equal(assessed.length, 2);
    assert.ok(assessed.every((r) => r.dpopValid), "the enrolled device signs its requests");
    // A tool without a command passes unassessed.
    assert.equal((await text("ssh_close", { sshHandle: "none" })).text.includes("Covrel"), false);
    await client.close();
  };
  await useTools();

  // A later start finds setup complete and links to the proxy again by itself.
  await stopNode();
  await startNode();
  await claim();
  const resumed = await waitFor(async () => {
    const s = await status();
    return s.proxy.ready ? s : null;
  });
  assert.equal(resumed.completed, true);
  await useTools();
  await stopNode();
  assert.ok(!node.child.log.includes(connection.body.bearerToken), "the local token is never logged");
});
