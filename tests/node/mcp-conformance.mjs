// The official TypeScript MCP SDK client against the real daemon, driven by the C++ tests:
//   node mcp-conformance.mjs <url> <bearer token> <browserId> <pageId>
// It connects over Streamable HTTP, lists the tools, calls every read tool once, calls one with
// a bad argument, and prints a single JSON line with what it saw. It exits 0 when everything
// went through the SDK (whatever the answers were; the test judges them) and 1 otherwise.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, browserId, pageId] = process.argv.slice(2);
const report = { clientErrors: [] };

// What a tool call answered, reduced to what the test checks: the kinds of its content blocks,
// their texts or image types, and isError.
const summarise = (result) => ({
  isError: result.isError ?? false,
  content: (result.content ?? []).map((block) =>
    block.type === 'image' ? { type: block.type, mimeType: block.mimeType, data: block.data } : { type: block.type, text: block.text }),
});

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'tovra-conformance', version: '1.0.0' });
client.onerror = (error) => report.clientErrors.push(String(error && error.message));

try {
  await client.connect(transport);
  report.protocolVersion = transport.protocolVersion ?? null;

  const listed = await client.listTools();
  report.tools = listed.tools.map((tool) => tool.name);

  const ids = { browserId, pageId };
  const calls = [
    ['browser_list', {}],
    ['page_list', { browserId }],
    ['page_snapshot', ids],
    ['page_get_text', ids],
    ['page_screenshot', ids],
  ];
  report.calls = {};
  for (const [name, args] of calls) {
    report.calls[name] = summarise(await client.callTool({ name, arguments: args }));
  }

  try {
    await client.callTool({ name: 'page_snapshot', arguments: { ...ids, mode: 'Full' } });
    report.badArgument = 'no error';
  } catch (error) {
    report.badArgument = { code: error.code ?? null, message: String(error.message) };
  }

  await client.close();
  report.closed = true;
  process.stdout.write(JSON.stringify(report) + '\n');
  process.exit(0);
} catch (error) {
  report.fail = String((error && error.stack) || error);
  process.stdout.write(JSON.stringify(report) + '\n');
  process.exit(1);
}
