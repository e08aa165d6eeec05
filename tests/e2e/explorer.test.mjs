// The explorer in the real window: a folder opened through the folder dialog, a file created by another program
// showing up, Ctrl+P finding it and opening it into a tab, rename and delete through the tree's menu; a save of a file
// that another program keeps locked; keys typed into a large file while another field is clicked; a save of a file
// that another program changed since it was opened.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { access, appendFile, link, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { pressKey, programWindows, screenPoint, shellDialog, startSession, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const holdLock = process.env.BW_HOLD_LOCK;
assert.ok(exe && outDir && holdLock && process.env.BW_X_SCREEN, "BW_E2E_EXE, BW_E2E_OUT, BW_HOLD_LOCK and BW_X_SCREEN must be set");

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
const toasts = () => app.run(`return [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent);`);
const editorText = () =>
  app.run(`return document.querySelector(".monaco-editor .view-lines").textContent.replace(/\\u00a0/g, " ");`);
// The editor's first line in view.
const firstLine = () =>
  app.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
    .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")]).sort((a, b) => a[0] - b[0])[0]?.[1] ?? null;`);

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

  // A file with two names is written into itself, under its lock. Another program holds that lock for at most ten
  // seconds: far past the short wait of a save on the window's thread, well short of the long one of an export,
  // which would see the lock go and write the file.
  it("gives up a save of a locked file soon, keeps what is typed meanwhile, and saves it once the lock is let go", async () => {
    const file = path.join(dir, "locked.sql"), other = path.join(dir, "other-name.sql");
    await writeFile(file, "select 1 from dual\n");
    await link(file, other);
    await until("the file's row", async () => (await rows()).includes("locked.sql"));
    await app.keys("p", CTRL);
    await app.keys("locked");
    await until("the hit", () =>
      app.run(`return [...document.querySelectorAll("[data-testid=explorer-hit]")].some((h) => h.dataset.path === arguments[0]);`, [file]));
    await app.keys(ENTER);
    await until("the editor to take the keys", () => app.run(`return !!document.activeElement?.closest(".monaco-editor");`));
    await app.keys("--");
    await until("the Save button", () => app.run(`return document.querySelector("button[aria-label='Save']")?.disabled === false;`));

    const holder = spawn(holdLock, [file, "10000"], { stdio: ["pipe", "pipe", "inherit"] });
    const ended = once(holder, "exit");
    const [held] = await Promise.race([
      once(holder.stdout, "data"),
      ended.then(([code]) => assert.fail(`hold_lock ended with status ${code} before it held the lock`)),
    ]);
    assert.equal(String(held), "held\n");
    // Clicked from a page timer, so the editor keeps the focus; the keys are real ones, typed into the window while
    // the save runs.
    await app.run(`const b = document.querySelector("button[aria-label='Save']"); setTimeout(() => b.click(), 0); return null;`);
    const [[win]] = programWindows(app.programPid());
    for (const key of ["k", "e", "y"]) pressKey(win, key);

    const locked = "Another program keeps this file locked; it was not written";
    const toldLocked = async () => (await toasts()).some((t) => t.includes(locked));
    await until("the save to end", async () => (await toldLocked()) || (await readFile(file, "utf8")) !== "select 1 from dual\n");
    // A save that waits out the lock writes the file.
    assert.equal(await readFile(file, "utf8"), "select 1 from dual\n", "the save waited until the lock ran out");
    assert.equal(await toldLocked(), true, JSON.stringify(await toasts()));
    await until("the typed keys", async () => (await editorText()) === "--keyselect 1 from dual");

    holder.stdin.end();
    await ended;
    await app.clickButton("Save");
    await until("the saved file", async () => (await readFile(file, "utf8")) === "--keyselect 1 from dual\n");
    assert.equal(await readFile(other, "utf8"), "--keyselect 1 from dual\n");
  });

  // Keys the page has not handled yet go where the next click puts the focus; a page that handles each key in the
  // time of a few characters of its text keeps up at any size.
  it("keeps every key typed into a 16 MB file before another field is clicked, and gives that field the rest", async () => {
    const file = path.join(dir, "large.sql");
    const first = "select 1 from dual;";
    const line = "select t.id, t.name, :amount from payments t where t.note = 'paid; in full';\n";
    await writeFile(file, `${first}\n${line.repeat(Math.ceil(16e6 / line.length))}`);
    // The search of the test before gives way to the tree.
    await app.run(`document.querySelector("button[aria-label='Clear search']")?.click(); return null;`);
    await until("the file's row", async () => (await rows()).includes("large.sql"));
    await app.click(`[data-testid=explorer-row][data-path="${file}"]`);
    await until("the file in the editor", async () => (await firstLine()) === first);
    await until("the editor to take the keys", () => app.run(`return !!document.activeElement?.closest(".monaco-editor");`));
    // The autosave that follows the opening has sent the text on.
    const session = path.join(process.env.XDG_DATA_HOME, "dev.brindlewick.desktop", "session.json");
    await until("the session with the file", async () => (await readFile(session, "utf8").catch(() => "")).includes("large.sql"));

    const [[win]] = programWindows(app.programPid());
    const search = await screenPoint(app, win, "[data-testid=explorer-search]");
    // The page counts every key it takes, wherever it goes: each wait below ends on the page's own word, however
    // long it takes to handle a key.
    await app.run(`window.__keysTaken = 0; addEventListener("keydown", () => window.__keysTaken++, true); return null;`);
    const taken = (n) => until(`the page to take ${n} keys`, () => app.run(`return window.__keysTaken >= arguments[0];`, [n]));
    // Ten keys a second, as a quick typist types, and the click on the search box half a second after the first key,
    // however far behind the page is: the keys before the click still go to the editor.
    const before = "qwert", after = "xcv";
    execFileSync(process.env.BW_X_SCREEN, ["keys", win, "100", ...before, `click@${search.x},${search.y}`, ...after]);
    await taken(before.length + after.length);
    const searched = () => app.run(`return document.querySelector("[data-testid=explorer-search]").value;`);
    await until("the keys after the click", async () => (await searched()).length >= after.length);
    assert.equal(await searched(), after);
    assert.equal(await firstLine(), before + first);
  });

  // A colleague appends a line to a file the person has open; the person types and saves. Nothing of hers is lost:
  // the first Save writes nothing and says why, the second overwrites the file with the tab's text.
  it("writes nothing over a line another program added since the file was opened, says so, and saves at the second Save", async () => {
    const file = path.join(dir, "col.sql");
    await writeFile(file, "select 1 from dual\n");
    await app.run(`document.querySelector("button[aria-label='Clear search']")?.click(); return null;`);
    await until("the file's row", async () => (await rows()).includes("col.sql"));
    await app.click(`[data-testid=explorer-row][data-path="${file}"]`);
    await until("the file in the editor", async () => (await editorText()) === "select 1 from dual");
    await until("the editor to take the keys", () => app.run(`return !!document.activeElement?.closest(".monaco-editor");`));

    await appendFile(file, "-- her line\n");
    await app.keys("--");
    await until("the Save button", () => app.run(`return document.querySelector("button[aria-label='Save']")?.disabled === false;`));
    await app.clickButton("Save");
    const changed = "The file changed on disk since it was opened or last saved";
    await until("the toast", async () => (await toasts()).some((t) => t.includes("col.sql was not saved") && t.includes(changed)));
    assert.equal(await readFile(file, "utf8"), "select 1 from dual\n-- her line\n");
    await until("the Save button again", () =>
      app.run(`return document.querySelector("button[aria-label='Save']")?.disabled === false;`));
    assert.equal(await editorText(), "--select 1 from dual");

    await app.clickButton("Save");
    await until("the saved file", async () => (await readFile(file, "utf8")) === "--select 1 from dual\n");
    await until("the tab to be clean", () => app.run(`return document.querySelector("button[aria-label='Save']")?.disabled === true;`));
  });
});
