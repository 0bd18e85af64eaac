// What an agent meets at the edges of a call, through the real tolvane-mcp program over stdio or
// streamable HTTP (TOLVANE_MCP_LIMITS_TRANSPORT): answers too large for the client's reader are
// cut to the bound and the session goes on, and readers take what fits; a command that times out
// or whose call is cancelled is stopped on the server, and a timed-out one's output so far comes
// back; a download that does not complete leaves nothing under the target's name.
import assert from "node:assert/strict";
import { readFileSync, readdirSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { programTransport } from "./program-transport.mjs";
import { waitFor } from "./proxy-tunnel.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const kind = process.env.TOLVANE_MCP_LIMITS_TRANSPORT ?? "stdio";
// What the program logs, for the warning a stop that nothing answered leaves.
let programLog = "";
const program = programTransport(process.env.TOLVANE_MCP_PROGRAM, kind, {
  onStderr: (text) => {
    programLog += text;
    process.stderr.write(text);
  },
});
const session = toolsetSession(`sdk-limits-${kind}`, { makeTransport: program.makeTransport });
const { call, ok, refused, connectArgs } = session;

// The bound the program keeps each answer's two copies within, as JSON encodes them.
const BOUND = 4 * 1024 * 1024;

function encodedSize(result) {
  return Buffer.byteLength(JSON.stringify({ content: result.content, structuredContent: result.structuredContent }));
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

after(async () => {
  assert.equal(await program.stop(), true, "the HTTP program ends with 0 on SIGTERM");
});

describe(`answers within the bound over ${kind}`, () => {
  let sshHandle;
  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
  });

  for (const [name, command] of [
    ["200 MB of NULs", "head -c 200000000 /dev/zero"],
    ["binaries", "cat /usr/bin/* 2>/dev/null | head -c 300000000"],
    ["1 GB of Base64", "head -c 786432000 /dev/urandom | base64"],
  ]) {
    test(`${name} come back cut to the bound, and the session goes on`, async () => {
      const result = await session.client.callTool(
        { name: "ssh_exec", arguments: { sshHandle, command, timeoutMs: 240000 } }, undefined, { timeout: 300000 });
      assert.equal(result.isError, false, result.content?.[0]?.text?.slice(0, 200));
      const size = encodedSize(result);
      assert.ok(size <= BOUND, `the answer takes ${size} bytes`);
      const answer = result.structuredContent;
      assert.equal(answer.exitCode, 0);
      assert.ok(answer.stdoutDroppedBytes > 0);
      // The marker's count and the member's agree: the bytes kept and dropped make the whole.
      const marked = [...answer.stdout.matchAll(/\n\[\.\.\. (\d+) bytes dropped \.\.\.\]\n/g)];
      assert.equal(marked.length, 1, "one marker where the middle was cut");
      assert.equal(Number(marked[0][1]), answer.stdoutDroppedBytes);
      assert.equal(JSON.parse(result.content[0].text).stdoutDroppedBytes, answer.stdoutDroppedBytes);

      const next = await ok("ssh_exec", { sshHandle, command: "echo still here" });
      assert.equal(next.stdout, "still here\n");
    });
  }

  // Each reader is asked for more NULs than one answer can carry (13 encoded bytes each over both
  // copies): it answers with what fits, and the next read goes on where it stopped.
  const SIZE = 3000000;
  const servers = [];
  after(() => servers.forEach((server) => server.close()));
  for (const [name, open, read] of [
    ["shell_read", async () => {
      const { shellHandle } = await ok("shell_open", { sshHandle, pty: false, command: `head -c ${SIZE} /dev/zero; sleep 1` });
      return shellHandle;
    }, async (shellHandle) => {
      const result = await call("shell_read", { shellHandle, maxBytes: 4000000 });
      return [result, result.structuredContent?.stdoutBytes, result.structuredContent?.stdout];
    }],
    ["socket_read", async () => {
      const server = await new Promise((resolve) => {
        const listening = createServer((socket) => socket.end(Buffer.alloc(SIZE)));
        listening.listen(0, "127.0.0.1", () => resolve(listening));
      });
      servers.push(server);
      return (await ok("socket_open", { host: "127.0.0.1", port: server.address().port })).socketHandle;
    }, async (socketHandle) => {
      const result = await call("socket_read", { socketHandle, maxBytes: 1048576, waitMs: 1000 });
      return [result, result.structuredContent?.bytesRead, result.structuredContent?.data];
    }],
    ["sftp_file_read", async () => {
      writeFileSync(join(session.state, "nuls.bin"), Buffer.alloc(SIZE));
      const { sftpHandle } = await ok("sftp_open", { sshHandle, remotePath: session.state });
      const file = (await ok("sftp_file_open", { sftpHandle, path: "nuls.bin" })).sftpFileHandle;
      return { file, offset: 0 };
    }, async (state) => {
      const result = await call("sftp_file_read", { sftpFileHandle: state.file, offset: state.offset, length: 2097152 });
      state.offset += Math.max(0, result.structuredContent?.bytesRead ?? 0);
      return [result, result.structuredContent?.bytesRead, result.structuredContent?.data];
    }],
  ]) {
    test(`${name} of more than fits takes what fits and leaves the rest for the next read`, async () => {
      const handle = await open();
      let total = 0;
      let reads = 0;
      let largest = 0;
      await waitFor(async () => {
        const [result, bytes, data] = await read(handle);
        assert.equal(result.isError, false, result.content?.[0]?.text);
        assert.ok(encodedSize(result) <= BOUND, `${name} took ${encodedSize(result)} bytes`);
        if (bytes > 0) {
          assert.equal(data.length, bytes, "every byte taken is in the answer, none cut");
          total += bytes;
          reads += 1;
          largest = Math.max(largest, bytes);
        }
        return total >= SIZE;
      }, `the ${SIZE} bytes to be read`, 60000);
      assert.equal(total, SIZE, "nothing is lost between reads");
      assert.ok(reads > 1, "no one answer could carry them all");
      // A file read finds every byte it asks for there: only the bound can make it take fewer.
      if (name === "sftp_file_read") assert.ok(largest < 2097152, `one read took ${largest} bytes`);
    });
  }
});

describe(`stopped commands over ${kind}`, () => {
  let sshHandle;
  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", {
      host: session.peers.host, port: session.peers.port, username: session.peers.testUser, password: session.peers.testUserPassword,
    }));
  });
  const remote = async (command) => (await ok("ssh_exec", { sshHandle, command })).stdout;
  // The process id the command wrote to the remote file, once it is there.
  const remotePid = async (file) => {
    let pid;
    await waitFor(async () => {
      pid = Number((await remote(`cat ${file} 2>/dev/null`)).trim());
      return pid > 0;
    }, `${file} to be written`, 10000);
    return pid;
  };

  // The answer says only that the stop is under way; whether the command ends is the server's. A
  // plain user's command ends with TERM. OpenSSH refuses signals to a root login (the test peers'
  // own login: the peers need root), and a command without a terminal outlives its channel there.
  for (const [login, connect, ends] of [
    ["a plain user's", () => ({ sshHandle }), true],
    ["a root", async () => {
      assert.equal(session.peers.username, "root", "the test peers log in as root");
      return ok("ssh_connect", connectArgs());
    }, false],
  ]) {
    test(`a timed-out command on ${login} login: the answer says the stop is under way, with the output so far`, async () => {
      const { sshHandle: handle } = await connect();
      const mark = `timeout-${ends ? "plain" : "root"}`;
      // Time enough for a loaded machine to start the command and its first output to come
      // back before the call gives up; the sleep outlasts the time-out.
      const text = await refused("ssh_exec", {
        sshHandle: handle, command: `echo started; echo $$ > ~/${mark}.pid; sleep 10; touch ~/${mark}.done`, timeoutMs: 5000,
      });
      const lines = text.split("\n");
      assert.equal(lines[0], "ssh_exec timed out after 5000 ms.");
      assert.equal(lines[1], "The command is being sent TERM, then KILL, then its channel is closed. A server may " +
        "refuse the signals (OpenSSH does for a root login), and a command without a terminal may go on running " +
        "after its channel closes.");
      assert.match(text, /\nstdout so far:\nstarted\n/);
      const pidOf = async (h) => {
        let pid;
        await waitFor(async () => {
          pid = Number((await ok("ssh_exec", { sshHandle: h, command: `cat ~/${mark}.pid 2>/dev/null` })).stdout.trim());
          return pid > 0;
        }, `~/${mark}.pid to be written`, 10000);
        return pid;
      };
      const pid = await pidOf(handle);
      if (ends) {
        // Gone well before its sleep ends, so the touch after it never runs.
        await waitFor(() => !isRunning(pid), "the timed-out command to end", 4000);
        assert.equal((await ok("ssh_exec", { sshHandle: handle, command: `test -e ~/${mark}.done && echo there || echo absent` })).stdout,
          "absent\n");
      } else {
        // Once TERM, KILL and the channel's close are over with no exit status or signal, the
        // program warns; the command still runs, as the answer said it might.
        await waitFor(() => /WARN .*ssh_exec command on .* may still be running/.test(programLog),
          "the warning that the stop was not answered", 20000);
        assert.equal(isRunning(pid), true, "the root login's command refused the signals and runs on");
        process.kill(pid, "SIGKILL");
      }
    });
  }

  test("a command that reads its standard input finds it ended, and answers at once", async () => {
    const started = Date.now();
    const result = await ok("ssh_exec", { sshHandle, command: "cat; read line; echo \"read [$line] $?\"", timeoutMs: 60000 });
    assert.equal(result.exitCode, 0);
    assert.equal(result.stdout, "read [] 1\n");
    // Not the time-out: a command waiting on its input would take the whole minute.
    assert.ok(Date.now() - started < 30000, `answered after ${Date.now() - started} ms`);
  });

  test("a cancelled command is stopped, and the session goes on", async () => {
    const controller = new AbortController();
    const pending = session.client.callTool(
      { name: "ssh_exec", arguments: { sshHandle, command: "echo $$ > ~/cancel.pid; sleep 30", timeoutMs: 60000 } },
      undefined, { signal: controller.signal });
    const pid = await remotePid("~/cancel.pid");
    controller.abort();
    await assert.rejects(pending);
    await waitFor(() => !isRunning(pid), "the cancelled command to end", 5000);
    assert.equal(await remote("echo after"), "after\n");
  });

  test("a cancelled expect command ends its wait, and the expect shell with it", async () => {
    const { shellHandle } = await ok("shell_open", { sshHandle });
    const { expectShellHandle } = await ok("expect_open", { shellHandle });
    const controller = new AbortController();
    const pending = session.client.callTool(
      { name: "expect_execute_with_output", arguments: { expectShellHandle, cmd: "echo $$ > ~/expect.pid; sleep 60" } },
      undefined, { signal: controller.signal, timeout: 120000 });
    const pid = await remotePid("~/expect.pid");
    controller.abort();
    await assert.rejects(pending);
    // The shell's channel is closed, so the command's shell goes; the handle is gone too.
    await waitFor(() => !isRunning(pid), "the expect shell's shell to end", 10000);
    const text = await refused("expect_execute_with_output", { expectShellHandle, cmd: "true" });
    assert.equal(text, `expectShellHandle ${expectShellHandle} was closed because a call on it was cancelled.`);
  });
});

describe(`downloads over ${kind}`, () => {
  let sshHandle;
  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
  });
  const leftovers = (dir) => readdirSync(dir).filter((name) => name.endsWith(".part"));

  test("a whole download lands under its name with nothing left beside it", async () => {
    const source = join(session.state, "whole-source.txt");
    const target = join(session.state, "whole-target.txt");
    writeFileSync(source, "whole content\n");
    writeFileSync(target, "old content\n");
    await ok("scp_copy_from", { sshHandle, remotePath: source, localPath: target });
    assert.equal(readFileSync(target, "utf8"), "whole content\n");
    assert.deepEqual(leftovers(session.state), []);
  });

  test("a cancelled download leaves the target as it was and no part of the file", async () => {
    const source = join(session.state, "large-source.bin");
    const target = join(session.state, "large-target.bin");
    writeFileSync(source, "");
    truncateSync(source, 1024 * 1024 * 1024);  // sparse: costs no disk to read
    writeFileSync(target, "old content\n");
    const controller = new AbortController();
    const pending = session.client.callTool(
      { name: "scp_copy_from", arguments: { sshHandle, remotePath: source, localPath: target } },
      undefined, { signal: controller.signal, timeout: 120000 });
    // Cancelled once the download is under way, as its temporary file shows.
    await waitFor(() => leftovers(session.state).length === 1, "the download to start", 20000);
    controller.abort();
    await assert.rejects(pending);
    await waitFor(() => leftovers(session.state).length === 0, "the partial file to be removed", 10000);
    assert.equal(readFileSync(target, "utf8"), "old content\n");
    // The connection serves the next transfer.
    await ok("scp_copy_from", { sshHandle, remotePath: join(session.state, "whole-source.txt"), localPath: target });
    assert.equal(readFileSync(target, "utf8"), "whole content\n");
  });
});

describe(`refusals that name their cause over ${kind}`, () => {
  test("a local tunnel on a port another program holds says the system's reason", async () => {
    const { sshHandle } = await ok("ssh_connect", connectArgs());
    const holder = createServer();
    await new Promise((resolve) => holder.listen(0, "127.0.0.1", resolve));
    const { port } = holder.address();
    try {
      const text = await refused("tunnel_open_local", {
        sshHandle, bindAddress: "127.0.0.1", bindPort: port, destinationAddress: "127.0.0.1", destinationPort: port,
      });
      assert.equal(text, `tunnel_open_local failed: Failed to start listening socket on 127.0.0.1:${port}: Address already in use`);
    } finally {
      holder.close();
    }
  });
});
