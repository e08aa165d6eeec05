// The window at its minimum size, 900×600, against the fake ORDS: the wizard's test result in view with the focus on
// the next action, the Format menu inside the window, the explorer's menu anywhere below its rows, the MCP panel's
// failure wrapped between words; and a run from the keys that closes the suggestion list, so that Enter is a new line.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { access, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { freePort, startWithFake, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeOrds = process.env.BW_FAKE_ORDS;
const fakeReport = process.env.BW_FAKE_REPORT;
assert.ok(exe && outDir && fakeOrds && fakeReport, "BW_E2E_EXE, BW_E2E_OUT, BW_FAKE_ORDS and BW_FAKE_REPORT must be set");

const CTRL = "\uE009";
const ENTER = "\uE007";
const ESC = "\uE00C";

let app, ordsUrl, closeAll, dir, report, reportUrl;

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "bw-fit-"));
  await writeFile(path.join(dir, "alpha.sql"), "select 1 from dual\n");
  await mkdir(path.join(dir, "docs"));
  // The Fusion report service beside the ORDS one, for a Fusion test that gets through.
  report = spawn(fakeReport, [], { stdio: ["pipe", "pipe", "inherit"] });
  reportUrl = await new Promise((resolve) => createInterface({ input: report.stdout }).once("line", resolve));
  ({ app, url: ordsUrl, close: closeAll } = await startWithFake(fakeOrds, { exe, outDir }));
  await app.call("POST", "/window/rect", { width: 900, height: 600 });
  await until("the window at 900×600", () =>
    app.run(`return window.innerWidth <= 900 && window.innerHeight <= 600 && window.innerHeight > 450;`));
});

after(async () => {
  await closeAll?.();
  report?.stdin.end();
  if (dir) await rm(dir, { recursive: true, force: true });
});

// Whether the element is drawn whole: inside the window and inside every ancestor that clips it.
const IN_VIEW = `const el = typeof arguments[0] === "string" ? document.querySelector(arguments[0]) : arguments[0];
  if (!el) return false;
  const r = el.getBoundingClientRect();
  const within = (b) => r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
  if (r.height === 0 || !within({ top: 0, left: 0, bottom: innerHeight, right: innerWidth })) return false;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if ((s.overflowX !== "visible" || s.overflowY !== "visible") && !within(p.getBoundingClientRect())) return false;
  }
  return true;`;
const inView = (css) => app.run(IN_VIEW, [css]);
const exists = (sel) => app.run(`return !!document.querySelector(arguments[0]);`, [sel]);
// Escape, while the dialog or menu is still open.
const closeIfOpen = async (css) => {
  if (!(await exists(css))) return;
  await app.keys(ESC);
  await until(`${css} to close`, async () => !(await exists(css)));
};
const focusedText = () => app.run(`return document.activeElement?.textContent.trim() ?? null;`);

// A real right-click at a point of the window.
const rightClickAt = (x, y) =>
  app.call("POST", "/actions", {
    actions: [{
      type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [
        { type: "pointerMove", origin: "viewport", x: Math.round(x), y: Math.round(y) },
        { type: "pointerDown", button: 2 },
        { type: "pointerUp", button: 2 },
      ],
    }],
  });
const clickMenuItem = async (menu, label) =>
  app.call("POST", `/element/${await app.find("xpath", `//*[@data-testid='${menu}']//*[starts-with(@role, 'menuitem') and normalize-space()='${label}']`)}/click`, {});

describe("the connection wizard at 900×600", () => {
  // ok: the heading of a test that got through, or false for "Connection failed" with its reason.
  const cases = [
    { name: "Autonomous Database, connected", kind: "atp", nickname: "Fit ADB", url: () => ordsUrl, schema: "hr", password: "secret", ok: /^Connected/ },
    { name: "Autonomous Database, a wrong password", kind: "atp", nickname: "Fit ADB refused", url: () => ordsUrl, schema: "hr", password: "wrong", ok: false },
    { name: "Fusion, credentials accepted", kind: "fusion", nickname: "Fit Fusion ok", url: () => reportUrl, username: "kim.lowe", password: "secret", ok: /^Credentials accepted/ },
    { name: "Fusion, no report service at the address", kind: "fusion", nickname: "Fit Fusion", url: () => ordsUrl, password: "secret", ok: false },
    { name: "Integration Cloud, no instance at the address", kind: "oic", nickname: "Fit OIC", url: () => ordsUrl, password: "secret", ok: false },
  ];
  for (const c of cases) {
    it(`shows the test's result with its reason in view and focuses the next action: ${c.name}`, async (t) => {
      // A check that fails leaves no wizard open for the next one.
      t.after(() => closeIfOpen("[data-testid=new-connection-wizard]"));
      await app.click("[data-testid=new-connection]");
      await until("the wizard", () => exists("[data-testid=new-connection-wizard]"));
      // The first step takes the keys on the kind that is chosen (checked below, after the result).
      await until("the focus in the wizard", () => app.run(`return !!document.activeElement?.closest("[data-testid=new-connection-wizard]");`));
      const firstFocus = await app.run(`return [document.activeElement.dataset.testid ?? null, document.activeElement.getAttribute("aria-pressed")];`);
      await app.click(`[data-testid=kind-${c.kind}]`);
      await app.clickButton("Next");
      await until("the first field focused", () => app.run(`return document.activeElement?.dataset.testid === "field-nickname";`));
      await app.type("[data-testid=field-nickname]", c.nickname);
      await app.type("[data-testid=field-url]", c.url());
      if (c.schema) await app.type("[data-testid=field-schema]", c.schema);
      await app.type("[data-testid=field-username]", c.username ?? "admin");
      await app.type("[data-testid=field-password]", c.password);
      await app.clickButton("Test Connection");
      const heading = c.ok || /^Connection failed/;
      await until("the test's result", async () => heading.test((await app.text("[data-testid=wizard-status]")) ?? ""));
      await until("the result in view", () => inView("[data-testid=wizard-status]"));
      const card = await app.run(`return document.querySelector("[data-testid=wizard-status]").innerText;`);
      if (!c.ok) {
        // The reason follows the heading, and is in view with it.
        const reason = card.split("\n").slice(1).join("\n").trim();
        assert.ok(reason.length > 0, card);
      }
      await until(`the focus on ${c.ok ? "Next" : "Test Connection"}`, async () => (await focusedText()) === (c.ok ? "Next" : "Test Connection"));
      await app.screenshot(`e2e-fit-wizard-${c.kind}-${c.ok ? "connected" : "failed"}.png`);
      assert.deepEqual(firstFocus, ["kind-fusion", "true"], "the first step's focus");
      // The rest of the way (to Done) is walked once, with the database.
      if (c.kind !== "atp" || !c.ok) {
        await app.keys(ESC);
        await until("the wizard to close", async () => !(await exists("[data-testid=new-connection-wizard]")));
        return;
      }
      await app.clickButton("Next");
      await until("the options step", async () => /Finishing touches/.test(await app.text("[data-testid=new-connection-wizard]")));
      await app.clickButton("Next");
      await until("the review step", async () => /Set up the instance/.test(await app.text("[data-testid=new-connection-wizard]")));
      await app.clickButton("Create Connection");
      await until("the finished view", () => exists("[data-testid=wizard-finished]"));
      // Done is the default button: Enter presses it.
      await until("the focus on Done", async () => (await focusedText()) === "Done");
      await app.keys(ENTER);
      await until("the wizard to close", async () => !(await exists("[data-testid=new-connection-wizard]")));
      const listed = await app.command("list_connections");
      assert.ok(listed.ok.connections.some((x) => x.nickname === "Fit ADB"), JSON.stringify(listed));
    });
  }
});

describe("menus at 900×600", () => {
  it("the Format menu fits in the window, and its last entry can be chosen", async (t) => {
    t.after(() => closeIfOpen("[data-testid=format-menu]"));
    await app.click("button[aria-label='Formatting options']");
    await until("the menu", () => exists("[data-testid=format-menu]"));
    await until("the menu inside the window", () => inView("[data-testid=format-menu]"));
    await app.screenshot("e2e-fit-format-menu.png");
    await clickMenuItem("format-menu", "1 blank line");
    await until("the stored setting", async () => (await app.command("load_settings")).ok.formatter.linesBetweenQueries === 1);
    await until("the menu to close", async () => !(await exists("[data-testid=format-menu]")));
    await app.click("button[aria-label='Formatting options']");
    await until("the menu", () => exists("[data-testid=format-menu]"));
    await clickMenuItem("format-menu", "2 blank lines");
    await until("the stored setting", async () => (await app.command("load_settings")).ok.formatter.linesBetweenQueries === 2);
  });

  it("the explorer's menu opens below its rows, and New File takes the keys", async (t) => {
    t.after(() => closeIfOpen("[data-testid=explorer-menu]"));
    await app.command("e2e_dialog_answer", { path: dir });
    await app.clickButton("Open Folder");
    await until("the listing", async () =>
      JSON.stringify(await app.run(`return [...document.querySelectorAll("[data-testid=explorer-row]")].map((r) => r.textContent);`)) ===
        JSON.stringify(["docs", "alpha.sql"]));
    // Near the bottom of the side panel, far below the two rows.
    const [x, y] = await app.run(`const p = document.querySelector("[data-testid=side-panel]").getBoundingClientRect();
      const last = [...document.querySelectorAll("[data-testid=explorer-row]")].at(-1).getBoundingClientRect();
      return [p.left + p.width / 2, Math.max(last.bottom + 40, p.bottom - 30)];`);
    await rightClickAt(x, y);
    await until("the menu", () => exists("[data-testid=explorer-menu]"));
    assert.deepEqual(
      await app.run(`return [...document.querySelectorAll("[data-testid=explorer-menu] [role=menuitem]")].map((m) => m.textContent);`),
      ["New File", "New Folder", "Paste"],
    );
    assert.equal(await inView("[data-testid=explorer-menu]"), true);
    await app.screenshot("e2e-fit-explorer-menu.png");
    await clickMenuItem("explorer-menu", "New File");
    await until("the new name's input focused", () => app.run(`return document.activeElement?.dataset.testid === "explorer-input";`));
    await app.keys(`gamma.sql${ENTER}`);
    await until("the new file's row", async () =>
      (await app.run(`return [...document.querySelectorAll("[data-testid=explorer-row]")].map((r) => r.textContent);`)).includes("gamma.sql"));
    await access(path.join(dir, "gamma.sql"));
  });
});

describe("the MCP panel's failure text", () => {
  it("wraps between words", async () => {
    const port = await freePort();
    const taken = createServer();
    await new Promise((r) => taken.listen(port, "127.0.0.1", r));
    try {
      await app.click("button[aria-label=MCP]");
      await until("the panel", () => exists("[data-testid=mcp-panel]"));
      await until("the first status", async () => (await app.run(`return document.querySelector("[data-testid=mcp-port]").value;`)) !== "");
      await app.click("[data-testid=mcp-port]");
      await app.keys("a", CTRL);
      await app.keys(`${port}${ENTER}`);
      await until("the new port", async () => (await app.command("mcp_status")).ok?.port === port);
      await app.clickButton("Turn on");
      await until("the failure", async () => /Couldn't listen/.test((await app.text("[data-testid=mcp-status-error]")) ?? ""));
      // The words drawn on more than one line.
      const split = await app.run(`const p = document.querySelector("[data-testid=mcp-status-error]");
        const text = p.firstChild;
        return [...text.data.matchAll(/\\S+/g)].filter((m) => {
          const r = document.createRange();
          r.setStart(text, m.index);
          r.setEnd(text, m.index + m[0].length);
          return new Set([...r.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size > 1;
        }).map((m) => m[0]);`);
      const lines = await app.run(`return document.querySelector("[data-testid=mcp-status-error]").getClientRects()[0].height / parseFloat(getComputedStyle(document.querySelector("[data-testid=mcp-status-error]")).lineHeight);`);
      assert.ok(lines >= 2, `the text takes ${lines} lines`);
      assert.deepEqual(split, []);
      await app.screenshot("e2e-fit-mcp-failure.png");
      await app.clickButton("Turn off");
      await until("Off", async () => (await app.text("[data-testid=mcp-status]")) === "Off");
    } finally {
      taken.close();
    }
  });
});

describe("a run from the keys with the suggestion list open", () => {
  it("closes the list, so that the next Enter starts a new line", async () => {
    const made = await app.command("create_connection", {
      input: {
        nickname: "Run ADB", baseUrl: ordsUrl, username: "admin", password: "secret", authType: "basic", mcpData: false,
        mcpBip: false, mcpOic: false, mcpAtp: false, atpSchema: "hr", allowInvalidCerts: false, kind: "atp",
      },
    });
    assert.ok(made.ok, JSON.stringify(made));
    await app.command("e2e_emit", { event: "connections://changed", payload: made.ok.id });
    const row = "[data-testid=connection-row][data-connection='Run ADB']";
    await until("the new row", () => exists(row));
    await app.click(row);
    await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
    // Short enough for one line of the editor at this size; no character that needs Shift, which the driver types
    // without it.
    const sql = "select n from nums order by n";
    // At this size the editor's text runs below its box: click its first line shown, not the middle of all lines.
    await app.click(".monaco-editor .view-line");
    await app.keys("a", CTRL);
    await app.keys(sql);
    // The list is asked for once the text is in: on a busy machine the typing may outlast the list's own moment.
    await until("the typed text", async () => (await app.run(`return document.querySelector(".monaco-editor .view-line")?.textContent.replace(/\\u00a0/g, " ");`)) === sql);
    await app.keys(" ", CTRL);
    await until("the suggestion list", () =>
      app.run(`return [...document.querySelectorAll(".monaco-editor .suggest-widget.visible .monaco-list-row")]
        .some((r) => r.getAttribute("aria-label")?.startsWith("NOT"));`));
    await app.keys(ENTER, CTRL);
    await until("the query's first page", async () => (await app.text("[data-testid=row-count]")) === "20 of …");
    await app.keys(ENTER);
    const lines = () =>
      app.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
        .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")])
        .sort((a, b) => a[0] - b[0]).map((l) => l[1]);`);
    await until("the Enter in the text", async () => JSON.stringify(await lines()) !== JSON.stringify([sql]));
    assert.deepEqual(await lines(), [sql, ""]);
    assert.equal(await exists(".monaco-editor .suggest-widget.visible"), false);
  });
});
