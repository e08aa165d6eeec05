// The official TypeScript SDK's MCP server, for bench_mcp_server to load with tools/list beside the native server:
// stateless Streamable HTTP with JSON answers, a new server and transport per request as the SDK's stateless example
// does. It lists three small tools, not the program's catalogue, so its answer is much shorter.
// Usage: taskset -c CPU node bench/sdk_server.mjs PORT   (the SDK comes from tests/mcp, after `npm ci` there)
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/mcp/package.json', import.meta.url));
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const tools = ['list_connections', 'run_sql', 'describe_table'].map((name) => ({
  name,
  description: `The ${name.replace('_', ' ')} tool.`,
  inputSchema: { type: 'object', properties: { connection: { type: 'string' } }, additionalProperties: false },
}));

function makeServer() {
  const server = new Server({ name: 'sdk-bench', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async () => ({ content: [{ type: 'text', text: 'not offered' }], isError: true }));
  return server;
}

const port = Number(process.argv[2] ?? 3001);
const httpServer = http.createServer(async (req, res) => {
  if (req.method !== 'POST' || !req.url.startsWith('/mcp')) {
    res.writeHead(404).end();
    return;
  }
  const server = makeServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res);
});
httpServer.keepAliveTimeout = 60_000;
httpServer.listen(port, '127.0.0.1', () => console.log(`sdk server on http://127.0.0.1:${port}/mcp`));
