// A small WebKitWebDriver client over plain HTTP for the end-to-end tests: one driver, one session, one program.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import { setTimeout as sleep } from "node:timers/promises";
import path from "node:path";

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

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls fn every 100 ms until it answers something truthy; a throw counts as "not yet". The bound only ends a wait
// that would never end, also on a busy machine.
export async function until(what, fn, tries = 600) {
  for (let i = 0; i < tries; i++) {
    const v = await Promise.resolve()
      .then(fn)
      .catch(() => false);
    if (v) return v;
    await sleep(100);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Starts WebKitWebDriver (with env, default this process's) and a session running exe, then waits until the
// page's ready.script answers true. Screenshots go to outDir.
const CTRL = "\uE009";

// Starts a fake service program (it prints its URL as its first line and serves until its input closes), then the
// program on its profile, ready once the connections panel shows. `close` ends both.
export async function startWithFake(fakeExe, { exe, outDir }) {
  const fake = spawn(fakeExe, [], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve) => createInterface({ input: fake.stdout }).once("line", resolve));
  let app;
  try {
    app = await startSession({
      exe,
      outDir,
      ready: { what: "the page", script: `return !!document.querySelector("[data-testid=connections]");` },
    });
  } catch (e) {
    fake.stdin.end();
    throw e;
  }
  return {
    app,
    url,
    close: async () => {
      await app.close();
      fake.stdin.end();
    },
  };
}

// Selects all of the SQL editor's text and types the SQL over it.
export async function replaceEditorText(app, sql) {
  // The editor's code loads after the page's frame.
  await until("the editor", () => app.run(`return !!document.querySelector(".monaco-editor .view-lines");`));
  await app.click(".monaco-editor .view-lines");
  await app.keys("a", CTRL);
  await app.keys(sql);
}

export async function startSession({ exe, env = process.env, ready, outDir, capabilities = {} }) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], { stdio: ["ignore", "inherit", "inherit"], env });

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

  let id;
  const call = (method, route, body, timeoutMs) => wd(method, `/session/${id}${route}`, body, timeoutMs);
  const run = (script, args = []) => call("POST", "/execute/sync", { script, args });
  const runAsync = (script, args = []) => call("POST", "/execute/async", { script, args });
  const find = async (using, value) => Object.values(await call("POST", "/element", { using, value }))[0];

  const s = {
    driver,
    get id() {
      return id;
    },
    wd,
    // A request on this session's routes ("/title", "/element", …).
    call,
    run,
    runAsync,
    // Posts one message to the shell's handler as the page's bridge does; answers the shell's envelope.
    post: (handler, message) =>
      runAsync(
        `const [handler, message, done] = arguments;
         window.webkit.messageHandlers[handler].postMessage(message).then(done, (e) => done({ rejected: String(e) }));`,
        [handler, message],
      ),
    // A command sent straight to the back end; answers {ok} or {err}.
    command: (name, args = {}) => s.post("command", { name, args }),
    find,
    click: async (css) => call("POST", `/element/${await find("css selector", css)}/click`, {}),
    clickButton: async (label) =>
      call("POST", `/element/${await find("xpath", `//button[normalize-space()='${label}']`)}/click`, {}),
    type: async (css, text) => call("POST", `/element/${await find("css selector", css)}/value`, { text }),
    // Types into the focused element with key events, as a person would (element "send keys" would move the caret).
    keys: (text, modifier = null) => {
      const actions = [...text].flatMap((ch) => [{ type: "keyDown", value: ch }, { type: "keyUp", value: ch }]);
      if (modifier) actions.unshift({ type: "keyDown", value: modifier }), actions.push({ type: "keyUp", value: modifier });
      return call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    },
    text: (css) => run(`const e = document.querySelector(arguments[0]); return e ? e.textContent : null;`, [css]),
    // Writes the window's PNG to outDir/name and answers it.
    async screenshot(name) {
      await run(KEEP_PAINTING);
      const png = Buffer.from(await call("GET", "/screenshot"), "base64");
      await writeFile(path.join(outDir, name), png);
      return png;
    },
    // The program the driver started: the driver's child process.
    programPid() {
      const children = readFileSync(`/proc/${driver.pid}/task/${driver.pid}/children`, "utf8").trim().split(/\s+/);
      return Number(children.find((c) => c !== ""));
    },
    // Ends the session (the program closes its window as the title bar does) and the driver.
    async close() {
      if (id) await call("DELETE", "").catch(() => undefined);
      if (driver.exitCode === null && driver.signalCode === null) {
        const exited = new Promise((r) => driver.once("exit", r).once("error", r));
        driver.kill("SIGTERM");
        await exited;
      }
    },
    // Kills the program outright, then ends the session and the driver.
    async kill() {
      process.kill(s.programPid(), "SIGKILL");
      await s.close();
    },
  };

  try {
    await until("the driver", async () => (await wd("GET", "/status", undefined, 2000)).ready);
    // New Session hangs when the program does not allow automation: bound it.
    const created = await wd(
      "POST",
      "/session",
      {
        capabilities: {
          alwaysMatch: { browserName: "Brindlewick", "webkitgtk:browserOptions": { binary: exe, args: [] }, ...capabilities },
        },
      },
      60000,
    );
    id = created.sessionId;
    await call("POST", "/timeouts", { script: 20000 });
    await until(ready.what, () => run(ready.script));
  } catch (e) {
    await s.close();
    throw e;
  }
  return s;
}

// The program's mapped top-level windows on the X server, as [X id, title].
export function programWindows(pid) {
  const x = (tool, ...args) => execFileSync(tool, args, { encoding: "utf8" });
  const ids = [...x("xwininfo", "-root", "-children").matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
  const out = [];
  for (const id of ids) {
    const props = x("xprop", "-id", id, "_NET_WM_PID", "_NET_WM_NAME");
    if (!props.includes(`_NET_WM_PID(CARDINAL) = ${pid}\n`)) continue;
    if (!x("xwininfo", "-id", id).includes("Map State: IsViewable")) continue;
    out.push([id, props.match(/^_NET_WM_NAME\(\w+\) = "(.*)"$/m)?.[1] ?? null]);
  }
  return out;
}

// Waits for the shell's own dialog (a second window of the program) and answers its X id. The page's script is held
// while such a dialog is open, so nothing may ask the page until it is answered.
export async function shellDialog(pid) {
  let seen = [];
  const windows = await until("the program's dialog", () => {
    seen = programWindows(pid);
    return seen.length === 2 ? seen : null;
  }).catch((e) => assert.fail(`${e.message}; the program's windows: ${JSON.stringify(seen)}`));
  // The dialog is the upper of the two (the server lists the top-most first).
  return { id: windows[0][0], titles: windows.map(([, title]) => title) };
}

// A real key press into one window of the X server (the shell's dialogs are no part of the page).
export function pressKey(windowId, key) {
  execFileSync(process.env.BW_X_SCREEN, ["key", windowId, key]);
}

// Where the middle of the element `css` selects lies on the screen. The page learns where its viewport lies from a
// real move of the pointer over the window (the window's frame is the shell's business).
export async function screenPoint(app, windowId, css) {
  const info = execFileSync("xwininfo", ["-id", windowId], { encoding: "utf8" });
  const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  const x = field("Absolute upper-left X") + Math.round(field("Width") / 2);
  const y = field("Absolute upper-left Y") + Math.round(field("Height") / 2);
  await app.run(`window.__viewport = null;
    addEventListener("mousemove", (e) => (window.__viewport = { x: e.screenX - e.clientX, y: e.screenY - e.clientY }), true);
    return null;`);
  const viewport = await until("the pointer over the window", () => {
    execFileSync(process.env.BW_X_SCREEN, ["keys", windowId, "0", `move@${x},${y}`, `move@${x + 1},${y + 1}`]);
    return app.run(`return window.__viewport;`);
  });
  const r = await app.run(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, [css]);
  return { x: Math.round(viewport.x + r.x), y: Math.round(viewport.y + r.y) };
}
