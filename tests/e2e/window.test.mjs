// The window as a new user meets it, seen on the X server as well as in the page: the first frames in each theme,
// the title bar following the theme, the window at its minimum size, the delete confirmation as the program's own
// dialog, and a clean console through resizing, a query, the explorer and the terminal.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { access, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { pressKey, programWindows, replaceEditorText, shellDialog, startSession, until } from "./webdriver.mjs";
import { createInterface } from "node:readline";
import { spawn } from "node:child_process";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeOrds = process.env.BW_FAKE_ORDS;
const xScreen = process.env.BW_X_SCREEN;
assert.ok(exe && outDir && fakeOrds && xScreen, "BW_E2E_EXE, BW_E2E_OUT, BW_FAKE_ORDS and BW_X_SCREEN must be set");

const run = promisify(execFile);

const BACKGROUND = { dark: "22 24 29", light: "244 244 245" };
// What showed before the page's colour: GTK's own window grey, and the page's other theme.
const FOREIGN = { dark: ["53 53 53", "255 255 255", BACKGROUND.light], light: ["53 53 53", BACKGROUND.dark] };

const pixel = async (x, y) => (await run(xScreen, ["pixel", String(x), String(y)])).stdout.trim();
const brightness = (rgb) => rgb.split(" ").map(Number).reduce((a, b) => a + b, 0) / 3;

// Starts the program on dataHome while the screen is captured from before its window maps: answers the session,
// the first frame's box and the most common colour of each capture that changed it.
async function startWatched(dataHome, name) {
  const watcher = run(xScreen, ["watch", "6000", path.join(outDir, name)]);
  const app = await startSession({
    exe,
    outDir,
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    ready: { what: "the page", script: `return !!document.querySelector("[data-testid=app-frame]");` },
    capabilities: { unhandledPromptBehavior: "ignore" },
  });
  const lines = (await watcher).stdout.trim().split("\n");
  const box = lines.find((l) => l.startsWith("box "))?.split(" ").slice(1).map(Number);
  const colours = lines.filter((l) => !l.startsWith("box ")).map((l) => {
    const [t, r, g, b, share] = l.split(" ");
    return { t: Number(t), rgb: `${r} ${g} ${b}`, share: Number(share) };
  });
  return { app, box, colours };
}

describe("the first frames", () => {
  let dataHome;
  before(async () => {
    dataHome = await mkdtemp(path.join(tmpdir(), "bw-window-"));
  });
  after(async () => {
    if (dataHome) await rm(dataHome, { recursive: true, force: true });
  });

  for (const theme of ["dark", "light"]) {
    it(`start in the saved theme (${theme}) and the title bar follows the page's switch`, async () => {
      const { app, box, colours } = await startWatched(dataHome, `e2e-first-frame-${theme}.png`);
      try {
        assert.ok(box && colours.length, "the window was captured as it appeared");
        assert.equal(colours[0].rgb, BACKGROUND[theme], JSON.stringify(colours));
        for (const c of colours) assert.ok(!FOREIGN[theme].includes(c.rgb), `a frame of ${c.rgb} at ${c.t} ms: ${JSON.stringify(colours)}`);
        const first = await app.run(`return window.__e2eFirstFrame ?? null;`);
        assert.equal(first?.background, `rgb(${BACKGROUND[theme].replaceAll(" ", ", ")})`);
        assert.equal(await app.run(`return document.documentElement.classList.contains("dark");`), theme === "dark");

        // The title bar sits at the top of the window's box.
        const [x, y, w, h] = box;
        // A modal dims the window behind it in either theme.
        const behind = () => pixel(x + 40, y + h - 12);
        const open = brightness(await behind());
        await app.click("[data-testid=new-connection]");
        await until("the wizard", () => app.run(`return !!document.querySelector("[data-testid=new-connection-wizard]");`));
        const dimmed = await until("the window behind to dim", async () => {
          const now = brightness(await behind());
          return now < open * 0.7 ? now : null;
        });
        await run(xScreen, ["shot", path.join(outDir, `e2e-modal-${theme}.png`)]);
        assert.ok(dimmed < open, `${dimmed} behind the wizard, ${open} without`);
        await app.keys("\uE00C");
        await until("the wizard to close", async () => !(await app.run(`return !!document.querySelector("[data-testid=new-connection-wizard]");`)));
        const bar = () => pixel(x + Math.round(w / 2), y + 6);
        const before = brightness(await bar());
        assert.ok(theme === "dark" ? before < 100 : before > 160, `title bar ${before} in the ${theme} theme`);
        await app.click("[data-testid=theme-toggle]");
        await until("the title bar to follow", async () => {
          const now = brightness(await bar());
          return theme === "dark" ? now > 160 : now < 100;
        });
        await until("the stored theme", async () => (await app.command("load_settings")).ok.theme !== theme);
        await app.screenshot(`e2e-theme-switched-from-${theme}.png`);
        await run(xScreen, ["shot", path.join(outDir, `e2e-title-bar-switched-from-${theme}.png`)]);
      } finally {
        await app.close();
      }
    });
  }
});

describe("the window in use", () => {
  let app, fake, ordsUrl, dir;
  const consoleErrors = () => app.run(`return window.__e2eConsoleErrors ?? null;`);

  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), "bw-window-folder-"));
    await mkdir(path.join(dir, "docs"));
    await writeFile(path.join(dir, "old_report.sql"), "select 1 from dual\n");
    fake = spawn(fakeOrds, [], { stdio: ["pipe", "pipe", "inherit"] });
    ordsUrl = await new Promise((resolve) => createInterface({ input: fake.stdout }).once("line", resolve));
    app = await startSession({
      exe,
      outDir,
      ready: { what: "the editor", script: `return !!document.querySelector(".monaco-editor .view-lines");` },
      capabilities: { unhandledPromptBehavior: "ignore" },
    });
  });
  after(async () => {
    await app?.close();
    fake?.stdin.end();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  const resize = async (width, height) => {
    await app.call("POST", "/window/rect", { width, height });
    await until(`the window at ${width}×${height}`, async () => {
      const [w] = await app.run(`return [window.innerWidth, window.innerHeight];`);
      return w <= width;
    });
    // Let the panels and observers settle: on the page's own clock, then two frames drawn after it.
    await app.runAsync(`const done = arguments[0];
      setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0))), 400);`);
  };

  it("runs a query on the fake ORDS", async () => {
    const created = await app.command("create_connection", {
      input: {
        nickname: "Fake ADB with a long nickname", baseUrl: ordsUrl, username: "admin", password: "secret", authType: "basic",
        mcpData: false, mcpBip: false, mcpOic: false, mcpAtp: true, atpSchema: "hr", allowInvalidCerts: false, kind: "atp",
      },
    });
    assert.ok(created.ok, JSON.stringify(created));
    await app.command("e2e_emit", { event: "connections://changed", payload: created.ok.id });
    const row = "[data-testid=connection-row]";
    await until("the new row", () => app.run(`return !!document.querySelector(arguments[0]);`, [row]));
    await app.run(`document.querySelector(arguments[0] + " button").click(); return null;`, [row]);
    await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
    await replaceEditorText(app, "select n, label from nums order by n");
    await app.click("[data-testid=run-button]");
    await until("the first page", async () => (await app.text("[data-testid=row-count]")) === "20 of …");
    // Each status item stands on its own: separate boxes, apart from each other.
    const items = await app.run(`return [...document.querySelectorAll("[data-testid=toolbar-status] > *")].map((e) => {
      const r = e.getBoundingClientRect(); return [e.textContent, r.left, r.right]; });`);
    assert.deepEqual(items.map(([t]) => t.replace(/\d+ ms/, "N ms")), ["20 of …", "N ms"]);
    assert.ok(items[1][1] - items[0][2] >= 0 && items[1][1] - items[0][1] > 0, JSON.stringify(items));
    const gap = await app.run(`const [a, b] = document.querySelectorAll("[data-testid=toolbar-status] > *");
      const range = (e) => { const r = document.createRange(); r.selectNodeContents(e); return r.getBoundingClientRect(); };
      return range(b).left - range(a).right;`);
    assert.ok(gap >= 12, `${gap} px between the row count and the duration`);
  });

  for (const [width, height] of [[1000, 700], [900, 600]]) {
    it(`keeps what a person needs in view at ${width}×${height}`, async () => {
      for (let i = 0; i < 6; i++) await app.click("button[aria-label='New query']");
      await until("seven tabs", async () => (await app.run(`return document.querySelectorAll("[data-testid=tab]").length;`)) >= 7);
      await app.run(`document.querySelector("[data-testid=tab]").click(); return null;`);
      await resize(width, height);
      const seen = await app.run(`
        const box = (e) => e.getBoundingClientRect();
        const inside = (e, p) => { const a = box(e), b = box(p); return a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5; };
        const count = document.querySelector("[data-testid=row-count]");
        const toolbar = document.querySelector("[data-testid=query-toolbar]");
        const tabs = [...document.querySelectorAll("[data-testid=tab]")];
        const strip = document.querySelector("[data-testid=tab-strip]");
        const title = [...document.querySelectorAll("[data-testid=connections] span")].find((s) => s.textContent === "Connections");
        const banner = document.querySelector("[data-testid=metadata-banner]");
        return {
          inner: [window.innerWidth, window.innerHeight],
          count: count && { width: box(count).width, whole: count.scrollWidth <= count.clientWidth + 1, inside: inside(count, toolbar) },
          tabTops: [...new Set(tabs.map((t) => Math.round(box(t).top)))].length,
          tabBar: box(document.querySelector("[data-testid=tab-bar]")).height,
          scrolls: strip.scrollWidth > strip.clientWidth,
          title: title && title.scrollWidth <= title.clientWidth + 1,
          banner: banner && { height: box(banner).height, title: banner.querySelector("[title]")?.getAttribute("title") ?? null },
        };`);
      assert.ok(seen.inner[0] <= width && seen.inner[1] <= height, JSON.stringify(seen.inner));
      assert.ok(seen.count && seen.count.whole && seen.count.inside && seen.count.width > 30, JSON.stringify(seen.count));
      assert.equal(seen.tabTops, 1, "the tabs stay in one row");
      assert.ok(seen.tabBar <= 37, `tab bar ${seen.tabBar} px high`);
      assert.equal(seen.title, true, "the Connections title is whole");
      if (seen.banner) {
        assert.ok(seen.banner.height <= 37, `banner ${seen.banner.height} px high`);
        assert.match(seen.banner.title, /^Query hints need this instance's table catalog\. Load it from Fake ADB/);
      }
      await app.screenshot(`e2e-window-${width}x${height}.png`);
    });
  }

  it("asks before a delete in the program's own dialog, answered with Escape and with Enter", async () => {
    await resize(1280, 800);
    await app.command("e2e_dialog_answer", { path: dir });
    await app.run(`const b = document.querySelector("button[aria-label=Explorer]");
      if (b.getAttribute("aria-pressed") !== "true") b.click(); return null;`);
    await until("the explorer", () =>
      app.run(`return [...document.querySelectorAll("button")].some((b) => b.textContent === "Open Folder");`));
    const opened = await app.run(`const b = [...document.querySelectorAll("button")].find((b) => b.textContent === "Open Folder");
      if (b) b.click(); return !!b;`);
    assert.equal(opened, true);
    const file = path.join(dir, "old_report.sql");
    const rowSelector = `[data-testid=explorer-row][data-path="${file}"]`;
    await until("the listing", () => app.run(`return !!document.querySelector(arguments[0]);`, [rowSelector]));
    const exists = () => access(file).then(() => true, () => false);
    const pid = app.programPid();

    const askDelete = async () => {
      // The row's own context-menu event, where a person's right-click lands.
      await app.run(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
        document.querySelector(arguments[0]).dispatchEvent(new MouseEvent("contextmenu",
          { bubbles: true, cancelable: true, button: 2, clientX: r.left + 20, clientY: r.top + r.height / 2 }));
        return null;`, [rowSelector]);
      await until("the menu", () => app.run(`return !!document.querySelector("[data-testid=explorer-menu]");`)).catch(async (e) => {
        await run(xScreen, ["shot", path.join(outDir, "e2e-delete-no-menu.png")]);
        throw e;
      });
      // The box holds the page's script: the click comes from a timer, and nothing asks the page until it is answered.
      const found = await app.run(`const m = [...document.querySelectorAll("[data-testid=explorer-menu] [role=menuitem]")].find((e) => e.textContent === "Delete");
        if (m) setTimeout(() => m.click(), 0); return !!m;`);
      assert.equal(found, true, "the row's menu offers Delete");
      const dialog = await shellDialog(pid).catch(async (e) => {
        await run(xScreen, ["shot", path.join(outDir, "e2e-delete-no-dialog.png")]);
        throw e;
      });
      assert.deepEqual(dialog.titles, ["Brindlewick", "Brindlewick"]);
      return dialog.id;
    };

    const first = await askDelete();
    // Let it draw before the picture.
    await new Promise((r) => setTimeout(r, 500));
    await run(xScreen, ["shot", path.join(outDir, "e2e-delete-confirmation.png")]);
    pressKey(first, "Escape");
    await until("the dialog to go", () => programWindows(pid).length === 1);
    await until("the page to answer", () => app.run(`return !document.querySelector("[data-testid=explorer-menu]");`));
    assert.equal(await exists(), true, "Escape cancels");

    const second = await askDelete();
    pressKey(second, "Return");
    await until("the dialog to go", () => programWindows(pid).length === 1);
    await until("the row to go", async () => !(await app.run(`return !!document.querySelector(arguments[0]);`, [rowSelector])));
    assert.equal(await exists(), false, "Enter confirms");
  });

  it("keeps the console clean through resizing, the query, the explorer and the terminal", async () => {
    for (const [w, h] of [[900, 600], [1400, 900], [1000, 700], [1280, 800]]) await resize(w, h);
    await app.clickButton("Terminal");
    await until("the terminal", () => app.run(`return !!document.querySelector("[data-testid=terminal] .xterm-rows");`));
    await app.click("[data-testid=terminal] .xterm-screen");
    await app.keys("echo window-$((6*7))\uE007");
    await until("the shell's answer", async () => /window-42/.test(await app.text("[data-testid=terminal] .xterm-rows")));
    await resize(950, 650);
    await resize(1280, 800);
    await app.screenshot("e2e-window-terminal.png");
    assert.deepEqual(await consoleErrors(), []);
  });
});
