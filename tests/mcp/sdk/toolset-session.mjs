// One MCP session with the tool-set server over stdio, with the local servers and accounts of
// the test peers program started for it, as the SDK tests of the SSH, SFTP and SCP tools use it.
// Programs come from TOLVANE_MCP_TOOLSET_SERVER and TOLVANE_MCP_TEST_PEERS. The server keeps its
// Fernwick device store in the session's own directory, never the user's.
//
// `prepare`, when given, runs first in `before` and may answer { peersArgs, env }: arguments for
// the test peers program and changes to the server's environment (a null value removes the
// variable).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// Registers the suite's before and after hooks; the returned object is filled in by `before`.
export function toolsetSession(name, { prepare } = {}) {
  const server = process.env.TOLVANE_MCP_TOOLSET_SERVER;
  const peersProgram = process.env.TOLVANE_MCP_TEST_PEERS;
  assert.ok(server && peersProgram, "TOLVANE_MCP_TOOLSET_SERVER and TOLVANE_MCP_TEST_PEERS name the programs");
  const session = { client: undefined, peers: undefined, state: mkdtempSync(join(tmpdir(), `${name}-`)) };
  let peersProcess;

  before(async () => {
    const { peersArgs = [], env: envChanges = {} } = (await prepare?.()) ?? {};
    peersProcess = spawn(peersProgram, peersArgs, { stdio: ["pipe", "pipe", "inherit"] });
    session.peers = await new Promise((resolve, reject) => {
      let seen = "";
      peersProcess.stdout.on("data", (chunk) => {
        seen += chunk;
        const line = seen.indexOf("\n");
        if (line >= 0) resolve(JSON.parse(seen.slice(0, line)));
      });
      peersProcess.on("exit", (code) => reject(new Error(`the test peers ended with ${code} before they were ready`)));
    });
    const env = { ...process.env, TOLVANE_KNOWN_HOSTS: join(session.state, "known_hosts") };
    for (const [variable, value] of Object.entries(envChanges)) {
      if (value === null) delete env[variable];
      else env[variable] = value;
    }
    const transport = new StdioClientTransport({
      command: server,
      args: ["--state-dir", session.state, "--fernwick-dir", join(session.state, "fernwick")],
      env,
      stderr: "inherit",
    });
    session.client = new Client({ name, version: "1.0.0" });
    await session.client.connect(transport);
  });

  after(async () => {
    await session.client?.close();
    peersProcess?.stdin.end();
    rmSync(session.state, { recursive: true, force: true });
  });

  session.call = (tool, args) => session.client.callTool({ name: tool, arguments: args });
  // The structured answer of a successful call; fails the test with the tool's text otherwise.
  session.ok = async (tool, args) => {
    const result = await session.call(tool, args);
    assert.equal(result.isError, false, `${tool}: ${result.content?.[0]?.text}`);
    return result.structuredContent;
  };
  // The text of a refused call; fails the test when the call succeeds.
  session.refused = async (tool, args) => {
    const result = await session.call(tool, args);
    assert.equal(result.isError, true, `${tool} ${JSON.stringify(args)} was not refused: ${result.content?.[0]?.text}`);
    return result.content[0].text;
  };
  session.connectArgs = (extra = {}) => ({
    host: session.peers.host, port: session.peers.port, username: session.peers.username,
    privateKeyPath: session.peers.keyPath, ...extra,
  });
  return session;
}
