// Formatting, the History tab, the MCP panel and the connection import and export dialogs in the real program,
// against the fake ORDS.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { freePort, replaceEditorText, startSession, startWithFake, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeOrds = process.env.BW_FAKE_ORDS;
assert.ok(exe && outDir && fakeOrds, "BW_E2E_EXE, BW_E2E_OUT and BW_FAKE_ORDS must be set");

const CTRL = "\uE009";
let ordsUrl, app, closeAll;

before(async () => {
  ({ app, url: ordsUrl, close: closeAll } = await startWithFake(fakeOrds, { exe, outDir }));
});

after(() => closeAll?.());

// The editor's text in screen order, one entry per visible line.
const editorLines = () =>
  app.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
    .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")])
    .sort((a, b) => a[0] - b[0]).map((l) => l[1]);`);
const note = () => app.text("[data-testid=toolbar-note]");
const activeTabDirty = () => app.run(`return document.querySelector("[data-testid=tab][aria-selected=true]").dataset.dirty === "true";`);

describe("the code editor as built for the page", () => {
  it("suggests keywords as they are typed, finds text and moves a line, with no console error", async () => {
    // Escape closes any list the typing opened, so that Enter starts a new line.
    const ESC = "\uE00C";
    const ENTER = "\uE007";
    await replaceEditorText(app, `select 1 from dual${ESC}${ENTER}select 2 from dual${ESC}${ENTER}sel`);
    await until("the suggestion list", () =>
      app.run(`return [...document.querySelectorAll(".monaco-editor .suggest-widget.visible .monaco-list-row")]
        .some((r) => r.getAttribute("aria-label")?.startsWith("SELECT"));`));
    await app.keys(ESC);
    await until("the list to close", async () => !(await app.run(`return !!document.querySelector(".monaco-editor .suggest-widget.visible");`)));
    await app.keys("f", CTRL);
    await until("the find widget", () => app.run(`return !!document.querySelector(".monaco-editor .find-widget.visible");`));
    await app.keys("from dual");
    await until("both matches counted", async () =>
      /of 2/.test(await app.run(`return document.querySelector(".monaco-editor .find-widget .matchesCount")?.textContent ?? "";`)));
    await app.keys(ESC);
    // Alt+Up (a line operation) moves the last line above the one before it.
    const down = ["\uE00A", "\uE013"].map((value) => ({ type: "keyDown", value }));
    const up = ["\uE013", "\uE00A"].map((value) => ({ type: "keyUp", value }));
    await app.click(".monaco-editor .view-lines");
    await app.keys("\uE010", CTRL);
    await app.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
    await until("the moved line", async () =>
      JSON.stringify(await editorLines()) === JSON.stringify(["select 1 from dual", "sel", "select 2 from dual"]));
    assert.deepEqual(await app.run(`return window.__e2eConsoleErrors;`), []);
  });
});

describe("formatting", () => {
  it("formats, then finds the text already formatted, and one undo restores it", async () => {
    await replaceEditorText(app, "select a, b from t where x = :vendor_name");
    await app.clickButton("Format");
    await until("the Formatted note", async () => (await note()) === "Formatted");
    assert.deepEqual(await editorLines(), ["SELECT", "    a,", "    b", "FROM", "    t", "WHERE", "    x = :vendor_name"]);
    await app.screenshot("e2e-formatted.png");
    await app.clickButton("Format");
    await until("the Already formatted note", async () => (await note()) === "Already formatted");
    // The editor has the focus back: undo goes to it.
    await app.keys("z", CTRL);
    await until("the text before formatting", async () =>
      JSON.stringify(await editorLines()) === JSON.stringify(["select a, b from t where x = :vendor_name"]));
    assert.equal(await activeTabDirty(), true);
    await until("the note to go", async () => (await note()) === null);
  });

  it("a menu choice is saved at once and used by the next format", async () => {
    await app.click("button[aria-label='Formatting options']");
    await until("the menu", () => app.run(`return !!document.querySelector("[data-testid=format-menu]");`));
    const chosen = () => app.run(`return [...document.querySelectorAll("[data-testid=format-menu] [role=menuitemradio][aria-checked=true]")].map((m) => m.textContent);`);
    assert.deepEqual(await chosen(), ["UPPER CASE", "4 spaces", "Standard", "At the start of the line", "2 blank lines"]);
    await app.screenshot("e2e-format-menu.png");
    await app.run(`[...document.querySelectorAll("[role=menuitemradio]")].find((m) => m.textContent === "lower case").click(); return null;`);
    await until("the menu to close", async () => !(await app.run(`return !!document.querySelector("[data-testid=format-menu]");`)));
    await until("the stored setting", async () => (await app.command("load_settings")).ok.formatter.keywordCase === "lower");
    await replaceEditorText(app, "SELECT A FROM T");
    await app.clickButton("Format");
    await until("the lower-case keywords", async () =>
      JSON.stringify(await editorLines()) === JSON.stringify(["select", "    A", "from", "    T"]));
    // Back to upper case for what follows.
    await app.click("button[aria-label='Formatting options']");
    await until("the menu", () => app.run(`return !!document.querySelector("[data-testid=format-menu]");`));
    await app.run(`[...document.querySelectorAll("[role=menuitemradio]")].find((m) => m.textContent === "UPPER CASE").click(); return null;`);
    await until("the stored setting", async () => (await app.command("load_settings")).ok.formatter.keywordCase === "upper");
  });

  it("Shift+Alt+F formats the whole text without a note", async () => {
    await until("the last note to go", async () => (await note()) === null);
    await replaceEditorText(app, "select c from u");
    const down = ["\uE008", "\uE00A", "f"].map((value) => ({ type: "keyDown", value }));
    const up = ["f", "\uE00A", "\uE008"].map((value) => ({ type: "keyUp", value }));
    await app.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
    await until("the formatted text", async () =>
      JSON.stringify(await editorLines()) === JSON.stringify(["SELECT", "    c", "FROM", "    u"]));
    assert.equal(await note(), null);
  });
});

const connectionInput = (nickname) => ({
  nickname, baseUrl: ordsUrl, username: "admin", password: "secret", authType: "basic", mcpData: false, mcpBip: false,
  mcpOic: false, mcpAtp: true, atpSchema: "hr", allowInvalidCerts: false, kind: "atp",
});
const rowOf = (nickname) => `[data-testid=connection-row][data-connection='${nickname}']`;
const tabTitles = () =>
  app.run(`return [...document.querySelectorAll("[data-testid=tab]")].map((t) =>
    [t.querySelector("[data-testid=tab-title]").textContent, t.dataset.dirty === "true", t.getAttribute("aria-selected") === "true"]);`);

describe("history", () => {
  it("a query run appears in History at once and reopens in a new tab", async () => {
    const created = await app.command("create_connection", { input: connectionInput("Fake ADB") });
    assert.ok(created.ok, JSON.stringify(created));
    await app.command("e2e_emit", { event: "connections://changed", payload: created.ok.id });
    await until("the new row", () => app.run(`return !!document.querySelector(arguments[0]);`, [rowOf("Fake ADB")]));
    await app.run(`document.querySelector(arguments[0] + " button").click(); return null;`, [rowOf("Fake ADB")]);
    await until("the connected row", () => app.run(`return document.querySelector(arguments[0]).dataset.status === "connected";`, [rowOf("Fake ADB")]));
    await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));

    const sql = "select n, label from nums where n <= 3 order by n";
    await replaceEditorText(app, sql);
    await app.click("[data-testid=run-button]");
    await until("the rows", async () => (await app.text("[data-testid=row-count]")) === "3 of 3");
    await app.clickButton("History");
    await until("the entry", async () => (await app.text("[data-testid=history-sql]")) === sql);
    const row = await app.run(`const r = document.querySelector("[data-testid=history-row]");
      return [...r.querySelectorAll("span")].map((s) => s.textContent);`);
    assert.ok(row.includes("Fake ADB") && row.includes("3 rows") && row.includes("just now"), JSON.stringify(row));
    await app.screenshot("e2e-history.png");

    const before = await tabTitles();
    await app.click("[data-testid=history-row]");
    await until("the new tab", async () => (await tabTitles()).length === before.length + 1);
    const last = (await tabTitles()).at(-1);
    assert.match(last[0], /^untitled-\d+\.sql$/);
    assert.deepEqual(last.slice(1), [false, true]);
    assert.deepEqual(await editorLines(), [sql]);
  });
});

// Keeps what the page copies (and still copies it), so the test can use the copied text.
const RECORD_COPIES = `if (!window.__copied) {
    window.__copied = [];
    const original = navigator.clipboard.writeText.bind(navigator.clipboard);
    navigator.clipboard.writeText = (text) => { window.__copied.push(text); return original(text).catch(() => undefined); };
  }
  return null;`;

const initialize = (port, token) =>
  fetch(`http://127.0.0.1:${port}/mcp`, {
    method: "POST",
    headers: {
      "content-type": "application/json",
      accept: "application/json, text/event-stream",
      ...(token ? { authorization: `Bearer ${token}` } : {}),
    },
    body: JSON.stringify({
      jsonrpc: "2.0", id: 1, method: "initialize",
      params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo: { name: "e2e", version: "1" } },
    }),
  });

describe("the MCP panel", () => {
  it("switches the server on, and a request with the copied token succeeds", async () => {
    await app.click("button[aria-label=MCP]");
    await until("the panel", () => app.run(`return !!document.querySelector("[data-testid=mcp-panel]");`));
    await until("the first status", async () => (await app.run(`return document.querySelector("[data-testid=mcp-port]").value;`)) !== "");
    assert.equal(await app.text("[data-testid=mcp-status]"), "Off");
    assert.equal(await app.run(`return document.querySelector("[data-testid=mcp-indicator] [role=img]").getAttribute("aria-label");`), "MCP not running");

    const port = await freePort();
    await app.click("[data-testid=mcp-port]");
    await app.keys("a", CTRL);
    await app.keys(`${port}\uE007`);
    await until("the new port", async () => (await app.command("mcp_status")).ok?.port === port);

    await app.clickButton("Turn on");
    await until("Listening", async () => (await app.text("[data-testid=mcp-status]")) === "Listening");
    assert.equal(await app.run(`return document.querySelector("[data-testid=mcp-indicator] [role=img]").getAttribute("aria-label");`), "MCP running");
    assert.equal(await app.text("[data-testid=mcp-token]"), "•".repeat(20));

    await app.run(RECORD_COPIES);
    await app.click("[data-testid=mcp-token]");
    const token = await until("the copied token", () => app.run(`return window.__copied[0] ?? null;`));
    await app.screenshot("e2e-mcp-panel.png");

    assert.equal((await initialize(port, null)).status, 401);
    const answer = await initialize(port, token);
    assert.equal(answer.status, 200);
    const body = await answer.text();
    assert.match(body, /"result"/);
    assert.match(body, /"protocolVersion"/);

    await app.clickButton("Turn off");
    await until("Off", async () => (await app.text("[data-testid=mcp-status]")) === "Off");
  });
});

// Picks an entry of the connections panel's import/export menu.
async function connectionsMenu(r, entry) {
  await r.click("button[aria-label='Import or export connections']");
  await until("the menu", () => r.run(`return [...document.querySelectorAll("[role=menuitem]")].some((m) => m.textContent === arguments[0]);`, [entry]));
  await r.run(`[...document.querySelectorAll("[role=menuitem]")].find((m) => m.textContent === arguments[0]).click(); return null;`, [entry]);
}
const toastTexts = (r) => r.run(`return [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent);`);
const localDate = (d) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

describe("connection import and export", () => {
  let dir;
  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), "bw-impex-"));
  });
  after(() => rm(dir, { recursive: true, force: true }));

  it("exports the connections to the file the save dialog answers", async () => {
    const file = path.join(dir, "moved.json");
    await app.command("e2e_dialog_answer", { path: file });
    await connectionsMenu(app, "Export connections…");
    await until("the export dialog", () => app.run(`return !!document.querySelector("[data-testid=export-connections-dialog]");`));
    assert.equal(await app.text("[data-testid=export-button]"), "Export 1…");
    await app.screenshot("e2e-export-connections.png");
    await app.click("[data-testid=export-button]");
    await until("the toast", async () => (await toastTexts(app)).some((t) => t.startsWith("Exported 1 connection")));
    assert.equal(await app.run(`return !!document.querySelector("[data-testid=export-connections-dialog]");`), false);

    const asked = (await app.command("e2e_dialogs_asked")).ok.at(-1);
    assert.equal(asked.save, true);
    assert.equal(asked.options.defaultPath, `pelloria-connections-${localDate(new Date())}.json`);
    assert.deepEqual(asked.options.filters, [{ name: "Brindlewick connections", extensions: ["json"] }]);
    const written = JSON.parse(await readFile(file, "utf8"));
    assert.equal(written.format, "brindlewick-connections");
    assert.equal(JSON.stringify(written).includes("secret"), false);
  });

  it("imports the file into a fresh profile after its preview", async () => {
    await app.close();
    const fresh = await mkdtemp(path.join(dir, "profile-"));
    const r = await startSession({
      exe,
      outDir,
      env: { ...process.env, XDG_DATA_HOME: fresh },
      ready: { what: "the page", script: `return !!document.querySelector("[data-testid=connections]");` },
    });
    try {
      // The list is read after the page shows: wait for its answer, not only for the panel.
      await until("the empty list", async () => /No connections/.test(await r.text("[data-testid=connections]")));
      await r.command("e2e_dialog_answer", { path: path.join(dir, "moved.json") });
      await connectionsMenu(r, "Import connections…");
      await until("the preview", () => r.run(`return !!document.querySelector("[data-testid=import-summary]");`));
      assert.equal(await r.text("[data-testid=import-summary]"), "1 will be added.");
      assert.match(await r.text("[data-testid=import-note]"), /^Nothing is checked on import\. Username-and-password connections/);
      assert.equal(await r.text("[data-testid=import-button]"), "Import 1");
      await r.screenshot("e2e-import-connections.png");
      await r.click("[data-testid=import-button]");
      await until("the toast", async () => (await toastTexts(r)).some((t) => t.startsWith("Imported 1 connection")));
      await until("the imported row", () => r.run(`return !!document.querySelector(arguments[0]);`, [rowOf("Fake ADB")]));
      const listed = (await r.command("list_connections")).ok.connections;
      assert.deepEqual(listed.map((c) => [c.nickname, c.baseUrl, c.username, c.password]), [["Fake ADB", ordsUrl, "", ""]]);
    } finally {
      await r.close();
    }
  });
});
