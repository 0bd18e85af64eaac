// The pieces of a callback-link test through the real tolvane-ssh-mcp-cov program: the stand-in
// cloud proxy (tests/scripts/stand_in_proxy.py, paramiko) that accepts the node's outbound link
// and, with its "forward" step, carries a local port of its own to the node's MCP endpoint over
// "direct-tcpip" channels, as `ssh -L` would; the node program itself with its log; the callback
// configuration file; the test peers (a local sshd and its account); an SDK client; and the
// process figures of a running program. Every peer listens on 127.0.0.1 and is stopped by the test.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { chmodSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const scripts = fileURLToPath(new URL("../../scripts/", import.meta.url));
const PYTHON = "/usr/bin/python3";

export const sleep = (millis) => new Promise((resolve) => setTimeout(resolve, millis));

// Polls `probe` until it answers something truthy; fails with `what` after the deadline.
export async function waitFor(probe, what, millis = 60000) {
  const deadline = Date.now() + millis;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    await sleep(50);
  }
}

// Ends the test's child processes, last started first: standard input closed, then SIGTERM, each
// awaited; those already gone are skipped.
export async function stopChildren(children) {
  for (const child of children.reverse()) {
    if (child.exitCode !== null || child.signalCode !== null) continue;
    const exited = once(child, "exit");
    if (child.stdin) child.stdin.end();
    child.kill("SIGTERM");
    await exited;
  }
}

// Distinct ports of 127.0.0.1 that are free when chosen, and only then: a program told one binds
// it later, and another test may bind it first. A program that can bind port 0 and say the port
// it got needs none; one that must be told its port is started through onFreePorts.
export async function freePorts(count) {
  const probes = [];
  for (let i = 0; i < count; i++) {
    const probe = createServer();
    probe.listen(0, "127.0.0.1");
    await once(probe, "listening");
    probes.push(probe);
  }
  const ports = probes.map((probe) => probe.address().port);
  for (const probe of probes) {
    probe.close();
    await once(probe, "close");
  }
  return ports;
}

export async function freePort() {
  return (await freePorts(1))[0];
}

// Runs `start(ports)` with `count` free ports and answers what it answers; when it fails because
// one of them was taken meanwhile (its failure says "Address already in use", as the programs and
// peers do when their bind fails), it runs again on other ports, up to five times in all. `start`
// must stop what it started before it fails.
export async function onFreePorts(count, start) {
  for (let attempt = 1; ; attempt++) {
    const ports = await freePorts(count);
    try {
      return await start(ports);
    } catch (failure) {
      if (attempt >= 5 || !/Address already in use/.test(String(failure?.message ?? failure))) throw failure;
    }
  }
}

export async function onFreePort(start) {
  return onFreePorts(1, ([port]) => start(port));
}

// An OpenSSH key pair made by ssh-keygen: { privateKey, publicLine }.
export function makeKey(dir, name, type = "ed25519") {
  const path = join(dir, name);
  execFileSync("ssh-keygen", ["-q", "-t", type, "-N", "", "-C", name, "-f", path]);
  return { privateKey: path, publicLine: readFileSync(`${path}.pub`, "utf8").trim() };
}

// Writes an enabled, owner-only callback configuration file and answers its path. `additional`
// lists further endpoints as { port, path }.
export function writeCallbackConfig(dir, { proxyPort, mcpPort, cloudPublicLine, credential, nodeId, serviceId,
  path = "/mcp", additional = [] }) {
  const lines = [
    "enabled=true", `nodeId=${nodeId}`, `serviceId=${serviceId}`, "callbackHost=127.0.0.1",
    `callbackPort=${proxyPort}`, `cloudPublicKey=${cloudPublicLine}`, `remoteMcpBearerCredential=${credential}`,
    "mcpEndpointHost=127.0.0.1", `mcpEndpointPort=${mcpPort}`, `mcpEndpointPath=${path}`,
    `stateDirectory=${join(dir, "link")}`, `additionalMcpEndpointCount=${additional.length}`,
  ];
  additional.forEach((endpoint, index) => {
    const prefix = `additionalMcpEndpoint.${index + 1}.`;
    lines.push(`${prefix}host=127.0.0.1`, `${prefix}port=${endpoint.port}`, `${prefix}path=${endpoint.path}`);
  });
  const file = join(dir, "callback.properties");
  writeFileSync(file, `${lines.join("\n")}\n`, { mode: 0o600 });
  chmodSync(file, 0o600);
  return file;
}

// Lines of a child's output as they arrive, each with the time it arrived.
class LineLog {
  constructor(stream, echo) {
    this.lines = [];
    this.text = "";
    let partial = "";
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      this.text += chunk;
      if (echo) echo.write(chunk);
      partial += chunk;
      const parts = partial.split("\n");
      partial = parts.pop();
      for (const line of parts) this.lines.push({ at: Date.now(), text: line.replace(/\r$/, "") });
    });
  }

  matching(pattern) {
    return this.lines.filter((line) => pattern.test(line.text));
  }
}

// One run of the stand-in proxy. `steps` is a step list, or a list of step lists (one for each
// of `connections` accepted connections); `port` fixes the listening port.
export class StandInProxy {
  static async start(dir, steps, { connections = 1, port, name = "stand-in-proxy" } = {}) {
    const stepsFile = join(dir, `${name}-${Date.now()}-steps.json`);
    writeFileSync(stepsFile, JSON.stringify(steps));
    const args = ["-u", "-W", "ignore", join(scripts, "stand_in_proxy.py"), "--steps", stepsFile,
      "--connections", String(connections)];
    if (port) args.push("--port", String(port));
    const proxy = new StandInProxy();
    proxy.child = spawn(PYTHON, args, { stdio: ["ignore", "pipe", "pipe"] });
    proxy.out = new LineLog(proxy.child.stdout);
    proxy.err = new LineLog(proxy.child.stderr);
    proxy.exited = once(proxy.child, "exit");
    const listening = await waitFor(() => proxy.out.matching(/^listening on /)[0] ?? proxy.child.exitCode !== null,
      "the stand-in proxy to listen", 20000);
    assert.ok(listening !== true, `the stand-in proxy ended before it listened: ${proxy.err.text}`);
    proxy.port = Number(/:(\d+)$/.exec(listening.text)[1]);
    return proxy;
  }

  log() {
    return `${this.out.text}${this.err.text}`;
  }

  // Every "RESULT <json>" line so far, in order.
  results() {
    return this.out.matching(/^RESULT /).map((line) => JSON.parse(line.text.slice(7)));
  }

  // The results of connection `index` (its "hostkey" result first).
  connection(index) {
    const found = [];
    let current = -1;
    for (const line of this.out.lines) {
      const started = /^CONNECTION (\d+)$/.exec(line.text);
      if (started) current = Number(started[1]);
      else if (current === index && line.text.startsWith("RESULT ")) found.push(JSON.parse(line.text.slice(7)));
    }
    return found;
  }

  // Waits for connection `index` to have printed `count` results and answers them.
  async awaitConnection(index, count, millis = 60000) {
    return waitFor(() => {
      const found = this.connection(index);
      if (found.length >= count) return found;
      if (this.child.exitCode !== null) assert.fail(`the stand-in proxy ended early:\n${this.log()}`);
      return null;
    }, () => `${count} results of connection ${index}:\n${this.log()}`, millis);
  }

  async awaitDone(millis = 120000) {
    await waitFor(() => this.out.matching(/^DONE$/).length > 0 || this.child.exitCode !== null,
      () => `the stand-in proxy to finish:\n${this.log()}`, millis);
    assert.ok(this.out.matching(/^DONE$/).length > 0, `the stand-in proxy failed:\n${this.log()}`);
  }

  async kill(signal = "SIGKILL") {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    await this.exited;
  }
}

// The tolvane-ssh-mcp-cov program in HTTP mode on 127.0.0.1 and `port`, started in `dir` (its
// home and working directory, where "logging.properties" turns the library log's INFO lines on so
// that the link's lines can be read), with its log kept. `covrel` is the Covrel option given
// ("--no-covrel" unless told; null gives none, as an onboarded node wants), `args` further options.
export class NodeProgram {
  static async start(program, dir, { port, config, covrel = "--no-covrel", args = [], env = {} }) {
    writeFileSync(join(dir, "logging.properties"), "tolvane.log.console=true\ntolvane.log.console.level=INFO\n");
    const argv = ["--mode", "http", "--host", "127.0.0.1", "--port", String(port), ...(covrel ? [covrel] : []), ...args];
    if (config) argv.push("--pellix-callback-config", config);
    const own = { PATH: process.env.PATH, HOME: dir, MCP_UPDATE_CHECK: "off", ...env };
    for (const name of ["ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TOLVANE_KNOWN_HOSTS"])
      if (process.env[name] !== undefined && own[name] === undefined) own[name] = process.env[name];
    const node = new NodeProgram();
    node.port = port;
    node.url = `http://127.0.0.1:${port}/mcp`;
    node.child = spawn(program, argv, { cwd: dir, stdio: ["ignore", "pipe", "pipe"], env: own });
    node.out = new LineLog(node.child.stdout);
    node.log = new LineLog(node.child.stderr);
    node.exited = once(node.child, "exit");
    let failure;
    node.child.on("error", (error) => (failure = error));
    await waitFor(() => node.log.text.includes("Serving MCP over HTTP at ") || node.child.exitCode !== null || failure,
      "the node to serve", 60000);
    assert.ok(!failure, `the node did not start: ${failure}`);
    assert.equal(node.child.exitCode, null, `the node ended before it served:\n${node.log.text}`);
    return node;
  }

  get pid() {
    return this.child.pid;
  }

  // Log lines of the node matching `pattern`, each with its own time stamp in milliseconds.
  lines(pattern) {
    return this.log.matching(pattern).map((line) => ({ ...line, stamp: logStamp(line.text) }));
  }

  // Waits until at least `count` lines match and answers them.
  async awaitLines(pattern, count = 1, millis = 60000) {
    return waitFor(() => {
      assert.equal(this.child.exitCode, null, `the node ended:\n${this.log.text}`);
      const found = this.lines(pattern);
      return found.length >= count ? found : null;
    }, () => `${count} node lines ${pattern}:\n${this.log.text.slice(-4000)}`, millis);
  }

  // Stops the node by SIGTERM, as a service manager would; answers its exit code.
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.child.exitCode;
    this.child.kill("SIGTERM");
    const [code] = await this.exited;
    return code;
  }
}

const MONTHS = { Jan: 0, Feb: 1, Mar: 2, Apr: 3, May: 4, Jun: 5, Jul: 6, Aug: 7, Sep: 8, Oct: 9, Nov: 10, Dec: 11 };

// The time stamp a log line starts with ("29 Dec 2026 00:20:24,912"), in milliseconds (UTC).
export function logStamp(text) {
  const m = /^(\d{2}) (\w{3}) (\d{4}) (\d{2}):(\d{2}):(\d{2}),(\d{3})/.exec(text);
  if (!m) return undefined;
  return Date.UTC(Number(m[3]), MONTHS[m[2]], Number(m[1]), Number(m[4]), Number(m[5]), Number(m[6]), Number(m[7]));
}

// The test peers program (a local sshd and its account): { peers, stop }.
export async function startTestPeers(program) {
  assert.ok(program, "TOLVANE_MCP_TEST_PEERS names the test peers program");
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  const out = new LineLog(child.stdout);
  const first = await waitFor(() => out.lines[0] ?? (child.exitCode !== null ? "ended" : null), "the test peers", 60000);
  assert.notEqual(first, "ended", "the test peers ended before they were ready");
  const exited = once(child, "exit");
  return {
    peers: JSON.parse(first.text),
    stop: async () => {
      child.stdin.end();
      await exited;
    },
  };
}

// An SDK client over streamable HTTP to `url`, with `token` as the bearer.
export async function mcpClient(url, token, name = "callback-link-test") {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// The structured answer of a successful tool call; fails with the tool's text otherwise.
export async function callOk(client, tool, args) {
  const result = await client.callTool({ name: tool, arguments: args });
  assert.equal(result.isError, false, `${tool}: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}

// The agent's view through `url`: the tool list, and a command run on the test peers' sshd
// (`peers` as startTestPeers answers them).
export async function agentThrough(url, token, peers) {
  const client = await mcpClient(url, token);
  try {
    const { tools } = await client.listTools();
    for (const name of ["ssh_connect", "ssh_exec"]) assert.ok(tools.some((tool) => tool.name === name), name);
    const { sshHandle } = await callOk(client, "ssh_connect", {
      host: peers.host, port: peers.port, username: peers.username, privateKeyPath: peers.keyPath,
    });
    const exec = await callOk(client, "ssh_exec", { sshHandle, command: "echo through-the-link; exit 3" });
    assert.equal(exec.stdout, "through-the-link\n");
    assert.equal(exec.exitCode, 3);
    await callOk(client, "ssh_close", { sshHandle });
  } finally {
    await client.close();
  }
}

// Threads (with their names), open descriptors and resident memory (KiB) of a running process.
export function processFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const tasks = readdirSync(`/proc/${pid}/task`);
  const names = tasks.map((task) => {
    try {
      return readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim();
    } catch {
      return "(ended)";
    }
  });
  return {
    threads: tasks.length,
    names: names.sort(),
    fds: readdirSync(`/proc/${pid}/fd`).length,
    rssKiB: Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]),
  };
}
