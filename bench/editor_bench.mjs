// The SQL editor with large files, in the real window under Xvfb through WebKitWebDriver, beside the same code editor
// alone in a bare WebKitGTK window, given the same text. Run it with bench/editor_bench.sh <build folder> [sizes in MB,
// default 1,4,16,64] [rounds, default 1].
//
// Each file is SQL of realistic lines and statements. Both windows take the same real input from the X server
// (x_screen): the program opens the file from the explorer, the bare window from a button that fetches it and hands
// the text to the editor. Then, in the middle of the file, on a new line: keys typed 50 ms apart, cursor moves (down,
// then up) 50 ms apart, bursts of 40 keys 30 ms and 50 ms apart, 12 keys typed 0.9 s after one key (while the
// program's autosave of it runs), a pasted block of 1,000 lines, and a switch from a
// small tab to the file's (the bare editor sets the file's model and its view state). Each figure runs from the X event to the frame that shows
// its effect, as the page sees it (the editor's DOM, read after each frame that changed it); the open also gives the
// longest time the page's thread did not answer a 4 ms timer, from the click until the page has been quiet for half a
// second. The bare page is built from the page's own modules (bench/editor_page) with the page's build settings.
import { execFile, spawn } from "node:child_process";
import { createReadStream, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath, pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { programWindows, startSession, until } from "../tests/e2e/webdriver.mjs";
import { installProbe } from "./editor_probe.mjs";
import { fmt, median } from "./grid_support.mjs";

const build = path.resolve(process.argv[2] ?? "build");
const sizes = (process.argv[3] ?? "1,4,16,64").split(",").map(Number);
const rounds = Number(process.argv[4] ?? 1);
// Another build of the program may stand in (for figures before and after a change); the tools come from `build`.
const exe = process.env.BW_BENCH_PROGRAM ? path.resolve(process.env.BW_BENCH_PROGRAM) : path.join(build, "brindlewick-e2e");
const bare = path.join(build, "bench/bench_bare_webview");
const xScreen = path.join(build, "tests/e2e/x_screen");
const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, "../ui");
const outDir = mkdtempSync(path.join(tmpdir(), "bw-editor-bench-"));

const KEY_MS = 50;
// Letters no SQL line starts with and no keyword holds, so that no suggestion list opens; each round's line starts
// with another one, so that the page tells it from the lines typed before.
const typedKeys = (round) => [..."zqxj".repeat(13).slice(round % 4, (round % 4) + 48)];
const MOVES = [...Array(20).fill("Down"), ...Array(20).fill("Up")];
// Bursts: 40 keys this many ms apart, each on a new line of its own.
const BURSTS = [30, 50];
const BURST_KEYS = 40;
// A burst typed this long after one key, while the program's autosave of it runs (it starts 800 ms after the key).
const AUTOSAVE_BURST_AFTER_MS = 900;
const AUTOSAVE_BURST_KEYS = 12;
const PASTES = 5;
const PASTE_LINES = 1000;
// The program's window sits to the right of the bare one.
const APP_X = 1300;
const WAIT_MS = 15 * 60 * 1000;

const marker = (size) => `-- bench file ${size} MB`;
// The small tab switched from has fewer lines than this.
const SMALL_LINES = 100;

// SQL as people write it: queries with joins, bind parameters and literals, inserts, updates and comments.
function sqlStatement(k) {
  const t = `T${k % 97}`;
  switch (k % 5) {
    case 0:
      return [
        `-- report ${k}: invoices by supplier, it's the monthly one`,
        `SELECT hp.PARTY_NAME           AS VENDOR_NAME,`,
        `       ps.SEGMENT1             AS SUPPLIER_NUMBER,`,
        `       aia.INVOICE_NUM, aia.INVOICE_DATE, aia.INVOICE_AMOUNT`,
        `FROM   AP_INVOICES_ALL           aia`,
        `JOIN   POZ_SUPPLIERS             ps  ON ps.VENDOR_ID = aia.VENDOR_ID`,
        `JOIN   HZ_PARTIES                hp  ON hp.PARTY_ID  = ps.PARTY_ID`,
        `WHERE  aia.INVOICE_DATE BETWEEN :date_from AND :date_to`,
        `AND    UPPER(hp.PARTY_NAME) LIKE UPPER('%' || :vendor_name || '%')`,
        `ORDER BY hp.PARTY_NAME, aia.INVOICE_DATE DESC;`,
      ];
    case 1:
      return [
        `INSERT INTO ${t}_ORDERS (ORDER_ID, CUSTOMER, NOTE, AMOUNT, CREATED)`,
        `VALUES (${k}, 'O''Brien & Sons; Ltd', 'rush; call first', ${(k * 37) % 10000}.${k % 100},`,
        `        DATE '2024-0${(k % 9) + 1}-1${k % 10}');`,
      ];
    case 2:
      return [
        `/* batch ${k}: move the late orders`,
        `   to the review queue; see ticket ${k * 7} */`,
        `UPDATE ${t}_ORDERS`,
        `SET    STATUS = 'REVIEW', UPDATED = SYSDATE`,
        `WHERE  ORDER_ID IN (SELECT ORDER_ID FROM ${t}_LATE WHERE DAYS > :days);`,
      ];
    case 3:
      return [
        `SELECT COUNT(*), SUM(AMOUNT), MAX(CREATED)`,
        `FROM   ${t}_ORDERS o`,
        `WHERE  o.CUSTOMER = :customer AND o.NOTE <> 'n/a'`,
        `GROUP BY TRUNC(CREATED, 'MM');`,
      ];
    default:
      return [`DELETE FROM ${t}_STAGE WHERE LOADED < SYSDATE - ${k % 30};`];
  }
}

function writeSqlFile(file, size) {
  const target = size * 1e6;
  const parts = [marker(size)];
  let bytes = parts[0].length + 1;
  for (let k = 0; bytes < target; k++) {
    const text = [...sqlStatement(k), ""].join("\n");
    parts.push(text);
    bytes += text.length + 1;
  }
  writeFileSync(file, parts.join("\n") + "\n");
}

const pastedBlock = () =>
  Array.from({ length: PASTE_LINES }, (_, k) => `  AND x${k} = :p${k % 7} -- pasted line ${k}`).join("\n") + "\n";

const run = promisify(execFile);
// Real input from the X server into one window: steps `ms` apart; answers the time of each, ms since the epoch.
async function xInput(window, ms, steps) {
  const { stdout } = await run(xScreen, ["keys", window, String(ms), ...steps]);
  return stdout.trim().split("\n").map(Number);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: median(s), p95: s[Math.min(s.length - 1, Math.floor(0.95 * s.length))], n: s.length };
};

// The bare window's side: its page and files served here, its turns handed out as it asks for them.
async function bareSide(pageDir, files, box) {
  let pendingTurn = null;
  const turns = [];
  const answers = new Map();
  let turnId = 0;
  let ready;
  const readyP = new Promise((r) => (ready = r));
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".ttf": "font/ttf" };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const url = req.url.split("?")[0];
      if (url === "/setup") return res.end(JSON.stringify({ ...box, sizes }));
      if (url === "/ready") return res.end("{}"), ready();
      if (url === "/answer") {
        const { id, value } = JSON.parse(body);
        res.end("{}");
        answers.get(id)?.(value);
        return answers.delete(id);
      }
      if (url === "/turn") {
        if (turns.length) return res.end(JSON.stringify(turns.shift()));
        pendingTurn = res;
        return;
      }
      const m = url.match(/^\/file\/([\d.]+)$/);
      if (m) return createReadStream(files[Number(m[1])]).pipe(res);
      const file = path.join(pageDir, url === "/" ? "index.html" : url);
      try {
        const bytes = readFileSync(file);
        res.setHeader("content-type", types[path.extname(file)] ?? "application/octet-stream");
        res.end(bytes);
      } catch {
        res.statusCode = 404;
        res.end();
      }
    });
  });
  // A turn may wait for as long as the program's side takes.
  server.requestTimeout = 0;
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const give = (turn) => {
    if (pendingTurn) pendingTurn.end(JSON.stringify(turn)), (pendingTurn = null);
    else turns.push(turn);
  };
  const child = spawn(bare, [`http://127.0.0.1:${server.address().port}/index.html`], { stdio: "ignore" });
  await readyP;
  const [[window]] = await until("the bare window", () => programWindows(child.pid).length > 0 && programWindows(child.pid));
  return {
    name: "bare",
    window,
    call: (what, ...args) => {
      const id = ++turnId;
      return new Promise((resolve) => (answers.set(id, resolve), give({ id, what, args })));
    },
    opener: (size) => `button[data-size="${size}"]`,
    tab: (size) => `button[data-size="${size}"]`,
    small: `button[data-size="small"]`,
    async close() {
      give({ what: "end" });
      child.kill("SIGTERM");
      await new Promise((r) => child.once("exit", r));
      server.close();
    },
  };
}

function programSide(app, window, files) {
  const CALL = `const [what, args, done] = arguments;
    Promise.resolve(window.__bench[what](...args)).then(done, (e) => done({ error: String(e) }));`;
  return {
    name: "program",
    window,
    call: (what, ...args) => app.call("POST", "/execute/async", { script: CALL, args: [what, args] }, WAIT_MS),
    opener: (size) => `[data-testid=explorer-row][data-path="${files[size]}"]`,
    // The sample tab first, then the files in the order they were opened.
    tab: (size) => `[data-testid=tab]:nth-child(${sizes.indexOf(size) + 2})`,
    small: `[data-testid=tab]:nth-child(1)`,
  };
}

// Waits until the phase's log holds an entry that `done` accepts; answers the log.
async function logUntil(side, done) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const log = await side.call("log");
    if (log.entries.some((e) => done(e.v))) return log;
    if (Date.now() > end) throw new Error(`${side.name}: the page never showed it: ${JSON.stringify(log.entries)}`);
    await sleep(200);
  }
}

// The moves handled by each entry of the cursor's log: its line below the first, while going down, then the moves
// back up from the deepest line.
function movesHandled(entries, down) {
  const line = (e) => Number(e.v.split(":")[0]);
  // A frame may show no cursor line while the view scrolls.
  const shown = entries.filter((e) => line(e) > 0);
  const first = line(shown[0]);
  let deepest = first;
  return shown.map((e) => {
    deepest = Math.max(deepest, line(e));
    return { t: e.t, v: deepest < first + down ? line(e) - first : down + (deepest - line(e)) };
  });
}

// Moves the pointer over the window until its page knows where its viewport lies on the screen.
async function findViewport(side) {
  const p = await side.call("roughly");
  await until(`the ${side.name} window's place`, async () => {
    await xInput(side.window, 0, [`move@${p.x},${p.y}`, `move@${p.x + 1},${p.y + 1}`]);
    return side.call("viewport");
  });
}

async function click(side, css, fx = 0.5, fy = 0.5) {
  const p = await side.call("point", css, fx, fy);
  if (!p) throw new Error(`${side.name}: nothing at ${css}`);
  return (await xInput(side.window, 0, [`click@${p.x},${p.y}`]))[0];
}

// From each step's time to the first entry at or after it whose count (from `count`) reaches the step's number.
function latencies(sent, entries, count) {
  return sent.map((t, k) => {
    const e = entries.find((x) => count(x.v) >= k + 1);
    return e ? e.t - t : NaN;
  });
}

async function measure(side, size) {
  const out = {};
  const stage = (what) => console.error(`${size} MB ${side.name}: ${what}`);
  stage("opening");
  // Open.
  await side.call("start", "shows", marker(size));
  const clicked = await click(side, side.opener(size));
  const opened = await logUntil(side, (v) => v === true);
  await side.call("quiet", 500);
  const afterOpen = await side.call("log");
  out.openMs = opened.entries.find((e) => e.v === true).t - clicked;
  out.openStall = afterOpen.maxGap;

  // A new line in the middle of the file: the scroll bar's middle, a line in the middle of the view, its end.
  await click(side, ".monaco-editor .editor-scrollable > .scrollbar.vertical", 0.5, 0.5);
  await side.call("quiet", 300);
  await click(side, ".monaco-editor .overflow-guard", 0.4, 0.5);
  await xInput(side.window, KEY_MS, ["End", "Return", "Return"]);
  await side.call("quiet", 500);

  out.keys = [];
  out.moves = [];
  for (let r = 0; r < rounds; r++) {
    // Typing on a line of its own: the typed line's length after each frame.
    const keys = typedKeys(r);
    stage(`typing, round ${r + 1}`);
    if (r > 0) await xInput(side.window, 0, ["Return"]);
    await side.call("start", "typed", keys[0]);
    const typedAt = await xInput(side.window, KEY_MS, keys);
    const typed = await logUntil(side, (v) => v >= keys.length);
    out.keys.push(...latencies(typedAt, typed.entries, (v) => v));
    // The autosave runs 800 ms after the last key; the moves wait for it.
    await xInput(side.window, 0, ["Escape"]);
    await side.call("quiet", 1500);

    // Cursor moves: down, then up again, the cursor's line after each frame.
    stage(`moving, round ${r + 1}`);
    await side.call("start", "cursor");
    const movedAt = await xInput(side.window, KEY_MS, MOVES);
    const down = MOVES.filter((m) => m === "Down").length;
    const moved = await (async () => {
      for (const end = Date.now() + WAIT_MS; ; await sleep(200)) {
        const steps = movesHandled((await side.call("log")).entries, down);
        if (steps.at(-1).v >= MOVES.length || Date.now() > end) return steps;
      }
    })();
    out.moves.push(...latencies(movedAt, moved, (v) => v));
    // Back to the typed line's end for the next round.
    await xInput(side.window, 0, ["End"]);
    await side.call("quiet", 500);
  }

  // Bursts, each typed after a pause long enough for the autosave of the keys before to have ended.
  out.bursts = {};
  for (const [k, gap] of BURSTS.entries()) {
    stage(`a burst ${gap} ms apart`);
    const keys = typedKeys(rounds + k).slice(0, BURST_KEYS);
    await xInput(side.window, 0, ["Return"]);
    await side.call("quiet", 1500);
    await side.call("start", "typed", keys[0]);
    const typedAt = await xInput(side.window, gap, keys);
    const typed = await logUntil(side, (v) => v >= keys.length);
    out.bursts[gap] = latencies(typedAt, typed.entries, (v) => v);
    await xInput(side.window, 0, ["Escape", "End"]);
    await side.call("quiet", 1500);
  }

  // One key, then a burst typed 0.9 s after it, while the program's autosave of that key runs.
  stage("a burst during the autosave");
  {
    const keys = typedKeys(rounds + BURSTS.length).slice(0, AUTOSAVE_BURST_KEYS + 1);
    await xInput(side.window, 0, ["Return"]);
    await side.call("quiet", 1500);
    await side.call("start", "typed", keys[0]);
    const [first] = await xInput(side.window, 0, keys.slice(0, 1));
    await sleep(Math.max(0, first + AUTOSAVE_BURST_AFTER_MS - Date.now()));
    const typedAt = await xInput(side.window, KEY_MS, keys.slice(1));
    const typed = await logUntil(side, (v) => v >= keys.length);
    out.autosaveBurst = latencies(typedAt, typed.entries, (v) => v - 1);
    await xInput(side.window, 0, ["Escape", "End"]);
    await side.call("quiet", 1500);
  }

  // Pasting a block of 1,000 lines, copied from a field of the page.
  stage("pasting");
  await side.call("copySource", pastedBlock());
  await xInput(side.window, 0, ["Control_L+c"]);
  await until(`the ${side.name} page's copy`, () => side.call("copied"), 6000);
  await side.call("focusEditor");
  await side.call("quiet", 300);
  out.pastes = [];
  for (let p = 0; p < PASTES; p++) {
    await side.call("start", "cursor");
    const line0 = Number((await side.call("read", "cursor")).split(":")[0]);
    const [at] = await xInput(side.window, 0, ["Control_L+v"]);
    const pasted = await logUntil(side, (v) => Number(v.split(":")[0]) >= line0 + PASTE_LINES);
    out.pastes.push(pasted.entries.find((e) => Number(e.v.split(":")[0]) >= line0 + PASTE_LINES).t - at);
    await side.call("quiet", 1500);
  }

  // A switch from a small tab to the file's: the time to the first frame that shows other lines than the small tab's,
  // and the longest stall of the page's thread until it is quiet again.
  stage("switching to a small tab");
  await click(side, side.small);
  await until(`the ${side.name} small tab`, async () => (await side.call("read", "lastLine")) < SMALL_LINES).catch(async (e) => {
    console.error(`${side.name}: the small tab never showed: ${JSON.stringify(await side.call("state"))}`);
    throw e;
  });
  await side.call("quiet", 500);
  const small = await side.call("read", "view");
  stage("switching to the file's tab");
  await side.call("start", "view");
  const switched = await click(side, side.tab(size));
  const other = (v) => v !== "" && v !== small;
  // A switch the probe never sees is reported as such, and the rest of the figures still are.
  const shown = await Promise.race([logUntil(side, other), sleep(60000).then(() => null)]);
  if (!shown) console.error(`${side.name}: the switch was never seen; the small tab showed ${JSON.stringify(small.slice(0, 120))}, ` +
    `then ${JSON.stringify((await side.call("log")).entries.map((e) => String(e.v).slice(0, 120)))}`);
  await side.call("quiet", 500);
  out.switchMs = shown ? shown.entries.find((e) => other(e.v)).t - switched : NaN;
  out.switchStall = (await side.call("log")).maxGap;
  return out;
}

async function buildBarePage() {
  const { build: viteBuild } = await import(pathToFileURL(path.join(ui, "node_modules/vite/dist/node/index.js")).href);
  const dir = path.join(outDir, "page");
  await viteBuild({
    configFile: path.join(ui, "vite.config.ts"),
    root: path.join(here, "editor_page"),
    base: "./",
    logLevel: "warn",
    build: { outDir: dir, emptyOutDir: true },
  });
  return dir;
}

async function main() {
  const files = {};
  for (const size of sizes) {
    files[size] = path.join(outDir, `bench-${size}mb.sql`);
    writeSqlFile(files[size], size);
  }
  const pageDir = await buildBarePage();
  const app = await startSession({
    exe,
    outDir,
    ready: { what: "the page", script: `return !!document.querySelector("[data-testid=results-pane]");` },
  });
  let bareSideOf = null;
  try {
    await app.call("POST", "/timeouts", { script: WAIT_MS });
    await app.call("POST", "/window/rect", { x: APP_X, y: 0, width: 1280, height: 800 });
    await app.command("e2e_dialog_answer", { path: outDir });
    await app.clickButton("Open Folder");
    await until("the files", () =>
      app.run(`return document.querySelectorAll("[data-testid=explorer-row]").length >= arguments[0];`, [sizes.length]));
    await until("the editor", () => app.run(`return !!document.querySelector(".monaco-editor .view-lines");`));
    await app.run(`(${installProbe})(); return null;`);
    const [[appWindow]] = programWindows(app.programPid());
    const program = programSide(app, appWindow, files);
    const box = await program.call("box");
    bareSideOf = await bareSide(pageDir, files, box);
    await findViewport(program);
    await findViewport(bareSideOf);
    console.log(`editor box ${box.width}x${box.height}; ${typedKeys(0).length} keys and ${MOVES.length} moves ${KEY_MS} ms apart, ${rounds} round(s); ${PASTES} pastes of ${PASTE_LINES} lines`);

    const results = [];
    for (const size of sizes) {
      const got = {};
      for (const side of [program, bareSideOf]) {
        got[side.name] = await measure(side, size);
        const g = got[side.name];
        console.log(`${size} MB ${side.name}: open ${fmt(g.openMs)} ms (longest stall ${fmt(g.openStall)} ms); ` +
          `keys ms ${g.keys.map((x) => fmt(x, 0)).join(" ")}; moves ms ${g.moves.map((x) => fmt(x, 0)).join(" ")}; ` +
          `pastes ms ${g.pastes.map((x) => fmt(x, 0)).join(" ")}; ` +
          BURSTS.map((gap) => `burst ${gap} ms apart: ${g.bursts[gap].map((x) => fmt(x, 0)).join(" ")}; `).join("") +
          `burst during the autosave: ${g.autosaveBurst.map((x) => fmt(x, 0)).join(" ")}; ` +
          `switch ${fmt(g.switchMs)} ms (longest stall ${fmt(g.switchStall)} ms)`);
      }
      results.push({ size, ...got });
    }

    const cell = (a, b) => `${fmt(a)} / ${fmt(b)} (${fmt(a / b, 2)}x)`;
    console.log(`\nprogram / bare editor, ms (ratio); goal: key median <= 1.2 x bare + 16 ms, p95 <= 1.5 x bare`);
    console.log(`| size | open | longest stall while opening | key median | key p95 | move median | move p95 | paste median | key goal |`);
    console.log(`|---|---|---|---|---|---|---|---|---|`);
    for (const { size, program: p, bare: b } of results) {
      const [pk, bk, pm, bm] = [stats(p.keys), stats(b.keys), stats(p.moves), stats(b.moves)];
      const met = pk.median <= 1.2 * bk.median + 16 && pk.p95 <= 1.5 * bk.p95;
      console.log(`| ${size} MB | ${cell(p.openMs, b.openMs)} | ${cell(p.openStall, b.openStall)} | ${cell(pk.median, bk.median)} | ` +
        `${cell(pk.p95, bk.p95)} | ${cell(pm.median, bm.median)} | ${cell(pm.p95, bm.p95)} | ` +
        `${cell(median(p.pastes), median(b.pastes))} | ${met ? "met" : "missed"} |`);
    }
    console.log(`\nbursts of ${BURST_KEYS} keys and a switch from a small tab, program / bare editor, ms (ratio); goal: burst median <= 1.2 x bare + 16 ms, p95 <= 1.5 x bare; switch <= 1.5 x bare`);
    console.log(`| size | ${BURSTS.map((g) => `${g} ms apart: median | p95 | goal`).join(" | ")} | switch | longest stall while switching |`);
    console.log(`|---|${BURSTS.map(() => "---|---|---").join("|")}|---|---|`);
    for (const { size, program: p, bare: b } of results) {
      const bursts = BURSTS.map((gap) => {
        const [pk, bk] = [stats(p.bursts[gap]), stats(b.bursts[gap])];
        const met = pk.median <= 1.2 * bk.median + 16 && pk.p95 <= 1.5 * bk.p95;
        return `${cell(pk.median, bk.median)} | ${cell(pk.p95, bk.p95)} | ${met ? "met" : "missed"}`;
      });
      console.log(`| ${size} MB | ${bursts.join(" | ")} | ${cell(p.switchMs, b.switchMs)} | ${cell(p.switchStall, b.switchStall)} |`);
    }
    const [smallest] = results;
    const calm = stats(smallest.program.autosaveBurst).median;
    console.log(`\n${AUTOSAVE_BURST_KEYS} keys ${KEY_MS} ms apart typed ${AUTOSAVE_BURST_AFTER_MS} ms after one key (the program's autosave running), program / bare editor, ms (ratio); goal: median <= 1.5 x the program's at ${smallest.size} MB + 16 ms`);
    console.log(`| size | median | p95 | goal |`);
    console.log(`|---|---|---|---|`);
    for (const { size, program: p, bare: b } of results) {
      const [pk, bk] = [stats(p.autosaveBurst), stats(b.autosaveBurst)];
      console.log(`| ${size} MB | ${cell(pk.median, bk.median)} | ${cell(pk.p95, bk.p95)} | ${pk.median <= 1.5 * calm + 16 ? "met" : "missed"} |`);
    }
  } finally {
    await bareSideOf?.close();
    await app.close();
    rmSync(outDir, { recursive: true, force: true });
  }
}

await main();
