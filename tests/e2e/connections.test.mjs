// The connection and query flows of the real program against the fake ORDS: create an Autonomous Database connection
// in the wizard, test it, run a 45-row query page by page, and see a failing query's classified error.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { replaceEditorText, startWithFake, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeOrds = process.env.BW_FAKE_ORDS;
assert.ok(exe && outDir && fakeOrds, "BW_E2E_EXE, BW_E2E_OUT and BW_FAKE_ORDS must be set");

let ordsUrl, app, closeAll;

before(async () => {
  ({ app, url: ordsUrl, close: closeAll } = await startWithFake(fakeOrds, { exe, outDir }));
});

after(() => closeAll?.());

const consoleErrors = () => app.run(`return window.__e2eConsoleErrors ?? null;`);

describe("connections and queries against the fake ORDS", () => {
  it("paints its first frame dark and starts with no console error", async () => {
    const first = await app.run(`return window.__e2eFirstFrame ?? null;`);
    assert.ok(first, "the first frame was recorded");
    assert.equal(first.background, "rgb(22, 24, 29)");
    // The page's frame painted while the editor's code was still on its way.
    assert.equal(await app.run(`return window.__e2eFrameBeforeEditor;`), true);
    assert.deepEqual(await consoleErrors(), []);
  });

  it("starts with no connections and Run blocked", async () => {
    await until("the empty list", async () => /No connections/.test(await app.text("[data-testid=connections]")));
    assert.equal(await app.run(`return document.querySelector("[data-testid=run-button]")?.disabled ?? null;`), true);
  });

  it("creates an Autonomous Database connection in the wizard and tests it", async () => {
    await app.click("[data-testid=new-connection]");
    await until("the wizard", () => app.run(`return !!document.querySelector("[data-testid=new-connection-wizard]");`));
    await app.click("[data-testid=kind-atp]");
    await app.screenshot("e2e-wizard-kind.png");
    const height = () => app.run(`return document.querySelector("[data-testid=new-connection-wizard]").getBoundingClientRect().height;`);
    const kindHeight = await height();
    await app.clickButton("Next");
    // The next step takes the keys in its first field, and the dialog keeps its height.
    await until("the first field focused", () => app.run(`return document.activeElement?.dataset.testid === "field-nickname";`));
    assert.equal(await height(), kindHeight);
    await app.type("[data-testid=field-nickname]", "Fake ADB");
    await app.type("[data-testid=field-url]", ordsUrl);
    await app.type("[data-testid=field-schema]", "hr");
    await app.type("[data-testid=field-username]", "admin");
    await app.type("[data-testid=field-password]", "secret");
    assert.equal(await app.run(`return [...document.querySelectorAll("button")].find((b) => b.textContent === "Next").disabled;`), true);
    await app.clickButton("Test Connection");
    await until("the test", async () => /Connected/.test(await app.text("[data-testid=wizard-status]")));
    await app.screenshot("e2e-wizard-tested.png");
    await app.clickButton("Next");
    await until("the options step", async () => /Finishing touches/.test(await app.text("[data-testid=new-connection-wizard]")));
    assert.equal(await height(), kindHeight);
    assert.equal(await app.run(`return document.activeElement?.getAttribute("role");`), "switch");
    await app.clickButton("Next");
    await until("the review step", async () => /Set up the instance/.test(await app.text("[data-testid=new-connection-wizard]")));
    assert.match(await app.text("[data-testid=new-connection-wizard]"), /Load table metadata/);
    await app.clickButton("Create Connection");
    await until("the finished view", () => app.run(`return !!document.querySelector("[data-testid=wizard-finished]");`));
    assert.match(await app.text("[data-testid=wizard-finished]"), /Fake ADB is saved and ready\./);
    await app.clickButton("Done");
    await until("the wizard to close", async () => !(await app.run(`return !!document.querySelector("[data-testid=new-connection-wizard]");`)));
  });

  it("shows the connection connected in the panel", async () => {
    const row = "[data-testid=connection-row][data-connection='Fake ADB']";
    await until("the connected row", () => app.run(`return document.querySelector(arguments[0])?.dataset.status === "connected";`, [row]));
    assert.equal(await app.run(`return document.querySelector(arguments[0]).getAttribute("aria-label");`, [`${row} .status-glyph`]), "Connected");
    // The back end holds the word the page reported.
    const listed = await app.command("list_connections");
    const id = listed.ok.connections.find((c) => c.nickname === "Fake ADB").id;
    assert.deepEqual(await app.command("e2e_connection_status", { connectionId: id }), { ok: "connected" });
  });

  it("runs a 45-row query and loads further pages as the grid scrolls to its end", async () => {
    await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
    await replaceEditorText(app, "select n, label from nums order by n");
    await app.click("[data-testid=run-button]");
    await until("the first page", async () => (await app.text("[data-testid=row-count]")) === "20 of …");
    assert.equal(await app.run(`return document.querySelectorAll("[data-testid=results-grid] tbody tr").length;`), 20);
    // Each look scrolls to the end again, which asks for the next page once the last one is in.
    await until("every page", async () => {
      if ((await app.text("[data-testid=row-count]")) === "45 of 45") return true;
      await app.run(`const g = document.querySelector("[data-testid=results-grid]").parentElement;
        g.scrollTop = g.scrollHeight; return null;`);
      return false;
    });
    assert.equal(await app.text("[data-testid=row-count]"), "45 of 45");
    const last = await app.run(`const rows = document.querySelectorAll("[data-testid=results-grid] tbody tr");
      return [rows.length, [...rows[rows.length - 1].children].slice(0, -1).map((c) => c.textContent)];`);
    assert.deepEqual(last, [45, ["45", "45", "row 45"]]);
    // The number column is right-aligned; the header carries the type label.
    assert.equal(await app.run(`return getComputedStyle(document.querySelector("[data-testid=results-grid] tbody td:nth-child(2)")).textAlign;`), "right");
    // The gutter is as narrow as its widest number, each column as wide as its content, and headers align as cells.
    const grid = await app.run(`
      const g = document.querySelector("[data-testid=results-grid]");
      const rows = g.querySelectorAll("tbody tr");
      const gutter = rows[rows.length - 1].children[0];
      const probe = document.createElement("span");
      probe.textContent = gutter.textContent;
      gutter.appendChild(probe);
      const digits = probe.getBoundingClientRect().width;
      probe.remove();
      const cs = getComputedStyle(gutter);
      const padding = parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight) + parseFloat(cs.borderRightWidth);
      const number = g.querySelector("tbody td:nth-child(2)");
      const heads = [...g.querySelectorAll("thead th")];
      return {
        gutter: gutter.getBoundingClientRect().width, digits, padding,
        number: number.getBoundingClientRect().width, pane: g.parentElement.clientWidth,
        aligned: heads.slice(1, -1).map((h, i) => getComputedStyle(h).textAlign === getComputedStyle(rows[0].children[i + 1]).textAlign),
        separator: getComputedStyle(number).borderRightStyle,
        table: g.querySelector("table").getBoundingClientRect().width,
      };`);
    assert.ok(grid.gutter <= grid.digits + grid.padding + 1, `gutter ${grid.gutter} px for ${grid.digits} px of digits`);
    assert.ok(grid.number < 80, `number column ${grid.number} px`);
    assert.deepEqual(grid.aligned, [true, true]);
    assert.equal(grid.separator, "solid");
    assert.ok(grid.table >= grid.pane - 1, `table ${grid.table} px in a ${grid.pane} px pane`);
    await app.screenshot("e2e-results-grid.png");
    assert.deepEqual(await consoleErrors(), []);
    await app.screenshot("e2e-results-45.png");
  });

  it("shows a refused statement as a query error and keeps the connection connected", async () => {
    await replaceEditorText(app, "select nope from missing_table");
    await app.click("[data-testid=run-button]");
    await until("the error", () => app.run(`return !!document.querySelector("[data-testid=results-error]");`));
    const err = await app.run(`const e = document.querySelector("[data-testid=results-error]"); return [e.dataset.class, e.textContent];`);
    assert.equal(err[0], "query");
    assert.match(err[1], /^Query error/);
    assert.match(err[1], /ORA-00942/);
    assert.equal(
      await app.run(`return document.querySelector("[data-testid=connection-row][data-connection='Fake ADB']").dataset.status;`),
      "connected",
    );
    await app.screenshot("e2e-query-error.png");
  });

  it("classifies a rejected password as a connection problem after an edit", async () => {
    await app.run(`document.querySelector("[data-testid=connection-row][data-connection='Fake ADB'] button[aria-label^=Edit]").click(); return null;`);
    await until("the edit dialog", () => app.run(`return !!document.querySelector("[data-testid=edit-connection-dialog]");`));
    // It opens on its first field, and no tooltip opens by itself: past the longest tooltip delay on the page's own
    // clock, with a frame drawn after it.
    await until("the first field focused", () =>
      app.run(`return document.activeElement?.tagName === "INPUT" && !!document.activeElement.closest("[data-testid=edit-connection-dialog]");`));
    await app.runAsync(`const done = arguments[0]; setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 800);`);
    assert.deepEqual(
      await app.run(`const a = document.activeElement;
        return [a?.tagName ?? null, !!a?.closest("[data-testid=edit-connection-dialog]"), document.querySelectorAll("[role=tooltip]").length];`),
      ["INPUT", true, 0],
    );
    assert.deepEqual(await consoleErrors(), []);
    await app.run(`[...document.querySelectorAll("[data-testid=edit-connection-dialog] button")].find((b) => b.textContent === "Authentication").click(); return null;`);
    await app.type("[data-testid=field-password]", "-wrong");
    await app.run(`[...document.querySelectorAll("[data-testid=edit-connection-dialog] button")].find((b) => b.textContent === "Test connection").click(); return null;`);
    await until("the failed test", async () => /Username or password rejected/.test(await app.text("[data-testid=edit-status]")));
    await app.screenshot("e2e-edit-rejected.png");
    assert.deepEqual(await consoleErrors(), []);
  });

  it("raises no console error while the window is resized", async () => {
    await app.run(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return null;`);
    for (const [width, height] of [[1000, 700], [1500, 950], [1100, 760], [1400, 900]]) {
      await app.call("POST", "/window/rect", { width, height });
      // The page's own clock, then two frames drawn after it: the observers have run.
      await app.runAsync(`const done = arguments[0];
        setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0))), 300);`);
    }
    assert.deepEqual(await consoleErrors(), []);
  });
});
