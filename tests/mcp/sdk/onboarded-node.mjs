// The real tolvane-ssh-mcp-cov program (from TOLVANE_MCP_COV_PROGRAM) started in HTTP mode with a
// home directory of its own and its standard error in a file, then onboarded with Covrel (our fake
// Covrel server, started with Debian's python3) through the setup API, as the operator's browser
// would, for tests in which an agent holding the node's local token attacks the node itself.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { onFreePort, waitFor } from "./proxy-tunnel.mjs";

const script = (name) => fileURLToPath(new URL(`../../scripts/${name}`, import.meta.url));

// `token` is the node's local token; the processes started go on `children`. `prepare(state)` runs
// before anything starts and may answer { logFile, cwd, env }: where the log goes (default
// logs/node.log in the state), the node's working directory (default the state) and environment
// variables beside the usual ones. After `start`, the answer's covrel, node, port, logFile and
// home name what was started.
export function onboardedNode({ token, children, prepare = () => ({}) }) {
  const program = process.env.TOLVANE_MCP_COV_PROGRAM;
  assert.ok(program, "TOLVANE_MCP_COV_PROGRAM names the tolvane-ssh-mcp-cov program");
  const it = { covrel: undefined, node: undefined, port: undefined, logFile: undefined, home: undefined };

  it.fakeRequest = (path, body) =>
    new Promise((resolve, reject) => {
      const req = httpsRequest(new URL(path, it.covrel.url), {
        method: "POST", ca: readFileSync(it.covrel.caFile), headers: { "Content-Type": "application/json" },
      }, (res) => {
        res.resume();
        res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`${path}: ${res.statusCode}`))));
      });
      req.on("error", reject);
      req.end(JSON.stringify(body));
    });

  // Covrel answers every command from now on with a denial, whose reason is "never".
  it.denyEveryCommand = () =>
    it.fakeRequest("/_control", { executionDefault: { status: 200, expiresInSeconds: 60,
      body: { assessmentId: "d", decision: "DENY", risk: "HIGH", analysisStatus: "COMPLETE", reason: "never" } } });

  // The operator's setup page, as its browser sends requests from the node's own origin.
  it.setupRequest = (method, path, body, cookie) =>
    new Promise((resolve, reject) => {
      const port = it.port;
      const headers = { Origin: `http://127.0.0.1:${port}`, "Content-Type": "application/json" };
      if (cookie) headers.Cookie = cookie;
      const req = httpRequest({ host: "127.0.0.1", port, path, method, headers }, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text ? JSON.parse(text) : null }));
      });
      req.on("error", reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });

  // A setup session claimed with `setupKey` finds setup completed with Covrel, as the operator left it.
  it.assertSetupUnchanged = async (setupKey) => {
    const claim = await it.setupRequest("POST", "/setup/api/session", { setupKey });
    const cookie = claim.headers["set-cookie"][0].split(";")[0];
    const status = await it.setupRequest("GET", "/setup/api/status", undefined, cookie);
    assert.equal(status.body.completed, true);
    assert.equal(status.body.capabilities.covrel, true);
  };

  // Starts and onboards the node and answers the agent's transport, with the local token.
  it.start = async (s) => {
    const state = s.state;
    const { logFile = join(state, "logs", "node.log"), cwd = state, env = {} } = prepare(state);
    it.home = join(state, "home");
    mkdirSync(it.home);
    it.covrel = await new Promise((resolve, reject) => {
      const child = spawn("/usr/bin/python3", ["-u", script("fake_covrel.py"), "--dir", join(state, "covrel")],
        { stdio: ["pipe", "pipe", "inherit"] });
      children.push(child);
      let seen = "";
      child.stdout.on("data", (chunk) => {
        seen += chunk;
        if (seen.includes("\n")) resolve(JSON.parse(seen.slice(0, seen.indexOf("\n"))));
      });
      child.on("exit", (code) => reject(new Error(`the fake Covrel server ended with ${code}`)));
    });
    it.logFile = logFile;
    mkdirSync(dirname(logFile), { recursive: true });
    // Onboarding needs a port given: the node is started again on another when it finds the port
    // taken, each start judged by its own part of the log.
    const setupKey = await onFreePort(async (free) => {
      it.port = free;
      const from = readFileSync(logFile, { encoding: "utf8", flag: "a+" }).length;
      const log = openSync(logFile, "a");
      const node = spawn(program, ["--mode", "http", "--onboarding", "--port", String(free)], {
        cwd,
        stdio: ["ignore", log, log],
        env: { PATH: process.env.PATH, HOME: it.home, MCP_TOKEN: token, MCP_UPDATE_CHECK: "off",
          MCP_FERNWICK_CA_FILE: it.covrel.caFile, TOLVANE_KNOWN_HOSTS: join(state, "known_hosts"), ...env },
      });
      closeSync(log);
      children.push(node);
      it.node = node;
      return waitFor(() => {
        const text = readFileSync(logFile, "utf8").slice(from);
        if (node.exitCode !== null) assert.fail(`the node ended before it served:\n${text}`);
        const match = /Local setup URL: http:\/\/127\.0\.0\.1:\d+\/setup#([A-Za-z0-9_-]+)\r?\n/.exec(text);
        return match && /Serving MCP over HTTP at /.test(text) ? match[1] : null;
      }, "the node's start");
    });

    const session = await it.setupRequest("POST", "/setup/api/session", { setupKey });
    assert.equal(session.status, 200);
    const cookie = session.headers["set-cookie"][0].split(";")[0];
    const post = async (path, body = {}) => {
      const answer = await it.setupRequest("POST", path, { ...body, csrf: session.body.csrf }, cookie);
      assert.equal(answer.status, 200, `${path}: ${JSON.stringify(answer.body)}`);
      return answer.body;
    };
    await post("/setup/api/capabilities", { covrel: true, pellix: false });
    await post("/setup/api/cov/start", { server: it.covrel.url });
    await waitFor(async () => (await post("/setup/api/cov/poll")).ready, "the Covrel approval");
    const status = await it.setupRequest("GET", "/setup/api/status", undefined, cookie);
    assert.equal(status.body.completed, true, JSON.stringify(status.body));
    assert.equal(status.body.capabilities.covrel, true);
    return new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${it.port}/mcp`), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
  };
  return it;
}

// After denyEveryCommand, a command over `sshHandle` that would make `marker` is refused with
// Covrel's denial and never runs on the target; the connection is closed.
export async function assertDeniedNeverRuns({ ok, refused }, sshHandle, marker) {
  assert.equal(await refused("ssh_exec", { sshHandle, command: `touch ${marker}` }),
    "Command denied by Covrel (DENY): never");
  assert.equal(existsSync(marker), false, "the command did not run");
  await ok("ssh_close", { sshHandle });
}
