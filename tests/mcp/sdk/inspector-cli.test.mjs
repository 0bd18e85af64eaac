// The MCP Inspector's command-line mode against the real tolvane-mcp over stdio, as a developer
// checks a server by hand: the tool list, a call of get_version and a confirmed delete. The
// Inspector is pinned in tests/package.json and run from tests/node_modules (never fetched) on the
// Node.js this test runs on, the one pinned beside it; the program comes from TOLVANE_MCP_PROGRAM
// and runs with a home directory of its own and without update checks.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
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
const catalogue = JSON.parse(readFileSync(join(testsDir, "data", "mcp", "tool-catalogue.json"), "utf8"));

// Runs the Inspector's CLI with the method's arguments; answers its exit code and both outputs.
function run(...methodArgs) {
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
    child.on("close", (code) => resolve({ code, out, err }));
  });
}

// The parsed standard output of a run that succeeded.
async function inspect(...methodArgs) {
  const { code, out, err } = await run(...methodArgs);
  if (code !== 0) throw new Error(`the Inspector ended with ${code}: ${err}`);
  // An Inspector that could not run on this Node.js may still exit with 0: no answer fails.
  try {
    return JSON.parse(out);
  } catch {
    throw new Error(`the Inspector gave no JSON answer (exit 0): ${out}${err}`);
  }
}

test("the Inspector lists the whole tool set", async () => {
  const { tools } = await inspect("--method", "tools/list");
  assert.deepEqual(tools.map((t) => t.name), catalogue.map((t) => t.name));
  for (const tool of tools) assert.equal(tool.inputSchema.type, "object", tool.name);
});

test("the Inspector calls get_version", async () => {
  const result = await inspect("--method", "tools/call", "--tool-name", "get_version");
  assert.equal(result.isError, false);
  assert.match(result.structuredContent.currentVersion, /\S/);
  assert.equal(result.structuredContent.availableVersion, null);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
});

// The Inspector turns --tool-arg texts into the types the schema declares, so the declared
// boolean "confirm" arrives as the JSON true the delete gate asks for. Each Inspector call is a
// program of its own with no SFTP client open, so a confirmed call passes the gate and reaches the
// handler, which knows no such handle.
test("the Inspector confirms a delete with --tool-arg confirm=true", async () => {
  const call = (...args) => inspect("--method", "tools/call", "--tool-name", "sftp_rm", "--tool-arg",
    "sftpHandle=sftp-none", "--tool-arg", "path=/tmp/none", ...args);
  for (const unconfirmed of [[], ["--tool-arg", "confirm=false"]]) {
    const asked = await call(...unconfirmed);
    assert.equal(asked.isError, false);
    assert.equal(asked.structuredContent.approved, false);
    assert.equal(asked.structuredContent.next, 'Call again with "confirm": true to continue.');
  }
  // The Inspector ends with its own code when a tool answers an error, as the handler does here.
  const confirmed = await run("--method", "tools/call", "--tool-name", "sftp_rm", "--tool-arg", "sftpHandle=sftp-none",
    "--tool-arg", "path=/tmp/none", "--tool-arg", "confirm=true");
  assert.notEqual(confirmed.code, 0, confirmed.out);
  assert.match(confirmed.err, /returned isError:true/);
  assert.doesNotMatch(confirmed.out + confirmed.err, /approved|Confirmation required/);
});
