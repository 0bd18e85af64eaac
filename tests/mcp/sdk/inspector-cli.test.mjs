// The MCP Inspector's command-line mode against the real tolvane-mcp over stdio, as a developer
// checks a server by hand: the tool list and a call of get_version. The Inspector is pinned in
// tests/package.json and run from tests/node_modules (never fetched) on the Node.js this test runs
// on, the one pinned beside it; the program comes from TOLVANE_MCP_PROGRAM and runs with a home
// directory of its own and without update checks.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";

const program = process.env.TOLVANE_MCP_PROGRAM;
assert.ok(program, "TOLVANE_MCP_PROGRAM names the tolvane-mcp program");
const testsDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const inspector = join(testsDir, "node_modules", "@modelcontextprotocol", "inspector", "clients", "launcher", "build",
  "index.js");
const home = mkdtempSync(join(tmpdir(), "mcp-inspector-"));
after(() => rmSync(home, { recursive: true, force: true }));

// Runs the Inspector's CLI with the method's arguments; answers its parsed standard output.
function inspect(...methodArgs) {
  const env = { ...process.env, HOME: home };
  for (const variable of Object.keys(env)) if (variable.startsWith("MCP_")) delete env[variable];
  const child = spawn(process.execPath, [inspector, "--cli", program, "--no-update-check", ...methodArgs],
    { cwd: testsDir, env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (err += chunk));
  return new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("close", (code) => {
      if (code !== 0) return reject(new Error(`the Inspector ended with ${code}: ${err}`));
      // An Inspector that could not run on this Node.js may still exit with 0: no answer fails.
      try {
        resolve(JSON.parse(out));
      } catch {
        reject(new Error(`the Inspector gave no JSON answer (exit 0): ${out}${err}`));
      }
    });
  });
}

test("the Inspector lists the whole tool set", async () => {
  const { tools } = await inspect("--method", "tools/list");
  assert.equal(tools.length, 62);
  const names = tools.map((t) => t.name);
  for (const name of ["get_version", "ssh_connect", "ssh_exec", "sftp_rm", "tunnel_open_local", "socket_open"]) {
    assert.ok(names.includes(name), name);
  }
  for (const tool of tools) assert.equal(tool.inputSchema.type, "object", tool.name);
});

test("the Inspector calls get_version", async () => {
  const result = await inspect("--method", "tools/call", "--tool-name", "get_version");
  assert.equal(result.isError, false);
  assert.match(result.structuredContent.currentVersion, /\S/);
  assert.equal(result.structuredContent.availableVersion, null);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
});
