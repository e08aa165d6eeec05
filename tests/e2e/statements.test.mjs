// What Run sends for the statement under the cursor, in files opened from the explorer, against a fake ORDS that logs
// each request it gets; and files of the shapes that once held the page's thread as they opened or as the cursor went
// to their end, after which the window still answers keys.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { screenPoint, until } from "./webdriver.mjs";
import { startWithLoggingOrds } from "./logging_ords.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeOrds = process.env.BW_FAKE_ORDS_LOG;
const xScreen = process.env.BW_X_SCREEN;
assert.ok(exe && outDir && fakeOrds && xScreen, "BW_E2E_EXE, BW_E2E_OUT, BW_FAKE_ORDS_LOG and BW_X_SCREEN must be set");

const FILES = {
  "after_blanks.sql": "select 1 from dual; " + "\r\n".repeat(256) + "select 2 from dual",
  "quoted.sql": ["SELECT q'[it's]' AS a FROM dual;", "DELETE FROM emp;", "SELECT 'x' AS b FROM dual;", ""].join("\n"),
  "one_letter.sql": " " + "\r\n".repeat(256) + "b",
  "slash_at_end.sql": "select 1 from dual; \r\n" + "\r\n".repeat(255) + "/",
};

let app, fake, dir, win, received;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "bw-statements-"));
  for (const [name, text] of Object.entries(FILES)) await writeFile(path.join(dir, name), text);
  ({ app, fake, win, received } = await startWithLoggingOrds({ exe, outDir, fakeOrds, dir, nickname: "Log ADB", files: Object.keys(FILES).length }));
});

after(async () => {
  await app?.close();
  fake?.stdin.end();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const rows = () =>
  app.run(`return [...document.querySelectorAll("[data-testid=explorer-row]")].map((r) => r.textContent);`);

// Real key presses into the window, in order.
const press = (...keys) => execFileSync(xScreen, ["keys", win, "0", ...keys]);

// Opens a file of the folder into a tab, with the editor taking the keys.
async function open(name) {
  await app.click(`[data-testid=explorer-row][data-path="${path.join(dir, name)}"]`);
  await until(`${name} in the active tab`, () =>
    app.run(`return document.querySelector("[data-testid=tab][aria-selected=true] [data-testid=tab-title]")?.textContent === arguments[0]
      && !!document.activeElement?.closest(".monaco-editor");`, [name]));
}


// Runs with Ctrl+Enter after the keys that place the cursor; answers what the fake got for the run.
async function runWithKeys(...place) {
  await received();
  press(...place, "Control_L+Return");
  let got = [];
  await until("the run's request", async () => (got = [...got, ...(await received())]).length > 0);
  await until("the run to end", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
  return [...got, ...(await received())];
}

describe("Run sends the statement the cursor stands in", () => {
  it("whole, after a long stretch of blank lines in text with two-character line breaks", async () => {
    await open("after_blanks.sql");
    assert.deepEqual(await runWithKeys("Control_L+End"), ["select 2 from dual"]);
  });

  it("alone, when an alternative-quoted literal with an apostrophe in it comes before a DELETE", async () => {
    await open("quoted.sql");
    assert.deepEqual(await runWithKeys("Control_L+Home"), ["SELECT q'[it's]' AS a FROM dual"]);
  });
});

describe("files whose shape once held the page's thread", () => {
  for (const [name, place] of [["one_letter.sql", []], ["slash_at_end.sql", ["Control_L+End"]]]) {
    it(`${name} opens, and the explorer's search box takes the keys typed after it`, async () => {
      await app.run(`document.querySelector("button[aria-label='Clear search']")?.click(); return null;`);
      await open(name);
      const search = await screenPoint(app, win, "[data-testid=explorer-search]");
      execFileSync(xScreen, ["keys", win, "50", ...place, `click@${search.x},${search.y}`, ..."slash"]);
      await until("the typed search", async () =>
        (await app.run(`return document.querySelector("[data-testid=explorer-search]").value;`)) === "slash");
    });
  }
});
