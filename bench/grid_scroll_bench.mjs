// Scrolling the results grid with many rows loaded, in the real window under Xvfb through WebKitWebDriver, beside a
// static table of the same cells in a bare WebKitGTK window, in a scroller of the grid pane's size and in the grid's
// font. Run it with bench/grid_scroll_bench.sh <build folder> [rows] [rounds].
//
// The rows come from the fake ORDS 20 at a time, loaded as the page loads them. The time between animation frames is
// recorded in each page, WebKit's own frame clock, while its scroller moves:
// - scripted: 100 px a frame for 200 frames, from a third of the way down, at the scroller's left edge, and again
//   scrolled sideways to its right edge (where the grid's row numbers stick to the left);
// - the mouse wheel: real wheel notches from the X server (60, one every 30 ms), the frames counted from the first
//   one that moved to the last.
// The two windows sit side by side and take turns, round after round, so that both see the same load.
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startWithFake } from "../tests/e2e/webdriver.mjs";
import { connectGrid, fmt, gridCells, loadTo, median, runQuery, tableRows } from "./grid_support.mjs";

const build = path.resolve(process.argv[2] ?? "build");
const target = Number(process.argv[3] ?? 25000);
const rounds = Number(process.argv[4] ?? 3);
const exe = path.join(build, "brindlewick-e2e");
const fake = path.join(build, "tests/e2e/bw-fake-grid");
const bare = path.join(build, "bench/bench_bare_webview");
const xScreen = path.join(build, "tests/e2e/x_screen");
const uiAssets = fileURLToPath(new URL("../ui/dist/assets", import.meta.url));
const outDir = mkdtempSync(path.join(tmpdir(), "bw-grid-scroll-"));

const STEP = 100;
const FRAMES = 200;
const NOTCHES = 60;
const NOTCH_MS = 30;
// The program's window sits to the right of the bare one.
const APP_X = 1300;

// In a page: records the time between animation frames while `el` scrolls, by `step` px a frame for `frames` frames,
// or, with no step, by the wheel until every one of `frames` notches has arrived and the scroller has then stood still
// for 500 ms (10 s if it never moves). A page that draws nothing runs no frames, so the wheel's frames are those from
// its first movement to its last.
function installRecorder() {
  window.__recordFrames = (el, step, frames) =>
    new Promise((resolve) => {
      const times = [];
      const start = el.scrollTop;
      let last = 0;
      let top = start;
      let started = false;
      let moved = -1;
      let lastMove = performance.now();
      let wheels = 0;
      let watch = 0;
      const onWheel = () => wheels++;
      el.addEventListener("wheel", onWheel, { passive: true });
      const finish = () => {
        clearInterval(watch);
        el.removeEventListener("wheel", onWheel);
        resolve({ times: step ? times : times.slice(0, moved + 1), moved: el.scrollTop - start, left: el.scrollLeft, wheels });
      };
      let done = false;
      const tick = (t) => {
        if (done) return;
        const now = el.scrollTop;
        if (step) {
          if (last) times.push(t - last);
          if (times.length >= frames) return (done = true), finish();
          el.scrollTop = now + step;
        } else {
          // From the frame after the first movement: the frame before it may have waited idle for the wheel.
          if (started) times.push(t - last);
          if (now !== top) (started = true), (moved = times.length - 1), (lastMove = performance.now());
        }
        last = t;
        top = now;
        requestAnimationFrame(tick);
      };
      if (!step)
        watch = setInterval(() => {
          if (performance.now() - lastMove > (!started ? 10000 : wheels < frames ? 30000 : 500)) (done = true), finish();
        }, 50);
      requestAnimationFrame(tick);
    });
}

const stats = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = times.reduce((a, b) => a + b, 0) / Math.max(1, times.length);
  return { n: times.length, mean, median: at(0.5), p95: at(0.95), max: sorted.at(-1) ?? NaN, fps: 1000 / mean };
};
const line = (s) => `${s.n} frames, ${fmt(s.fps)} fps, frame ms mean ${fmt(s.mean)} median ${fmt(s.median)} p95 ${fmt(s.p95)} max ${fmt(s.max)}`;

// The grid's monospaced font as the page ships it, for the static table.
function gridFont() {
  if (!existsSync(uiAssets)) return null;
  const f = readdirSync(uiAssets).find((n) => /jetbrains-mono.*latin-wght-normal.*\.woff2$/.test(n));
  return f ? pathToFileURL(path.join(uiAssets, f)).href : null;
}

// The static page: the cells in a scroller of the pane's size, in the grid's font and cell box, with the recorder and
// a loop that takes its turns from this process's HTTP server.
function staticPage(cells, pane, port, font) {
  const face = font ? `@font-face{font-family:grid;src:url(${font})}` : "";
  return `<!doctype html><meta charset=utf-8><style>${face}
body{margin:0;background:#16181d;color:#f2f3f8}
#pane{width:${pane.width}px;height:${pane.height}px;overflow:auto;background:#1e2129}
table{border-collapse:separate;border-spacing:0;font:12px grid,monospace;min-width:100%}
td{white-space:nowrap;padding:2px 8px;border-right:1px solid #343842;border-bottom:1px solid #343842}
</style><div id=pane><table>${tableRows(cells)}</table></div>
<script>(${installRecorder})();
const server = "http://127.0.0.1:${port}";
const post = (what, body) => fetch(server + "/" + what, { method: "POST", body: JSON.stringify(body) });
(async function loop() {
  const el = document.getElementById("pane");
  for (;;) {
    const turn = await (await fetch(server + "/turn")).json();
    if (turn.what === "record") {
      el.scrollTop = turn.from;
      el.scrollLeft = turn.left;
      const pending = window.__recordFrames(el, turn.step, turn.frames);
      await post("armed", {});
      post("result", await pending);
    } else if (turn.what === "end") return;
    else await new Promise((r) => setTimeout(r, 20));
  }
})();
post("ready", {});
</script>`;
}

// The bare window's side: turns handed out through a small HTTP server, answers posted back.
function bareSide() {
  const waiting = { ready: [], armed: [], result: [] };
  const turns = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      res.setHeader("access-control-allow-origin", "*");
      const what = req.url.slice(1);
      if (what === "turn") res.end(JSON.stringify(turns.shift() ?? { what: "wait" }));
      else {
        res.end("{}");
        waiting[what]?.shift()?.(body ? JSON.parse(body) : null);
      }
    });
  });
  const next = (what) => new Promise((r) => waiting[what].push(r));
  return {
    server,
    next,
    give: (turn) => turns.push(turn),
  };
}

const wheel = (x, y) => execFileSync(xScreen, ["wheel", String(Math.round(x)), String(Math.round(y)), String(NOTCHES), String(NOTCH_MS)]);

async function main() {
  const { app, url, close } = await startWithFake(fake, { exe, outDir });
  const side = bareSide();
  let bareChild = null;
  try {
    // 200 slow frames can take minutes.
    await app.call("POST", "/timeouts", { script: 600000 });
    // Narrow enough for the grid's eight columns to scroll sideways.
    await app.call("POST", "/window/rect", { x: APP_X, y: 0, width: 1000, height: 800 });
    await connectGrid(app, url);
    await runQuery(app);
    const t0 = Date.now();
    const loaded = await loadTo(app, target);
    console.log(`loaded ${loaded} rows in ${fmt((Date.now() - t0) / 1000)} s`);
    await app.run(`(${installRecorder})(); return null;`);

    // The grid pane and where it lies on the screen: the viewport's place in the window is the window's frame.
    const place = await app.run(`const r = window.__scroller().getBoundingClientRect();
      return { width: Math.round(r.width), height: Math.round(r.height), x: r.left + r.width / 2, y: r.top + r.height / 2,
        scrollHeight: window.__scroller().scrollHeight, screenX, screenY, frameX: (outerWidth - innerWidth) / 2, frameY: outerHeight - innerHeight };`);
    const appPointer = { x: place.screenX + place.frameX + place.x, y: place.screenY + place.frameY + place.y };
    const from = Math.round(place.scrollHeight / 3);

    const font = gridFont();
    const cells = await gridCells(app, loaded);
    await new Promise((r) => side.server.listen(0, "127.0.0.1", r));
    const file = path.join(outDir, "static.html");
    writeFileSync(file, staticPage(cells, place, side.server.address().port, font));
    const ready = side.next("ready");
    bareChild = spawn(bare, [file], { stdio: "ignore" });
    await ready;
    console.log(`grid pane ${place.width}x${place.height}, static table of ${cells.length} rows in ${font ? "the grid's font" : "the default monospaced font"}`);

    // With long time-outs: a page that lays out many rows may hold the driver's call for a while.
    const appRecord = async (step, left) => {
      const script = `const el = window.__scroller();
        el.scrollTop = arguments[0];
        el.scrollLeft = arguments[3];
        window.__pending = window.__recordFrames(el, arguments[1], arguments[2]); return null;`;
      await app.call("POST", "/execute/sync", { script, args: [from, step, step ? FRAMES : NOTCHES, left] }, 600000);
      if (!step) wheel(appPointer.x, appPointer.y);
      return app.call("POST", "/execute/async", { script: `window.__pending.then(arguments[0]);`, args: [] }, 600000);
    };
    const bareRecord = async (step, left) => {
      const armed = side.next("armed");
      const result = side.next("result");
      side.give({ what: "record", from, step, frames: step ? FRAMES : NOTCHES, left });
      await armed;
      if (!step) wheel(place.width / 2, place.height / 2);
      return result;
    };

    const KINDS = {
      script: { step: STEP, left: 0, title: `scripted, ${STEP} px a frame` },
      sideways: { step: STEP, left: 1e6, title: `scripted, ${STEP} px a frame, scrolled sideways to the right edge` },
      wheel: { step: 0, left: 0, title: `mouse wheel, ${NOTCHES} notches every ${NOTCH_MS} ms` },
    };
    const runs = { app: {}, bare: {} };
    for (let r = 0; r < rounds; r++) {
      for (const [kind, { step, left }] of Object.entries(KINDS)) {
        const a = await appRecord(step, left);
        const b = await bareRecord(step, left);
        runs.app[kind] ??= [];
        runs.bare[kind] ??= [];
        runs.app[kind].push(a);
        runs.bare[kind].push(b);
        const how = (x) => `moved ${x.moved} px at ${x.left} px from the left${step ? "" : `, ${x.wheels} wheel events`}`;
        console.log(`round ${r + 1} ${kind}: grid ${line(stats(a.times))}, ${how(a)}`);
        console.log(`round ${r + 1} ${kind}: static ${line(stats(b.times))}, ${how(b)}`);
      }
    }
    side.give({ what: "end" });

    console.log(`\nscrolling ${loaded} loaded rows x 8 columns, ${rounds} rounds; frame times in ms over all rounds`);
    for (const [kind, { title }] of Object.entries(KINDS)) {
      const a = stats(runs.app[kind].flatMap((x) => x.times));
      const b = stats(runs.bare[kind].flatMap((x) => x.times));
      console.log(`${title}:`);
      console.log(`  grid   ${line(a)}   moved ${median(runs.app[kind].map((x) => x.moved))} px a round`);
      console.log(`  static ${line(b)}   moved ${median(runs.bare[kind].map((x) => x.moved))} px a round`);
      console.log(`  ratio grid / static: mean ${fmt(a.mean / b.mean, 2)}  median ${fmt(a.median / b.median, 2)}  p95 ${fmt(a.p95 / b.p95, 2)}  max ${fmt(a.max / b.max, 2)}`);
    }
  } finally {
    if (bareChild) {
      bareChild.kill("SIGTERM");
      await new Promise((r) => bareChild.once("exit", r));
    }
    side.server.close();
    await close();
    rmSync(outDir, { recursive: true, force: true });
  }
}

await main();
