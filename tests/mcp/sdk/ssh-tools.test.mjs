// The SSH, exec, shell and expect-shell tools as an agent uses them: the MCP TypeScript SDK's
// client drives the tool-set server over stdio against a local sshd that the test starts (with a
// throw-away user for su and sudo).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { toolsetSession } from "./toolset-session.mjs";

const session = toolsetSession("sdk-ssh-tools-test");
const { call, ok, refused, connectArgs, readUntil } = session;

describe("ssh_connect and ssh_status", () => {
  test("a key, an encrypted key and a password each log in", async () => {
    const byKey = await ok("ssh_connect", connectArgs());
    assert.deepEqual(Object.keys(byKey), [
      "sshHandle", "host", "port", "authenticated", "remotePublicKeys",
      "fernwickAttempted", "fernwickCertAttempted", "fallbackAuthenticationUsed",
    ]);
    assert.match(byKey.sshHandle, /^ssh-[0-9a-f-]{36}$/);
    assert.equal(byKey.authenticated, true);
    assert.ok(byKey.remotePublicKeys.includes("ssh-ed25519"), JSON.stringify(byKey.remotePublicKeys));
    // No Fernwick server is set up, so no Fernwick login was tried.
    assert.equal(byKey.fernwickAttempted, false);
    assert.equal(byKey.fernwickCertAttempted, false);
    assert.equal(byKey.fallbackAuthenticationUsed, false);

    const byEncryptedKey = await ok("ssh_connect", connectArgs({
      privateKeyPath: session.peers.encryptedKeyPath, privateKeyPassphrase: session.peers.passphrase,
    }));
    assert.equal(byEncryptedKey.authenticated, true);

    const byPassword = await ok("ssh_connect", {
      host: session.peers.host, port: session.peers.port, username: session.peers.testUser, password: session.peers.testUserPassword,
    });
    assert.equal(byPassword.authenticated, true);
    const whoami = await ok("ssh_exec", { sshHandle: byPassword.sshHandle, command: "whoami" });
    assert.equal(whoami.stdout.trim(), session.peers.testUser);

    const status = await ok("ssh_status", { sshHandle: byKey.sshHandle });
    assert.deepEqual(Object.keys(status), ["sshHandle", "connected", "authenticated", "host", "port", "remoteIdentification"]);
    assert.equal(status.connected, true);
    assert.match(status.remoteIdentification, /^SSH-2\.0-/);
    for (const handle of [byKey, byEncryptedKey, byPassword]) await ok("ssh_close", { sshHandle: handle.sshHandle });
  });

  test("a wrong password and a wrong passphrase are refused quickly and say so", async () => {
    const start = Date.now();
    const password = await refused("ssh_connect", {
      host: session.peers.host, port: session.peers.port, username: session.peers.testUser, password: "not-the-password", connectTimeoutMs: 10000,
    });
    assert.match(password, /^ssh_connect failed: .*auth/i);
    const passphrase = await refused("ssh_connect", connectArgs({
      privateKeyPath: session.peers.encryptedKeyPath, privateKeyPassphrase: "wrong",
    }));
    assert.match(passphrase, /^ssh_connect failed: /);
    assert.ok(!passphrase.includes("PRIVATE KEY"), "a key file's content is never echoed");
    assert.ok(Date.now() - start < 10000);
  });
});

describe("ssh_exec", () => {
  let sshHandle;
  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
  });
  after(async () => {
    await call("ssh_close", { sshHandle });
  });

  test("returns exact output and exit codes", async () => {
    for (const [command, stdout, stderr, exitCode] of [
      ["printf 'one\\ntwo'", "one\ntwo", "", 0],
      ["echo oops >&2; exit 1", "", "oops\n", 1],
      ["printf out; exit 3", "out", "", 3],
      ["no-such-command-tolvane", "", null, 127],
    ]) {
      const result = await ok("ssh_exec", { sshHandle, command });
      assert.deepEqual(Object.keys(result).slice(0, 8),
        ["sshHandle", "command", "mode", "stateful", "stdout", "stderr", "exitCode", "succeeded"]);
      assert.equal(result.stdout, stdout, command);
      if (stderr !== null) assert.equal(result.stderr, stderr, command);
      assert.equal(result.exitCode, exitCode, command);
      assert.equal(result.succeeded, exitCode === 0, command);
      assert.equal(result.mode, "exec");
      assert.equal(result.stateful, false);
    }
  });

  test("5 MB of output is cut to its head and tail and the cut is reported", async () => {
    const result = await ok("ssh_exec", {
      sshHandle, command: "head -c 5000000 /dev/zero | tr '\\0' x; printf END", timeoutMs: 60000,
    });
    assert.equal(result.exitCode, 0);
    assert.ok(result.stdoutDroppedBytes > 0, JSON.stringify(Object.keys(result)));
    assert.ok(result.stdout.length < 5000000);
    assert.ok(result.stdout.startsWith("xxxx"));
    assert.ok(result.stdout.endsWith("xxxxEND"));
  });

  test("timeoutMs ends a command that runs too long", async () => {
    const start = Date.now();
    const text = await refused("ssh_exec", { sshHandle, command: "sleep 20", timeoutMs: 700 });
    assert.equal(text.split("\n")[0], "ssh_exec timed out after 700 ms.");
    assert.ok(Date.now() - start < 5000, `took ${Date.now() - start} ms`);
    // The connection still serves the next command.
    assert.equal((await ok("ssh_exec", { sshHandle, command: "echo still" })).stdout, "still\n");
  });
});

describe("shells and expect shells", () => {
  let sshHandle;
  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
  });
  after(async () => {
    await call("ssh_close", { sshHandle });
  });

  test("a shell with and without a pty answers writes and reports its end", async () => {
    for (const pty of [true, false]) {
      const opened = await ok("shell_open", { sshHandle, pty });
      assert.equal(opened.mode, "shell");
      const { shellHandle } = opened;
      const written = await ok("shell_write", { shellHandle, data: "echo round-$((20+3))" });
      assert.equal(written.bytesWritten, "echo round-$((20+3))".length + 1);
      await readUntil(shellHandle, (out) => out.includes("round-23"));
      await ok("shell_write", { shellHandle, data: "echo bye; exit 4" });
      const { stdout, last } = await readUntil(shellHandle, (out, read) => read.closed === true);
      assert.ok(stdout.includes("bye"), `pty ${pty}: ${JSON.stringify(stdout)}`);
      assert.equal(last.exitCode, 4);
      assert.match(await refused("shell_read", { shellHandle }), /^Unknown shellHandle: /);
    }
  });

  test("an expect shell runs commands exactly, switches user with su and runs sudo", async () => {
    const { shellHandle } = await ok("shell_open", { sshHandle });
    const opened = await ok("expect_open", { shellHandle });
    const { expectShellHandle } = opened;
    assert.equal(opened.osDescription, "Linux");

    // The shell runs on a terminal, which ends lines with CR LF.
    const output = await ok("expect_execute_with_output", { expectShellHandle, cmd: "printf 'a b\\nc'" });
    assert.equal(output.output, "a b\r\nc");
    for (const [cmd, exitCode] of [["true", 0], ["false", 1], ["(exit 3)", 3]]) {
      const result = await ok("expect_execute_with_exit_code", { expectShellHandle, cmd });
      assert.equal(result.exitCode, exitCode, cmd);
    }

    const su = await ok("expect_su", { expectShellHandle, cmd: `su - ${session.peers.testUser}` });
    const child = su.childExpectShellHandle;
    assert.match(child, /^expectshell-/);
    assert.equal((await ok("expect_execute_with_output", { expectShellHandle: child, cmd: "whoami" })).output, session.peers.testUser);
    const sudo = await ok("expect_sudo", { expectShellHandle: child, cmd: "sudo whoami", password: session.peers.testUserPassword });
    assert.deepEqual(Object.keys(sudo), ["expectShellHandle", "active", "exitCode", "succeeded", "output"]);
    assert.equal(sudo.exitCode, 0);
    assert.match(sudo.output, /root/);

    // Closing the expect shell ends the shell it runs in, with every expect shell on it.
    assert.deepEqual(await ok("expect_close", { expectShellHandle }), { type: "expectshell", closed: true });
    assert.equal(await refused("shell_close", { shellHandle }), "shell handle not found or close failed");
    assert.match(await refused("expect_execute", { expectShellHandle: child, cmd: "true" }), /^Unknown/);
  });

  test("closing an SSH handle closes its shells", async () => {
    const { sshHandle: own } = await ok("ssh_connect", connectArgs());
    const { shellHandle } = await ok("shell_open", { sshHandle: own });
    assert.deepEqual(await ok("ssh_close", { sshHandle: own }), { type: "ssh", closed: true });
    assert.match(await refused("shell_read", { shellHandle }), /^Unknown shellHandle: /);
    assert.equal(await refused("ssh_close", { sshHandle: own }), "ssh handle not found or close failed");
  });
});

test("bad input to every tool is a tool error, never a crash or a hang", async () => {
  const { sshHandle } = await ok("ssh_connect", connectArgs());
  const { shellHandle } = await ok("shell_open", { sshHandle });
  const expectShellHandle = "expectshell-00000000-0000-4000-8000-000000000000";
  const cases = [
    ["ssh_connect", {}],
    ["ssh_connect", { host: session.peers.host, username: 7 }],
    ["ssh_connect", { host: "127.0.0.1", port: 1, username: "x", connectTimeoutMs: 2000 }],
    ["ssh_connect", connectArgs({ idleConnectionTimeoutSeconds: -1 })],
    ["ssh_status", {}],
    ["ssh_status", { sshHandle: shellHandle }],
    ["ssh_exec", { sshHandle }],
    ["ssh_exec", { sshHandle: "ssh-nope", command: "true" }],
    ["ssh_exec", { sshHandle, command: "true", timeoutMs: 0 }],
    ["ssh_exec", { sshHandle, command: "true", charset: "no-such-charset" }],
    ["ssh_exec", { sshHandle, command: "true", timeoutMs: "soon" }],
    ["shell_open", { sshHandle: shellHandle }],
    ["shell_write", { shellHandle }],
    ["shell_write", { shellHandle: sshHandle, data: "x" }],
    ["shell_read", { shellHandle: "shell-gone" }],
    ["shell_read", { shellHandle, maxBytes: "many" }],
    ["expect_open", { shellHandle: sshHandle }],
    ["expect_execute", { expectShellHandle, cmd: "true" }],
    ["expect_execute_with_output", { expectShellHandle: shellHandle, cmd: "true" }],
    ["expect_su", { expectShellHandle, cmd: "su -" }],
    ["expect_sudo", { expectShellHandle, cmd: "sudo true" }],
    ["expect_get_os_type", {}],
    ["expect_set_shell_init_timeout", { timeoutMs: 5 }],
    ["ssh_close", { sshHandle: "" }],
    ["shell_close", { shellHandle: 12 }],
    ["expect_close", { expectShellHandle }],
  ];
  for (const [name, args] of cases) {
    const start = Date.now();
    await refused(name, args);
    assert.ok(Date.now() - start < 5000, `${name} ${JSON.stringify(args)} took ${Date.now() - start} ms`);
  }
  // A closed connection: its handle is still known but refuses work.
  await ok("ssh_close", { sshHandle });
  await refused("ssh_exec", { sshHandle, command: "true" });
  await session.client.ping();
});
