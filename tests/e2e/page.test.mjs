// The page in the real program: first start, autosave across a killed process, theme and layout across restarts.
// Each start runs the program under WebKitWebDriver with one private data directory for this file.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import path from "node:path";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
assert.ok(exe && outDir, "BW_E2E_EXE and BW_E2E_OUT must be set");

// The driver's screenshot waits for the page's next paint; an idle page does not paint, so keep it painting briefly.
const KEEP_PAINTING = `const end = Date.now() + 2000;
  const dot = document.createElement("div");
  dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0";
  document.body.appendChild(dot);
  (function tick() {
    dot.style.opacity = dot.style.opacity === "0" ? "0.01" : "0";
    if (Date.now() < end) requestAnimationFrame(tick); else dot.remove();
  })();
  return null;`;

const SAMPLE_FIRST_LINE = "SELECT hp.PARTY_NAME           AS VENDOR_NAME,";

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
  for (let i = 0; i < tries; i++) {
    const v = await fn().catch(() => false);
    if (v) return v;
    await sleep(100);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// One run of the program under its own driver.
class Run {
  static async start(dataHome) {
    const r = new Run();
    const port = await freePort();
    r.base = `http://127.0.0.1:${port}`;
    r.driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      stdio: ["ignore", "inherit", "inherit"],
      env: { ...process.env, XDG_DATA_HOME: dataHome },
    });
    await until("the driver", async () => (await r.wd("GET", "/status", undefined, 2000)).ready);
    const created = await r.wd(
      "POST",
      "/session",
      { capabilities: { alwaysMatch: { browserName: "Brindlewick", "webkitgtk:browserOptions": { binary: exe, args: [] } } } },
      60000,
    );
    r.session = created.sessionId;
    await r.wd("POST", `/session/${r.session}/timeouts`, { script: 20000 });
    await until("the editor", () => r.run(`return !!document.querySelector(".monaco-editor .view-lines");`));
    return r;
  }

  async wd(method, route, body, timeoutMs = 30000) {
    const res = await fetch(`${this.base}${route}`, {
      method,
      headers: body ? { "content-type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${JSON.stringify(json.value)}`);
    return json.value;
  }

  run(script, args = []) {
    return this.wd("POST", `/session/${this.session}/execute/sync`, { script, args });
  }

  async click(css) {
    const el = await this.wd("POST", `/session/${this.session}/element`, { using: "css selector", value: css });
    const id = Object.values(el)[0];
    await this.wd("POST", `/session/${this.session}/element/${id}/click`, {});
  }

  // Types into the focused element with key events, as a person would (element "send keys" would move the caret).
  async keys(text, modifier = null) {
    const actions = [...text].flatMap((ch) => [{ type: "keyDown", value: ch }, { type: "keyUp", value: ch }]);
    if (modifier) actions.unshift({ type: "keyDown", value: modifier }), actions.push({ type: "keyUp", value: modifier });
    await this.wd("POST", `/session/${this.session}/actions`, { actions: [{ type: "key", id: "keyboard", actions }] });
  }

  async screenshot(name) {
    await this.run(KEEP_PAINTING);
    const png = Buffer.from(await this.wd("GET", `/session/${this.session}/screenshot`), "base64");
    await writeFile(path.join(outDir, name), png);
    return png;
  }

  // The program the driver started: the driver's child process.
  programPid() {
    const children = readFileSync(`/proc/${this.driver.pid}/task/${this.driver.pid}/children`, "utf8").trim().split(/\s+/);
    return Number(children.find((c) => c !== ""));
  }

  async kill() {
    process.kill(this.programPid(), "SIGKILL");
    await this.wd("DELETE", `/session/${this.session}`).catch(() => undefined);
    this.driver.kill("SIGTERM");
  }

  // Closes the window as the title bar does, so the page saves its session first.
  async close() {
    await this.wd("DELETE", `/session/${this.session}`).catch(() => undefined);
    this.driver.kill("SIGTERM");
    await new Promise((r) => (this.driver.exitCode !== null ? r() : this.driver.once("exit", r)));
  }

  tabs() {
    return this.run(`return [...document.querySelectorAll("[data-testid=tab]")].map((t) =>
      [t.querySelector("[data-testid=tab-title]").textContent, t.dataset.dirty === "true", t.getAttribute("aria-selected") === "true"]);`);
  }

  // The text of the editor's visible lines, in screen order (wrapped lines are separate entries).
  editorText() {
    return this.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
      .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")])
      .sort((a, b) => a[0] - b[0]).map((l) => l[1]).join("\\n");`);
  }
}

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
    const r = await Run.start(dataHome);
    try {
      assert.deepEqual(await r.tabs(), [["untitled-1.sql", false, true]]);
      assert.equal((await r.editorText()).split("\n")[0], SAMPLE_FIRST_LINE);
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
    const r = await Run.start(dataHome);
    let id;
    try {
      await r.click(".monaco-editor .view-lines");
      await r.keys("\uE011", "\uE009"); // Ctrl+Home
      await r.keys("-- typed before the kill\uE007");
      await until("the tab to turn dirty", async () => (await r.tabs())[0][1]);
      id = (await readJson("session.json")).tabs[0].id;
      await until("the autosave of the typed text", async () => {
        const s = await readJson("session.json");
        const buffer = await readFile(path.join(appDir(), "session", `${id}.sql`), "utf8");
        return s.tabs[0].dirty && buffer.startsWith("-- typed before the kill\nSELECT hp.PARTY_NAME");
      });
    } finally {
      await r.kill();
    }
    const again = await Run.start(dataHome);
    try {
      assert.deepEqual(await again.tabs(), [["untitled-1.sql", true, true]]);
      assert.match(await again.editorText(), /-- typed before the/);
    } finally {
      await again.close();
    }
  });

  it("theme and layout survive a restart", async () => {
    const r = await Run.start(dataHome);
    try {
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
    const again = await Run.start(dataHome);
    try {
      await until("the stored theme and layout", () =>
        again.run(`return document.documentElement.className === "" &&
          document.querySelector("button[aria-label=Explorer]").getAttribute("aria-pressed") === "false" &&
          document.querySelector("[data-testid=side-panel]").getBoundingClientRect().width < 1;`));
      // The tab typed in before is still there, as the session left it.
      assert.deepEqual(await again.tabs(), [["untitled-1.sql", true, true]]);
      const files = await readdir(path.join(appDir(), "session"));
      assert.equal(files.length, 1);
    } finally {
      await again.close();
    }
  });
});
