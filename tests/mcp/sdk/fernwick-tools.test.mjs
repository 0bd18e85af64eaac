// The Fernwick device tools and the certificate login of ssh_connect as an agent uses them: the
// MCP TypeScript SDK's client drives the tool-set server over stdio, with our fake Fernwick server
// (started here with Debian's python3) and a local sshd that trusts the fake's user CA. The server
// trusts the fake's certificate through MCP_FERNWICK_CA_FILE and keeps its device store in the
// session's directory.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, describe, test } from "node:test";

import { toolsetSession } from "./toolset-session.mjs";

const FAKE_SCRIPT = fileURLToPath(new URL("../../scripts/fake_fernwick.py", import.meta.url));
const INSECURE_REFUSAL =
  "ignoreSslTrust is refused: the operator has not allowed unverified TLS (set MCP_ALLOW_INSECURE_TLS=true)";

const fakeDir = mkdtempSync(join(tmpdir(), "sdk-fernwick-fake-"));
let fakeProcess;
let fake;

// Starts the fake server and answers its announcement line: { port, url, caFile, userCaPublicKey }.
function startFake() {
  fakeProcess = spawn("/usr/bin/python3", ["-u", FAKE_SCRIPT, "--dir", fakeDir], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let seen = "";
    fakeProcess.stdout.on("data", (chunk) => {
      seen += chunk;
      const line = seen.indexOf("\n");
      if (line >= 0) resolve(JSON.parse(seen.slice(0, line)));
    });
    fakeProcess.on("exit", (code) => reject(new Error(`the fake Fernwick server ended with ${code} before it was ready`)));
  });
}

function stopFake() {
  if (!fakeProcess || fakeProcess.exitCode !== null) return Promise.resolve();
  const ended = new Promise((resolve) => fakeProcess.once("exit", resolve));
  fakeProcess.stdin.end();
  const kill = setTimeout(() => fakeProcess.kill("SIGKILL"), 3000);
  return ended.finally(() => clearTimeout(kill));
}

// One request to the fake's test control endpoints, over HTTPS with its own certificate trusted.
function controlRequest(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = request(
      `${fake.url}${path}`,
      { method, ca: readFileSync(fake.caFile), headers: { "Content-Type": "application/json" } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
      },
    );
    req.on("error", reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}
const control = (settings) => controlRequest("POST", "/_control", settings);
const requests = async () => JSON.parse(await controlRequest("GET", "/_requests"));
const signRequests = async () => (await requests()).filter((r) => r.path === "/api/v1/ssh/sign");

const session = toolsetSession("sdk-fernwick-tools-test", {
  prepare: async () => {
    fake = await startFake();
    return {
      peersArgs: ["--trusted-user-ca", fake.userCaPublicKey],
      env: { MCP_FERNWICK_CA_FILE: fake.caFile, MCP_ALLOW_INSECURE_TLS: null },
    };
  },
});
const { ok, refused } = session;

after(async () => {
  await stopFake();
  rmSync(fakeDir, { recursive: true, force: true });
});

// The login user of sshd, with no credentials of the agent's own unless `extra` adds them.
const certificateLogin = (extra = {}) => ({
  host: session.peers.host, port: session.peers.port, username: session.peers.username, connectTimeoutMs: 10000, ...extra,
});
// The throw-away user with its password.
const passwordLogin = (extra = {}) => ({
  host: session.peers.host, port: session.peers.port, username: session.peers.testUser,
  password: session.peers.testUserPassword, connectTimeoutMs: 10000, ...extra,
});
const FALLBACK_FAILED = "ssh_connect failed after Fernwicks fallback: Authentication failed";

describe("registering the device", () => {
  test("status lists nothing before a registration, and bad input is a tool error", async () => {
    assert.deepEqual(await ok("fernwick_status", {}), { registrations: [] });
    assert.equal(await refused("fernwick_register", {}), "fernwick_register failed: Missing required argument: serverUrl");
    assert.equal(
      await refused("fernwick_register_poll", { serverUrl: fake.url }),
      "fernwick_register_poll failed: Missing required argument: deviceCode",
    );
    assert.equal(
      await refused("fernwick_revoke_device", { deviceId: "d" }),
      "fernwick_revoke_device failed: No server specified and no default server configured. Run 'fernwick init <server>' first.",
    );
  });

  test("ignoreSslTrust is refused while the operator has not allowed unverified TLS", async () => {
    const before = (await requests()).length;
    assert.equal(await refused("fernwick_register", { serverUrl: fake.url, ignoreSslTrust: true }),
      `fernwick_register failed: ${INSECURE_REFUSAL}`);
    assert.equal((await requests()).length, before, "nothing reached the server");
  });

  test("register without waiting answers the codes, and the poll completes it", async () => {
    const started = await ok("fernwick_register", { serverUrl: fake.url, deviceName: "sdk-test" });
    assert.deepEqual(Object.keys(started), ["status", "server", "verificationUri", "userCode", "deviceCode", "message"]);
    assert.equal(started.status, "authorization_pending");
    assert.equal(started.server, fake.url);
    assert.ok(started.verificationUri && started.userCode && started.deviceCode, JSON.stringify(started));
    assert.equal(started.message, "Open verificationUri, complete approval, then call fernwick_register_poll with deviceCode.");

    const polled = await ok("fernwick_register_poll", {
      serverUrl: fake.url, deviceCode: started.deviceCode, pollIntervalSeconds: 1, maxWaitSeconds: 20,
    });
    assert.deepEqual(Object.keys(polled), [
      "status", "server", "verificationUri", "userCode", "deviceCode", "message",
      "accessTokenExpiresAt", "keyId", "defaultServerUpdated",
    ]);
    assert.equal(polled.status, "authorized");
    assert.equal(polled.message, "Device authorized and credentials saved.");
    assert.equal(polled.defaultServerUpdated, true);
  });

  test("register with waiting ends authorized in the one call", async () => {
    const waited = await ok("fernwick_register", { serverUrl: fake.url, waitForAuthorization: true, pollIntervalSeconds: 1 });
    assert.equal(waited.status, "authorized");
    assert.equal(typeof waited.keyId, "string");
  });

  test("status lists the registration as the default with a valid token", async () => {
    const { registrations } = await ok("fernwick_status", {});
    assert.equal(registrations.length, 1, JSON.stringify(registrations));
    const [entry] = registrations;
    assert.equal(entry.server, fake.url);
    assert.equal(entry.default, true);
    assert.equal(entry.registered, true);
    assert.equal(entry.accessTokenStatus, "valid");
    assert.equal(typeof entry.keyId, "string");
    assert.deepEqual((await ok("fernwick_status", { serverUrl: fake.url })).registrations, registrations);
  });
});

describe("ssh_connect with the certificate login", () => {
  test("a registered device logs in to sshd with a certificate alone", async () => {
    const signsBefore = (await signRequests()).length;
    const connected = await ok("ssh_connect", certificateLogin());
    assert.equal(connected.authenticated, true);
    assert.equal(connected.fernwickAttempted, true);
    assert.equal(connected.fernwickCertAttempted, true);
    assert.equal(connected.fallbackAuthenticationUsed, false);
    const signs = await signRequests();
    assert.equal(signs.length, signsBefore + 1);
    assert.equal(JSON.parse(signs.at(-1).body).principal, session.peers.username);
    const whoami = await ok("ssh_exec", { sshHandle: connected.sshHandle, command: "id -un" });
    assert.equal(whoami.stdout.trim(), session.peers.username);
    await ok("ssh_close", { sshHandle: connected.sshHandle });

    // Switched off, nothing is asked of the service and nothing else can log in.
    assert.equal(await refused("ssh_connect", certificateLogin({ fernwickEnabled: false })),
      "ssh_connect failed: Authentication failed: no password or privateKeyPath was given");
    assert.equal((await signRequests()).length, signsBefore + 1);
  });

  test("a certificate the service refuses falls back to the password, or fails after the fallback", async () => {
    await control({ signReply: { status: 500, body: { error: "signer_unavailable" } } });
    try {
      const byPassword = await ok("ssh_connect", passwordLogin());
      assert.equal(byPassword.fernwickCertAttempted, true);
      // The password logs in on the same connection, after the certificate login offered nothing.
      assert.equal(byPassword.fallbackAuthenticationUsed, false);
      await ok("ssh_close", { sshHandle: byPassword.sshHandle });
      assert.equal(await refused("ssh_connect", certificateLogin()), FALLBACK_FAILED);
    } finally {
      await control({ signReply: null });
    }
  });
});

describe("fernwick_revoke_device", () => {
  test("answers the server's status: unknown, failing and revoked", async () => {
    const { registrations: [{ keyId }] } = await ok("fernwick_status", {});
    assert.deepEqual(await ok("fernwick_revoke_device", { deviceId: "no-such-device" }), {
      deviceId: "no-such-device", httpStatus: 404, revoked: false, message: "Device not found.",
    });
    await control({ revokeStatus: 500 });
    try {
      assert.deepEqual(await ok("fernwick_revoke_device", { serverUrl: fake.url, deviceId: keyId }), {
        deviceId: keyId, httpStatus: 500, revoked: false, message: "Unexpected revoke status from server.",
      });
    } finally {
      await control({ revokeStatus: null });
    }
    assert.deepEqual(await ok("fernwick_revoke_device", { deviceId: keyId }), { deviceId: keyId, httpStatus: 204, revoked: true });
  });
});

describe("a Fernwick service that is down", () => {
  test("the stored registration still asks for a certificate, and the login falls back", async () => {
    await stopFake();
    const byPassword = await ok("ssh_connect", passwordLogin());
    assert.equal(byPassword.fernwickCertAttempted, true);
    assert.equal(byPassword.fallbackAuthenticationUsed, false);
    await ok("ssh_close", { sshHandle: byPassword.sshHandle });
    assert.equal(await refused("ssh_connect", certificateLogin()), FALLBACK_FAILED);
  });
});
