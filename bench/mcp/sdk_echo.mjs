// tools/call round trips to server-everything's echo over stdio through the
// MCP SDK's own client: the reference for zumi's client (bench/mcp_bench.cpp
// runs it in the same process run and compares).
//
//   node sdk_echo.mjs NODE_MODULES CALLS
// prints one line: the mean round trip in microseconds.
import { createRequire } from "node:module";
import path from "node:path";

const [modules, callsText] = process.argv.slice(2);
const require = createRequire(path.join(modules, "x.js"));
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(
  require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const server = path.join(modules, "@modelcontextprotocol/server-everything/dist/index.js");
const client = new Client({ name: "sdk-bench", version: "1" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, "stdio"],
                                                stderr: "ignore" }));
const calls = Number(callsText);
for (let i = 0; i < 20; i++) await client.callTool({ name: "echo", arguments: { message: "warm" } });
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) {
  await client.callTool({ name: "echo", arguments: { message: "hola " + i } });
}
const elapsed = Number(process.hrtime.bigint() - start) / 1000;
console.log((elapsed / calls).toFixed(1));
await client.close();
