// The MCP conformance suite (pinned by tests/package-lock.json) against the real tolvane-mcp
// program in HTTP mode, all its server scenarios in one process, as a reviewer runs it. The
// scenarios that need the suite's own reference tools, prompts and resources are listed in
// tests/data/mcp/conformance-baseline.yml; every other one must pass, and the whole run must end
// well inside its time limit (held streams of earlier scenarios once stalled later ones).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const program = process.env.TOLVANE_MCP_PROGRAM;
const testsDir = fileURLToPath(new URL("../..", import.meta.url));
const suite = join(testsDir, "node_modules", "@modelcontextprotocol", "conformance", "dist", "index.js");
const baseline = join(testsDir, "data", "mcp", "conformance-baseline.yml");

function startProgram(home) {
  const env = { ...process.env, HOME: home };
  for (const variable of Object.keys(env)) if (variable.startsWith("MCP_")) delete env[variable];
  // No token source: the program serves the loopback host only, which is what the suite reaches.
  const child = spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"], {
    stdio: ["ignore", "inherit", "pipe"], env,
  });
  const url = new Promise((resolve, reject) => {
    let seen = "";
    child.stderr.on("data", (chunk) => {
      seen += chunk;
      const served = /Serving MCP over HTTP at (\S+)/.exec(seen);
      if (served) resolve(served[1]);
    });
    child.on("exit", (code) => reject(new Error(`tolvane-mcp ended with ${code} before serving: ${seen}`)));
  });
  return { child, url };
}

function run(command, args, limitMillis) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (chunk) => { output += chunk; });
  child.stderr.on("data", (chunk) => { output += chunk; });
  const timer = setTimeout(() => child.kill("SIGKILL"), limitMillis);
  return once(child, "exit").then(([code, signal]) => {
    clearTimeout(timer);
    return { code, signal, output };
  });
}

test("every server scenario of the conformance suite passes or is a listed by-design failure", async () => {
  assert.ok(program, "TOLVANE_MCP_PROGRAM names the tolvane-mcp program");
  const home = mkdtempSync(join(tmpdir(), "mcp-conformance-"));
  const { child, url } = startProgram(home);
  try {
    const endpoint = await url;
    const started = Date.now();
    const result = await run(process.execPath,
      [suite, "server", "--url", endpoint, "--suite", "active", "--expected-failures", baseline,
        "-o", join(home, "results")], 240_000);
    const took = Date.now() - started;
    assert.equal(result.signal, null, `the suite did not finish within 240 s:\n${result.output}`);
    assert.equal(result.code, 0, `unexpected failures or a stale baseline:\n${result.output}`);
    assert.match(result.output, /Baseline check passed/, result.output);
    assert.match(result.output, /server-initialize: \d+ passed, 0 failed/);
    assert.match(result.output, /tools-list: \d+ passed, 0 failed/);
    assert.match(result.output, /dns-rebinding-protection: \d+ passed, 0 failed/);
    process.stderr.write(`conformance suite: ${took} ms\n`);
  } finally {
    const exited = once(child, "exit");
    child.kill("SIGTERM");
    const [code] = await exited;
    rmSync(home, { recursive: true, force: true });
    assert.equal(code, 0, "tolvane-mcp ends with 0 on SIGTERM");
  }
});
