// The official MCP TypeScript SDK clients, v1 and v2, list the tools and call run_sql, bip_list_folder,
// oic_list_integrations and atp_run_sql on the real server, whose requests go through the program's backend to a fake
// report service, a fake Integration Cloud and a fake ORDS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { Client as ClientV1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as TransportV1 } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { Client as ClientV2, StreamableHTTPClientTransport as TransportV2 } from '@modelcontextprotocol/client';

let server;
let lines;
let url;
let token;

// The next line the test server prints.
function nextLine() {
  return new Promise((resolve) => lines.once('line', resolve));
}

// How many queries have reached the fake report service ('runs'), requests the fake Integration Cloud ('oic') or
// statements the fake ORDS ('ords').
async function count(what = 'runs') {
  const answer = nextLine();
  server.stdin.write(`${what}\n`);
  return Number(await answer);
}

const OIC_TOOLS = [
  'oic_list_integrations',
  'oic_get_integration',
  'oic_export_integration',
  'oic_list_connections',
  'oic_list_lookups',
  'oic_get_lookup',
  'oic_list_instances',
  'oic_get_instance',
  'oic_get_instance_activity',
  'oic_submit_integration',
];

before(async () => {
  const exe = process.env.BW_MCP_TEST_SERVER;
  assert.ok(exe, 'BW_MCP_TEST_SERVER names the test server');
  server = spawn(exe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  lines = createInterface({ input: server.stdout });
  const first = await Promise.race([
    nextLine(),
    new Promise((_, reject) => {
      server.once('error', reject);
      server.once('exit', (code) => reject(new Error(`test server exited with ${code}`)));
    }),
  ]);
  const [port, t] = first.trim().split(' ');
  url = new URL(`http://127.0.0.1:${port}/mcp`);
  token = t;
});

after(() => {
  server.stdin.end();
});

function headers() {
  return { requestInit: { headers: { Authorization: `Bearer ${token}` } } };
}

async function exercise(client, transport, { handshake = true } = {}) {
  await client.connect(transport);
  const { tools } = await client.listTools();
  assert.equal(tools[0].name, 'list_connections');
  assert.ok(tools.some((t) => t.name === 'run_sql'));
  // The data and connection tools, then the BI Publisher, Integration Cloud and Autonomous Database families.
  assert.deepEqual(
    tools.slice(7, 13).map((t) => t.name),
    ['delete_connection', 'bip_list_folder', 'bip_download', 'bip_run_report', 'bip_upload', 'bip_delete'],
  );
  assert.deepEqual(
    tools.slice(-4).map((t) => t.name),
    ['atp_run_sql', 'atp_search_tables', 'atp_describe_table', 'atp_get_source'],
  );
  assert.equal(new Set(tools.map((t) => t.name)).size, tools.length);
  assert.deepEqual(tools.at(-4).inputSchema.required, ['connection', 'sql']);
  const names = tools.map((t) => t.name);
  const first = names.indexOf(OIC_TOOLS[0]);
  assert.equal(first, 13);
  assert.deepEqual(names.slice(first, first + OIC_TOOLS.length), OIC_TOOLS);
  assert.equal(tools.length, 27);
  const listing = tools[first];
  assert.deepEqual(listing.inputSchema.required, ['connection']);
  assert.equal(listing.inputSchema.properties.limit.type, 'integer');
  const before = await count();
  const result = await client.callTool({
    name: 'run_sql',
    arguments: { connection: 'VXR', sql: 'select n as N from t order by n;', max_rows: 2 },
  });
  assert.equal(result.isError, false);
  const page = result.structuredContent;
  assert.equal(page.connection, 'VXR');
  assert.deepEqual(page.rows, [{ N: '1' }, { N: '2' }]);
  assert.deepEqual(page.columns, [{ name: 'N', type: 'NUMBER' }]);
  assert.equal(page.has_more, true);
  assert.match(page.cursor, /^cur_[0-9a-f]{32}$/);
  assert.deepEqual(JSON.parse(result.content[0].text), page);
  const next = await client.callTool({ name: 'fetch_rows', arguments: { cursor: page.cursor } });
  assert.equal(next.structuredContent.offset, 2);
  assert.equal(next.structuredContent.has_more, false);
  assert.deepEqual(next.structuredContent.rows, [{ N: '3' }]);
  const refused = await client.callTool({ name: 'run_sql', arguments: { connection: 'VXR', sql: 'delete from t' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.structuredContent.error, 'not_read_only');
  assert.equal(await count(), before + 2);

  const folder = await client.callTool({
    name: 'bip_list_folder',
    arguments: { connection: 'VXR', folder: '/~kim.lowe/Pelloria' },
  });
  assert.equal(folder.isError, false);
  assert.equal(folder.structuredContent.folder, '/~kim.lowe/Pelloria');
  assert.deepEqual(
    folder.structuredContent.items.map((i) => i.path),
    ['/~kim.lowe/Pelloria/PelloriaDM.xdm', '/~kim.lowe/Pelloria/PelloriaReport.xdo'],
  );
  const outside = await client.callTool({
    name: 'bip_delete',
    arguments: { connection: 'VXR', path: '/~kim.lowe/%2e%2e/Custom/x.xdo' },
  });
  assert.equal(outside.isError, true);
  assert.equal(outside.structuredContent.error, 'path_not_allowed');

  const atpBefore = await count('ords');
  const atp = await client.callTool({
    name: 'atp_run_sql',
    arguments: { connection: 'VXR ATP', sql: 'select order_id, status from orders order by order_id', max_rows: 2 },
  });
  assert.equal(atp.isError, false);
  assert.deepEqual(atp.structuredContent, {
    columns: ['order_id', 'status'],
    connection: 'VXR ATP',
    has_more: true,
    row_count: 2,
    rows: [
      { order_id: 1, status: 'OPEN' },
      { order_id: 2, status: 'SHIPPED' },
    ],
    schema: 'hr',
  });
  const atpRefused = await client.callTool({
    name: 'atp_run_sql',
    arguments: { connection: 'VXR ATP', sql: 'drop table orders' },
  });
  assert.equal(atpRefused.isError, true);
  assert.equal(atpRefused.structuredContent.error, 'not_read_only');
  assert.equal(await count('ords'), atpBefore + 1);

  const oicBefore = await count('oic');
  const listed = await client.callTool({
    name: 'oic_list_integrations',
    arguments: { connection: 'oic uat', filter: 'SYNC', limit: 1 },
  });
  assert.equal(listed.isError, false);
  assert.deepEqual(listed.structuredContent, {
    connection: 'OIC UAT',
    count: 1,
    complete: false,
    integrations: [
      { id: 'ORDERS|01.00.0000', name: 'Order sync', version: '01.00.0000', status: 'ACTIVATED', pattern: '', lastUpdated: '' },
    ],
  });
  assert.deepEqual(JSON.parse(listed.content[0].text), listed.structuredContent);
  assert.equal(await count('oic'), oicBefore + 1);
  // ping belongs to the handshake era; 2026-07-28 has no such method for clients.
  if (handshake) await client.ping();
  await client.close();
}

test('v1 SDK client (handshake era)', async () => {
  const client = new ClientV1({ name: 'bw-test', version: '1.0.0' });
  await exercise(client, new TransportV1(url, headers()));
  assert.equal(client.getServerVersion().name, 'Brindlewick');
});

for (const revision of ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05']) {
  test(`v2 SDK client, handshake revision ${revision}`, async () => {
    const client = new ClientV2(
      { name: 'bw-test', version: '2.0.0' },
      { supportedProtocolVersions: [revision], versionNegotiation: { mode: 'legacy' } },
    );
    await exercise(client, new TransportV2(url, headers()));
  });
}

test('v2 SDK client pinned to 2026-07-28', async () => {
  const client = new ClientV2(
    { name: 'bw-test', version: '2.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } },
  );
  await exercise(client, new TransportV2(url, headers()), { handshake: false });
});
