// First-run onboarding of the real tolvane-ssh-mcp-cov program as an agent and an operator meet
// it: the MCP TypeScript SDK's client over streamable HTTP with the node's local token, tool calls
// refused until setup is complete, the operator's claim with the key from the logged setup
// address and the choice of no capability, then the same calls reaching their handlers. The
// program comes from TOLVANE_MCP_COV_PROGRAM; it runs with a home directory of its own.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { onFreePort } from "./proxy-tunnel.mjs";

const program = process.env.TOLVANE_MCP_COV_PROGRAM;
assert.ok(program, "TOLVANE_MCP_COV_PROGRAM names the tolvane-ssh-mcp-cov program");

const TOKEN = `local-${randomBytes(16).toString("hex")}`;
const INCOMPLETE = "Node onboarding is incomplete; tool execution is denied";
const home = mkdtempSync(join(tmpdir(), "sdk-node-onboarding-"));
let node;
let log = "";
let port;
let setupKey;

// One request to the setup API, as the setup page sends it from the node's own origin.
function setupPost(path, body, cookie) {
  return new Promise((resolve, reject) => {
    const headers = { "Content-Type": "application/json", Origin: `http://127.0.0.1:${port}` };
    if (cookie) headers.Cookie = cookie;
    const req = request({ host: "127.0.0.1", port, path, method: "POST", headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (text += chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text ? JSON.parse(text) : null }));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

async function connect(token) {
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "node-onboarding-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

before(async () => {
  // Onboarding needs a port given: the node is started again on another when it finds the port
  // taken.
  await onFreePort(async (free) => {
    port = free;
    log = "";
    // The token is given, so the test knows the local token before setup shows it; onboarding is
    // asked for explicitly, as a token alone would turn it off.
    node = spawn(program, ["--mode", "http", "--onboarding", "--port", String(port)], {
      stdio: ["ignore", "ignore", "pipe"],
      env: { PATH: process.env.PATH, HOME: home, MCP_TOKEN: TOKEN, MCP_UPDATE_CHECK: "off" },
    });
    node.stderr.setEncoding("utf8");
    setupKey = await new Promise((resolve, reject) => {
      node.stderr.on("data", (chunk) => {
        log += chunk;
        const match = /Local setup URL: http:\/\/127\.0\.0\.1:(\d+)\/setup#([A-Za-z0-9_-]+)\n/.exec(log);
        if (match && /Serving MCP over HTTP at /.test(log)) {
          assert.equal(Number(match[1]), port);
          resolve(match[2]);
        }
      });
      node.on("exit", (code) => reject(new Error(`the node ended with ${code} before serving:\n${log}`)));
    });
  });
});

after(async () => {
  if (node && node.exitCode === null) {
    const exited = once(node, "exit");
    node.kill("SIGTERM");
    const [code] = await exited;
    assert.equal(code, 0, log);
  }
  // Nothing the node logged carries its token.
  assert.ok(!log.includes(TOKEN), log);
  rmSync(home, { recursive: true, force: true });
});

test("another token is refused and the state directory is owner-only", async () => {
  await assert.rejects(connect("not-the-token"), /401|Unauthorized/);
  assert.equal(statSync(join(home, ".tolvane-ssh-mcp-cov")).mode & 0o777, 0o700);
});

test("the agent sees the version the program's --version prints", async () => {
  const printed = execFileSync(program, ["--version"], { encoding: "utf8", env: { PATH: process.env.PATH, HOME: home } });
  const client = await connect(TOKEN);
  const server = client.getServerVersion();
  await client.close();
  assert.equal(`${server.version}\n`, printed);
  assert.notEqual(server.version, "DEV_VERSION", "the build records its version");
});

test("gated tools wait for setup; after the operator chooses nothing they run", async () => {
  const client = await connect(TOKEN);
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  for (const name of ["ssh_exec", "ssh_connect", "covrel_register", "covrel_status"]) assert.ok(names.includes(name), name);

  const call = () => client.callTool({ name: "ssh_exec", arguments: { sshHandle: "none", command: "id" } });
  const refused = await call();
  assert.equal(refused.isError, true);
  assert.match(JSON.stringify(refused.content), new RegExp(INCOMPLETE));

  // The operator: a wrong key is refused, the logged one claims a session.
  assert.equal((await setupPost("/setup/api/session", { setupKey: "wrong" })).status, 401);
  const claim = await setupPost("/setup/api/session", { setupKey });
  assert.equal(claim.status, 200);
  const setCookie = claim.headers["set-cookie"][0];
  assert.match(setCookie, /^TOLVANE_NODE_SETUP=[^;]+; /);
  assert.match(setCookie, /Path=\/setup/);
  assert.match(setCookie, /HttpOnly/);
  assert.match(setCookie, /SameSite=Lax/);
  assert.doesNotMatch(setCookie, /Secure/);
  const cookie = setCookie.split(";")[0];
  const chosen = await setupPost("/setup/api/capabilities", { covrel: false, pellix: false, csrf: claim.body.csrf }, cookie);
  assert.equal(chosen.status, 200);
  assert.equal(chosen.body.completed, true);
  const connection = await setupPost("/setup/api/local-connection", { csrf: claim.body.csrf }, cookie);
  assert.deepEqual(connection.body, { url: `http://127.0.0.1:${port}/mcp`, bearerToken: TOKEN });

  const allowed = await call();
  assert.doesNotMatch(JSON.stringify(allowed.content), new RegExp(INCOMPLETE));
  await client.close();
});
