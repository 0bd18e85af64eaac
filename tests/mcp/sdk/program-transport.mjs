// The SDK transport to the real tolvane-mcp program, as an MCP host makes it: over stdio (the
// host starts the program) or over streamable HTTP (the program started with MCP_TOKEN set, and
// that static token as the bearer). The program runs with the session's directory as its home
// and without update checks, so nothing touches the user's state or the network.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";

import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// `kind` is "stdio" or "http". Returns { makeTransport, stop }: makeTransport for toolsetSession,
// stop to end an HTTP program by SIGTERM (it answers whether it ended with 0). Another program of
// the same command line (the edition) takes `options`: `args` in place of the update-check switch,
// `env` added after the MCP_ settings are dropped, and `onStderr` to see what the program logs.
export function programTransport(program, kind, { args = ["--no-update-check"], env: extraEnv = {}, onStderr } = {}) {
  assert.ok(program, "the program to start is named");
  assert.ok(["stdio", "http"].includes(kind), `unknown transport ${kind}`);
  const token = `sdk-${randomBytes(12).toString("hex")}`;
  let child;

  const programEnv = (session, env) => {
    const own = { ...env, HOME: session.state };
    for (const variable of Object.keys(own)) if (variable.startsWith("MCP_")) delete own[variable];
    return { ...own, ...extraEnv };
  };

  const makeTransport = async (session, env) => {
    if (kind === "stdio") {
      const transport = new StdioClientTransport({
        command: program, args, env: programEnv(session, env), stderr: onStderr ? "pipe" : "inherit",
      });
      if (onStderr) transport.stderr?.on("data", (chunk) => onStderr(String(chunk)));
      return transport;
    }
    child = spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", "0", ...args], {
      stdio: ["ignore", "inherit", "pipe"], env: { ...programEnv(session, env), MCP_TOKEN: token },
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
    child.stderr.on("data", (chunk) => (onStderr ? onStderr(String(chunk)) : process.stderr.write(chunk)));
    return new StreamableHTTPClientTransport(new URL(url), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
  };

  const stop = async () => {
    if (!child) return true;
    const exited = once(child, "exit");
    child.kill("SIGTERM");
    const [code] = await exited;
    return code === 0;
  };
  return { makeTransport, stop };
}
