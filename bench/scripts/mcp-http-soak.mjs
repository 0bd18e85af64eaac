// A soak of the real tolvane-mcp program in HTTP mode: N MCP TypeScript SDK clients over
// streamable HTTP, each with its own SSH connection to a local sshd, run a mix of tools for M
// minutes (exec with a sha256 check, status, SFTP write and read back with a sha256 check, SFTP
// open and close, and now and then ssh_close and a new ssh_connect). Every few seconds it prints
// the server's RSS, threads and descriptors; then every client closes its SSH connection and its
// MCP session, and it goes on printing while the process settles, then stops it with SIGTERM.
// Not a timed test: it prints figures, and fails only when a call fails or a check does not hold.
//
//   node bench/scripts/mcp-http-soak.mjs --program build/release/src/mcp/app/tolvane-mcp \
//        --peers build/release/tests/mcp-test-peers [--clients 50] [--minutes 10] \
//        [--sample-seconds 10] [--settle-seconds 60] [--env NAME=VALUE ...]
//        [--launcher "heaptrack -o /tmp/soak"] [--end term|kill]
//
// With a launcher (a heap profiler) the figures are those of the program it starts. "--end kill"
// stops the program with SIGKILL instead, so a heap profiler reports as not freed exactly what the
// process still held after the clients left.
//
// The SDK comes from tests/node_modules (npm ci in tests/). Loopback only; mcp-test-peers needs
// root for its throw-away user, as the SDK tests do. The clients log in as that user, whose shell
// start-up is the system's skeleton: the figures are the server's, not those of a login's own
// start-up work (a version manager in root's .bashrc, say).
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const sdk = join(here, "..", "..", "tests", "node_modules", "@modelcontextprotocol", "sdk", "dist", "esm", "client");
const { Client } = await import(pathToFileURL(join(sdk, "index.js")).href);
const { StreamableHTTPClientTransport } = await import(pathToFileURL(join(sdk, "streamableHttp.js")).href);

function options() {
  const given = { clients: 50, minutes: 10, "sample-seconds": 10, "settle-seconds": 60, env: [], launcher: "", end: "term" };
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i += 2) {
    const name = args[i].replace(/^--/, "");
    if (!(name in given) && name !== "program" && name !== "peers") throw new Error(`unknown option ${args[i]}`);
    if (name === "env") given.env.push(args[i + 1]);
    else given[name] = args[i + 1];
  }
  if (!given.program || !given.peers) throw new Error("--program and --peers are required");
  return {
    program: resolve(given.program), peers: resolve(given.peers), clients: Number(given.clients),
    minutes: Number(given.minutes), sampleSeconds: Number(given["sample-seconds"]),
    settleSeconds: Number(given["settle-seconds"]), env: given.env,
    launcher: given.launcher.split(" ").filter((word) => word !== ""), end: given.end,
  };
}

const opts = options();
const TOKEN = `soak-${randomBytes(12).toString("hex")}`;
const state = mkdtempSync(join(tmpdir(), "mcp-http-soak-"));
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

function programEnv() {
  const env = { ...process.env, HOME: state, MCP_TOKEN: TOKEN, TOLVANE_KNOWN_HOSTS: join(state, "known_hosts") };
  for (const variable of Object.keys(env)) if (variable.startsWith("MCP_") && variable !== "MCP_TOKEN") delete env[variable];
  for (const pair of opts.env) {
    const at = pair.indexOf("=");
    env[pair.slice(0, at)] = pair.slice(at + 1);
  }
  return env;
}

function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
  return { rssMb: field("VmRSS") / 1024, threads: field("Threads"), fds: readdirSync(`/proc/${pid}/fd`).length };
}

const counts = { calls: 0, failed: 0, checks: 0, closes: 0 };
const failures = [];
let peak = { rssMb: 0 };

function sample(pid, phase, started) {
  const u = usage(pid);
  if (u.rssMb > peak.rssMb) peak = { ...u, at: (Date.now() - started) / 1000 };
  console.log(`${((Date.now() - started) / 1000).toFixed(0).padStart(5)} s  ${phase.padEnd(7)} ` +
    `RSS ${u.rssMb.toFixed(1).padStart(7)} MB  threads ${String(u.threads).padStart(4)}  fds ${String(u.fds).padStart(5)}  ` +
    `calls ${counts.calls}  failed ${counts.failed}  ssh_close ${counts.closes}`);
  return u;
}

async function startPeers() {
  const child = spawn(opts.peers, [], { stdio: ["pipe", "pipe", "inherit"] });
  const peers = await new Promise((resolvePeers, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const line = seen.indexOf("\n");
      if (line >= 0) resolvePeers(JSON.parse(seen.slice(0, line)));
    });
    child.on("exit", (code) => reject(new Error(`the test peers ended with ${code} before they were ready`)));
  });
  return { child, peers };
}

async function startServer() {
  const command = [...opts.launcher, opts.program, "--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"];
  const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "ignore", "pipe"], env: programEnv() });
  let log = "";
  const url = await new Promise((resolveUrl, reject) => {
    child.stderr.on("data", (chunk) => {
      log += chunk;
      const served = /Serving MCP over HTTP at (\S+)/.exec(log);
      if (served) resolveUrl(served[1]);
    });
    child.on("exit", (code) => reject(new Error(`tolvane-mcp ended with ${code} before serving: ${log}`)));
  });
  // Kept for the error lines at the end; the rest of the log is not needed.
  const errors = [];
  child.stderr.on("data", (chunk) => {
    for (const line of String(chunk).split("\n")) if (/ (ERROR|WARN) /.test(line) && errors.length < 50) errors.push(line);
  });
  return { child, url, errors, pid: programPid(child.pid) };
}

// The program's own process: the child itself, or the launcher's descendant running it.
function programPid(pid) {
  if (opts.launcher.length === 0) return pid;
  const name = opts.program.split("/").pop().slice(0, 15);
  const pending = [pid];
  while (pending.length > 0) {
    const next = pending.shift();
    if (readFileSync(`/proc/${next}/comm`, "utf8").trim() === name) return next;
    for (const task of readdirSync(`/proc/${next}/task`)) {
      const children = readFileSync(`/proc/${next}/task/${task}/children`, "utf8").trim();
      if (children !== "") pending.push(...children.split(" ").map(Number));
    }
  }
  throw new Error(`no ${name} process under the launcher`);
}

// One agent: its MCP session, its SSH connection and its own directory on the server's side.
class Agent {
  constructor(index, url, peers) {
    this.index = index;
    this.url = url;
    this.peers = peers;
    this.dir = join(state, `agent-${index}`);
  }

  async call(name, args) {
    counts.calls++;
    const result = await this.client.callTool({ name, arguments: args }, undefined, { timeout: 120_000 });
    if (result.isError) {
      counts.failed++;
      const what = args.command ? `${name} "${args.command}"` : name;
      if (failures.length < 20) failures.push(`${what} at ${((Date.now() - started) / 1000).toFixed(0)} s: ${result.content?.[0]?.text}`);
      throw new Error(`${what} failed`);
    }
    return result.structuredContent;
  }

  check(ok, what) {
    counts.checks++;
    if (!ok) {
      counts.failed++;
      if (failures.length < 20) failures.push(`check failed: ${what}`);
    }
  }

  async connect() {
    this.transport = new StreamableHTTPClientTransport(new URL(this.url), {
      requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
    });
    this.client = new Client({ name: `soak-${this.index}`, version: "1.0.0" });
    await this.client.connect(this.transport);
    await this.sshConnect();
  }

  async sshConnect() {
    const { host, port, testUser, testUserPassword } = this.peers;
    this.ssh = (await this.call("ssh_connect", { host, port, username: testUser, password: testUserPassword })).sshHandle;
    this.home ??= (await this.call("ssh_exec", { sshHandle: this.ssh, command: "pwd" })).stdout.trim();
  }

  // Handles belong to the server process, not to the session: a connection left open here would
  // stay among the descriptors counted after the clients leave. Its close may fail when the
  // connection has gone already; that is no failure of the round.
  async sshCloseQuietly() {
    if (!this.ssh) return;
    const sshHandle = this.ssh;
    this.ssh = undefined;
    await this.client.callTool({ name: "ssh_close", arguments: { sshHandle } }, undefined, { timeout: 120_000 })
      .then((result) => { if (!result.isError) counts.closes++; })
      .catch(() => {});
  }

  async round(n) {
    const sshHandle = this.ssh;
    const word = randomBytes(8).toString("hex");
    const exec = await this.call("ssh_exec", { sshHandle, command: `printf %s ${word} | sha256sum` });
    this.check(exec.stdout.startsWith(sha256(word)), "ssh_exec sha256");
    await this.call("ssh_status", { sshHandle });

    const bytes = randomBytes(16384 + (n % 8) * 8192);
    const { sftpHandle } = await this.call("sftp_open", { sshHandle, remotePath: this.home });
    const path = `agent-${this.index}.bin`;
    const written = await this.call("sftp_file_open", { sftpHandle, path, write: true, create: true, truncate: true });
    await this.call("sftp_file_write", { sftpFileHandle: written.sftpFileHandle, offset: 0, data: bytes.toString("base64") });
    await this.call("sftp_file_close", { sftpFileHandle: written.sftpFileHandle });
    const read = await this.call("sftp_file_open", { sftpHandle, path });
    const parts = [];
    for (let offset = 0; offset < bytes.length;) {
      const got = await this.call("sftp_file_read", { sftpFileHandle: read.sftpFileHandle, offset, length: 65536, base64: true });
      if (got.bytesRead <= 0) break;
      parts.push(Buffer.from(got.data, "base64"));
      offset += got.bytesRead;
    }
    await this.call("sftp_file_close", { sftpFileHandle: read.sftpFileHandle });
    this.check(sha256(Buffer.concat(parts)) === sha256(bytes), "SFTP write and read back sha256");
    const remote = await this.call("ssh_exec", { sshHandle, command: `sha256sum ${join(this.home, path)}` });
    this.check(remote.stdout.startsWith(sha256(bytes)), "remote sha256 of the written file");
    await this.call("sftp_close", { sftpHandle });

    // Now and then the SSH connection is closed and a new one made, as agents do.
    if (n % 25 === 24) {
      await this.call("ssh_close", { sshHandle });
      counts.closes++;
      await this.sshConnect();
    }
  }

  async run(until) {
    for (let n = 0; Date.now() < until; n++) {
      try {
        await this.round(n);
      } catch (error) {
        if (failures.length < 20) failures.push(`agent ${this.index}: ${error.message}`);
        // A failed round leaves the connection in doubt: close it and start again with a new one.
        try {
          await this.sshCloseQuietly();
          await this.sshConnect();
        } catch {
          await new Promise((r) => setTimeout(r, 1000));
        }
      }
    }
  }

  async leave() {
    try {
      await this.sshCloseQuietly();
    } finally {
      await this.transport.terminateSession().catch(() => {});
      await this.client.close();
    }
  }
}

const { child: peersProcess, peers } = await startPeers();
const server = await startServer();
const started = Date.now();
const pid = server.pid;
let exitCode = 1;
try {
  const idle = sample(pid, "idle", started);
  const agents = Array.from({ length: opts.clients }, (_, i) => new Agent(i, server.url, peers));
  for (const agent of agents) await agent.connect();
  sample(pid, "joined", started);

  const until = Date.now() + opts.minutes * 60_000;
  const sampler = setInterval(() => sample(pid, "load", started), opts.sampleSeconds * 1000);
  await Promise.all(agents.map((agent) => agent.run(until)));
  clearInterval(sampler);
  const loaded = sample(pid, "load", started);
  const peakUnderLoad = peak;

  await Promise.all(agents.map((agent) => agent.leave()));
  const leftAt = Date.now();
  const afterLeaving = [];
  while (Date.now() - leftAt < opts.settleSeconds * 1000) {
    afterLeaving.push(sample(pid, "left", started));
    await new Promise((r) => setTimeout(r, opts.sampleSeconds * 1000));
  }
  const settled = sample(pid, "left", started);

  const exited = once(server.child, "exit");
  const stopAt = Date.now();
  process.kill(pid, opts.end === "kill" ? "SIGKILL" : "SIGTERM");
  const [code, signal] = await exited;
  const stopMillis = Date.now() - stopAt;

  console.log("\n# summary");
  console.log(`clients ${opts.clients}, minutes ${opts.minutes}, calls ${counts.calls}, failed ${counts.failed}, ` +
    `checks ${counts.checks}, ssh_close ${counts.closes}`);
  console.log(`RSS idle ${idle.rssMb.toFixed(1)} MB, at the end of the load ${loaded.rssMb.toFixed(1)} MB, ` +
    `peak ${peakUnderLoad.rssMb.toFixed(1)} MB at ${peakUnderLoad.at.toFixed(0)} s`);
  console.log(`per busy client ${((peakUnderLoad.rssMb - idle.rssMb) / opts.clients).toFixed(2)} MB (peak less idle, over ${opts.clients})`);
  console.log(`after the clients left: ${settled.rssMb.toFixed(1)} MB after ${opts.settleSeconds} s ` +
    `(lowest ${Math.min(...afterLeaving.map((u) => u.rssMb), settled.rssMb).toFixed(1)} MB), threads ${settled.threads}, ` +
    `fds ${settled.fds} (idle: threads ${idle.threads}, fds ${idle.fds})`);
  console.log(`SIGTERM: exit ${code ?? signal} in ${(stopMillis / 1000).toFixed(2)} s`);
  if (server.errors.length > 0) console.log(`server WARN/ERROR lines (first ${server.errors.length}):\n  ${server.errors.join("\n  ")}`);
  if (failures.length > 0) console.log(`failures (first ${failures.length}):\n  ${failures.join("\n  ")}`);
  exitCode = counts.failed === 0 && code === 0 ? 0 : 1;
} finally {
  if (server.child.exitCode === null && server.child.signalCode === null) server.child.kill("SIGKILL");
  peersProcess.stdin.end();
  await once(peersProcess, "exit").catch(() => {});
  rmSync(state, { recursive: true, force: true });
}
process.exit(exitCode);
