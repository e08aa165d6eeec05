// The page in the real program: first start, autosave across a killed process, theme, layout, settings and history
// across restarts.
// Each start runs the program under WebKitWebDriver with one private data directory for this file.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import path from "node:path";
import { startSession, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
assert.ok(exe && outDir, "BW_E2E_EXE and BW_E2E_OUT must be set");

const SAMPLE_FIRST_LINE = "SELECT hp.PARTY_NAME           AS VENDOR_NAME,";

// One finished run, as the page records it after a query.
const HISTORY_RUN = {
  sql: "select id, name from emp order by id",
  params: [],
  connectionId: "conn-1",
  connectionName: "Fake Fusion",
  connectionKind: "fusion",
  durationMs: 42,
  rowCount: 5,
  error: null,
};

// One run of the program under its own driver, on the given data directory.
const start = (dataHome) =>
  startSession({
    exe,
    outDir,
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    ready: { what: "the editor", script: `return !!document.querySelector(".monaco-editor .view-lines");` },
  });

const tabs = (r) =>
  r.run(`return [...document.querySelectorAll("[data-testid=tab]")].map((t) =>
    [t.querySelector("[data-testid=tab-title]").textContent, t.dataset.dirty === "true", t.getAttribute("aria-selected") === "true"]);`);

// The text of the editor's visible lines, in screen order (wrapped lines are separate entries).
const editorText = (r) =>
  r.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
    .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")])
    .sort((a, b) => a[0] - b[0]).map((l) => l[1]).join("\\n");`);

let dataHome;
const appDir = () => path.join(dataHome, "dev.brindlewick.desktop");
const readJson = async (name) => JSON.parse(await readFile(path.join(appDir(), name), "utf8"));

before(async () => {
  dataHome = await mkdtemp(path.join(tmpdir(), "bw-page-"));
});
after(async () => {
  if (dataHome) await rm(dataHome, { recursive: true, force: true });
});

describe("the page across restarts", () => {
  it("a fresh profile shows untitled-1.sql with the sample query", async () => {
    const r = await start(dataHome);
    try {
      assert.deepEqual(await tabs(r), [["untitled-1.sql", false, true]]);
      assert.equal((await editorText(r)).split("\n")[0], SAMPLE_FIRST_LINE);
      // The first autosave writes the tab's buffer and the session.
      const session = await until("the first autosave", async () => readJson("session.json"));
      assert.equal(session.tabs.length, 1);
      const buffer = await readFile(path.join(appDir(), "session", `${session.tabs[0].id}.sql`), "utf8");
      assert.equal(buffer.split("\n")[0], SAMPLE_FIRST_LINE);
      assert.equal(buffer.split("\n").length, 15);
      await r.screenshot("e2e-editor-dark.png");
    } finally {
      await r.close();
    }
  });

  it("text typed before a kill comes back dirty after the autosave interval", async () => {
    const r = await start(dataHome);
    let id;
    try {
      await r.click(".monaco-editor .view-lines");
      await r.keys("\uE011", "\uE009"); // Ctrl+Home
      await r.keys("-- typed before the kill\uE007");
      await until("the tab to turn dirty", async () => (await tabs(r))[0][1]);
      id = (await readJson("session.json")).tabs[0].id;
      await until("the autosave of the typed text", async () => {
        const s = await readJson("session.json");
        const buffer = await readFile(path.join(appDir(), "session", `${id}.sql`), "utf8");
        return s.tabs[0].dirty && buffer.startsWith("-- typed before the kill\nSELECT hp.PARTY_NAME");
      });
    } finally {
      await r.kill();
    }
    const again = await start(dataHome);
    try {
      assert.deepEqual(await tabs(again), [["untitled-1.sql", true, true]]);
      assert.match(await editorText(again), /-- typed before the/);
    } finally {
      await again.close();
    }
  });

  it("theme, layout, settings and history survive a restart", async () => {
    const r = await start(dataHome);
    let entry;
    try {
      // A run recorded and pinned, and an editor setting changed, through the page's bridge to the back end.
      const recorded = await r.command("history_record", { record: HISTORY_RUN });
      assert.equal(recorded.ok?.length, 1);
      assert.equal(recorded.ok[0].sql, HISTORY_RUN.sql);
      const pinned = await r.command("history_set_pinned", { id: recorded.ok[0].id, pinned: true });
      entry = pinned.ok?.[0];
      assert.equal(entry?.pinned, true);
      assert.deepEqual(await r.command("set_editor_settings", { editor: { autoAlias: false } }), { ok: null });
      assert.equal(await r.run(`return document.documentElement.className;`), "dark");
      await r.click("[data-testid=theme-toggle]");
      await r.click("button[aria-label=Explorer]");
      await until("the light theme and the closed side panel", () =>
        r.run(`return document.documentElement.className === "" &&
          document.querySelector("[data-testid=side-panel]").getBoundingClientRect().width < 1;`));
      await until("the settings and layout on disk", async () =>
        (await readJson("settings.json")).theme === "light" && (await readJson("layout.json")).openSection === null);
      await sleep(300);
      await r.screenshot("e2e-editor-light.png");
    } finally {
      await r.close();
    }
    const again = await start(dataHome);
    try {
      await until("the stored theme and layout", () =>
        again.run(`return document.documentElement.className === "" &&
          document.querySelector("button[aria-label=Explorer]").getAttribute("aria-pressed") === "false" &&
          document.querySelector("[data-testid=side-panel]").getBoundingClientRect().width < 1;`));
      // The back end reads the same settings and history from disk.
      const settings = (await again.command("load_settings")).ok;
      assert.equal(settings.theme, "light");
      assert.equal(settings.editor.autoAlias, false);
      assert.deepEqual((await again.command("history_list")).ok, [entry]);
      // The tab typed in before is still there, as the session left it.
      assert.deepEqual(await tabs(again), [["untitled-1.sql", true, true]]);
      const files = await readdir(path.join(appDir(), "session"));
      assert.equal(files.length, 1);
    } finally {
      await again.close();
    }
  });
});

describe("a large tab in front at a restart", () => {
  // The token colours of the editor's visible lines (not the classes decorations add): one for plain text.
  const colours = (r) =>
    r.run(`return new Set([...document.querySelectorAll(".monaco-editor .view-line span span")]
      .flatMap((s) => [...s.classList].filter((c) => /^mtk\\d+$/.test(c)))).size;`);
  const activeTitle = async (r) => (await tabs(r)).find((t) => t[2])?.[0];

  it("leaves the other tabs coloured", async () => {
    const home = await mkdtemp(path.join(tmpdir(), "bw-page-large-"));
    const folder = await mkdtemp(path.join(tmpdir(), "bw-page-files-"));
    try {
      // More lines than the code editor colours in one model, though only a few MB.
      await writeFile(path.join(folder, "large.sql"), "select 1 from dual;\n".repeat(310_000));
      const r = await start(home);
      try {
        await until("the sample tab coloured", async () => (await colours(r)) > 2);
        await r.command("e2e_dialog_answer", { path: folder });
        await r.clickButton("Open Folder");
        const row = `[data-testid=explorer-row][data-path="${path.join(folder, "large.sql")}"]`;
        await until("the folder's file", () => r.run(`return !!document.querySelector(arguments[0]);`, [row]));
        await r.click(row);
        await until("the large tab in front", async () => (await activeTitle(r)) === "large.sql");
        await until("the session with the large tab in front", async () => {
          const s = JSON.parse(await readFile(path.join(home, "dev.brindlewick.desktop", "session.json"), "utf8"));
          return s.tabs.length === 2 && s.tabs.find((t) => t.id === s.activeTabId)?.title === "large.sql";
        });
      } finally {
        await r.close();
      }
      const again = await start(home);
      try {
        assert.equal(await activeTitle(again), "large.sql");
        await until("the large file's lines", () => again.run(`return document.querySelector(".monaco-editor .view-line")?.textContent.includes("dual");`));
        assert.equal(await colours(again), 1);
        await again.click("[data-testid=tab]:nth-child(1)");
        await until("the sample tab", async () => (await editorText(again)).startsWith(SAMPLE_FIRST_LINE));
        await until("the sample tab coloured", async () => (await colours(again)) > 2);
      } finally {
        await again.close();
      }
    } finally {
      await rm(home, { recursive: true, force: true });
      await rm(folder, { recursive: true, force: true });
    }
  });
});
