// The MCP TypeScript SDK's client drives our framework's test server over stdio, as an agent's
// client would. The server program comes from TOLVANE_MCP_TEST_SERVER.
import assert from "node:assert/strict";

import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

import { clientScenarios } from "./scenarios.mjs";

const command = process.env.TOLVANE_MCP_TEST_SERVER;
assert.ok(command, "TOLVANE_MCP_TEST_SERVER names the test server program");

clientScenarios(() => new StdioClientTransport({ command, args: [], stderr: "inherit" }));
