// An expect shell on a shell that runs without a terminal, through the real tolvane-mcp program
// over stdio: `shell_open` with pty false, then `expect_open`. Nothing on the far side turns a
// typed CR into the end of a line there, so the expect shell must end its lines with LF; start-up
// and every command then work as they do on a terminal. The login shell answers the "shell"
// request; the same on dash, busybox sh, zsh and mksh is ExpectShellNoTerminalSshdTest's.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { programTransport } from "./program-transport.mjs";
import { toolsetSession } from "./toolset-session.mjs";

const program = programTransport(process.env.TOLVANE_MCP_PROGRAM, "stdio");
const session = toolsetSession("sdk-expect-no-terminal", { makeTransport: program.makeTransport });
const { call, ok, connectArgs } = session;

// Far below the start-up time-out asked for: a shell that never sees a line end fails only then.
const STARTUP_TIMEOUT_SECONDS = 20;
const STARTUP_MILLIS = 8000;

describe("expect shells without a terminal", () => {
  let sshHandle;
  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
  });
  after(async () => {
    await call("ssh_close", { sshHandle });
  });

  test("bash, the login shell: start-up and commands", async () => {
    const opened = await ok("shell_open", { sshHandle, pty: false });
    const { shellHandle } = opened;
    const start = Date.now();
    const expect = await ok("expect_open", { shellHandle, startupTimeoutSeconds: STARTUP_TIMEOUT_SECONDS });
    assert.ok(Date.now() - start < STARTUP_MILLIS, `start-up took ${Date.now() - start} ms`);
    const { expectShellHandle } = expect;
    assert.equal(expect.osDescription, "Linux");
    assert.equal((await ok("expect_get_newline", { expectShellHandle })).newline, "\n");

    // No terminal: output lines end with LF alone.
    const output = await ok("expect_execute_with_output", { expectShellHandle, cmd: "printf 'a b\\nc'" });
    assert.equal(output.output, "a b\nc");
    for (const [cmd, exitCode] of [["true", 0], ["false", 1], ["(exit 3)", 3]]) {
      const result = await ok("expect_execute_with_exit_code", { expectShellHandle, cmd });
      assert.equal(result.exitCode, exitCode, cmd);
    }
    const document = await ok("expect_execute_command", {
      expectShellHandle, cmd: "cat <<'EOF'\nfirst\n  second\nEOF",
    });
    assert.equal(document.output, "first\n  second");
    assert.equal(document.exitCode, 0);
    const prompt = await ok("expect_execute_with_output", { expectShellHandle, cmd: "echo \"$SUDO_PROMPT\"" });
    assert.equal(prompt.output, "Password:");

    assert.deepEqual(await ok("expect_close", { expectShellHandle }), { type: "expectshell", closed: true });
  });
});
