// Covrel command assessment as an agent meets it: the MCP TypeScript SDK's client drives the tool
// set with the Covrel gate and the Covrel tools, with our fake Covrel server (started here with
// Debian's python3) deciding and a local sshd as the target. TOLVANE_MCP_COVREL_TARGET picks what
// serves the tools: "server" (the default) the test tool server TOLVANE_MCP_COVREL_SERVER over
// stdio, "stdio" or "http" the real tolvane-ssh-mcp-cov program (TOLVANE_MCP_COV_PROGRAM) with a
// home directory of its own, over HTTP with a static token.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, describe, test } from "node:test";

import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { programTransport } from "./program-transport.mjs";
import { waitFor } from "./proxy-tunnel.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const target = process.env.TOLVANE_MCP_COVREL_TARGET ?? "server";
assert.ok(["server", "stdio", "http"].includes(target), `unknown target ${target}`);
const realProgram = target !== "server";

const FAKE_SCRIPT = fileURLToPath(new URL("../../scripts/fake_covrel.py", import.meta.url));
const fakeDir = mkdtempSync(join(tmpdir(), "sdk-covrel-fake-"));
let fakeProcess;
let fake;
let serverLog = "";

function startFake() {
  fakeProcess = spawn("/usr/bin/python3", ["-u", FAKE_SCRIPT, "--dir", fakeDir], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    fakeProcess.stdout.on("data", (chunk) => {
      seen += chunk;
      const line = seen.indexOf("\n");
      if (line >= 0) resolve(JSON.parse(seen.slice(0, line)));
    });
    fakeProcess.on("exit", (code) => reject(new Error(`the fake Covrel server ended with ${code} before it was ready`)));
  });
}

function controlRequest(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = request(
      `${fake.url}${path}`,
      { method, ca: readFileSync(fake.caFile), headers: { "Content-Type": "application/json" } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
      },
    );
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
const control = (settings) => controlRequest("POST", "/_control", settings);
const requests = async (prefix) =>
  JSON.parse(await controlRequest("GET", "/_requests")).filter((r) => r.path.startsWith(prefix));

const session = toolsetSession("sdk-covrel-tools-test", {
  prepare: async () => {
    fake = await startFake();
    return { env: { MCP_FERNWICK_CA_FILE: fake.caFile, MCP_ALLOW_INSECURE_TLS: null } };
  },
  makeTransport: (s, env) => {
    if (realProgram) return programSession(s, env, [], (chunk) => (serverLog += chunk));
    const transport = new StdioClientTransport({
      command: process.env.TOLVANE_MCP_COVREL_SERVER,
      args: ["--state-dir", s.state, "--fernwick-dir", join(s.state, "fernwick"), "--covrel-dir", join(s.state, "covrel"),
        "--assessment-timeout-ms", "2000"],
      env,
      stderr: "pipe",
    });
    transport.stderr?.on("data", (chunk) => (serverLog += chunk));
    return transport;
  },
});
const { ok, refused, call } = session;

// The real program keeps its device stores under its home (the session's directory), trusts the
// fake's certificate and asks no update service. HTTP programs are stopped when the file ends.
const started = [];
function programSession(s, env, args, onStderr) {
  const program = programTransport(process.env.TOLVANE_MCP_COV_PROGRAM, target, {
    args, env: { MCP_UPDATE_CHECK: "off", MCP_FERNWICK_CA_FILE: fake.caFile }, onStderr,
  });
  started.push(program);
  return program.makeTransport(s, env);
}

after(async () => {
  for (const program of started) assert.ok(await program.stop(), "the program ended with 0");
  if (fakeProcess && fakeProcess.exitCode === null) fakeProcess.stdin.end();
  rmSync(fakeDir, { recursive: true, force: true });
});

const login = () => ({
  host: session.peers.host, port: session.peers.port, username: session.peers.testUser,
  password: session.peers.testUserPassword, connectTimeoutMs: 10000, fernwickEnabled: false,
});
const execution = (decision, extra = {}) => ({
  status: 200, expiresInSeconds: 60,
  body: { assessmentId: "a", decision, risk: "LOW", analysisStatus: "COMPLETE", reason: "rule 7" }, ...extra,
});

describe("Covrel", () => {
  test("before registering, every assessed call is refused and the tools still work", async () => {
    const refusal = await refused("ssh_connect", login());
    assert.ok(refusal.startsWith("Covrel connection verification failed; connection denied: No server specified"), refusal);
    assert.deepEqual(await ok("covrel_status", {}), { registrations: [] });
    assert.equal(await refused("covrel_register", {}), "covrel_register failed: Missing required argument: serverUrl");
    assert.equal(await refused("covrel_register", { serverUrl: "ftp://x" }),
      "covrel_register failed: Server URL scheme must be http or https");
    assert.equal(await refused("covrel_register", { serverUrl: "http://192.0.2.1" }),
      "covrel_register failed: Plain http is allowed only for a loopback Covrel server; use https");
    assert.match(await refused("covrel_register", { serverUrl: fake.url, ignoreSslTrust: true }),
      /^covrel_register failed: ignoreSslTrust is refused: .*MCP_ALLOW_INSECURE_TLS=true/);
    assert.equal(await refused("covrel_register_poll", { serverUrl: fake.url }),
      "covrel_register_poll failed: Missing required argument: deviceCode");
    assert.equal(await refused("covrel_deregister", { serverUrl: fake.url }),
      "covrel_deregister failed: No locally registered device ID was found");
    assert.equal((await requests("/")).length, 0, "nothing reached the server");
  });

  test("register, poll and status", async () => {
    const started = await ok("covrel_register", { serverUrl: fake.url, clientId: "" });
    assert.deepEqual(Object.keys(started), ["status", "server", "verificationUri", "userCode", "deviceCode", "message"]);
    assert.equal(started.status, "authorization_pending");
    const polled = await ok("covrel_register_poll", {
      serverUrl: fake.url, deviceCode: started.deviceCode, pollIntervalSeconds: 1, maxWaitSeconds: 20,
    });
    assert.equal(polled.status, "authorized");
    assert.equal(polled.verificationUri, null);
    assert.equal(polled.defaultServerUpdated, true);
    const { registrations } = await ok("covrel_status", {});
    assert.equal(registrations.length, 1);
    assert.equal(registrations[0].default, true);
    assert.equal(registrations[0].deviceId, polled.keyId);
    const form = (await requests("/oauth2/device_authorization"))[0].body;
    assert.match(form, /client_id=tolvane-ssh-mcp-cov/);
    // Another server may not become the default while this one judges.
    const replace = await refused("covrel_register", { serverUrl: "https://127.0.0.2:1" });
    assert.match(replace, /^covrel_register failed: This node's commands are assessed by its default Covrel server/);
    // The same service under another name, beside the default without replacing it.
    const beside = await ok("covrel_register", { serverUrl: fake.url.replace("127.0.0.1", "localhost"), setDefault: false });
    assert.equal(beside.status, "authorization_pending");
    assert.equal((await ok("covrel_status", {})).registrations.length, 1, "a pending registration stores no credentials");
  });

  test("connections are allowed, confirmed and denied as Covrel decides", async () => {
    await control({ connectionReplies: [
      { status: 200, body: { decision: "REQUIRE_CONFIRMATION", reason: "new host" } },
      { status: 200, body: { decision: "DENY", reason: "not this one" } },
    ] });
    const ask = await ok("ssh_connect", { ...login(), port: String(session.peers.port) });
    assert.equal(ask.approved, false);
    assert.equal(ask.message, "Covrel requires confirmation: new host");
    assert.equal(await refused("ssh_connect", { ...login(), confirm: true }), "Connection denied by Covrel: not this one");
    const sent = await requests("/api/v1/connections/assess");
    assert.equal(JSON.parse(sent[0].body).port, session.peers.port, "a port given as text is assessed as used");
    assert.ok(sent.every((r) => r.dpopValid));
  });

  test("commands run only on a current, complete ALLOW, and their outcomes are reported", async () => {
    const { sshHandle } = await ok("ssh_connect", login());
    await control({ executionReplies: [execution("ALLOW")] });
    const ran = await ok("ssh_exec", { sshHandle, command: "printf hello; printf err >&2; exit 3" });
    assert.equal(ran.exitCode, 3);
    const [report] = await waitFor(async () => {
      const found = await requests("/api/v1/executions/exec-");
      return found.length ? found : null;
    }, "the execution's report", 15_000);
    const body = JSON.parse(report.body);
    assert.equal(body.status, "FAILED");
    assert.equal(body.exitCode, 3);
    assert.equal(body.stdoutBytes, 5);
    assert.equal(body.stderrBytes, 3);
    assert.equal(body.exitCodeAvailable, true);
    assert.ok(report.dpopValid);

    // A stalled service only within the test server's short time-out: the program waits 180 s.
    await control({ executionReplies: [execution("DENY"), execution("ALLOW", { expiresInSeconds: -5 }),
      ...(realProgram ? [] : [execution("ALLOW", { delayMs: 6000 })])] });
    assert.equal(await refused("ssh_exec", { sshHandle, command: "id" }), "Command denied by Covrel (DENY): rule 7");
    assert.equal(await refused("ssh_exec", { sshHandle, command: "id" }), "Covrel authorization is missing or expired.");
    if (!realProgram) {
      const stalled = await refused("ssh_exec", { sshHandle, command: "id" });
      assert.match(stalled, /^Covrel verification failed; execution denied: /);
    }
    assert.equal(await refused("ssh_exec", { sshHandle, command: " " }),
      "Covrel requires a command for ssh_exec; execution denied.");
  });

  test("the other command-carrying tools are assessed; tools without a command pass unassessed", async () => {
    const { sshHandle } = await ok("ssh_connect", login());
    await control({ clearRequests: true,
      executionReplies: [execution("ALLOW"), execution("DENY"), execution("ALLOW"), execution("DENY")] });
    const { shellHandle } = await ok("shell_open", { sshHandle });
    assert.equal((await requests("/api/v1/executions/assess")).length, 0, "shell_open without a command is not assessed");
    const { expectShellHandle } = await ok("expect_open", { shellHandle });
    assert.equal((await ok("expect_execute_with_output", { expectShellHandle, cmd: "echo covrel" })).output, "covrel");
    assert.equal(await refused("expect_execute", { expectShellHandle, cmd: "id" }), "Command denied by Covrel (DENY): rule 7");
    const { shellHandle: catHandle } = await ok("shell_open", { sshHandle, command: "cat" });
    assert.equal(await refused("shell_write", { shellHandle: catHandle, data: "id" }), "Command denied by Covrel (DENY): rule 7");
    const assessed = (await requests("/api/v1/executions/assess")).map((r) => JSON.parse(r.body));
    assert.deepEqual(assessed.map((b) => b.command), ["echo covrel", "id", "cat", "id"]);
    assert.equal(assessed[0].sessionId, expectShellHandle);
    assert.equal(assessed[0].context.persistentShell, true);
    assert.equal(assessed[0].context.targetPort, session.peers.port);
    await ok("sftp_open", { sshHandle });
    assert.equal((await requests("/api/v1/executions/assess")).length, 4, "sftp_open is not assessed");
  });

  test("a bad reply from the service refuses the command and never hangs it", async () => {
    const { sshHandle } = await ok("ssh_connect", login());
    await control({ executionReplies: [
      { status: 200, body: "{not json" },
      { status: 200, body: "x".repeat(1100000) },
      { status: 302, headers: { Location: "/elsewhere" }, body: "" },
    ] });
    for (let i = 0; i < 3; ++i) {
      const started = Date.now();
      const text = await refused("ssh_exec", { sshHandle, command: "id" });
      assert.match(text, /^Covrel verification failed; execution denied: /);
      assert.ok(Date.now() - started < 10000);
    }
    assert.equal((await requests("/elsewhere")).length, 0, "the redirect is not followed");
  });

  test("a report refused three times is logged once and not tried a fourth time", async () => {
    const { sshHandle } = await ok("ssh_connect", login());
    await control({ clearRequests: true, executionReplies: [execution("ALLOW", { body: { ...execution("ALLOW").body, executionId: "e-500" } })],
      resultReplies: [{ status: 500 }, { status: 500 }, { status: 500 }, { status: 500 }] });
    await ok("ssh_exec", { sshHandle, command: "true" });
    await waitFor(() => serverLog.includes("Failed to report outcome for execution e-500"),
      "the failed report in the log", 15_000);
    assert.equal((await requests("/api/v1/executions/e-500/result")).length, 3);
    assert.equal(serverLog.split("Failed to report outcome for execution e-500").length - 1, 1);
  });

  test("deregistering reports the service's real answer", async () => {
    await control({ revokeStatus: 500 });
    assert.equal(await refused("covrel_deregister", { serverUrl: fake.url }),
      "covrel_deregister failed: the Covrel server answered HTTP 500; the device was not removed and the local registration is kept");
    await control({ revokeStatus: null });
    assert.deepEqual(await ok("covrel_deregister", { serverUrl: fake.url }), { status: "success", httpStatus: 204 });
    const { registrations } = await ok("covrel_status", { serverUrl: fake.url });
    assert.deepEqual(registrations, [{ server: fake.url, default: true, registered: false }]);
    assert.deepEqual(await ok("covrel_status", {}), { registrations: [] }, "only servers with credentials are listed");
    // Every assessed call is refused from then on, with the Covrel remedy, not another service's.
    assert.equal(await refused("ssh_connect", login()), "Covrel connection verification failed; connection denied: " +
      `DPoP key not found for ${fake.url} - enrol on the setup page or run covrel_register first`);
    // A removed default still judges: the agent cannot put its own server in its place.
    assert.match(await refused("covrel_register", { serverUrl: fake.url.replace("127.0.0.1", "localhost") }),
      /^covrel_register failed: This node's commands are assessed by its default Covrel server /);
  });
});

// With Covrel switched off every call is allowed and nothing is asked.
describe("Covrel off", () => {
  const off = toolsetSession("sdk-covrel-off-test", {
    prepare: async () => ({ env: { MCP_FERNWICK_CA_FILE: fake?.caFile ?? "", MCP_ALLOW_INSECURE_TLS: null } }),
    makeTransport: (s, env) => realProgram ? programSession(s, env, ["--no-covrel"]) : new StdioClientTransport({
      command: process.env.TOLVANE_MCP_COVREL_SERVER,
      args: ["--state-dir", s.state, "--covrel-dir", join(s.state, "covrel"), "--no-covrel"],
      env,
      stderr: "inherit",
    }),
  });

  test("connections and commands run without a request to Covrel", async () => {
    await control({ clearRequests: true, connectionDefault: { status: 200, body: { decision: "DENY" } } });
    const { sshHandle } = await off.ok("ssh_connect", {
      host: off.peers.host, port: off.peers.port, username: off.peers.testUser, password: off.peers.testUserPassword,
      connectTimeoutMs: 10000, fernwickEnabled: false,
    });
    assert.equal((await off.ok("ssh_exec", { sshHandle, command: "echo free" })).stdout.trim(), "free");
    assert.deepEqual(JSON.parse(await controlRequest("GET", "/_requests")), []);
  });
});
