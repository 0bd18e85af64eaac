// A real program's HTTP mode for tests that speak to it over raw sockets: which program the test
// is run against, its start and stop, and the exchange of bytes on a fresh connection.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { connect } from "node:net";

import { onFreePort } from "./proxy-tunnel.mjs";

// `variable` is "tolvane-mcp" (the program in TOLVANE_MCP_PROGRAM) or "cov"
// (TOLVANE_MCP_COV_PROGRAM, run in first-run onboarding).
export function programFrom(variable) {
  const which = process.env[variable];
  assert.ok(which === "tolvane-mcp" || which === "cov", `${variable} is tolvane-mcp or cov`);
  const program = which === "cov" ? process.env.TOLVANE_MCP_COV_PROGRAM : process.env.TOLVANE_MCP_PROGRAM;
  assert.ok(program, "the program's path is given");
  return { which, program };
}

// Starts the program serving HTTP on 127.0.0.1 with `home` and `token`, and answers
// { server, port, log }, whose log grows with the program's standard error.
export async function startHttpProgram({ which, program, home, token }) {
  const running = { server: undefined, port: undefined, log: "" };
  // Onboarding needs a port given: the program is started again on another when it finds the
  // port taken.
  await onFreePort(async (free) => {
    running.port = free;
    running.log = "";
    const args = ["--mode", "http", "--host", "127.0.0.1", "--port", String(free)];
    const env = { PATH: process.env.PATH, HOME: home, MCP_TOKEN: token, MCP_UPDATE_CHECK: "off" };
    if (which === "cov") args.push("--onboarding");
    else args.push("--no-update-check");
    const server = spawn(program, args, { stdio: ["ignore", "ignore", "pipe"], env });
    running.server = server;
    server.stderr.setEncoding("utf8");
    await new Promise((resolve, reject) => {
      server.stderr.on("data", (chunk) => {
        running.log += chunk;
        if (/Serving MCP over HTTP at /.test(running.log)) resolve();
      });
      server.on("exit", (code) => reject(new Error(`${which} ended with ${code} before serving:\n${running.log}`)));
    });
  });
  return running;
}

export async function stopHttpProgram(server) {
  if (server && server.exitCode === null) {
    const exited = once(server, "exit");
    server.kill("SIGTERM");
    // A server that does not stop is not left behind.
    const stuck = setTimeout(() => server.kill("SIGKILL"), 10_000);
    await exited;
    clearTimeout(stuck);
  }
}

// Sends `bytes` to 127.0.0.1:`port` on a new connection, half-closing after them when asked, and
// collects what comes back until the server ends the connection, `millis` pass or more than
// `limit` bytes (more than a server should ever answer) have come; `ended` says whether the server
// ended it.
export function exchange(port, bytes, { halfClose = false, millis = 10_000, limit = Infinity } = {}) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: "127.0.0.1", port, allowHalfOpen: true });
    const chunks = [];
    let received = 0;
    let ended = false;
    const timer = setTimeout(() => socket.destroy(), millis);
    socket.on("data", (chunk) => {
      chunks.push(chunk);
      received += chunk.length;
      if (received > limit) socket.destroy();
    });
    socket.on("end", () => {
      ended = true;
      socket.end();
    });
    socket.on("error", (error) => {
      // A reset after the answer still ends the connection.
      if (error.code === "ECONNRESET" || error.code === "EPIPE") ended = true;
      else reject(error);
    });
    socket.on("close", () => {
      clearTimeout(timer);
      resolve({ text: Buffer.concat(chunks).toString("latin1"), ended });
    });
    if (halfClose) socket.end(bytes);
    else socket.write(bytes);
  });
}
