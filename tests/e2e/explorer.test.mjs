// The explorer in the real window: a folder opened through the folder dialog, a file created by another program
// showing up, Ctrl+P finding it and opening it into a tab, rename and delete through the tree's menu.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { access, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { pressKey, shellDialog, startSession, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
assert.ok(exe && outDir, "BW_E2E_EXE and BW_E2E_OUT must be set");

const CTRL = "\uE009";
const ENTER = "\uE007";

let app, dir;
before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "bw-explorer-"));
  await mkdir(path.join(dir, "docs"));
  await writeFile(path.join(dir, "alpha.sql"), "select 1 from dual\n");
  app = await startSession({
    exe,
    outDir,
    ready: { what: "the page", script: `return !!document.querySelector("[data-testid=results-pane]");` },
    capabilities: { unhandledPromptBehavior: "ignore" },
  });
});
after(async () => {
  await app?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const rows = () =>
  app.run(`return [...document.querySelectorAll("[data-testid=explorer-row]")].map((r) => r.textContent);`);
const exists = (p) => access(p).then(() => true, () => false);

// The row's own context-menu event, where a person's right-click lands.
async function rightClick(css) {
  await app.run(`const e = document.querySelector(arguments[0]); const r = e.getBoundingClientRect();
    e.dispatchEvent(new MouseEvent("contextmenu",
      { bubbles: true, cancelable: true, button: 2, clientX: r.left + 20, clientY: r.top + r.height / 2 }));
    return null;`, [css]);
  await until("the menu", () => app.run(`return !!document.querySelector("[data-testid=explorer-menu]");`));
}

const chooseMenu = (item) =>
  app.run(
    `const m = [...document.querySelectorAll("[data-testid=explorer-menu] [role=menuitem]")].find((e) => e.textContent === arguments[0]);
     if (!m) return false; m.click(); return true;`,
    [item],
  );

describe("the explorer", () => {
  it("opens a folder, follows the disk, finds a file with Ctrl+P and renames and deletes through the tree", async () => {
    await app.command("e2e_dialog_answer", { path: dir });
    await app.clickButton("Open Folder");
    await until("the listing", async () => JSON.stringify(await rows()) === JSON.stringify(["docs", "alpha.sql"]));
    const asked = (await app.command("e2e_dialogs_asked")).ok.at(-1);
    assert.equal(asked.save, false);
    assert.equal(asked.options.directory, true);

    // A file made by another program shows within a second, without a refresh. Timed on the page's own clock, from
    // before the write to the row's drawing, so that the test's polling does not count.
    const made = await app.run(`window.__shownAt = null;
      new MutationObserver((_, o) => {
        if (![...document.querySelectorAll("[data-testid=explorer-row]")].some((r) => r.textContent === "outside_report.sql")) return;
        window.__shownAt = performance.now();
        o.disconnect();
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
      return performance.now();`);
    await writeFile(path.join(dir, "outside_report.sql"), "select 'from outside' from dual\n");
    await until("the new file", async () => (await rows()).includes("outside_report.sql"));
    const shownAt = await app.run(`return window.__shownAt;`);
    assert.ok(shownAt !== null && shownAt - made < 1500, `shown after ${shownAt - made} ms`);
    await app.screenshot("e2e-explorer.png");

    await app.keys("p", CTRL);
    assert.equal(await app.run(`return document.activeElement?.dataset.testid ?? null;`), "explorer-search");
    await app.keys("outside");
    const hit = path.join(dir, "outside_report.sql");
    await until("the hit", () =>
      app.run(`return [...document.querySelectorAll("[data-testid=explorer-hit]")].some((h) => h.dataset.path === arguments[0]);`, [hit]));
    await app.keys(ENTER);
    await until("the file's tab", async () =>
      (await app.run(`return [...document.querySelectorAll("[data-testid=tab-title]")].map((t) => t.textContent);`)).includes("outside_report.sql"));
    // The opened file takes the keys; clearing the search brings the tree back.
    await until("the editor to take the keys", () =>
      app.run(`return !!document.activeElement?.closest(".monaco-editor");`));
    await app.click("button[aria-label='Clear search']");

    await until("the tree", async () => (await rows()).includes("alpha.sql"));
    await rightClick(`[data-testid=explorer-row][data-path="${path.join(dir, "alpha.sql")}"]`);
    assert.equal(await chooseMenu("Rename"), true);
    await until("the rename input", () => app.run(`return document.activeElement?.dataset.testid === "explorer-input";`));
    await app.run(`const i = document.activeElement; i.select(); return null;`);
    await app.keys(`beta.sql${ENTER}`);
    await until("the renamed row", async () => (await rows()).includes("beta.sql"));
    assert.equal(await exists(path.join(dir, "beta.sql")), true);
    assert.equal(await exists(path.join(dir, "alpha.sql")), false);

    await rightClick(`[data-testid=explorer-row][data-path="${path.join(dir, "beta.sql")}"]`);
    // The confirmation box blocks the page's script, so the click is made from a timer and answered here.
    await app.run(
      `const m = [...document.querySelectorAll("[data-testid=explorer-menu] [role=menuitem]")].find((e) => e.textContent === "Delete");
       setTimeout(() => m.click(), 0); return null;`,
    );
    // The shell draws the confirmation as its own dialog; Enter answers OK.
    const dialog = await shellDialog(app.programPid());
    assert.deepEqual(dialog.titles, ["Brindlewick", "Brindlewick"]);
    pressKey(dialog.id, "Return");
    await until("the row to go", async () => !(await rows()).includes("beta.sql"));
    assert.equal(await exists(path.join(dir, "beta.sql")), false);
  });
});
