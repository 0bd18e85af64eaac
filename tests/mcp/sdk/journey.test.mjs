// An agent's whole journey through the real tolvane-mcp program, as an MCP host runs it: the MCP
// TypeScript SDK's client connects over stdio (the host starts the program) or over streamable
// HTTP (with MCP_TOKEN set and that static token as the bearer), then connects to a local sshd,
// runs a command, drives a shell and an expect shell, moves files with SFTP and SCP, opens a
// tunnel and a local socket, and closes it all. The program runs with a home directory of its own
// and without update checks, so nothing touches the user's state or the network.
// TOLVANE_MCP_JOURNEY_TRANSPORT is "stdio" or "http"; the program is TOLVANE_MCP_PROGRAM.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer, get } from "node:http";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { toolsetSession } from "./toolset-session.mjs";

const program = process.env.TOLVANE_MCP_PROGRAM;
// The built-in tool list in order, as the golden catalogue has it.
const catalogue = JSON.parse(readFileSync(new URL("../../data/mcp/tool-catalogue.json", import.meta.url), "utf8"));
const kind = process.env.TOLVANE_MCP_JOURNEY_TRANSPORT ?? "stdio";
assert.ok(program, "TOLVANE_MCP_PROGRAM names the tolvane-mcp program");
assert.ok(["stdio", "http"].includes(kind), `unknown transport ${kind}`);

const TOKEN = `journey-${randomBytes(12).toString("hex")}`;
let httpServer;

// The program's environment: its own home (so ~/.fernwick-mcp, ~/.tolvane and the OAuth state
// are the session's), and no MCP_ setting of the test's environment.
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
  const child = spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"], {
    stdio: ["ignore", "inherit", "pipe"], env: { ...programEnv(session, env), MCP_TOKEN: TOKEN },
  });
  const url = await new Promise((resolve, reject) => {
    let seen = "";
    child.stderr.on("data", (chunk) => {
      seen += chunk;
      const served = /Serving MCP over HTTP at (\S+)/.exec(seen);
      if (served) resolve(served[1]);
    });
    child.on("exit", (code) => reject(new Error(`tolvane-mcp ended with ${code} before serving: ${seen}`)));
  });
  child.stderr.on("data", (chunk) => process.stderr.write(chunk));
  httpServer = { child, url };
  return new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } },
  });
}

const session = toolsetSession(`sdk-journey-${kind}`, { makeTransport });
const { call, ok, refused, connectArgs, readUntil } = session;

function listen(server, ...args) {
  return new Promise((resolve) => server.listen(...args, () => resolve(server)));
}

function fetchText(port, path) {
  return new Promise((resolve, reject) => {
    get({ host: "127.0.0.1", port, path }, (response) => {
      const parts = [];
      response.on("data", (chunk) => parts.push(chunk));
      response.on("end", () => resolve(Buffer.concat(parts).toString()));
    }).on("error", reject);
  });
}

const dir = mkdtempSync(join(tmpdir(), "mcp-journey-"));
let web;
let echo;

before(async () => {
  web = await listen(createHttpServer((request, response) => response.end(`journey ${request.url}`)), 0, "127.0.0.1");
  echo = await listen(createServer((socket) => socket.pipe(socket)), 0, "127.0.0.1");
});

after(async () => {
  web?.close();
  echo?.close();
  rmSync(dir, { recursive: true, force: true });
  // The HTTP server is asked to stop by SIGTERM, as a service manager would, with a connection
  // and a shell still open; it closes everything and exits 0.
  if (httpServer) {
    const exited = once(httpServer.child, "exit");
    const start = Date.now();
    httpServer.child.kill("SIGTERM");
    const [code, signal] = await exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    // Quickly: the connections close before the SSH engine and the executor stop.
    assert.ok(Date.now() - start < 20000, `the program took ${Date.now() - start} ms to end`);
  }
});

describe(`the journey over ${kind}`, () => {
  let sshHandle;

  test("the program names itself and carries the whole tool set", async () => {
    assert.equal(session.client.getServerVersion().name, "tolvane-mcp");
    assert.match(session.client.getInstructions(), /^Tolvane Brenlow MCP server\./);
    const { tools } = await session.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), catalogue.map((t) => t.name));
    // The deleting tools declare the confirmation their gate asks for, as a boolean.
    for (const name of ["sftp_rm", "sftp_rmdir"]) {
      assert.deepEqual(tools.find((t) => t.name === name).inputSchema.properties.confirm, { type: "boolean", default: false });
    }
    const version = await ok("get_version", {});
    assert.ok(Object.keys(version).length > 0);
  });

  test("connect, exec, shell and expect shell", async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
    assert.match(sshHandle, /^ssh-/);
    const exec = await ok("ssh_exec", { sshHandle, command: "echo journey; exit 2" });
    assert.equal(exec.stdout, "journey\n");
    assert.equal(exec.exitCode, 2);

    const { shellHandle } = await ok("shell_open", { sshHandle });
    await ok("shell_write", { shellHandle, data: "echo shell-$((40+2))" });
    await readUntil(shellHandle, (out) => out.includes("shell-42"));
    const { expectShellHandle } = await ok("expect_open", { shellHandle });
    const output = await ok("expect_execute_with_output", { expectShellHandle, cmd: "printf 'ex pect'" });
    assert.equal(output.output, "ex pect");
    assert.equal((await ok("expect_execute_with_exit_code", { expectShellHandle, cmd: "(exit 5)" })).exitCode, 5);
    assert.deepEqual(await ok("expect_close", { expectShellHandle }), { type: "expectshell", closed: true });
  });

  test("SFTP, with a directory's removal confirmed first, and SCP", async () => {
    const { sftpHandle } = await ok("sftp_open", { sshHandle, remotePath: dir });
    await ok("sftp_mkdir", { sftpHandle, path: "tree/leaf", parents: true });
    const { sftpFileHandle } = await ok("sftp_file_open", {
      sftpHandle, path: "tree/leaf/note.txt", write: true, create: true, truncate: true,
    });
    await ok("sftp_file_write", { sftpFileHandle, offset: 0, data: Buffer.from("written over SFTP").toString("base64") });
    await ok("sftp_file_close", { sftpFileHandle });
    assert.equal(readFileSync(join(dir, "tree/leaf/note.txt"), "utf8"), "written over SFTP");
    const listed = await ok("sftp_ls", { sftpHandle, path: "tree/leaf" });
    assert.ok(listed.entries.some((e) => e.filename === "note.txt"));

    // The gate asks before a delete, saying how to confirm, and keeps the tree until the call is
    // confirmed with the boolean; the text "true" is no confirmation.
    const asked = await ok("sftp_rm", { sftpHandle, path: "tree", recursive: true, force: true });
    assert.equal(asked.approved, false);
    assert.equal(asked.next, 'Call again with "confirm": true to continue.');
    const askedAgain = await ok("sftp_rm", { sftpHandle, path: "tree", recursive: true, force: true, confirm: "true" });
    assert.equal(askedAgain.approved, false);
    assert.ok(existsSync(join(dir, "tree/leaf/note.txt")));
    await ok("sftp_rm", { sftpHandle, path: "tree", recursive: true, force: true, confirm: true });
    assert.ok(!existsSync(join(dir, "tree")));
    await ok("sftp_mkdir", { sftpHandle, path: "empty" });
    assert.equal((await ok("sftp_rmdir", { sftpHandle, path: "empty" })).approved, false);
    assert.ok(existsSync(join(dir, "empty")));
    await ok("sftp_rmdir", { sftpHandle, path: "empty", confirm: true });
    assert.ok(!existsSync(join(dir, "empty")));
    await ok("sftp_close", { sftpHandle });

    const bytes = randomBytes(100000);
    writeFileSync(join(dir, "up.bin"), bytes);
    // The server's file system is this machine's.
    const remote = join(dir, "remote");
    mkdirSync(remote);
    await ok("scp_copy_to", { sshHandle, localPath: join(dir, "up.bin"), remotePath: remote });
    assert.deepEqual(readFileSync(join(remote, "up.bin")), bytes);
    await ok("scp_copy_from", { sshHandle, remotePath: join(remote, "up.bin"), localPath: join(dir, "down.bin") });
    assert.deepEqual(readFileSync(join(dir, "down.bin")), bytes);
    assert.equal(statSync(join(dir, "down.bin")).size, bytes.length);
  });

  test("a tunnel and a local socket", async () => {
    const tunnel = await ok("tunnel_open_local", {
      sshHandle, bindAddress: "127.0.0.1", bindPort: 0, destinationAddress: "127.0.0.1", destinationPort: web.address().port,
    });
    assert.equal(await fetchText(tunnel.boundPort, "/through"), "journey /through");
    assert.deepEqual(await ok("tunnel_close", { tunnelHandle: tunnel.tunnelHandle }), { type: "tunnel", closed: true });

    const { socketHandle } = await ok("socket_open", { host: "127.0.0.1", port: echo.address().port });
    await ok("socket_write", { socketHandle, data: "echoed" });
    let text = "";
    while (text.length < 6) text += (await ok("socket_read", { socketHandle, waitMs: 1000 })).data;
    assert.equal(text, "echoed");
    assert.deepEqual(await ok("socket_close", { socketHandle }), { type: "socket", closed: true });
  });

  test("closing the connection closes what runs on it", async () => {
    const { shellHandle } = await ok("shell_open", { sshHandle });
    assert.deepEqual(await ok("ssh_close", { sshHandle }), { type: "ssh", closed: true });
    assert.match(await refused("shell_read", { shellHandle }), /^Unknown shellHandle: /);
    await refused("ssh_exec", { sshHandle, command: "true" });
    await call("get_version", {});
  });

  test("a connection with a shell is left open for the program's end to close", async () => {
    const { sshHandle: open } = await ok("ssh_connect", connectArgs());
    const { shellHandle } = await ok("shell_open", { sshHandle: open });
    await ok("shell_write", { shellHandle, data: "echo still-open" });
    await readUntil(shellHandle, (out) => out.includes("still-open"));
  });
});
