// The results grid with many pages loaded, in the real window against the fake ORDS: the rows stay table rows with
// their numbers, typing in the editor shows the text and leaves the loaded rows alone, the header and the row numbers
// stay in view while the grid scrolls, and the copy menu copies from a late page.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { replaceEditorText, startWithFake, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeGrid = process.env.BW_FAKE_GRID;
assert.ok(exe && outDir && fakeGrid, "BW_E2E_EXE, BW_E2E_OUT and BW_FAKE_GRID must be set");

let app, ordsUrl, closeAll;
const ROW = "[data-testid=connection-row][data-connection='Grid ADB']";
const SQL = "select id, name, city, amount, created, code, note, flag from wide order by id";
const PAGES = 12;

before(async () => {
  ({ app, url: ordsUrl, close: closeAll } = await startWithFake(fakeGrid, { exe, outDir }));
});

after(() => closeAll?.());

const rowCount = () => app.text("[data-testid=row-count]");
const loadedRows = async () => Number(((await rowCount()) ?? "").match(/^\d+/)?.[0] ?? 0);
let loaded = 0;
const editorText = () => app.run(`return document.querySelector(".monaco-editor .view-lines").textContent.replace(/\\u00a0/g, " ");`);

describe("the results grid with many pages loaded", () => {
  it("connects to the fake ORDS", async () => {
    const made = await app.command("create_connection", {
      input: { nickname: "Grid ADB", baseUrl: ordsUrl, username: "admin", password: "secret", authType: "basic", kind: "atp", atpSchema: "hr" },
    });
    assert.ok(made.ok, JSON.stringify(made));
    await app.run(`location.reload(); return null;`);
    await until("the connection row", () => app.run(`return !!document.querySelector(arguments[0]);`, [ROW]));
    await app.click(ROW);
    await until("the connected row", () => app.run(`return document.querySelector(arguments[0])?.dataset.status === "connected";`, [ROW]));
    await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
  });

  it(`loads ${PAGES} pages or more by scrolling, one table row per loaded row`, async () => {
    // A narrow window, so that the grid scrolls sideways too.
    await app.call("POST", "/window/rect", { width: 900, height: 760 });
    await replaceEditorText(app, SQL);
    await app.click("[data-testid=run-button]");
    await until("the first page", async () => (await rowCount()) === "20 of …");
    // Each page comes when the sentinel below the table scrolls into view; a tall pane may take two at once.
    for (let page = 2; page <= PAGES; page++)
      await until(`page ${page}`, async () => {
        if ((await loadedRows()) >= page * 20) return true;
        await app.run(`const g = document.querySelector("[data-testid=results-grid]").parentElement;
          g.scrollTop = g.scrollHeight; return null;`);
        return false;
      });
    await until("the last request to end", () => app.run(`return !document.querySelector("[data-testid=grid-sentinel]")?.textContent.includes("Loading");`));
    loaded = await loadedRows();
    assert.equal(await rowCount(), `${loaded} of …`);
    assert.equal(loaded % 20, 0);
    const rows = await app.run(`const rows = document.querySelectorAll("[data-testid=results-grid] tbody tr");
      const cells = (i) => [...rows[i].cells].map((c) => c.textContent);
      return [rows.length, cells(0), cells(rows.length - 1)];`);
    assert.equal(rows[0], loaded);
    assert.deepEqual(rows[1], ["1", "1", "name 1", "Oslo", "37", "2024-01-02", "C00001", "note for row 1", "N", ""]);
    assert.deepEqual(rows[2].slice(0, 3), [String(loaded), String(loaded), `name ${loaded}`]);
    // Every row number in order.
    assert.equal(
      await app.run(`return [...document.querySelectorAll("[data-testid=results-grid] tbody tr")]
        .every((tr, i) => tr.cells[0].textContent === String(i + 1));`),
      true,
    );
  });

  it("shows what is typed in the editor and builds none of the loaded rows again", async () => {
    // Mark every loaded row element: a grid that drew its rows again would lose the marks.
    await app.run(`document.querySelectorAll("[data-testid=results-grid] tbody tr").forEach((tr) => { tr.__kept = true; }); return null;`);
    await app.click(".monaco-editor .view-lines");
    await app.keys("\uE010"); // End
    await app.keys(" -- typed with rows");
    await until("the typed text", async () => (await editorText()).includes(`${SQL} -- typed with rows`));
    assert.equal(
      await app.run(`return [...document.querySelectorAll("[data-testid=results-grid] tbody tr")].every((tr) => tr.__kept === true);`),
      true,
    );
    assert.equal(await rowCount(), `${loaded} of …`);
  });

  it("keeps the header and the row numbers in view while the grid scrolls both ways", async () => {
    await app.run(`const g = document.querySelector("[data-testid=results-grid]").parentElement;
      g.scrollTop = g.scrollHeight / 2;
      g.scrollLeft = g.scrollWidth;
      return null;`);
    // Measured once the frame after the scroll has been drawn.
    const measure = () => app.runAsync(`const done = arguments[0];
      requestAnimationFrame(() => setTimeout(() => {
      const g = document.querySelector("[data-testid=results-grid]").parentElement;
      const pane = g.getBoundingClientRect();
      const head = document.querySelector("[data-testid=results-grid] thead").getBoundingClientRect();
      // The row in the middle of the pane.
      const tr = [...document.querySelectorAll("[data-testid=results-grid] tbody tr")].find((r) => {
        const b = r.getBoundingClientRect();
        return b.top > pane.top + 60 && b.bottom < pane.bottom;
      });
      const number = tr.cells[0].getBoundingClientRect();
      const hash = document.querySelector("[data-testid=results-grid] thead th").getBoundingClientRect();
      done({ scrolledX: g.scrollLeft, scrolledY: g.scrollTop, paneTop: pane.top, paneLeft: pane.left,
        headTop: head.top, numberLeft: number.left, hashLeft: hash.left, number: tr.cells[0].textContent,
        numberAt: document.elementFromPoint(number.left + 2, number.top + number.height / 2)?.closest("td") === tr.cells[0] });
      }, 0));`);
    let placed = await measure();
    // A frame or two may pass before the rows scrolled into view are marked near it.
    for (let i = 0; i < 20 && !placed.numberAt; i++) placed = await measure();
    assert.ok(placed.scrolledX > 0 && placed.scrolledY > 0, JSON.stringify(placed));
    assert.ok(Math.abs(placed.headTop - placed.paneTop) < 1, JSON.stringify(placed));
    assert.ok(Math.abs(placed.numberLeft - placed.paneLeft) < 1, JSON.stringify(placed));
    assert.ok(Math.abs(placed.hashLeft - placed.paneLeft) < 1, JSON.stringify(placed));
    // The number in view is the row's own, drawn over the cells that scrolled under it.
    assert.ok(Number(placed.number) > 20, JSON.stringify(placed));
    assert.equal(placed.numberAt, true);
    await app.screenshot("e2e-grid-scrolled.png");
  });

  it("lines up the header with the columns of early and late pages, each column as wide as its texts", async () => {
    // Each row is brought into view first and measured once the frame after it has been drawn.
    const place = (i) => app.runAsync(`const [i, done] = arguments;
      const g = document.querySelector("[data-testid=results-grid]").parentElement;
      g.scrollLeft = 0;
      const tr = document.querySelectorAll("[data-testid=results-grid] tbody tr")[i];
      tr.scrollIntoView({ block: "center" });
      requestAnimationFrame(() => setTimeout(() => {
        const edges = (cells) => [...cells].map((c) => { const b = c.getBoundingClientRect(); return [Math.round(b.left), Math.round(b.right)]; });
        done({ head: edges(document.querySelectorAll("[data-testid=results-grid] thead th")), row: edges(tr.cells),
          overflowing: [...tr.cells].filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.textContent) });
      }, 0));`, [i]);
    for (const i of [0, Math.floor(loaded / 2), loaded - 15]) {
      const placed = await place(i);
      assert.equal(placed.row.length, placed.head.length, JSON.stringify(placed));
      // The filler's right edge is the table's; every other cell starts and ends with its header cell.
      assert.deepEqual(placed.row.slice(0, -1), placed.head.slice(0, -1), `row ${i + 1}: ${JSON.stringify(placed)}`);
      assert.equal(placed.row.at(-1)[0], placed.head.at(-1)[0], JSON.stringify(placed));
      assert.deepEqual(placed.overflowing, [], `row ${i + 1}: ${JSON.stringify(placed)}`);
    }
    // A late row in view may have brought the sentinel into view too.
    await until("the last request to end", () => app.run(`return !document.querySelector("[data-testid=grid-sentinel]")?.textContent.includes("Loading");`));
    loaded = await loadedRows();
  });

  it("copies a late page's row and every loaded row from the context menu", async () => {
    await app.run(`window.__copied = [];
      navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); };
      const g = document.querySelector("[data-testid=results-grid]").parentElement;
      g.scrollLeft = 0;
      const tr = document.querySelectorAll("[data-testid=results-grid] tbody tr")[arguments[0]];
      tr.scrollIntoView({ block: "center" });
      tr.cells[2].setAttribute("data-e2e-target", "");
      return null;`, [loaded - 15]);
    const menu = async (label) => {
      const [x, y] = await app.run(`const b = document.querySelector("[data-e2e-target]").getBoundingClientRect();
        return [Math.round(b.left + 4), Math.round(b.top + b.height / 2)];`);
      await app.call("POST", "/actions", {
        actions: [{
          type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", origin: "viewport", x, y },
            { type: "pointerDown", button: 2 },
            { type: "pointerUp", button: 2 },
          ],
        }],
      });
      await until("the menu", () => app.run(`return !!document.querySelector("[role=menu]");`));
      const item = await app.find("xpath", `//*[@role='menuitem' and normalize-space()='${label}']`);
      await app.call("POST", `/element/${item}/click`, {});
      await until("the menu to close", async () => !(await app.run(`return !!document.querySelector("[role=menu]");`)));
    };
    await menu("Copy row");
    const n = loaded - 14;
    const copiedRow = await app.run(`return window.__copied;`);
    assert.equal(copiedRow.length, 1);
    assert.equal(copiedRow[0].split("\t").slice(0, 2).join("\t"), `${n}\tname ${n}`);
    await menu("Copy all loaded rows as CSV");
    const all = (await app.run(`return window.__copied[1];`)).split("\r\n");
    assert.equal(all.length, loaded + 1);
    const heads = await app.run(`return [...document.querySelectorAll("[data-testid=results-grid] thead th")].slice(1, -1).map((h) => h.textContent);`);
    assert.deepEqual(all[0].toLowerCase().split(","), ["id", "name", "city", "amount", "created", "code", "note", "flag"]);
    assert.equal(all[0], heads.join(","));
    assert.equal(all.at(-1).split(",")[0], String(loaded));
  });
});
