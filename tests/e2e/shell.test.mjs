// The real program (build/brindlewick-e2e) in a real web view, driven through WebKitWebDriver over plain HTTP.
// Run under Xvfb with a private XDG_DATA_HOME and XDG_RUNTIME_DIR (see run.sh).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createServer } from "node:http";
import { startSession, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
assert.ok(exe && outDir, "BW_E2E_EXE and BW_E2E_OUT must be set");

let app;

before(async () => {
  app = await startSession({
    exe,
    outDir,
    ready: {
      what: "the page",
      script: `return document.readyState === "complete" && !!document.querySelector("[data-testid=app-frame]");`,
    },
  });
});

after(async () => {
  await app?.close();
});

describe("the main window", () => {
  it("shows the embedded page from the app's own scheme", async () => {
    assert.equal(await app.call("GET", "/title"), "Brindlewick");
    assert.equal(await app.call("GET", "/url"), "app://app/index.html");
    const doc = await app.run(`return { lang: document.documentElement.lang, cls: document.documentElement.className };`);
    assert.deepEqual(doc, { lang: "en", cls: "dark" });
  });

  it("is titled with the product name on the X server", () => {
    // The program's mapped top-level windows (GDK's hidden leader window is never mapped).
    const pid = app.programPid();
    const x = (tool, ...args) => execFileSync(tool, args, { encoding: "utf8" });
    const ids = [...x("xwininfo", "-root", "-children").matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((m) => m[1]);
    const titles = [];
    for (const id of ids) {
      const props = x("xprop", "-id", id, "_NET_WM_PID", "WM_NAME", "_NET_WM_NAME");
      if (!props.includes(`_NET_WM_PID(CARDINAL) = ${pid}\n`)) continue;
      if (!x("xwininfo", "-id", id).includes("Map State: IsViewable")) continue;
      titles.push([props.match(/^WM_NAME\(\w+\) = (.*)$/m)?.[1], props.match(/^_NET_WM_NAME\(\w+\) = (.*)$/m)?.[1]]);
    }
    assert.deepEqual(titles, [['"Brindlewick"', '"Brindlewick"']]);
  });

  it("serves page files with their media types, and 404 for a missing one", async () => {
    const answers = await app.runAsync(
      `const done = arguments[0];
       const paths = ["/", "/favicon.ico", document.querySelector("script[type=module]").getAttribute("src"),
                      "/assets/no-such-file.js"];
       Promise.all(paths.map((p) => fetch(p).then((r) => [p, r.status, r.headers.get("content-type")])))
         .then(done, (e) => done(String(e)));`,
    );
    assert.deepEqual(
      answers.map(([, status, type]) => [status, type]),
      [
        [200, "text/html"],
        [200, "image/x-icon"],
        [200, "text/javascript"],
        [404, "text/plain"],
      ],
    );
  });

  it("runs a module worker loaded from the page's origin", async () => {
    const answer = await app.runAsync(
      `const done = arguments[0];
       const src = "self.onmessage = (e) => self.postMessage(e.data * 2);";
       const url = URL.createObjectURL(new Blob([src], { type: "text/javascript" }));
       const w = new Worker(url, { type: "module" });
       w.onmessage = (e) => done(e.data);
       w.onerror = (e) => done("worker failed: " + e.message);
       w.postMessage(21);`,
    );
    assert.equal(answer, 42);
  });
});

describe("the command bridge", () => {
  const cases = [
    ["a command answers its result", { name: "clipboard_files", args: {} }, { ok: { paths: [], cut: false } }],
    ["a failing command answers its message", { name: "paste_files", args: { destDir: "/tmp" } },
      { err: "The clipboard has no files on it" }],
    ["a missing argument names the key and the command", { name: "paste_files", args: {} },
      { err: "invalid args `destDir` for command `paste_files`: missing required key destDir" }],
    ["an unknown command is refused by name", { name: "Clipboard_files", args: {} },
      { err: "command Clipboard_files not found" }],
  ];
  for (const [label, message, expected] of cases) {
    it(label, async () => assert.deepEqual(await app.post("command", message), expected));
  }

  it("reads half of a surrogate pair in a command as U+FFFD, as the page's text encoder writes it", async () => {
    const answer = await app.runAsync(
      `const done = arguments[0];
       const text = "a" + String.fromCharCode(0xd83d) + "b";
       window.webkit.messageHandlers.command.postMessage({
         name: "save_tab_buffer", args: { id: "e2e-lone", text, essential: true } }).then(done, (e) => done({ rejected: String(e) }));`,
    );
    assert.deepEqual(answer, { ok: null });
    const buffer = path.join(process.env.XDG_DATA_HOME, "dev.brindlewick.desktop", "session", "e2e-lone.sql");
    assert.deepEqual(readFileSync(buffer), Buffer.from("a\ufffdb", "utf8"));
    assert.deepEqual(await app.command("delete_tab_buffer", { id: "e2e-lone" }), { ok: null });
  });

  it("refuses an unknown shell operation", async () => {
    assert.deepEqual(await app.post("shell", { op: "set_title" }), { err: "Unknown shell operation: set_title" });
  });

  it("delivers an event sent from a back-end thread", async () => {
    const seen = await app.runAsync(
      `const done = arguments[0];
       const deliver = window.__brindlewickEvent;
       window.__brindlewickEvent = (name, payload) => {
         deliver(name, payload);
         if (name === "e2e://ping") done({ name, payload });
       };
       window.webkit.messageHandlers.command.postMessage({
         name: "e2e_emit", args: { event: "e2e://ping", payload: { rows: 3, text: "a\\"b</script>" } } });`,
    );
    assert.deepEqual(seen, { name: "e2e://ping", payload: { rows: 3, text: 'a"b</script>' } });
  });
});

describe("navigation", () => {
  let server;
  const requests = [];
  before(async () => {
    server = createServer((req, res) => {
      requests.push(req.url);
      res.end("<p>foreign</p>");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
  });
  after(() => server?.close());

  it("loads no foreign frame and leaves no foreign page in the window", async () => {
    const foreign = `http://127.0.0.1:${server.address().port}`;
    // A frame of the page's own origin loads, so the frames below are refused, not merely slow.
    const own = await app.runAsync(
      `const done = arguments[0];
       const f = document.createElement("iframe");
       f.onload = () => done(f.contentDocument?.title ?? null);
       f.src = "/index.html";
       document.body.appendChild(f);`,
    );
    assert.equal(own, "Brindlewick");
    await app.run(
      `const [foreign] = arguments;
       for (const src of [foreign + "/frame", "data:text/html,<p>data</p>"]) {
         const f = document.createElement("iframe");
         f.src = src;
         document.body.appendChild(f);
       }
       const a = document.createElement("a");
       a.href = foreign + "/link";
       document.body.appendChild(a);
       a.click();`,
      [foreign],
    );
    // Let the refused loads settle, then check that nothing reached the server and the window stayed put.
    await app.runAsync(`const done = arguments[0]; setTimeout(done, 1500);`);
    assert.deepEqual(requests, []);
    assert.equal(await app.call("GET", "/url"), "app://app/index.html");
  });
});

describe("the window", () => {
  it("opens at its configured size and takes a screenshot", async () => {
    assert.deepEqual(await app.run(`return [window.innerWidth, window.innerHeight];`), [1280, 800]);
    const png = await app.screenshot("e2e-main-window.png");
    assert.equal(png.subarray(1, 4).toString(), "PNG");
  });

  it("cannot be made smaller than its minimum size", async () => {
    await app.call("POST", "/window/rect", { width: 400, height: 300 });
    const [width, height] = await until("the resize", async () => {
      const inner = await app.run(`return [window.innerWidth, window.innerHeight];`);
      return inner[0] < 1280 ? inner : null;
    });
    assert.deepEqual([width, height], [900, 600]);
  });
});

describe("starting the program", () => {
  it("a second start brings the first window forward and ends", () => {
    const second = spawnSync(exe, [], { encoding: "utf8", timeout: 30000 });
    assert.equal(second.status, 0, second.stderr);
    assert.match(second.stderr, /already running/);
  });

  it("ends with status 101 when the application cannot be built", () => {
    // Its own runtime and data folders: the running program holds the one-instance locks of both.
    const env = {
      ...process.env,
      XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR + "/none",
      XDG_DATA_HOME: mkdtempSync(path.join(tmpdir(), "bw-nodisplay-")),
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const failed = spawnSync(exe, [], { encoding: "utf8", timeout: 30000, env });
    assert.equal(failed.status, 101);
    assert.match(failed.stderr, /^error while building the application: /);
  });
});

// Last: the window goes away at the end.
describe("closing the window", () => {
  it("holds the first close request for the page and lets the second one through", async () => {
    const held = await app.runAsync(
      `const done = arguments[0];
       const deliver = window.__brindlewickEvent;
       // The close request stays with the test: the page would save its session and destroy the window.
       window.__brindlewickEvent = (name, payload) => {
         if (name === "window://close-requested") done("held");
         else deliver(name, payload);
       };
       const shell = window.webkit.messageHandlers.shell;
       shell.postMessage({ op: "hold_close", hold: true }).then(() => shell.postMessage({ op: "window_close" }));`,
    );
    assert.equal(held, "held");
    // The window is still there and answers.
    assert.deepEqual(await app.post("command", { name: "clipboard_files", args: {} }), { ok: { paths: [], cut: false } });
    // The window may go before the driver's answer comes back.
    await app.run(`window.webkit.messageHandlers.shell.postMessage({ op: "window_close" }); return null;`).catch(
      () => undefined,
    );
    await until("the window to go", async () => {
      try {
        await app.call("GET", "/title", undefined, 5000);
        return false;
      } catch (e) {
        // The program ends with its last window, and the driver drops the session with it.
        return /no such window|invalid session id/.test(String(e));
      }
    });
  });
});
