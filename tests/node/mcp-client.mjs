// An independent MCP client (the official TypeScript SDK) driven by the C++ tests:
//   node mcp-client.mjs <url> [bearer token]
// It connects over Streamable HTTP, lists the tools, calls "echo", calls a tool that does
// not exist, and prints one JSON line per observation; it exits 0 when all went through
// and 1 on anything unexpected.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const say = (kind, value) => process.stdout.write(JSON.stringify({ [kind]: value }) + '\n');

const requestInit = token ? { headers: { Authorization: `Bearer ${token}` } } : undefined;
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit });
const client = new Client({ name: 'tovra-conformance', version: '1.0.0' });
client.onerror = (error) => say('clientError', String(error && error.message));

try {
  await client.connect(transport);
  say('server', client.getServerVersion());
  say('capabilities', client.getServerCapabilities());
  say('protocolVersion', transport.protocolVersion ?? null);
  say('sessionId', transport.sessionId ?? null);

  await client.ping();
  say('ping', 'ok');

  const listed = await client.listTools();
  say('tools', listed.tools);

  const called = await client.callTool({ name: 'echo', arguments: { text: 'héllo \u2028', n: 2 } });
  say('call', called);

  try {
    await client.callTool({ name: 'nope', arguments: {} });
    say('unknownTool', 'no error');
  } catch (error) {
    say('unknownTool', { code: error.code, message: error.message });
  }

  await client.close();
  say('closed', true);
  process.exit(0);
} catch (error) {
  say('fail', String(error && error.stack || error));
  process.exit(1);
}
