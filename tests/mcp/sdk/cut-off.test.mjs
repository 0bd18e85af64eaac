// Commands whose call ends before they do, through the real tolvane-mcp program over stdio or
// streamable HTTP (TOLVANE_MCP_CUT_OFF_TRANSPORT): a command whose connection is closed under it
// (ssh_close, an idle close, the server's own shutdown) answers as an error that says what cut it
// off, with its output so far; a timed-out command answers at its time-out even where the server
// refuses signals; a handle closed by a cancelled call says so afterwards.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { programTransport } from "./program-transport.mjs";
import { waitFor } from "./proxy-tunnel.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const kind = process.env.TOLVANE_MCP_CUT_OFF_TRANSPORT ?? "stdio";
const program = programTransport(process.env.TOLVANE_MCP_PROGRAM, kind);
const session = toolsetSession(`sdk-cut-off-${kind}`, { makeTransport: program.makeTransport });
const { call, ok, refused, connectArgs } = session;

let stopped = false;
after(async () => {
  if (!stopped) assert.equal(await program.stop(), true, "the HTTP program ends with 0 on SIGTERM");
});

let marks = 0;
// A command that prints "before", leaves a file to show it is under way, and sleeps; answers the
// command and a wait for the file.
function sleeper() {
  const file = join(session.state, `running-${++marks}`);
  return {
    command: `echo before; touch ${file}; sleep 30`,
    running: () => waitFor(() => existsSync(file), `${file} to appear`, 20000),
  };
}

// The text of a call that ended as an error; fails the test otherwise.
function errorText(result) {
  assert.equal(result.isError, true, `not an error: ${result.content?.[0]?.text}`);
  return result.content[0].text;
}

// Runs the command through the tool and cuts it off once it is under way; answers the error text.
async function cutOffRun(tool, connect, cut) {
  const { sshHandle } = await ok("ssh_connect", connect());
  const { command, running } = sleeper();
  let pending;
  if (tool === "ssh_exec") {
    pending = session.client.callTool(
      { name: "ssh_exec", arguments: { sshHandle, command, timeoutMs: 60000 } }, undefined, { timeout: 60000 });
  } else {
    const { shellHandle } = await ok("shell_open", { sshHandle });
    const { expectShellHandle } = await ok("expect_open", { shellHandle });
    pending = session.client.callTool(
      { name: tool, arguments: { expectShellHandle, cmd: command } }, undefined, { timeout: 60000 });
  }
  await Promise.race([running(), pending.then((result) => {
    assert.fail(`${tool} answered before its command ran: ${result.content?.[0]?.text}`);
  })]);
  const started = Date.now();
  await cut(sshHandle);
  const text = errorText(await pending);
  assert.ok(Date.now() - started < 20000, "the call answered once its connection went, not at the command's end");
  return text;
}

describe(`commands cut off by their connection over ${kind}`, () => {
  const closeIt = async (sshHandle) => ok("ssh_close", { sshHandle });
  // Long enough that a loaded machine's pauses between the calls before the command do not
  // close the connection early; the command then prints nothing for far longer.
  const idle = () => connectArgs({ idleConnectionTimeoutSeconds: 5 });
  const idleCut = /the SSH connection ended: .*idle timeout/;
  for (const [name, tool, connect, cut, firstLine] of [
    ["ssh_exec, by ssh_close", "ssh_exec", connectArgs, closeIt,
      /^ssh_exec cut off before the command ended: the SSH connection was closed by ssh_close\.$/],
    ["ssh_exec, by an idle close", "ssh_exec", idle, async () => {},
      new RegExp(`^ssh_exec cut off before the command ended: ${idleCut.source}`)],
    ["expect_execute_with_output, by ssh_close", "expect_execute_with_output", connectArgs, closeIt,
      /^expect_execute_with_output cut off before the command ended: the expect shell was closed by ssh_close on its SSH connection\.$/],
    ["expect_execute_command, by an idle close", "expect_execute_command", idle, async () => {},
      new RegExp(`^expect_execute_command cut off before the command ended: ${idleCut.source}`)],
  ]) {
    test(`${name} answers as cut off, with the output so far`, async () => {
      const text = await cutOffRun(tool, connect, cut);
      const [first, ...rest] = text.split("\n");
      assert.match(first, firstLine);
      // An exec'd command cannot be signalled once its connection has gone: the answer says so.
      if (tool === "ssh_exec")
        assert.equal(rest.shift(), "The remote command may go on running: without its connection it can no longer be signalled.");
      const soFar = tool === "ssh_exec" ? "stdout so far:\nbefore" : "output so far:\nbefore";
      assert.ok(rest.join("\n").startsWith(soFar), text);
    });
  }
});

describe(`ssh_exec time-outs over ${kind}`, () => {
  // The test peers log in as the user running the test, which is root in CI: OpenSSH refuses
  // signals to a root login, so stopping the command takes the whole TERM and KILL graces. The
  // answer must not wait for them.
  for (const timeoutMs of [700, 3000]) {
    test(`a ${timeoutMs} ms time-out answers at the time-out, with the output so far`, async () => {
      const { sshHandle } = await ok("ssh_connect", connectArgs());
      // TERM and KILL get 500 ms each, which a root login lets pass in full: an answer that
      // waited for them came at least a second after the budget, in every run. A loaded machine
      // can delay one answer as much, so the quickest of up to three runs is judged.
      const tookMs = [];
      while (tookMs.length < 3 && !tookMs.some((took) => took < timeoutMs + 950)) {
        const { command, running } = sleeper();
        // When the command got under way in time (a loaded machine starts it late), its output
        // so far is in the answer.
        let ranAt = Infinity;
        running().then(() => (ranAt = Date.now()), () => {});
        const started = Date.now();
        const text = await refused("ssh_exec", { sshHandle, command, timeoutMs });
        tookMs.push(Date.now() - started);
        const lines = text.split("\n");
        assert.equal(lines[0], `ssh_exec timed out after ${timeoutMs} ms.`);
        if (ranAt < Date.now() - 300) assert.match(text, /\nstdout so far:\nbefore\n/);
      }
      assert.ok(tookMs.some((took) => took < timeoutMs + 950), `answered after ${tookMs.join(", ")} ms`);
      // The connection serves the next command while the stop goes on behind.
      assert.equal((await ok("ssh_exec", { sshHandle, command: "echo next" })).stdout, "next\n");
    });
  }
});

describe(`handles over ${kind}`, () => {
  test("an expect shell closed by a cancelled call says so to the next call", async () => {
    const { sshHandle } = await ok("ssh_connect", connectArgs());
    const { shellHandle } = await ok("shell_open", { sshHandle });
    const { expectShellHandle } = await ok("expect_open", { shellHandle });
    const { command, running } = sleeper();
    const controller = new AbortController();
    const pending = session.client.callTool(
      { name: "expect_execute_with_output", arguments: { expectShellHandle, cmd: command } },
      undefined, { signal: controller.signal, timeout: 60000 });
    await running();
    controller.abort();
    await assert.rejects(pending);
    const closed = `expectShellHandle ${expectShellHandle} was closed because a call on it was cancelled.`;
    // The cancellation reaches the program a little after the client gives up.
    await waitFor(async () => (await call("expect_is_closed", { expectShellHandle })).isError,
      "the cancellation to close the expect shell", 10000);
    for (const tool of ["expect_execute_with_output", "expect_execute_command"])
      assert.equal(await refused(tool, { expectShellHandle, cmd: "true" }), closed);
    assert.equal(await refused("expect_is_closed", { expectShellHandle }), closed);
    // A handle that never was stays unknown.
    assert.equal(await refused("expect_is_closed", { expectShellHandle: "expectshell-none" }),
      "Unknown expectShellHandle: expectshell-none");
  });

  test("a key login with no Fernwick server set up says no Fernwick login was tried", async () => {
    const connected = await ok("ssh_connect", connectArgs());
    assert.equal(connected.fernwickAttempted, false);
    assert.equal(connected.fernwickCertAttempted, false);
  });
});

if (kind === "http") {
  describe("the program's shutdown", () => {
    test("SIGTERM with commands running answers each as cut off by the shutdown", async () => {
      const { sshHandle } = await ok("ssh_connect", connectArgs());
      const runs = Array.from({ length: 6 }, () => sleeper());
      const pending = runs.map(({ command }) => session.client.callTool(
        { name: "ssh_exec", arguments: { sshHandle, command, timeoutMs: 60000 } }, undefined, { timeout: 60000 }));
      for (const { running } of runs) await running();
      stopped = true;
      const exited = program.stop();
      for (const result of await Promise.all(pending)) {
        const text = errorText(result);
        assert.equal(text.split("\n")[0],
          "ssh_exec cut off before the command ended: the SSH connection was closed because the server is shutting down.");
        assert.match(text, /\nstdout so far:\nbefore\n/);
      }
      assert.equal(await exited, true, "the program ends with 0 on SIGTERM");
    });
  });
}
