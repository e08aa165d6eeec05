// The connection and query flows of the real program against the fake ORDS: create an Autonomous Database connection
// in the wizard, test it, run a 45-row query page by page, and see a failing query's classified error.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { writeFile } from "node:fs/promises";
import { setTimeout as sleep } from "node:timers/promises";
import path from "node:path";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeOrds = process.env.BW_FAKE_ORDS;
assert.ok(exe && outDir && fakeOrds, "BW_E2E_EXE, BW_E2E_OUT and BW_FAKE_ORDS must be set");

// An idle page does not paint, and the driver's screenshot waits for a paint.
const KEEP_PAINTING = `const end = Date.now() + 1500;
  const dot = document.createElement("div");
  dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0";
  document.body.appendChild(dot);
  (function tick() {
    dot.style.opacity = dot.style.opacity === "0" ? "0.01" : "0";
    if (Date.now() < end) requestAnimationFrame(tick); else dot.remove();
  })();
  return null;`;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function until(what, fn, tries = 150) {
  let last;
  for (let i = 0; i < tries; i++) {
    last = await fn().catch((e) => (last = e, false));
    if (last) return last;
    await sleep(100);
  }
  assert.fail(`timed out waiting for ${what}`);
}

let ords, ordsUrl, driver, base, session;

async function wd(method, route, body, timeoutMs = 30000) {
  const res = await fetch(`${base}${route}`, {
    method,
    headers: body ? { "content-type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
  return json.value;
}
const run = (script, args = []) => wd("POST", `/session/${session}/execute/sync`, { script, args });
const find = async (using, value) => Object.values(await wd("POST", `/session/${session}/element`, { using, value }))[0];
const click = async (css) => wd("POST", `/session/${session}/element/${await find("css selector", css)}/click`, {});
const clickButton = async (label) =>
  wd("POST", `/session/${session}/element/${await find("xpath", `//button[normalize-space()='${label}']`)}/click`, {});
const type = async (css, text) => wd("POST", `/session/${session}/element/${await find("css selector", css)}/value`, { text });
const keys = (text, modifier = null) => {
  const actions = [...text].flatMap((ch) => [{ type: "keyDown", value: ch }, { type: "keyUp", value: ch }]);
  if (modifier) actions.unshift({ type: "keyDown", value: modifier }), actions.push({ type: "keyUp", value: modifier });
  return wd("POST", `/session/${session}/actions`, { actions: [{ type: "key", id: "keyboard", actions }] });
};
const text = (css) => run(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, [css]);
async function screenshot(name) {
  await run(KEEP_PAINTING);
  await writeFile(path.join(outDir, name), Buffer.from(await wd("GET", `/session/${session}/screenshot`), "base64"));
}

const CTRL = "\uE009";
async function replaceEditorText(sql) {
  await click(".monaco-editor .view-lines");
  await keys("a", CTRL);
  await keys(sql);
}

before(async () => {
  ords = spawn(fakeOrds, [], { stdio: ["pipe", "pipe", "inherit"] });
  ordsUrl = await new Promise((resolve) => createInterface({ input: ords.stdout }).once("line", resolve));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "inherit", "inherit"] });
  await until("the driver", async () => (await wd("GET", "/status", undefined, 2000)).ready);
  const created = await wd(
    "POST",
    "/session",
    { capabilities: { alwaysMatch: { browserName: "Brindlewick", "webkitgtk:browserOptions": { binary: exe, args: [] } } } },
    60000,
  );
  session = created.sessionId;
  await wd("POST", `/session/${session}/timeouts`, { script: 20000 });
  await until("the page", () => run(`return !!document.querySelector("[data-testid=connections]");`));
});

after(async () => {
  if (session) await wd("DELETE", `/session/${session}`).catch(() => undefined);
  driver?.kill("SIGTERM");
  ords?.stdin.end();
});

describe("connections and queries against the fake ORDS", () => {
  it("starts with no connections and Run blocked", async () => {
    assert.match(await text("[data-testid=connections]"), /No connections/);
    assert.equal(await run(`return document.querySelector("[data-testid=run-button]")?.disabled ?? null;`), true);
  });

  it("creates an Autonomous Database connection in the wizard and tests it", async () => {
    await click("[data-testid=new-connection]");
    await until("the wizard", () => run(`return !!document.querySelector("[data-testid=new-connection-wizard]");`));
    await click("[data-testid=kind-atp]");
    await screenshot("e2e-wizard-kind.png");
    await clickButton("Next");
    await type("[data-testid=field-nickname]", "Fake ADB");
    await type("[data-testid=field-url]", ordsUrl);
    await type("[data-testid=field-schema]", "hr");
    await type("[data-testid=field-username]", "admin");
    await type("[data-testid=field-password]", "secret");
    assert.equal(await run(`return [...document.querySelectorAll("button")].find((b) => b.textContent === "Next").disabled;`), true);
    await clickButton("Test Connection");
    await until("the test", async () => /Connected/.test(await text("[data-testid=wizard-status]")));
    await screenshot("e2e-wizard-tested.png");
    await clickButton("Next");
    await until("the options step", async () => /Finishing touches/.test(await text("[data-testid=new-connection-wizard]")));
    await clickButton("Next");
    await until("the review step", async () => /Set up the instance/.test(await text("[data-testid=new-connection-wizard]")));
    assert.match(await text("[data-testid=new-connection-wizard]"), /Load table metadata/);
    await clickButton("Create Connection");
    await until("the finished view", () => run(`return !!document.querySelector("[data-testid=wizard-finished]");`));
    assert.match(await text("[data-testid=wizard-finished]"), /Fake ADB is saved and ready\./);
    await clickButton("Done");
    await until("the wizard to close", async () => !(await run(`return !!document.querySelector("[data-testid=new-connection-wizard]");`)));
  });

  it("shows the connection connected in the panel", async () => {
    const row = "[data-testid=connection-row][data-connection='Fake ADB']";
    await until("the connected row", () => run(`return document.querySelector(arguments[0])?.dataset.status === "connected";`, [row]));
    assert.equal(await run(`return document.querySelector(arguments[0]).getAttribute("aria-label");`, [`${row} .status-glyph`]), "Connected");
  });

  it("runs a 45-row query and loads further pages as the grid scrolls to its end", async () => {
    await until("Run enabled", () => run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
    await replaceEditorText("select n, label from nums order by n");
    await click("[data-testid=run-button]");
    await until("the first page", async () => (await text("[data-testid=row-count]")) === "20 of …");
    assert.equal(await run(`return document.querySelectorAll("[data-testid=results-grid] tbody tr").length;`), 20);
    for (let i = 0; i < 40 && (await text("[data-testid=row-count]")) !== "45 of 45"; i++) {
      await run(`const g = document.querySelector("[data-testid=results-grid]").parentElement;
        g.scrollTop = g.scrollHeight; return null;`);
      await sleep(150);
    }
    assert.equal(await text("[data-testid=row-count]"), "45 of 45");
    const last = await run(`const rows = document.querySelectorAll("[data-testid=results-grid] tbody tr");
      return [rows.length, [...rows[rows.length - 1].children].map((c) => c.textContent)];`);
    assert.deepEqual(last, [45, ["45", "45", "row 45"]]);
    // The number column is right-aligned; the header carries the type label.
    assert.equal(await run(`return getComputedStyle(document.querySelector("[data-testid=results-grid] td[data-col]")).textAlign;`), "right");
    await screenshot("e2e-results-45.png");
  });

  it("shows a refused statement as a query error and keeps the connection connected", async () => {
    await replaceEditorText("select nope from missing_table");
    await click("[data-testid=run-button]");
    await until("the error", () => run(`return !!document.querySelector("[data-testid=results-error]");`));
    const err = await run(`const e = document.querySelector("[data-testid=results-error]"); return [e.dataset.class, e.textContent];`);
    assert.equal(err[0], "query");
    assert.match(err[1], /^Query error/);
    assert.match(err[1], /ORA-00942/);
    assert.equal(
      await run(`return document.querySelector("[data-testid=connection-row][data-connection='Fake ADB']").dataset.status;`),
      "connected",
    );
    await screenshot("e2e-query-error.png");
  });

  it("classifies a rejected password as a connection problem after an edit", async () => {
    await run(`document.querySelector("[data-testid=connection-row][data-connection='Fake ADB'] button[aria-label^=Edit]").click(); return null;`);
    await until("the edit dialog", () => run(`return !!document.querySelector("[data-testid=edit-connection-dialog]");`));
    await run(`[...document.querySelectorAll("[data-testid=edit-connection-dialog] button")].find((b) => b.textContent === "Authentication").click(); return null;`);
    await type("[data-testid=field-password]", "-wrong");
    await run(`[...document.querySelectorAll("[data-testid=edit-connection-dialog] button")].find((b) => b.textContent === "Test connection").click(); return null;`);
    await until("the failed test", async () => /Username or password rejected/.test(await text("[data-testid=edit-status]")));
    await screenshot("e2e-edit-rejected.png");
  });
});
