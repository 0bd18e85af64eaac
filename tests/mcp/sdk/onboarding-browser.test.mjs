// The whole first-run onboarding of the real tolvane-ssh-mcp-cov program as an operator meets it
// in a browser: headless Chromium (Debian's, driven by playwright-core) opens the logged setup
// address, chooses Covrel and Pellix, has the Covrel device approved at the fake Covrel server,
// signs in at the fake Pellix, provisions the service (the stand-in proxy authenticates the link
// the node dials) and reads the local MCP address and token on the connection page. Then forged
// setup requests are refused (raw ones, and a page of another origin in the operator's browser),
// an SDK client reaches the node through the proxy's tunnel with the remote bearer credential
// while the fake Covrel decides its gated calls, and a restarted program dials the proxy again
// from its stored state; once the proxy lets the link go its credential is refused.
//
// The program needs an explicit port for onboarding (its setup address and the link's target are
// stored with it), so the test picks a free one rather than passing 0.
//
// Programs come from TOLVANE_MCP_COV_PROGRAM and TOLVANE_MCP_TEST_PEERS; screenshots of every page
// go to TOLVANE_BROWSER_ARTIFACTS (a temporary folder when unset), printed at the start.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer, request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { freePort, makeKey, mcpClient, onFreePort, StandInProxy, startTestPeers, waitFor } from "./proxy-tunnel.mjs";

const program = process.env.TOLVANE_MCP_COV_PROGRAM;
assert.ok(program, "TOLVANE_MCP_COV_PROGRAM names the tolvane-ssh-mcp-cov program");
const CHROMIUM = "/usr/bin/chromium";
const PYTHON = "/usr/bin/python3";
const scripts = fileURLToPath(new URL("../../scripts/", import.meta.url));
const INCOMPLETE = "Node onboarding is incomplete; tool execution is denied";
const SERVICE_NAME = "Browser Flow";

const work = mkdtempSync(join(tmpdir(), "sdk-onboarding-browser-"));
const home = join(work, "home");
const artifacts = process.env.TOLVANE_BROWSER_ARTIFACTS || join(work, "screenshots");
mkdirSync(home, { recursive: true });
mkdirSync(artifacts, { recursive: true });
console.log(`Screenshots of the setup pages: ${artifacts}`);

const fakes = {};
let node;
let port;
let proxy;
let peers;
let testPeers;
let browser;
let page;
let cloud;
let credential;
// The local MCP token the connection page showed.
let localToken;
let setupUrl;
let shot = 0;

// One fake service of tests/scripts (HTTPS with its own certificate), as the C++ fixture starts
// them: its standard input held open, its first line the announcement.
async function startFake(script, name) {
  const dir = join(work, name);
  mkdirSync(dir);
  const child = spawn(PYTHON, ["-u", join(scripts, script), "--dir", dir], { stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (err += chunk));
  const line = await waitFor(() => (out.includes("\n") ? out.split("\n")[0] : child.exitCode !== null ? "ended" : null),
    `the ${name} to listen`, 30000);
  assert.notEqual(line, "ended", `the ${name} ended:\n${err}`);
  const announced = JSON.parse(line);
  const ca = readFileSync(announced.caFile);
  const call = (method, path, body) => new Promise((resolve, reject) => {
    const req = httpsRequest(`${announced.url}${path}`, { method, ca, headers: { "Content-Type": "application/json" } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
      });
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
  return {
    ...announced,
    ca,
    child,
    log: () => err,
    control: (settings) => call("POST", "/_control", settings),
    requests: () => call("GET", "/_requests"),
    stop: async () => {
      if (child.exitCode !== null) return;
      const exited = once(child, "exit");
      child.stdin.end();
      await exited;
    },
  };
}

// The program in HTTP mode with onboarding on, its home and state directory its own; resolves
// once it serves, with the setup address it logged.
async function startNode() {
  const child = spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", String(port), "--onboarding"], {
    cwd: home,
    stdio: ["ignore", "ignore", "pipe"],
    env: {
      PATH: process.env.PATH,
      HOME: home,
      MCP_UPDATE_CHECK: "off",
      PELLIX_ISSUER: fakes.pellix.url,
      // Both fakes' certificates, in one bundle: the program trusts them through this file.
      MCP_FERNWICK_CA_FILE: join(work, "fakes-ca.pem"),
      TOLVANE_KNOWN_HOSTS: join(work, "known_hosts"),
      ...Object.fromEntries(["ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"].filter((n) => process.env[n] !== undefined)
        .map((n) => [n, process.env[n]])),
    },
  });
  const started = { child, log: "", exited: once(child, "exit") };
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (started.log += chunk));
  started.setupUrl = await waitFor(() => {
    if (child.exitCode !== null) assert.fail(`the node ended before it served:\n${started.log}`);
    const match = /Local setup URL: (\S+)\r?\n/.exec(started.log);
    return match && started.log.includes("Serving MCP over HTTP at ") ? match[1] : null;
  }, () => `the node to serve:\n${started.log}`, 60000);
  return started;
}

// What the proxy does with the node's connection number `index`: it authenticates with the cloud
// key, then carries a local port of its own to the node's MCP endpoint until the test lets it go.
const steps = (index) => [
  { op: "auth", key: cloud.privateKey, user: "cloud" },
  { op: "forward", host: "127.0.0.1", port },
  { op: "hold", seconds: 600, until: join(work, `release-${index}`) },
];

async function stopNode() {
  if (!node || node.child.exitCode !== null) return node?.child.exitCode;
  node.child.kill("SIGTERM");
  const [code] = await node.exited;
  return code;
}

async function screenshot(name, of = page) {
  shot += 1;
  const file = join(artifacts, `${String(shot).padStart(2, "0")}-${name}.png`);
  await of.screenshot({ path: file, fullPage: true });
  return file;
}

// A raw request to the node, every header as given (Host included), for the forged rows.
function nodeRequest(method, path, headers, body, to = port) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: "127.0.0.1", port: to, path, method, headers, setHost: false }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => {
        let json = null;
        try { json = JSON.parse(text); } catch { json = null; }
        resolve({ status: res.statusCode, headers: res.headers, body: json, text });
      });
    });
    req.on("error", reject);
    req.end(body);
  });
}

before(async () => {
  fakes.pellix = await startFake("fake_pellix.py", "fake Pellix");
  fakes.covrel = await startFake("fake_covrel.py", "fake Covrel");
  writeFileSync(join(work, "fakes-ca.pem"), Buffer.concat([fakes.pellix.ca, fakes.covrel.ca]));
  cloud = makeKey(work, "cloud");
  testPeers = await startTestPeers(process.env.TOLVANE_MCP_TEST_PEERS);
  peers = testPeers.peers;
  // Approval waits for the test's word: every poll of a device code is pending until then.
  await fakes.covrel.control({ deviceScript: { "*": Array(200).fill({ status: 400, body: { error: "authorization_pending" } }) } });
  // Onboarding needs a port given: the first start tries another when it finds the port taken.
  node = await onFreePort(async (free) => {
    port = free;
    return startNode();
  });
  setupUrl = node.setupUrl;
  // Chromium trusts the fake Pellix's certificate, and only that one, by its key.
  const spki = new X509Certificate(fakes.pellix.ca).publicKey.export({ type: "spki", format: "der" });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", `--ignore-certificate-errors-spki-list=${createHash("sha256").update(spki).digest("base64")}`],
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  page = await context.newPage();
});

after(async () => {
  await browser?.close();
  const code = await stopNode();
  if (proxy) await proxy.kill();
  await testPeers?.stop();
  for (const fake of Object.values(fakes)) await fake.stop();
  rmSync(work, { recursive: true, force: true });
  assert.ok(code === undefined || code === 0, `the node ended with ${code}:\n${node?.log}`);
});

test("the operator completes onboarding with both capabilities in the browser", async () => {
  assert.match(setupUrl, new RegExp(`^http://127\\.0\\.0\\.1:${port}/setup#[A-Za-z0-9_-]{20,}$`));
  // A wrong key first, in another browser context: the page says where the right one is.
  const stranger = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  const strangerPage = await stranger.newPage();
  await strangerPage.goto(`http://127.0.0.1:${port}/setup#not-the-key`);
  await strangerPage.locator("#setupError").waitFor({ state: "visible" });
  assert.match(await strangerPage.locator("#setupErrorDetails").textContent(),
    /^The setup key is not this node’s\. Open the Local setup URL from the node’s startup log, including the part after #\.$/);
  await screenshot("setup-wrong-key", strangerPage);
  // The right address pasted into the same tab changes only the fragment: the page claims with it.
  await strangerPage.goto(setupUrl);
  await strangerPage.locator("#choices").waitFor({ state: "visible" });
  assert.equal(await strangerPage.locator("#setupError").isHidden(), true);
  assert.equal(new URL(strangerPage.url()).hash, "");
  await stranger.close();
  await page.goto(setupUrl);
  await page.locator("#choices").waitFor({ state: "visible" });
  // The key has left the address bar.
  assert.equal(new URL(page.url()).hash, "");
  await screenshot("setup-choices");

  await page.locator("#cov").check();
  await page.locator("#covFields").waitFor({ state: "visible" });
  await page.locator("#covServer").fill(fakes.covrel.url);
  await page.locator("#proxy").check();
  await screenshot("setup-both-chosen");
  await page.locator("#save").click();
  await page.locator("#poll").waitFor({ state: "visible", timeout: 30000 });
  const approval = await page.locator("#covApproval").textContent();
  assert.match(approval, new RegExp(`^Approve this device: ${fakes.covrel.url}/device\\?user_code=(\\w{4}-\\w{4})  Code: \\1$`));
  await screenshot("setup-covrel-approval");

  // Not approved yet: the line stays and nothing moves on.
  const pollAnswer = page.waitForResponse((r) => r.url().endsWith("/setup/api/cov/poll"), { timeout: 30000 });
  await page.locator("#poll").click();
  assert.equal((await (await pollAnswer).json()).ready, false);
  await page.locator("#poll").waitFor({ state: "visible" });
  assert.equal(page.url().split("#")[0], `http://127.0.0.1:${port}/setup`);

  // The operator approves at Covrel; the next check finds it and the page goes on to sign in.
  const polled = (await fakes.covrel.requests()).filter((r) => r.path === "/oauth2/token");
  const deviceCode = new URLSearchParams(polled.at(-1).body).get("device_code");
  assert.ok(deviceCode);
  await fakes.covrel.control({ deviceScript: { [deviceCode]: [] } });

  proxy = await StandInProxy.start(work, [steps(0), steps(1)], { connections: 2 });
  credential = `remote-credential-${Date.now()}`;
  await fakes.pellix.control({ callbackHost: "127.0.0.1", callbackPort: proxy.port, cloudPublicKey: cloud.publicLine,
    remoteMcpBearerCredential: credential });

  await page.locator("#poll").click();
  // Through the fake Pellix's authorisation step (which approves at once) and back.
  await page.locator("#proxyPanel").waitFor({ state: "visible", timeout: 30000 });
  assert.equal(page.url(), `http://127.0.0.1:${port}/setup`);
  // Signed in, the page still shows what was chosen and how far each capability is.
  assert.equal(await page.locator("#choices").isVisible(), true);
  assert.equal(await page.locator("#covState").textContent(), `Enrolled with ${fakes.covrel.url}.`);
  assert.equal(await page.locator("#proxyState").textContent(), "Signed in to Pellix; the service is not provisioned yet.");
  await waitFor(async () => (await page.locator("#workspace").textContent()) === "Signed in to Pellix. Workspace: Workspace One.",
    "the workspace line");
  const authorize = (await fakes.pellix.requests()).filter((r) => r.path === "/oauth2/authorize");
  assert.equal(authorize.length, 1);
  assert.equal(new URLSearchParams(authorize[0].query).get("redirect_uri"), `http://127.0.0.1:${port}/setup/oauth/callback`);
  await screenshot("setup-signed-in");

  await page.locator("#serviceName").fill(`  ${SERVICE_NAME} `);
  await page.locator("#description").fill("made by the browser test");
  await screenshot("setup-service-named");
  await page.locator("#provision").click();
  await page.waitForURL(`http://127.0.0.1:${port}/setup/connection`, { timeout: 40000 }).catch(async (failure) => {
    await screenshot("setup-provisioning-failed");
    assert.fail(`${failure.message}\npage error: ${await page.locator("#error").textContent()}\n` +
      `status: ${await page.evaluate(() => fetch("/setup/api/status").then((r) => r.text()))}\n` +
      `node:\n${node.log}\nproxy:\n${proxy.log()}`);
  });
  await page.locator("#connectionDetails").waitFor({ state: "visible" });
  const details = await page.locator("#connectionDetails").innerText();
  const token = /Bearer token: (\S+)/.exec(details)?.[1];
  assert.match(details, new RegExp(`^MCP URL: http://127\\.0\\.0\\.1:${port}/mcp\\nBearer token: \\S+$`));
  assert.equal(await page.locator("#connectionStatus").textContent(), "Pellix connected.");
  assert.equal(await page.locator("#tokenHelp").isHidden(), true);
  await screenshot("setup-connection");
  localToken = token;

  // The single manageable workspace of the sign-in holds the node and the service.
  const provisioned = (await fakes.pellix.requests()).filter((r) => r.method === "POST" && r.path.startsWith("/api/v1/workspaces/"));
  assert.ok(provisioned.length >= 2, JSON.stringify(provisioned));
  for (const r of provisioned) assert.match(r.path, /^\/api\/v1\/workspaces\/ws-1\/(nodes|services)/);
  const [hostkey, auth] = await proxy.awaitConnection(0, 2);
  assert.equal(hostkey.op, "hostkey");
  assert.equal(auth.ok, true, JSON.stringify(auth));
  // Nothing the node logged carries either token.
  assert.ok(!node.log.includes(token) && !node.log.includes(credential), node.log);
});

test("forged setup requests are refused, each with its code", async () => {
  const cookies = await page.context().cookies(`http://127.0.0.1:${port}/setup`);
  const session = cookies.find((c) => c.name === "TOLVANE_NODE_SETUP");
  assert.ok(session, JSON.stringify(cookies));
  const cookie = `TOLVANE_NODE_SETUP=${session.value}`;
  const origin = `http://127.0.0.1:${port}`;
  const host = `127.0.0.1:${port}`;
  const status = await nodeRequest("GET", "/setup/api/status", { Host: host, Cookie: cookie });
  assert.equal(status.status, 200);
  const csrf = status.body.csrf;
  assert.match(csrf, /^[A-Za-z0-9_-]{43}$/);
  const json = (members) => JSON.stringify(members);
  const post = { "Content-Type": "application/json" };

  const rows = [
    // The well-formed request first: the rows below differ from it in one thing each.
    { name: "well formed", headers: { ...post, Host: host, Origin: origin, Cookie: cookie }, body: json({ csrf }), status: 200 },
    { name: "wrong Host", headers: { ...post, Host: `attacker.example:${port}`, Origin: origin, Cookie: cookie }, body: json({ csrf }),
      status: 403, code: "host_not_allowed" },
    { name: "another port in Host", headers: { ...post, Host: `127.0.0.1:${port + 1}`, Origin: origin, Cookie: cookie },
      body: json({ csrf }), status: 403, code: "host_not_allowed" },
    { name: "GET with wrong Host", method: "GET", path: "/setup/api/status", headers: { Host: "attacker.example", Cookie: cookie },
      status: 403, code: "host_not_allowed" },
    // A rebinding page would learn from the redirect whether setup is complete.
    { name: "GET / with wrong Host", method: "GET", path: "/", headers: { Host: "attacker.example" },
      status: 403, code: "host_not_allowed" },
    { name: "Origin of another site", headers: { ...post, Host: host, Origin: "http://attacker.example", Cookie: cookie },
      body: json({ csrf }), status: 403, code: "origin_not_allowed" },
    { name: "Origin of another port", headers: { ...post, Host: host, Origin: `http://127.0.0.1:${port + 1}`, Cookie: cookie },
      body: json({ csrf }), status: 403, code: "origin_not_allowed" },
    { name: "Origin null", headers: { ...post, Host: host, Origin: "null", Cookie: cookie }, body: json({ csrf }),
      status: 403, code: "origin_not_allowed" },
    { name: "Referer only, of another site", headers: { ...post, Host: host, Referer: "http://attacker.example/setup", Cookie: cookie },
      body: json({ csrf }), status: 403, code: "origin_not_allowed" },
    { name: "neither Origin nor Referer", headers: { ...post, Host: host, Cookie: cookie }, body: json({ csrf }),
      status: 403, code: "origin_not_allowed" },
    { name: "no session cookie", headers: { ...post, Host: host, Origin: origin }, body: json({ csrf }),
      status: 401, code: "setup_session_required" },
    { name: "a made-up session cookie", headers: { ...post, Host: host, Origin: origin, Cookie: "TOLVANE_NODE_SETUP=forged" },
      body: json({ csrf }), status: 401, code: "setup_session_required" },
    { name: "GET without session", method: "GET", path: "/setup/api/status", headers: { Host: host }, status: 401,
      code: "setup_session_required" },
    { name: "missing anti-forgery token", headers: { ...post, Host: host, Origin: origin, Cookie: cookie }, body: json({}),
      status: 403, code: "csrf_invalid" },
    { name: "wrong anti-forgery token", headers: { ...post, Host: host, Origin: origin, Cookie: cookie },
      body: json({ csrf: `${csrf.slice(0, -1)}${csrf.endsWith("A") ? "B" : "A"}` }), status: 403, code: "csrf_invalid" },
    { name: "anti-forgery token as a number", headers: { ...post, Host: host, Origin: origin, Cookie: cookie },
      body: json({ csrf: 7 }), status: 403, code: "csrf_invalid" },
    { name: "OAuth callback without session", method: "GET", path: "/setup/oauth/callback?state=x&code=y", headers: { Host: host },
      status: 403, code: "setup_session_required" },
  ];
  for (const row of rows) {
    const answer = await nodeRequest(row.method ?? "POST", row.path ?? "/setup/api/local-connection", row.headers, row.body);
    assert.equal(answer.status, row.status, `${row.name}: ${answer.status} ${answer.text}`);
    if (row.code) {
      assert.deepEqual(answer.body, { error: row.code }, `${row.name}: ${answer.text}`);
      assert.ok(!answer.text.includes(localToken), row.name);
    } else {
      assert.equal(answer.body.bearerToken, localToken, row.name);
      assert.equal(answer.headers["cache-control"], "no-store, no-cache, must-revalidate, private");
    }
  }
});

test("a page of another origin in the operator's own browser cannot drive the setup API", async () => {
  // 127.0.0.1 on another port is the same site, so the browser sends the setup cookie along: the
  // Origin the browser adds is what refuses it.
  const attacker = createHttpServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(`<!DOCTYPE html><form id="f" method="POST" enctype="text/plain"
      action="http://127.0.0.1:${port}/setup/api/capabilities"><input name='{"covrel":false,"pellix":false,"x":"'
      value='"}'></form><script>document.getElementById("f").submit();</script>`);
  });
  attacker.listen(0, "127.0.0.1");
  await once(attacker, "listening");
  const evil = await page.context().newPage();
  try {
    const answer = evil.waitForResponse((r) => r.url() === `http://127.0.0.1:${port}/setup/api/capabilities`);
    await evil.goto(`http://127.0.0.1:${attacker.address().port}/`);
    const refused = await answer;
    assert.equal(refused.status(), 403);
    const sent = await refused.request().allHeaders();
    assert.match(sent.cookie ?? "", /TOLVANE_NODE_SETUP=/, "the cookie went along");
    assert.equal(sent.origin, `http://127.0.0.1:${attacker.address().port}`);
    assert.deepEqual(await refused.json(), { error: "origin_not_allowed" });
    await screenshot("forged-post-from-another-origin", evil);
  } finally {
    await evil.close();
    attacker.close();
  }
  const status = await page.evaluate(() => fetch("/setup/api/status").then((r) => r.json()));
  assert.equal(status.completed, true);
  assert.deepEqual(status.capabilities, { internalDeployment: true, covrel: true, pellix: true });
});

// A call's text, for the messages of refused calls.
const text = (result) => result.content?.map((c) => c.text).join("\n") ?? "";

test("an agent reaches the node through the proxy's tunnel and the fake Covrel decides its calls", async () => {
  const [, , forward] = await proxy.awaitConnection(0, 3);
  assert.equal(forward.ok, true, JSON.stringify(forward));
  const tunnel = `http://127.0.0.1:${forward.port}/mcp`;
  await assert.rejects(mcpClient(tunnel, "not-the-credential"), /401|Unauthorized/);
  const agent = await mcpClient(tunnel, credential, "onboarding-browser-agent");
  const names = (await agent.listTools()).tools.map((t) => t.name);
  for (const name of ["ssh_connect", "ssh_exec", "covrel_status"]) assert.ok(names.includes(name), name);

  const login = { host: peers.host, port: peers.port, username: peers.testUser, password: peers.testUserPassword,
    connectTimeoutMs: 10000, fernwickEnabled: false };
  const connected = await agent.callTool({ name: "ssh_connect", arguments: login });
  assert.equal(connected.isError, false, text(connected));
  const { sshHandle } = connected.structuredContent;
  const ran = await agent.callTool({ name: "ssh_exec", arguments: { sshHandle, command: "echo through-the-tunnel" } });
  assert.equal(ran.isError, false, text(ran));
  assert.match(JSON.stringify(ran.structuredContent), /through-the-tunnel/);
  const assessed = (await fakes.covrel.requests()).filter((r) => r.path === "/api/v1/executions/assess");
  assert.equal(assessed.length, 1);
  assert.match(assessed[0].body, /echo through-the-tunnel/);

  await fakes.covrel.control({ executionDefault: { status: 200, body: { assessmentId: "a-2", decision: "DENY", risk: "HIGH",
    analysisStatus: "COMPLETE", reason: "not on this host" } } });
  const denied = await agent.callTool({ name: "ssh_exec", arguments: { sshHandle, command: "echo refused" } });
  assert.equal(denied.isError, true);
  assert.match(text(denied), /Command denied by Covrel \(DENY\): not on this host/);
  await fakes.covrel.control({ connectionDefault: { status: 200, body: { decision: "DENY", reason: "no new sessions" } } });
  const refusedLogin = await agent.callTool({ name: "ssh_connect", arguments: login });
  assert.equal(refusedLogin.isError, true);
  assert.match(text(refusedLogin), /Connection denied by Covrel: no new sessions/);
  await fakes.covrel.control({
    executionDefault: { status: 200, body: { assessmentId: "a-1", decision: "ALLOW", risk: "LOW", analysisStatus: "COMPLETE",
      reason: "fake allow" }, expiresInSeconds: 300 },
    connectionDefault: { status: 200, body: { decision: "ALLOW", reason: "fake allow" } },
  });
  await agent.callTool({ name: "ssh_close", arguments: { sshHandle } });
  await agent.close();

  // The local token on the node's own address works the same; the gate is not onboarding's any more.
  const local = await mcpClient(`http://127.0.0.1:${port}/mcp`, localToken, "onboarding-browser-local");
  const again = await local.callTool({ name: "ssh_exec", arguments: { sshHandle: "none", command: "id" } });
  assert.doesNotMatch(text(again), new RegExp(INCOMPLETE));
  await local.close();
});

test("through the proxy's tunnel only the MCP endpoint answers: the setup pages and their API are not found", async () => {
  const [, , forward] = await proxy.awaitConnection(0, 3);
  const setupKey = setupUrl.split("#")[1];
  // Headers as the operator's browser sends them: the proxy's connections must not pass for it.
  const own = { Host: `127.0.0.1:${port}`, Origin: `http://127.0.0.1:${port}`, "Content-Type": "application/json" };
  const rows = [
    ["GET", "/setup"], ["GET", "/setup/"], ["GET", "/"], ["GET", "/setup/connection"], ["GET", "/setup/api/status"],
    ["GET", "/setup/oauth/callback?state=x&code=y"], ["HEAD", "/setup"],
    ["POST", "/setup/api/session", JSON.stringify({ setupKey })],
    ["POST", "/setup/api/capabilities", JSON.stringify({ covrel: false, pellix: false, csrf: "x" })],
    ["POST", "/setup/api/local-connection", "{}"],
  ];
  for (const [method, path, body] of rows) {
    const answer = await nodeRequest(method, path, own, body, forward.port);
    assert.equal(answer.status, 404, `${method} ${path} through the tunnel: ${answer.text}`);
    assert.doesNotMatch(answer.text, /csrf|bearerToken|Set up/, path);
    assert.equal(answer.headers["set-cookie"], undefined, path);
  }
  // The endpoint itself still answers there, and the setup pages still do on the node's own port.
  const agent = await mcpClient(`http://127.0.0.1:${forward.port}/mcp`, credential, "onboarding-browser-tunnel");
  assert.ok((await agent.listTools()).tools.length > 0);
  await agent.close();
  assert.equal((await nodeRequest("GET", "/setup", own)).status, 200);
  assert.equal((await nodeRequest("POST", "/setup/api/session", own, JSON.stringify({ setupKey }))).status, 200);
});

test("a restarted node resumes from its stored state and dials the proxy again", async () => {
  const [firstKey] = await proxy.awaitConnection(0, 1);
  assert.equal(await stopNode(), 0, node.log);
  const setupBefore = setupUrl;
  node = await startNode();
  // The same setup address, the same host key, a new link, with no setup page opened.
  assert.equal(node.setupUrl, setupBefore);
  const [hostkey, auth, forward] = await proxy.awaitConnection(1, 3);
  assert.equal(hostkey.key, firstKey.key);
  assert.equal(auth.ok, true, JSON.stringify(auth));

  const agent = await mcpClient(`http://127.0.0.1:${forward.port}/mcp`, credential, "onboarding-browser-after-restart");
  const refused = await agent.callTool({ name: "ssh_exec", arguments: { sshHandle: "none", command: "id" } });
  assert.doesNotMatch(text(refused), new RegExp(INCOMPLETE));
  await agent.close();

  // The restart ended the browser's session: "/" leads to the connection page, which shows the
  // link's state but no token.
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.waitForURL(`http://127.0.0.1:${port}/setup/connection`);
  await waitFor(async () => (await page.locator("#connectionStatus").textContent()) === "Pellix connected.", "the status line");
  assert.equal(await page.locator("#connectionDetails").isHidden(), true);
  assert.equal(await page.locator("#tokenHelp").isVisible(), true);
  await screenshot("connection-after-restart");
  assert.ok(existsSync(join(home, ".tolvane-ssh-mcp-cov")));

  // The proxy lets the link go: its credential stops working on the node's own address at once,
  // while the local token goes on.
  const direct = `http://127.0.0.1:${port}/mcp`;
  const viaCredential = await mcpClient(direct, credential, "onboarding-browser-direct");
  await viaCredential.close();
  writeFileSync(join(work, "release-1"), "");
  await proxy.awaitDone();
  await waitFor(() => mcpClient(direct, credential).then((c) => c.close().then(() => false), () => true),
    "the remote credential to be refused without the link");
  const local = await mcpClient(direct, localToken, "onboarding-browser-local-after");
  await local.close();
});

test("a completed node is changed from the page, and completion follows each ready choice", async () => {
  const connection = `http://127.0.0.1:${port}/setup/connection`;
  const agent = await mcpClient(`http://127.0.0.1:${port}/mcp`, localToken, "onboarding-browser-changes");
  const count = async (path) => (await fakes.covrel.requests()).filter((r) => r.path === path).length;
  // One gated call: its text, and how many assessments it cost.
  const gatedCall = async () => {
    const before = await count("/api/v1/executions/assess");
    const result = await agent.callTool({ name: "ssh_exec", arguments: { sshHandle: "none", command: "echo changed" } });
    return { text: text(result), assessed: (await count("/api/v1/executions/assess")) - before };
  };
  const status = () => page.evaluate(() => fetch("/setup/api/status").then((r) => r.json()));
  const change = async () => {
    await page.locator("#change").click();
    await page.locator("#choices").waitFor({ state: "visible" });
    assert.equal(page.url(), `http://127.0.0.1:${port}/setup?change`);
  };
  const warned = (line) => waitFor(() => node.log.includes(line) || null, () => `the log line ${line}:\n${node.log}`);

  // The restart ended the session: the logged address opens a new one, and the complete node
  // shows its connection page with the state of each capability and the way back to the choices.
  await page.goto(setupUrl);
  await page.waitForURL(connection);
  await page.locator("#connectionDetails").waitFor({ state: "visible" });
  const states = await page.locator("#capabilityStates li").allTextContents();
  assert.deepEqual(states.slice(0, 2), ["Internal deployment: on.", `Covrel: enrolled with ${fakes.covrel.url}.`]);
  assert.match(states[2], /^Pellix: provisioned in workspace Workspace One; the link is not connected\.$/);
  await screenshot("connection-with-states");
  await change();
  assert.equal(await page.locator("#covState").textContent(), `Enrolled with ${fakes.covrel.url}.`);
  assert.equal(await page.locator("#proxyState").textContent(),
    "Provisioned in workspace Workspace One; the link is not connected.");
  await screenshot("change-choices");

  // Covrel only: ready as it is, so complete at once, and Covrel judges the calls.
  await page.locator("#proxy").uncheck();
  await page.locator("#save").click();
  await page.waitForURL(connection);
  assert.equal(await page.locator("#connectionStatus").textContent(), "Local MCP server ready.");
  let now = await status();
  assert.equal(now.completed, true);
  assert.deepEqual(now.capabilities, { internalDeployment: true, covrel: true, pellix: false });
  let call = await gatedCall();
  assert.doesNotMatch(call.text, new RegExp(INCOMPLETE));
  assert.equal(call.assessed, 1, call.text);
  await warned("Capabilities of the completed node changed from Covrel and Pellix to Covrel; dropped: Pellix");

  // Covrel and Pellix again: provisioned, so complete at once; the link comes back through a new
  // provisioning, whose proxy is not listening yet.
  const laterPort = await freePort();
  await fakes.pellix.control({ callbackPort: laterPort });
  await change();
  await page.locator("#proxy").check();
  await page.locator("#save").click();
  await page.locator("#proxyPanel").waitFor({ state: "visible" });
  assert.equal((await status()).completed, true);
  await waitFor(async () => /^Signed in to Pellix\. Workspace: Workspace One\.$/.test(await page.locator("#workspace").textContent()),
    "the workspace line");
  assert.equal(await page.locator("#serviceName").inputValue(), SERVICE_NAME);
  await page.locator("#provision").click();
  await page.locator("#busy").waitFor({ state: "visible" });
  assert.equal(await page.locator("#busy").textContent(),
    "Provisioning the service and waiting for the Pellix link to connect (up to 20 seconds)…");
  assert.equal(await page.locator("#provision").isDisabled(), true);
  // The status answers while the node waits for the link.
  assert.equal((await status()).capabilities.pellix, true);
  await screenshot("change-provisioning-running");
  const waiting = "The service is provisioned, but the Pellix link has not connected yet. The node keeps trying; " +
    "this page moves on once it connects.";
  await waitFor(async () => (await page.locator("#busy").textContent()) === waiting, "the waiting line", 60000);
  assert.equal(await page.locator("#error").textContent(), "");
  assert.equal(await page.locator("#provision").isDisabled(), false);
  assert.match((await status()).error, /callback did not authenticate/i);
  await screenshot("change-link-waiting");
  // The proxy comes up: the link dials it again, the page goes on by itself and the error is gone.
  proxy = await StandInProxy.start(work, [steps(2)], { port: laterPort });
  await page.waitForURL(connection, { timeout: 60000 });
  await waitFor(async () => (await page.locator("#connectionStatus").textContent()) === "Pellix connected.", "the status line");
  now = await status();
  assert.equal(now.completed, true);
  assert.equal(now.error, "");
  await screenshot("change-pellix-connected");
  call = await gatedCall();
  assert.equal(call.assessed, 1, call.text);

  // The device is removed with the agent's tool: assessed calls name the Covrel remedies, and the
  // page shows Covrel as not enrolled and enrols it again.
  const removed = await agent.callTool({ name: "covrel_deregister", arguments: { serverUrl: fakes.covrel.url } });
  assert.equal(removed.isError, false, text(removed));
  call = await gatedCall();
  assert.match(call.text, new RegExp(`DPoP key not found for ${fakes.covrel.url} - enrol on the setup page or run covrel_register first`));
  assert.equal((await status()).covrel.ready, false);
  await change();
  assert.equal(await page.locator("#covState").textContent(), "Not enrolled yet.");
  await page.locator("#covServer").fill(fakes.covrel.url);
  const started = page.waitForResponse((r) => r.url().endsWith("/setup/api/cov/start"));
  await page.locator("#save").click();
  const firstCode = (await (await started).json()).userCode;
  await page.locator("#poll").waitFor({ state: "visible" });
  assert.equal(await page.locator("#covState").textContent(), "Waiting for approval at Covrel.");
  const approval = await page.locator("#covApproval").textContent();
  assert.ok(approval.endsWith(`Code: ${firstCode}`), approval);
  assert.equal((await status()).completed, false);
  assert.match((await gatedCall()).text, new RegExp(INCOMPLETE));

  // "Continue" again keeps the pending code: no new device authorisation.
  const authorisations = await count("/oauth2/device_authorization");
  const read = page.waitForResponse((r) => r.url().endsWith("/setup/api/status"));
  await page.locator("#save").click();
  await read;
  assert.equal(await page.locator("#covApproval").textContent(), approval);
  assert.equal(await count("/oauth2/device_authorization"), authorisations);
  assert.equal(await page.locator("#covRestart").isVisible(), true);
  await screenshot("pending-approval-kept");

  // The texts of failures: an unreachable Covrel server, a page whose session was claimed again
  // in another tab, a session that ended.
  await page.locator("#covServer").fill("https://127.0.0.1:1");
  await page.locator("#covRestart").click();
  await waitFor(async () => (await page.locator("#error").textContent()) !== "", "the failure text");
  assert.equal(await page.locator("#error").textContent(), "The Covrel enrolment could not start. Check the Covrel " +
    "server address and that the node can reach it, then try again.");
  assert.equal(await page.locator("#covApproval").textContent(), approval);
  await screenshot("covrel-unreachable");
  const other = await page.context().newPage();
  await other.goto(`http://127.0.0.1:${port}/setup`);
  await other.locator("#choices").waitFor({ state: "visible" });
  // The logged address opened again in this browser claims anew: a new session id and token.
  assert.equal(await other.evaluate((key) => fetch("/setup/api/session", { method: "POST",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify({ setupKey: key }) }).then((r) => r.status),
  setupUrl.split("#")[1]), 200);
  await other.close();
  await page.locator("#save").click();
  await waitFor(async () => (await page.locator("#error").textContent()).startsWith("This page’s setup session"), "the csrf text");
  assert.equal(await page.locator("#error").textContent(),
    "This page’s setup session was replaced by one opened later in this browser. Reload the page and try again.");
  await screenshot("csrf-replaced");
  const cookies = await page.context().cookies();
  await page.context().clearCookies();
  await page.locator("#save").click();
  await waitFor(async () => (await page.locator("#error").textContent()).startsWith("The setup session has ended"), "the session text");
  assert.equal(await page.locator("#error").textContent(), "The setup session has ended (the node restarted, or the " +
    "session expired). Open the Local setup URL from the node’s startup log again.");
  await screenshot("session-ended");
  await page.context().addCookies(cookies);
  await page.reload();
  await page.locator("#choices").waitFor({ state: "visible" });

  // A new code only when asked for; its approval completes the node again.
  await page.locator("#covServer").fill(fakes.covrel.url);
  const restarted = page.waitForResponse((r) => r.url().endsWith("/setup/api/cov/start"));
  await page.locator("#covRestart").click();
  const second = await (await restarted).json();
  assert.notEqual(second.userCode, firstCode);
  await waitFor(async () => (await page.locator("#covApproval").textContent()).endsWith(`Code: ${second.userCode}`), "the new code");
  await fakes.covrel.control({ deviceScript: { [second.deviceCode]: [] } });
  await page.locator("#poll").click();
  await page.waitForURL(connection, { timeout: 30000 });
  now = await status();
  assert.equal(now.completed, true);
  assert.equal(now.covrel.ready, true);
  assert.equal((await gatedCall()).assessed, 1);

  // None: complete, and no call is assessed any more.
  await change();
  await page.locator("#cov").uncheck();
  await page.locator("#proxy").uncheck();
  await page.locator("#save").click();
  await page.waitForURL(connection);
  assert.equal(await page.locator("#connectionStatus").textContent(), "Local MCP server ready.");
  now = await status();
  assert.equal(now.completed, true);
  assert.deepEqual(now.capabilities, { internalDeployment: true, covrel: false, pellix: false });
  call = await gatedCall();
  assert.doesNotMatch(call.text, new RegExp(INCOMPLETE));
  assert.equal(call.assessed, 0, call.text);
  await warned("Capabilities of the completed node changed from Covrel and Pellix to none; dropped: Covrel and Pellix");
  await screenshot("change-none");
  await agent.close();
});
