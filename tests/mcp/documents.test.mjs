// The server's two documents as generic tooling reads them: the OpenAPI document passes an OpenAPI 3.1 validator,
// every schema in it is a JSON Schema 2020-12 schema that Ajv compiles in strict mode, and every tool's example
// validates against that tool's own input schema, in both documents.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';

let server;
let base;

before(async () => {
  const exe = process.env.BW_MCP_TEST_SERVER;
  assert.ok(exe, 'BW_MCP_TEST_SERVER names the test server');
  server = spawn(exe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: server.stdout });
  const first = await Promise.race([
    new Promise((resolve) => lines.once('line', resolve)),
    new Promise((_, reject) => {
      server.once('error', reject);
      server.once('exit', (code) => reject(new Error(`test server exited with ${code}`)));
    }),
  ]);
  const [port] = first.trim().split(' ');
  base = `http://127.0.0.1:${port}`;
});

after(() => {
  server.stdin.end();
});

// Fetched without a token, as an agent that knows nothing yet fetches them.
async function document(path) {
  const res = await fetch(base + path);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/json');
  return res.json();
}

function strictAjv() {
  return new Ajv2020({ strict: true, allErrors: true });
}

test('the OpenAPI document is valid OpenAPI 3.1', async () => {
  const openapi = await document('/openapi.json');
  const validator = new Validator();
  const result = await validator.validate(openapi);
  assert.deepEqual(result.errors, undefined, JSON.stringify(result.errors, null, 2));
  assert.equal(result.valid, true);
  assert.equal(validator.version, '3.1');
});

test('every schema of the OpenAPI document is JSON Schema 2020-12 and every example fits its schema', async () => {
  const openapi = await document('/openapi.json');
  const ajv = strictAjv();
  const error = openapi.components.responses.Error.content['application/json'].schema;
  assert.equal(ajv.validateSchema(error), true, ajv.errorsText());
  const paths = Object.keys(openapi.paths).filter((p) => p !== '/api/tools');
  assert.ok(paths.length > 0);
  for (const path of paths) {
    const body = openapi.paths[path].post.requestBody.content['application/json'];
    assert.equal(ajv.validateSchema(body.schema), true, `${path}: ${ajv.errorsText()}`);
    const validate = ajv.compile(body.schema);
    assert.equal(validate(body.example), true, `${path}: ${ajv.errorsText(validate.errors)}`);
  }
});

test('every tool example of the discovery document fits the tool input schema', async () => {
  const discovery = await document('/');
  const tools = await fetch(`${base}/api/tools`);
  assert.equal(tools.status, 401);
  assert.ok(discovery.tools.length > 0);
  const ajv = strictAjv();
  for (const tool of discovery.tools) {
    const validate = ajv.compile(tool.inputSchema);
    assert.equal(validate(tool.example), true, `${tool.name}: ${ajv.errorsText(validate.errors)}`);
    // A schema that refuses unknown keys is not a schema that accepts anything.
    assert.equal(validate({ ...tool.example, not_an_argument: 1 }), false, tool.name);
  }
});
