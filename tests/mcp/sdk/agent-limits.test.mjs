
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
    truncateSync(source, 4 * 1024 * 1024 * 1024);  // sparse: costs no disk on either side
    writeFileSync(target, "old content\n");
    const controller = new AbortController();
    const pending = session.client.callTool(
      { name: "scp_copy_from", arguments: { sshHandle, remotePath: source, localPath: target } },
      undefined, { signal: controller.signal, timeout: 120000 });
    // Cancelled once the download is under way, as its temporary file shows.
    await until(() => leftovers(session.state).length === 1, 20000, "the download to start");
    controller.abort();
    await assert.rejects(pending);
    await until(() => leftovers(session.state).length === 0, 10000, "the partial file to be removed");
    assert.equal(readFileSync(target, "utf8"), "old content\n");
    // The connection serves the next transfer.
    await ok("scp_copy_from", { sshHandle, remotePath: join(session.state, "whole-source.txt"), localPath: target });
    assert.equal(readFileSync(target, "utf8"), "whole content\n");
  });
});
