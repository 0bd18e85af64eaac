// Arguments as agents write them, through the real tolvane-mcp program over stdio or streamable
// HTTP (TOLVANE_MCP_ARGUMENTS_TRANSPORT): lists where a text belongs, numbers out of range, home
// and relative local paths, listing limits, and the answers of sudo and SCP that must not read
// as success. The program runs with a home directory of its own (the session's directory).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";

import { toolsetSession } from "./toolset-session.mjs";

const program = process.env.TOLVANE_MCP_PROGRAM;
const kind = process.env.TOLVANE_MCP_ARGUMENTS_TRANSPORT ?? "stdio";
assert.ok(program, "TOLVANE_MCP_PROGRAM names the tolvane-mcp program");
assert.ok(["stdio", "http"].includes(kind), `unknown transport ${kind}`);

const TOKEN = `arguments-${Date.now()}-${process.pid}`;
let httpChild;
let httpUrl;

function programEnv(session, env) {
  const own = { ...env, HOME: session.state };
  for (const variable of Object.keys(own)) if (variable.startsWith("MCP_")) delete own[variable];
  return own;
}

async function makeTransport(session, env) {
  if (kind === "stdio") {
    return new StdioClientTransport({
      command: program, args: ["--no-update-check"], env: programEnv(session, env), stderr: "inherit",
    });
  }
  httpChild = spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"], {
    stdio: ["ignore", "inherit", "pipe"], env: { ...programEnv(session, env), MCP_TOKEN: TOKEN },
  });
  const url = await new Promise((resolve, reject) => {
    let seen = "";
    httpChild.stderr.on("data", (chunk) => {
      seen += chunk;
      const served = /Serving MCP over HTTP at (\S+)/.exec(seen);
      if (served) resolve(served[1]);
    });
    httpChild.on("exit", (code) => reject(new Error(`tolvane-mcp ended with ${code} before serving: ${seen}`)));
  });
  httpChild.stderr.on("data", (chunk) => process.stderr.write(chunk));
  httpUrl = new URL(url);
  return new StreamableHTTPClientTransport(httpUrl, {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  });
}

const session = toolsetSession(`sdk-arguments-${kind}`, { makeTransport });
const { call, ok, refused, connectArgs } = session;
const dir = mkdtempSync(join(tmpdir(), "mcp-arguments-"));

after(() => {
  rmSync(dir, { recursive: true, force: true });
  httpChild?.kill("SIGTERM");
});

// The text of a call the program refused, whether as a tool error or as a failed request.
async function refusal(tool, args) {
  const result = await call(tool, args);
  assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)} was not refused: ${result.content?.[0]?.text}`);
  return result.content[0].text;
}

describe(`arguments over ${kind}`, () => {
  let sshHandle;
  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
  });
  after(async () => {
    await call("ssh_close", { sshHandle });
  });

  test("a value not of the argument's type is refused by name with what it takes; integers and flags as text are read", async () => {
    const PORT = "port must be an integer between 1 and 65535";
    const TIMEOUT = "timeoutMs must be an integer between 1 and 2147483647";
    for (const [tool, args, text] of [
      ["ssh_exec", { sshHandle, command: ["echo", "x"] }, "Argument must be a string: command"],
      ["ssh_exec", { sshHandle, command: { echo: "x" } }, "Argument must be a string: command"],
      // Never run as the command "123" or "true".
      ["ssh_exec", { sshHandle, command: 123 }, "Argument must be a string: command"],
      ["ssh_exec", { sshHandle, command: true }, "Argument must be a string: command"],
      ["ssh_connect", { ...connectArgs(), host: ["127.0.0.1"] }, "Argument must be a string: host"],
      ["ssh_connect", { ...connectArgs(), username: 0 }, "Argument must be a string: username"],
      // Never taken as port 22.
      ["ssh_connect", { ...connectArgs(), port: 22.5 }, PORT],
      ["ssh_connect", { ...connectArgs(), port: "twenty-two" }, PORT],
      ["ssh_connect", { ...connectArgs(), port: true }, PORT],
      ["ssh_exec", { sshHandle, command: "true", timeoutMs: "abc" }, TIMEOUT],
      ["ssh_exec", { sshHandle, command: "true", timeoutMs: 2.5 }, TIMEOUT],
      ["ssh_exec", { sshHandle, command: "true", timeoutMs: " 5000 " }, TIMEOUT],
      ["shell_open", { sshHandle, pty: "yes" }, "pty must be true or false"],
      ["shell_open", { sshHandle, pty: 1 }, "pty must be true or false"],
      ["shell_open", { sshHandle, rows: 24.5 }, "rows must be an integer between 0 and 65535"],
      ["sftp_open", { sshHandle, remotePath: 7 }, "Argument must be a string: remotePath"],
    ]) {
      assert.equal(await refusal(tool, args), text, `${tool} ${JSON.stringify(args)}`);
    }
    // What clients that send every value as text write is read as meant.
    const connected = await ok("ssh_connect", { ...connectArgs(), port: String(session.peers.port) });
    await ok("ssh_close", { sshHandle: connected.sshHandle });
    assert.equal((await ok("ssh_exec", { sshHandle, command: "true", timeoutMs: "60000" })).exitCode, 0);
    for (const pty of ["false", "TRUE", false]) {
      const { shellHandle } = await ok("shell_open", { sshHandle, pty, command: "true" });
      await ok("shell_close", { shellHandle });
    }
  });

  test("durations and sizes out of range are refused with their range, at once", async () => {
    const start = Date.now();
    for (const [tool, args, text] of [
      ["ssh_exec", { sshHandle, command: "true", timeoutMs: 0 }, "timeoutMs must be an integer between 1 and 2147483647"],
      ["ssh_exec", { sshHandle, command: "true", timeoutMs: -5 }, "timeoutMs must be an integer between 1 and 2147483647"],
      ["ssh_exec", { sshHandle, command: "true", timeoutMs: 1.5e300 }, "timeoutMs must be an integer between 1 and 2147483647"],
      // Its low 32 bits are 1: never taken as one millisecond.
      ["ssh_exec", { sshHandle, command: "true", timeoutMs: 4294967297 }, "timeoutMs must be an integer between 1 and 2147483647"],
      ["shell_open", { sshHandle, cols: -1 }, "cols must be an integer between 0 and 65535"],
      ["ssh_connect", { ...connectArgs(), port: 65558 }, "port must be an integer between 1 and 65535"],
      ["ssh_connect", { ...connectArgs(), idleConnectionTimeoutSeconds: -1 },
        "idleConnectionTimeoutSeconds must be an integer between 0 and 2147483"],
      ["fernwick_register_poll", { serverUrl: "https://127.0.0.1:1", deviceCode: "d", pollIntervalSeconds: 1.5e300 },
        "fernwick_register_poll failed: pollIntervalSeconds must be an integer of at most 600"],
      ["fernwick_register_poll", { serverUrl: "https://127.0.0.1:1", deviceCode: "d", maxWaitSeconds: 1e9 },
        "fernwick_register_poll failed: maxWaitSeconds must be an integer of at most 86400"],
      ["socket_open", { host: "127.0.0.1", port: 4294967318 }, "socket_open failed: port must be an integer between 0 and 65535"],
    ]) {
      assert.equal(await refusal(tool, args), text, `${tool} ${JSON.stringify(args)}`);
    }
    assert.ok(Date.now() - start < 10000, `the refusals took ${Date.now() - start} ms`);
  });

  test("a leading ~/ and a relative local path both start at the home directory", async () => {
    // The program's home is the session's directory; its working directory is another.
    const home = session.state;
    mkdirSync(join(home, "keys"), { recursive: true });
    writeFileSync(join(home, "keys", "id"), readFileSync(session.peers.keyPath), { mode: 0o600 });
    for (const privateKeyPath of ["~/keys/id", "keys/id"]) {
      const connected = await ok("ssh_connect", connectArgs({ privateKeyPath }));
      await ok("ssh_close", { sshHandle: connected.sshHandle });
    }
    writeFileSync(join(dir, "remote.txt"), "from the server");
    for (const localPath of ["~/copied-tilde.txt", "copied-relative.txt"]) {
      await ok("scp_copy_from", { sshHandle, remotePath: join(dir, "remote.txt"), localPath });
      assert.equal(readFileSync(join(home, localPath.replace(/^~\//, "")), "utf8"), "from the server", localPath);
      await ok("scp_copy_to", { sshHandle, localPath, remotePath: dir });
    }
  });

  test("sftp_ls holds maximumFiles with and without a filter", async () => {
    const listed = join(dir, "many");
    mkdirSync(listed);
    for (let i = 0; i < 40; i++) writeFileSync(join(listed, `f${i}.txt`), "x");
    const { sftpHandle } = await ok("sftp_open", { sshHandle });
    for (const extra of [{}, { filter: "*.txt" }, { filter: "f.*", regexFilter: true }, { filter: " " }]) {
      const { entries } = await ok("sftp_ls", { sftpHandle, path: listed, maximumFiles: 3, ...extra });
      assert.equal(entries.length, 3, JSON.stringify(extra));
    }
    assert.equal((await ok("sftp_ls", { sftpHandle, path: listed, filter: "*.txt" })).entries.length, 40);
    // A page says what it left out and where the next one starts, filtered or not.
    for (const [extra, total] of [[{}, 42], [{ filter: "f*.txt" }, 40]]) {
      const page = await ok("sftp_ls", { sftpHandle, path: listed, maximumFiles: 5, offset: 10, ...extra });
      assert.equal(page.entries.length, 5, JSON.stringify(extra));
      assert.deepEqual([page.truncated, page.nextOffset, page.omittedEntries], [true, 15, total - 15]);
      const last = await ok("sftp_ls", { sftpHandle, path: listed, maximumFiles: 5, offset: total - 3, ...extra });
      assert.deepEqual([last.entries.length, last.truncated], [3, undefined]);
      const past = await ok("sftp_ls", { sftpHandle, path: listed, offset: total + 100, ...extra });
      assert.deepEqual([past.entries, past.truncated], [[], undefined]);
    }
    assert.equal(await refusal("sftp_ls", { sftpHandle, path: listed, offset: -1 }),
      "offset must be an integer between 0 and 2147483647");
    assert.equal(await refusal("sftp_ls", { sftpHandle, path: listed, maximumFiles: -1 }),
      "maximumFiles must be an integer between 0 and 2147483647");
    await ok("sftp_close", { sftpHandle });
  });

  test("sftp_ls of a directory too large for one answer is cut with a note, and offset lists the rest", async () => {
    const listed = join(dir, "huge");
    mkdirSync(listed);
    const COUNT = 20000;
    for (let i = 0; i < COUNT; i++) writeFileSync(join(listed, `entry-${String(i).padStart(5, "0")}.txt`), "");
    const { sftpHandle } = await ok("sftp_open", { sshHandle });
    const seen = [];
    let calls = 0;
    let offset = 0;
    for (;;) {
      const answer = await ok("sftp_ls", { sftpHandle, path: listed, offset });
      calls++;
      seen.push(...answer.entries.map((entry) => entry.filename));
      if (!answer.truncated) {
        assert.equal(answer.nextOffset, undefined);
        assert.equal(answer.omittedEntries, undefined);
        break;
      }
      assert.ok(answer.entries.length > 0, "a cut answer carries entries");
      assert.equal(answer.nextOffset, offset + answer.entries.length);
      // ".." and "." come too, as the server sends them.
      assert.equal(answer.omittedEntries, COUNT + 2 - answer.nextOffset);
      offset = answer.nextOffset;
      assert.ok(calls < 20, "the listing never ended");
    }
    assert.ok(calls >= 2, "20000 entries fit in one answer: the test no longer shows the cut");
    assert.ok(calls <= 8, `${calls} calls for 20000 entries`);
    assert.equal(seen.length, COUNT + 2);
    assert.equal(new Set(seen).size, COUNT + 2, "an entry came twice");
    for (let i = 0; i < COUNT; i += 997) assert.ok(seen.includes(`entry-${String(i).padStart(5, "0")}.txt`), `${i}`);

    await ok("sftp_close", { sftpHandle });
    rmSync(listed, { recursive: true, force: true });
  });

  // Over stdio each client has a program of its own; over HTTP clients share one.
  if (kind === "http") {
    test("handles belong to the process: another session with the token lists and uses them, and they outlive it", async () => {
      const other = new Client({ name: "second-client", version: "1.0.0" });
      const transport = new StreamableHTTPClientTransport(httpUrl, {
        requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
      });
      await other.connect(transport);
      const { contents } = await other.readResource({ uri: "mcp://tolvane/handles" });
      assert.ok(JSON.parse(contents[0].text).ssh.some((entry) => entry.id === sshHandle), "the first session's handle is listed");
      const run = await other.callTool({ name: "ssh_exec", arguments: { sshHandle, command: "echo shared" } });
      assert.equal(run.structuredContent?.stdout?.trim(), "shared", run.content?.[0]?.text);
      const { sshHandle: made } = (await other.callTool({ name: "ssh_connect", arguments: connectArgs() })).structuredContent;
      await transport.terminateSession();
      await other.close();
      assert.equal((await ok("ssh_exec", { sshHandle: made, command: "echo still" })).stdout.trim(), "still");
      await ok("ssh_close", { sshHandle: made });
    });
  }

  test("scp_copy_to into a remote path that is no directory says what remotePath must be", async () => {
    const local = join(dir, "up.txt");
    writeFileSync(local, "upload");
    const text = await refusal("scp_copy_to", { sshHandle, localPath: local, remotePath: join(dir, "newname.txt") });
    assert.match(text, /^scp_copy_to failed: remotePath must name an existing remote directory \(/);
    await ok("scp_copy_to", { sshHandle, localPath: local, remotePath: join(dir, "many") });
  });

  test("failures name their cause", async () => {
    const noCredentials = await refusal("ssh_connect", {
      host: session.peers.host, port: session.peers.port, username: session.peers.username, fernwickEnabled: false,
    });
    assert.equal(noCredentials, "ssh_connect failed: Authentication failed: no password or privateKeyPath was given");

    const closed = createServer();
    await new Promise((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const { port } = closed.address();
    await new Promise((resolve) => closed.close(resolve));
    assert.equal(await refusal("socket_open", { host: "127.0.0.1", port }),
      `socket_open failed: connect 127.0.0.1:${port}: Connection refused`);

    writeFileSync(join(dir, "remote.txt"), "from the server");
    assert.equal(await refusal("scp_copy_from", {
      sshHandle, remotePath: join(dir, "remote.txt"), localPath: join(dir, "no-such-dir", "copy.txt"),
    }), `scp_copy_from failed: the local directory ${join(dir, "no-such-dir")} does not exist`);

    // Another key on record for the server: the refusal names the file, the line and the fix.
    const knownHosts = join(session.state, "known_hosts");
    const recorded = readFileSync(knownHosts, "utf8");
    const otherKey = readFileSync(`${session.peers.keyPath}.pub`, "utf8").trim().split(/\s+/).slice(0, 2).join(" ");
    const name = `[${session.peers.host}]:${session.peers.port}`;
    writeFileSync(knownHosts, `${name} ${otherKey}\n`);
    try {
      const changed = await refusal("ssh_connect", connectArgs());
      assert.match(changed, /^ssh_connect failed: The host key could not be verified\./);
      assert.ok(changed.includes(`is in ${knownHosts} at line 1.`), changed);
      assert.ok(changed.includes(`ssh-keygen -R '${name}' -f '${knownHosts}'`), changed);
    } finally {
      writeFileSync(knownHosts, recorded);
    }
  });

  test("after the idle close, ssh_exec, ssh_status and the handles resource tell one state", async () => {
    const idle = await ok("ssh_connect", connectArgs({ idleConnectionTimeoutSeconds: 1 }));
    const deadline = Date.now() + 20000;
    let status;
    do {
      status = await ok("ssh_status", { sshHandle: idle.sshHandle });
      if (!status.connected) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    } while (Date.now() < deadline);
    assert.equal(status.connected, false, "the idle connection was never closed");
    assert.equal(await refusal("ssh_exec", { sshHandle: idle.sshHandle, command: "true" }),
      `SSH handle is closed or disconnected; open a new SSH connection: ${idle.sshHandle}`);
    const { contents } = await session.client.readResource({ uri: "mcp://tolvane/handles" });
    const listed = JSON.parse(contents[0].text).ssh.find((entry) => entry.id === idle.sshHandle);
    assert.deepEqual({ connected: listed.connected, authenticated: listed.authenticated },
      { connected: status.connected, authenticated: status.authenticated });
    assert.equal(status.authenticated, true);
    await ok("ssh_close", { sshHandle: idle.sshHandle });
  });

  test("expect_sudo of a command that never calls sudo, or that sudo refuses, fails with the reason", async () => {
    const { shellHandle } = await ok("shell_open", { sshHandle });
    const { expectShellHandle } = await ok("expect_open", { shellHandle });
    const { childExpectShellHandle: child } = await ok("expect_su", { expectShellHandle, cmd: `su - ${session.peers.testUser}` });
    const password = session.peers.testUserPassword;
    assert.equal(await refusal("expect_sudo", { expectShellHandle: child, cmd: "id -un", password }),
      'expect_sudo failed: cmd does not call sudo, so nothing would run elevated; write the sudo command itself, for example "sudo id -un"');
    const elevated = await ok("expect_sudo", { expectShellHandle: child, cmd: "sudo id -un", password });
    assert.equal(elevated.exitCode, 0);
    assert.equal(elevated.output.trim(), "root");
    const text = await refusal("expect_sudo", { expectShellHandle: child, cmd: "sudo -u no-such-user-47b true", password });
    assert.match(text, /^expect_sudo failed: sudo: unknown user no-such-user-47b/);
    // The shell is ready for the next command.
    assert.equal((await ok("expect_execute_with_output", { expectShellHandle: child, cmd: "echo ready" })).output.trim(),
      "ready");
    await ok("shell_close", { shellHandle });
  });
});
