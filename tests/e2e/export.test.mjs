// The export flow of the real program against the fake ORDS: run a query, export it to CSV through the dialog
// (the save dialog answered by the test), watch the progress line and the result line, then cancel a slow export.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { replaceEditorText, startWithFake, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeExport = process.env.BW_FAKE_EXPORT;
assert.ok(exe && outDir && fakeExport, "BW_E2E_EXE, BW_E2E_OUT and BW_FAKE_EXPORT must be set");

let ordsUrl, app, closeAll;
const folder = mkdtempSync(path.join(tmpdir(), "bw-export-"));
const ROW = "[data-testid=connection-row][data-connection='Export ADB']";
const PHASE = "[data-testid=export-phase]";
// Rows are shown with the locale's digit grouping, which the test's environment may not have.
const n = (digits) => digits.replace(/(\d)(?=(\d{3})+$)/g, "$1[,.\u00a0\u202f ]?");

before(async () => {
  ({ app, url: ordsUrl, close: closeAll } = await startWithFake(fakeExport, { exe, outDir }));
});

after(async () => {
  await closeAll?.();
  rmSync(folder, { recursive: true, force: true });
});

async function runQuery(sql) {
  await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
  await replaceEditorText(app, sql);
  await app.click("[data-testid=run-button]");
  await until("the export button", () => app.run(`return document.querySelector("[data-testid=query-export-button]")?.disabled === false;`));
}

describe("exporting a query through the dialog", () => {
  it("connects to the fake ORDS", async () => {
    const made = await app.command("create_connection", {
      input: { nickname: "Export ADB", baseUrl: ordsUrl, username: "admin", password: "secret", authType: "basic", kind: "atp", atpSchema: "hr" },
    });
    assert.ok(made.ok, JSON.stringify(made));
    await app.run(`location.reload(); return null;`);
    await until("the connection row", () => app.run(`return !!document.querySelector(arguments[0]);`, [ROW]));
    await app.click(ROW);
    await until("the connected row", () => app.run(`return document.querySelector(arguments[0])?.dataset.status === "connected";`, [ROW]));
  });

  it("exports to CSV with progress and a result line", async () => {
    await runQuery("select n, label from nums");
    await app.click("[data-testid=query-export-button]");
    await until("the dialog", () => app.run(`return !!document.querySelector("[data-testid=export-dialog]");`));
    const target = path.join(folder, "nums.csv");
    assert.deepEqual(await app.command("e2e_dialog_answer", { path: target }), { ok: null });
    // Watch every phase line the page shows.
    await app.run(`window.__phases = [];
      new MutationObserver(() => {
        const t = document.querySelector("[data-testid=export-phase]")?.textContent;
        if (t && window.__phases[window.__phases.length - 1] !== t) window.__phases.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      return null;`);
    await app.clickButton("Export…");
    await until("the result line", async () => /rows in \d+ page/.test((await app.text(PHASE)) ?? ""));
    const phase = await app.text(PHASE);
    // 5,000 rows, then 25,000, then an empty page that shows the end.
    assert.match(phase, new RegExp(`^${n("30000")} rows in 3 pages${target}$`));
    const phases = await app.run(`return window.__phases;`);
    assert.ok(phases.some((p) => new RegExp(`^${n("5000")} rows written \\(page 1\\)…$`).test(p)), JSON.stringify(phases));
    const asked = (await app.command("e2e_dialogs_asked")).ok;
    assert.equal(asked.length, 1);
    assert.equal(asked[0].save, true);
    assert.equal(asked[0].options.defaultPath.endsWith(".csv"), true);
    assert.deepEqual(asked[0].options.filters, [{ name: "CSV", extensions: ["csv"] }]);

    const lines = readFileSync(target, "utf8").split("\n");
    assert.equal(lines[0], "\uFEFFn,label");
    assert.equal(lines.length, 30002); // header, rows, and the empty text after the last line end
    assert.equal(lines[30000], "30000,row 30000");
    await app.screenshot("e2e-export-done.png");
    await app.clickButton("Close");
    await until("the dialog to close", async () => !(await app.run(`return !!document.querySelector("[data-testid=export-dialog]");`)));
  });

  it("cancels a slow export and keeps the partial file", async () => {
    await runQuery("select n, label from slow_nums");
    await app.click("[data-testid=query-export-button]");
    await until("the dialog", () => app.run(`return !!document.querySelector("[data-testid=export-dialog]");`));
    assert.equal(await app.text(PHASE), null, "a reopened dialog shows no phase line");
    const target = path.join(folder, "slow.csv");
    await app.command("e2e_dialog_answer", { path: target });
    await app.clickButton("Export…");
    await until("the first page", async () =>
      new RegExp(`^${n("5000")} rows written \\(page 1\\)…$`).test((await app.text(PHASE)) ?? ""));
    await app.clickButton("Cancel export");
    await until("the cancelled result", async () => /cancelled, partial file kept/.test((await app.text(PHASE)) ?? ""));
    assert.match(await app.text(PHASE), new RegExp(`^${n("5000")} rows in 1 page — cancelled, partial file kept${target}$`));
    assert.equal(readFileSync(target, "utf8").split("\n").length, 5002);
    await app.screenshot("e2e-export-cancelled.png");
  });
});
