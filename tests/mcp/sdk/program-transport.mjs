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
// stop to end an HTTP program by SIGTERM (it answers whether it ended with 0).
export function programTransport(program, kind) {
  assert.ok(program, "TOLVANE_MCP_PROGRAM names the tolvane-mcp program");
  assert.ok(["stdio", "http"].includes(kind), `unknown transport ${kind}`);
  const token = `sdk-${randomBytes(12).toString("hex")}`;
  let child;

  const programEnv = (session, env) => {
    const own = { ...env, HOME: session.state };
    for (const variable of Object.keys(own)) if (variable.startsWith("MCP_")) delete own[variable];
    return own;
  };

  const makeTransport = async (session, env) => {
    if (kind === "stdio") {
      return new StdioClientTransport({
        command: program, args: ["--no-update-check"], env: programEnv(session, env), stderr: "inherit",
      });
    }
    child = spawn(program, ["--mode", "http", "--host", "127.0.0.1", "--port", "0", "--no-update-check"], {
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
    child.stderr.on("data", (chunk) => process.stderr.write(chunk));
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
