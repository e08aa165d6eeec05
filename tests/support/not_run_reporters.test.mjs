// The reporters of node --test and Vitest add every test they did not run to the run's list, with its reason, and
// nothing that ran: each runner is run for real on a file of tests that leave parts out in each way it has.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);

function listed(files, run) {
  const dir = mkdtempSync(path.join(tmpdir(), "bw-not-run-"));
  try {
    for (const [name, text] of Object.entries(files)) writeFileSync(path.join(dir, name), text);
    const list = path.join(dir, "not-run.txt");
    writeFileSync(list, "");
    // Without the variable by which this runner tells a child run to report to it instead of its own reporters.
    const { NODE_TEST_CONTEXT: _, ...env } = process.env;
    run(dir, { ...env, BW_NOT_RUN_LIST: list });
    return readFileSync(list, "utf8");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("node --test lists skipped tests and suites, in the suites they stand in, and tests marked to do", () => {
  const probe = `import { describe, test } from "node:test";
test("runs", () => {});
test("by an option", { skip: "why one" }, () => {});
test("from inside", (t) => { t.skip("why\\ntwo"); });
describe("group", () => { test("nested", { skip: true }, () => {}); });
describe.skip("skipped group", () => { test("inner", () => {}); });
test("to do", { todo: "runs all the same" }, () => {});
test("to do, failing", { todo: "a known fault" }, () => { throw new Error("not yet"); });
`;
  const list = listed({ "probe.test.mjs": probe }, (dir, env) =>
    execFileSync(process.execPath, ["--test", "--test-reporter=spec", "--test-reporter-destination=stdout",
      `--test-reporter=${path.join(here, "not_run_node.mjs")}`, "--test-reporter-destination=stdout",
      "probe.test.mjs"], { cwd: dir, env, stdio: "pipe" }));
  assert.equal(list, `probe.test.mjs > by an option: skipped: why one
probe.test.mjs > from inside: skipped: why two
probe.test.mjs > group > nested: skipped: no reason given
probe.test.mjs > skipped group: skipped: no reason given
probe.test.mjs > to do: to do, passed: runs all the same
probe.test.mjs > to do, failing: to do, failed: a known fault
`);
});

test("Vitest lists skipped tests, those of skipped suites and those left for later", { timeout: 300_000 }, () => {
  const probe = `test("runs", () => {});
test.skip("by a flag", () => {});
test("from inside", (ctx) => { ctx.skip("why\\r\\ntwo"); });
describe("group", () => { test.todo("later"); });
describe.skip("skipped group", () => { test("inner", () => {}); });
`;
  const list = listed({ "probe.test.js": probe }, (dir, env) =>
    execFileSync(process.execPath, [process.env.BW_VITEST, "run", "--root", dir, "--globals", "--reporter=dot",
      `--reporter=${path.join(here, "not_run_vitest.mjs")}`], { cwd: dir, env, stdio: "pipe" }));
  assert.equal(list, `probe.test.js > by a flag: skipped: no reason given
probe.test.js > from inside: skipped: why  two
probe.test.js > group > later: skipped: still to be written
probe.test.js > skipped group > inner: skipped: no reason given
`);
});
