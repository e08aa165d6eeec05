// Real keys and clicks keep their order while the page's main thread is busy: every key typed before a click goes
// where the focus was when it was typed, every key after it where the click put the focus, a double-click held
// behind keys stays one, and a click on Run runs the statement with every key typed before the click.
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

// The files each trial opens afresh, by name stem.
const TEXTS = {
  typed: "select 1 from dual;",
  run: "select 1 from dual;\n",
  double: "select alpha from dual;",
};

let app, fake, dir, win, received;
let opened = 0;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "bw-input-order-"));
  await writeFile(path.join(dir, "first.sql"), "");
  ({ app, fake, win, received } = await startWithLoggingOrds({ exe, outDir, fakeOrds, dir, nickname: "Order ADB", files: 1 }));
});

after(async () => {
  await app?.close();
  fake?.stdin.end();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const editorText = () =>
  app.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
    .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")])
    .sort((a, b) => a[0] - b[0]).map((l) => l[1]).join("\\n");`);
const searched = () => app.run(`return document.querySelector("[data-testid=explorer-search]").value;`);

// Writes a new file of the folder with the stem's text and opens it into a tab, the editor taking the keys with the
// cursor at the text's start; answers the file's text.
async function open(stem) {
  const name = `${stem}-${++opened}.sql`;
  await writeFile(path.join(dir, name), TEXTS[stem]);
  await app.run(`document.querySelector("button[aria-label='Clear search']")?.click(); return null;`);
  await until(`${name} in the folder`, () =>
    app.run(`return !!document.querySelector(arguments[0]);`, [`[data-testid=explorer-row][data-path="${path.join(dir, name)}"]`]));
  await app.click(`[data-testid=explorer-row][data-path="${path.join(dir, name)}"]`);
  await until(`${name} in the active tab`, () =>
    app.run(`return document.querySelector("[data-testid=tab][aria-selected=true] [data-testid=tab-title]")?.textContent === arguments[0]
      && !!document.activeElement?.closest(".monaco-editor");`, [name]));
  return TEXTS[stem];
}


// Takes real X steps (keys, clicks) MS apart while a loop of the page's own holds its main thread for SPELL ms: a
// real move of the pointer to AT, the step before them, starts the loop as the page gets it. Answers whether every
// step after the move was sent inside the spell (a busy machine can be late with them), by the clocks of both, and
// when each step was sent.
async function busyTrial(ms, at, steps, spell) {
  await app.run(`const spell = arguments[0];
    window.__busy = null;
    addEventListener("mousemove", (e) => {
      if (!e.isTrusted) return;
      const from = Date.now();
      while (Date.now() - from < spell);
      window.__busy = { from, to: Date.now() };
    }, { capture: true, once: true });
    return null;`, [spell]);
  const all = [`move@${at.x + 1},${at.y + 1}`, ...steps];
  const sent = execFileSync(xScreen, ["keys", win, String(ms), ...all], { encoding: "utf8" }).trim().split("\n").map(Number);
  const busy = await until("the end of the busy spell", () => app.run(`return window.__busy;`));
  return { inside: sent.length === all.length && sent[1] >= busy.from && sent.at(-1) <= busy.to, sent: sent.slice(1) };
}

// Runs trial(spell) with spells of FIRST ms and longer until it answers that its steps fell inside the spell; each
// trial checks its own outcome.
async function withBusyPage(trial, first = 1000) {
  for (let spell = first; spell <= 16000; spell *= 2) if (await trial(spell)) return;
  assert.fail("the steps never fell inside the page's busy spell");
}

// Each character as the key that types it.
const keysOf = (text) => [...text].map((c) => (c === " " ? "space" : c === "," ? "comma" : c));

describe("keys and clicks while the page is busy", () => {
  it("every key before a click on another field stays in the editor, every key after it goes to that field", async () => {
    await withBusyPage(async (spell) => {
      const text = await open("typed");
      const search = await screenPoint(app, win, "[data-testid=explorer-search]");
      const typedBefore = "qwert", typedAfter = "xcv";
      const { inside } = await busyTrial(100, search, [...typedBefore, `click@${search.x},${search.y}`, ...typedAfter], spell);
      await until("the keys after the click", async () => (await searched()).length >= typedAfter.length);
      assert.equal(await searched(), typedAfter);
      assert.equal(await editorText(), typedBefore + text);
      return inside;
    });
  });

  // Open: a double-click held behind keys is at times taken as two single clicks (about 1 run in 8), so the key after
  // it goes in at the caret instead of replacing the word.
  const heldDoubleClick = "a double-click held behind keys is at times taken as single clicks";
  it("a double-click held behind keys stays one: it selects the word, which the next key replaces", { todo: heldDoubleClick }, async () => {
    await withBusyPage(async (spell) => {
      await open("double");
      const line = await screenPoint(app, win, ".monaco-editor .view-line");
      // The word's middle, from the line's middle.
      const shift = await app.run(`const line = document.querySelector(".monaco-editor .view-line");
        const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const at = n.textContent.indexOf("alpha");
          if (at < 0) continue;
          const range = document.createRange();
          range.setStart(n, at);
          range.setEnd(n, at + 5);
          const w = range.getBoundingClientRect(), l = line.getBoundingClientRect();
          return { x: w.left + w.width / 2 - (l.left + l.width / 2), y: w.top + w.height / 2 - (l.top + l.height / 2) };
        }
        return null;`);
      const word = { x: Math.round(line.x + shift.x), y: Math.round(line.y + shift.y) };
      const click = `click@${word.x},${word.y}`;
      const { inside, sent } = await busyTrial(60, word, ["q", "w", click, click, "z"], spell);
      await until("the key after the clicks", async () => (await editorText()).includes("z"));
      // Clicks that a starved sender spaced out are two: GDK counts 400 ms between them by the server's clock, and the
      // code editor 400 ms between the page's handling of them.
      if (sent[3] - sent[2] >= 150) return false;
      const text = await editorText();
      assert.equal(text, "qwselect z from dual;", `${JSON.stringify(text)}, the clicks ${sent[3] - sent[2]} ms apart`);
      return inside;
    });
  });

  it("a click on Run runs the statement with every key typed before it", async () => {
    await withBusyPage(async (spell) => {
      const text = await open("run");
      const run = await screenPoint(app, win, "[data-testid=run-button]");
      const statement = "select 42 as answer, 7 as other from dual";
      await received();
      const { inside } = await busyTrial(30, run, ["Control_L+End", ...keysOf(statement), `click@${run.x},${run.y}`], spell);
      let got = [];
      await until("the run's request", async () => (got = [...got, ...(await received())]).length > 0);
      await until("the run to end", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
      assert.deepEqual([...got, ...(await received())], [statement]);
      assert.equal(await editorText(), `${text.trimEnd()}\n${statement}`);
      return inside;
    }, 2000);
  });
});
