// Formatting, the History tab, the MCP panel and the connection import and export dialogs in the real program,
// against the fake ORDS.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { replaceEditorText, startWithFake, until } from "./webdriver.mjs";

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
    await until("the note to go", async () => (await note()) === null, 60);
  });

  it("Shift+Alt+F formats the whole text without a note", async () => {
    await replaceEditorText(app, "select c from u");
    const down = ["\uE008", "\uE00A", "f"].map((value) => ({ type: "keyDown", value }));
    const up = ["f", "\uE00A", "\uE008"].map((value) => ({ type: "keyUp", value }));
    await app.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [...down, ...up] }] });
    await until("the formatted text", async () =>
      JSON.stringify(await editorLines()) === JSON.stringify(["SELECT", "    c", "FROM", "    u"]));
    assert.equal(await note(), null);
  });
});
