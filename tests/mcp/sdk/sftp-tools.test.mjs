// The SFTP and SCP tools as an agent uses them: the MCP TypeScript SDK's client drives the
// tool-set server over stdio against OpenSSH's sshd (SFTP version 3) and an asyncssh server at
// SFTP version 6, both serving this machine's file system, and every result is checked against
// the file system itself.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync,
} from "node:fs";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { toolsetSession } from "./toolset-session.mjs";

const session = toolsetSession("sdk-sftp-tools-test");
const { ok, refused, connectArgs } = session;
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

const servers = [
  ["sshd, SFTP version 3", () => connectArgs()],
  ["asyncssh, SFTP version 6", () => ({
    host: session.peers.host, port: session.peers.sftp6Port, username: session.peers.sftp6Username,
    privateKeyPath: session.peers.sftp6KeyPath,
  })],
];

for (const [serverName, connection] of servers) {
  describe(`SFTP tools over ${serverName}`, () => {
    let sshHandle;
    let sftpHandle;
    let dir;

    before(async () => {
      dir = mkdtempSync(join(tmpdir(), "mcp-sftp-"));
      ({ sshHandle } = await ok("ssh_connect", connection()));
      const opened = await ok("sftp_open", { sshHandle, remotePath: dir });
      assert.deepEqual(Object.keys(opened), ["sftpHandle", "sshHandle", "remotePath"]);
      ({ sftpHandle } = opened);
    });
    after(async () => {
      await session.call("ssh_close", { sshHandle });
      rmSync(dir, { recursive: true, force: true });
    });

    test("the path tools change the file system as they say", async () => {
      assert.equal((await ok("sftp_pwd", { sftpHandle })).pwd, dir);
      const made = await ok("sftp_mkdir", { sftpHandle, path: "a/b/c", parents: true });
      assert.deepEqual(Object.keys(made), ["sftpHandle", "parents", "path"]);
      assert.ok(statSync(join(dir, "a/b/c")).isDirectory());
      writeFileSync(join(dir, "a/notes.txt"), "hello");
      writeFileSync(join(dir, "a/abc"), "");
      writeFileSync(join(dir, "a/xabc"), "");

      const listed = await ok("sftp_ls", { sftpHandle, path: "a" });
      const names = listed.entries.map((e) => e.filename).filter((n) => n !== "." && n !== "..").sort();
      assert.deepEqual(names, ["abc", "b", "notes.txt", "xabc"]);
      const glob = await ok("sftp_ls", { sftpHandle, path: "a", filter: "*.TXT" });
      assert.deepEqual(glob.entries.map((e) => e.filename), ["notes.txt"]);
      const regex = await ok("sftp_ls", { sftpHandle, path: "a", filter: "a.*", regexFilter: true });
      assert.deepEqual(regex.entries.map((e) => e.filename), ["abc"]);

      const stat = await ok("sftp_stat", { sftpHandle, path: "a/notes.txt" });
      assert.equal(stat.attributes.size, 5);
      assert.equal(stat.attributes.file, true);

      assert.equal((await ok("sftp_cd", { sftpHandle, path: "a" })).pwd, join(dir, "a"));
      await ok("sftp_rename", { sftpHandle, oldPath: "notes.txt", newPath: "renamed.txt" });
      assert.ok(existsSync(join(dir, "a/renamed.txt")) && !existsSync(join(dir, "a/notes.txt")));
      await ok("sftp_symlink", { sftpHandle, target: "renamed.txt", linkPath: "link" });
      assert.equal(readlinkSync(join(dir, "a/link")), join(dir, "a/renamed.txt"));
      assert.equal((await ok("sftp_stat", { sftpHandle, path: "link", followLink: false })).attributes.link, true);

      const chmod = await ok("sftp_chmod", { sftpHandle, path: "renamed.txt", permissions: "rwxr-x---" });
      assert.deepEqual(Object.keys(chmod), ["sftpHandle", "permissions", "path"]);
      assert.equal(statSync(join(dir, "a/renamed.txt")).mode & 0o777, 0o750);
      assert.match(await refused("sftp_chmod", { sftpHandle, path: "renamed.txt", permissions: "755" }), /Invalid mode/);
      // Version 3 carries numeric ids, later versions names; the files are the test runner's own.
      const v3 = serverName.includes("version 3");
      await ok("sftp_chown", { sftpHandle, path: "renamed.txt", owner: v3 ? "0" : "root", group: v3 ? "0" : "root" });
      if (v3) await refused("sftp_chown", { sftpHandle, path: "renamed.txt", owner: "no-such-user-tolvane" });

      // The destructive tools ask first, then run when confirmed.
      const asked = await ok("sftp_rm", { sftpHandle, path: "b", recursive: true, force: true });
      assert.equal(asked.approved, false);
      assert.ok(existsSync(join(dir, "a/b/c")));
      await ok("sftp_rm", { sftpHandle, path: "b", recursive: true, force: true, confirm: true });
      assert.ok(!existsSync(join(dir, "a/b")));
      mkdirSync(join(dir, "a/empty"));
      await ok("sftp_rmdir", { sftpHandle, path: "empty", confirm: true });
      assert.ok(!existsSync(join(dir, "a/empty")));
      await ok("sftp_cd", { sftpHandle, path: ".." });
    });

    test("file handles read and write text and Base64 at offsets, 0 bytes to 10 MB", async () => {
      for (const size of [0, 1, 32768, 100001, 10 * 1024 * 1024]) {
        const bytes = randomBytes(size);
        const name = `blob-${size}`;
        const opened = await ok("sftp_file_open", { sftpHandle, path: name, write: true, create: true, truncate: true });
        const { sftpFileHandle } = opened;
        // The most one read answers; writes go in pieces of the same size.
        const chunk = 2 * 1024 * 1024;
        for (let offset = 0; offset < size; offset += chunk) {
          const part = bytes.subarray(offset, offset + chunk);
          const written = await ok("sftp_file_write", { sftpFileHandle, offset, data: part.toString("base64") });
          assert.equal(written.bytesWritten, part.length);
        }
        await ok("sftp_file_close", { sftpFileHandle });
        assert.equal(sha256(readFileSync(join(dir, name))), sha256(bytes), name);

        const reader = (await ok("sftp_file_open", { sftpHandle, path: name })).sftpFileHandle;
        const parts = [];
        for (let offset = 0; ; ) {
          const read = await ok("sftp_file_read", { sftpFileHandle: reader, offset, length: chunk, base64: true });
          if (read.bytesRead < 1) break;
          parts.push(Buffer.from(read.data, "base64"));
          offset += read.bytesRead;
        }
        assert.equal(sha256(Buffer.concat(parts)), sha256(bytes), name);
        await ok("sftp_file_close", { sftpFileHandle: reader });
      }

      const text = (await ok("sftp_file_open", { sftpHandle, path: "text.txt", write: true, create: true })).sftpFileHandle;
      await ok("sftp_file_write", { sftpFileHandle: text, offset: 0, data: "héllo wörld", base64: false });
      await ok("sftp_file_write", { sftpFileHandle: text, offset: 13, data: "   ", base64: false });
      assert.equal(readFileSync(join(dir, "text.txt"), "utf8"), "héllo wörld   ");
      const middle = await ok("sftp_file_read", { sftpFileHandle: text, offset: 7, length: 6 });
      assert.equal(middle.data, "wörld");
      await ok("sftp_file_close", { sftpFileHandle: text });
    });

    test("bad input to the SFTP tools is a tool error", async () => {
      const cases = [
        ["sftp_open", { sshHandle: sftpHandle }],
        ["sftp_pwd", { sftpHandle: sshHandle }],
        ["sftp_cd", { sftpHandle, path: "no-such-dir" }],
        ["sftp_ls", { sftpHandle, path: "no-such-dir" }],
        ["sftp_ls", { sftpHandle, filter: "*", maximumFiles: "lots" }],
        ["sftp_stat", { sftpHandle }],
        ["sftp_mkdir", { sftpHandle, path: "" }],
        ["sftp_rename", { sftpHandle, oldPath: "missing", newPath: "other" }],
        ["sftp_chown", { sftpHandle, path: "x", group: "0" }],
        ["sftp_file_open", { sftpHandle, path: "text.txt", read: false }],
        ["sftp_file_read", { sftpFileHandle: sftpHandle, offset: 0 }],
        ["sftp_file_read", { sftpFileHandle: "sftpfile-gone", length: -1 }],
        ["sftp_file_write", { sftpFileHandle: "sftpfile-gone", data: "AA==" }],
        ["sftp_close", { sftpHandle: sshHandle }],
      ];
      for (const [tool, args] of cases) await refused(tool, args);
    });
  });
}

describe("SCP tools", () => {
  let sshHandle;
  let local;
  let remote;

  before(async () => {
    ({ sshHandle } = await ok("ssh_connect", connectArgs()));
    local = mkdtempSync(join(tmpdir(), "mcp-scp-local-"));
    remote = mkdtempSync(join(tmpdir(), "mcp-scp-remote-"));
  });
  after(async () => {
    await session.call("ssh_close", { sshHandle });
    rmSync(local, { recursive: true, force: true });
    rmSync(remote, { recursive: true, force: true });
  });

  test("a file and a tree go up and come back with their modes", async () => {
    const bytes = randomBytes(300000);
    writeFileSync(join(local, "one.bin"), bytes);
    chmodSync(join(local, "one.bin"), 0o640);
    // Uploads go into a remote directory.
    const up = await ok("scp_copy_to", { sshHandle, localPath: join(local, "one.bin"), remotePath: remote });
    assert.deepEqual(up, { direction: "upload", localPath: join(local, "one.bin"), remotePath: remote });
    assert.equal(sha256(readFileSync(join(remote, "one.bin"))), sha256(bytes));
    assert.equal(statSync(join(remote, "one.bin")).mode & 0o777, 0o640);

    mkdirSync(join(local, "tree/sub"), { recursive: true });
    writeFileSync(join(local, "tree/top.txt"), "top");
    writeFileSync(join(local, "tree/sub/deep.sh"), "#!/bin/sh\n");
    chmodSync(join(local, "tree/sub/deep.sh"), 0o755);
    assert.match(await refused("scp_copy_to", { sshHandle, localPath: join(local, "tree"), remotePath: remote }),
      /is a directory, use recursive mode$/);
    await ok("scp_copy_to", { sshHandle, localPath: join(local, "tree"), remotePath: remote, recursive: true });
    assert.equal(readFileSync(join(remote, "tree/sub/deep.sh"), "utf8"), "#!/bin/sh\n");
    assert.equal(statSync(join(remote, "tree/sub/deep.sh")).mode & 0o777, 0o755);

    const back = join(local, "back");
    mkdirSync(back);
    const down = await ok("scp_copy_from", { sshHandle, remotePath: join(remote, "tree"), localPath: back, recursive: true });
    assert.equal(down.direction, "download");
    assert.equal(readFileSync(join(back, "tree/top.txt"), "utf8"), "top");
    assert.equal(statSync(join(back, "tree/sub/deep.sh")).mode & 0o777, 0o755);
    await ok("scp_copy_from", { sshHandle, remotePath: join(remote, "one.bin"), localPath: join(back, "one.bin") });
    assert.equal(sha256(readFileSync(join(back, "one.bin"))), sha256(bytes));
  });

  test("the program's own state and incomplete transfers are refused", async () => {
    const state = join(homedir(), ".tolvane", "known_hosts");
    await refused("scp_copy_from", { sshHandle, remotePath: join(remote, "one.bin"), localPath: state });
    // The known-hosts file the server was configured with is its state too, wherever it lies.
    const configured = join(session.state, "known_hosts");
    await refused("scp_copy_from", { sshHandle, remotePath: join(remote, "one.bin"), localPath: configured });
    await refused("scp_copy_to", { sshHandle, localPath: join(homedir(), ".fernwick-mcp"), remotePath: remote, recursive: true });
    await refused("scp_copy_from", { sshHandle, remotePath: join(remote, "missing.bin"), localPath: join(local, "x.bin") });
    await refused("scp_copy_to", { sshHandle, localPath: join(local, "nothing-*.bin"), remotePath: remote });
    await refused("scp_copy_to", { sshHandle: "ssh-gone", localPath: join(local, "one.bin"), remotePath: remote });
    await refused("scp_copy_from", { sshHandle });
  });
});
