// The results grid with many rows loaded, in the real window under Xvfb through WebKitWebDriver, beside a bare
// WebKitGTK window showing a static table of the same rows. Run it with bench/grid_bench.sh <build folder> [rows].
//
// The rows come from the fake ORDS (table "wide", eight columns) 20 at a time, loaded as the page loads them: the
// grid is scrolled to its end whenever a page has arrived, so the page's own sentinel asks for the next one.
// Figures, each beside its anchor from the same run:
// - a key press in the editor: the CPU time of the web process's main thread (the page's thread: script, style,
//   layout, paint) in the 400 ms from the key on, with the grid loaded, against the same key before any result, and
//   the same window with no key;
// - appending a page: the time from the scroll that asks for it to the frame that shows its rows, and the page
//   thread's CPU time in between, at the full count against at 100 rows;
// - the web process's memory (PSS) per 10,000 rows loaded, against a static table of the same cells in a bare window.
import { spawn } from "node:child_process";
import { writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startWithFake, until } from "../tests/e2e/webdriver.mjs";
import {
  comm, connectGrid, cpuMs, descendants, fmt, gridCells, loadTo, loadedRows, median, processCpuMs, runQuery, settledPss, tableRows,
  webProcess,
} from "./grid_support.mjs";

const build = path.resolve(process.argv[2] ?? "build");
const target = Number(process.argv[3] ?? 25000);
const exe = path.join(build, "brindlewick-e2e");
const fake = path.join(build, "tests/e2e/bw-fake-grid");
const bare = path.join(build, "bench/bench_bare_webview");
const outDir = mkdtempSync(path.join(tmpdir(), "bw-grid-bench-"));
const KEYS = 15;
const APPENDS = 5;

// The page thread's CPU time over 400 ms from a key press (or from nothing, for the idle figure).
async function pageWork(app, web, key) {
  const c0 = cpuMs(web);
  if (key) await app.keys(" ");
  await sleep(400);
  return cpuMs(web) - c0;
}

async function keyPresses(app, web) {
  await app.click(".monaco-editor .view-lines");
  await app.keys("\uE010"); // End
  const keys = [];
  const idle = [];
  for (let i = 0; i < KEYS; i++) {
    await sleep(150);
    keys.push(await pageWork(app, web, true));
    await sleep(150);
    idle.push(await pageWork(app, web, false));
  }
  return { keys, idle };
}

// One further page: from the scroll that asks for it to the frame after its rows arrived.
const APPEND = `const done = arguments[0];
  const before = window.__loaded();
  const g = window.__scroller();
  const t0 = performance.now();
  g.scrollTop = g.scrollHeight;
  const wait = () => {
    if (window.__loaded() === before) return setTimeout(wait, 1);
    requestAnimationFrame(() => setTimeout(() => done({ ms: performance.now() - t0, rows: window.__loaded() }), 0));
  };
  wait();`;

async function appends(app, web) {
  const ms = [];
  const cpu = [];
  for (let i = 0; i < APPENDS; i++) {
    await sleep(400);
    const c0 = cpuMs(web);
    ms.push((await app.runAsync(APPEND)).ms);
    cpu.push(cpuMs(web) - c0);
  }
  return { ms, cpu };
}

// A static page of `rows` (arrays of cell texts) in a bare window: the web process's settled PSS.
async function staticTable(rows) {
  const file = path.join(outDir, `static-${rows.length}.html`);
  const body = tableRows(rows);
  writeFileSync(
    file,
    `<!doctype html><meta charset=utf-8><style>body{margin:0;font:12px monospace;background:#16181d;color:#e4e4e7}` +
      `td{white-space:nowrap;padding:2px 8px;border:1px solid #343842}</style><table>${body}</table>`,
  );
  const child = spawn(bare, [file], { stdio: "ignore" });
  try {
    const web = await until("the bare web process", () => webProcess(child.pid), 100);
    const pss = await settledPss(web);
    return pss;
  } finally {
    child.kill("SIGTERM");
    await new Promise((r) => child.once("exit", r));
  }
}

async function main() {
  const { app, url, close } = await startWithFake(fake, { exe, outDir });
  try {
    await app.call("POST", "/timeouts", { script: 60000 });
    await connectGrid(app, url);

    const web = webProcess(app.programPid());
    const keysIdle = await keyPresses(app, web);
    await runQuery(app);
    const pss0 = await settledPss(web);
    const rows0 = await loadedRows(app);

    await loadTo(app, 100);
    const small = await appends(app, web);

    // Where a page's time goes while loading: the page thread, the program (its back end serves the command) and the
    // fake service, each as CPU time per page, beside the wall time per page.
    const program = app.programPid();
    const fakePid = descendants(process.pid).find((p) => comm(p).startsWith("bw-fake-grid"));
    const spent = () => ({ at: Date.now(), rows: 0, page: cpuMs(web), program: processCpuMs(program), fake: fakePid ? processCpuMs(fakePid) : NaN });
    const perPage = (a, b) => {
      const pages = (b.rows - a.rows) / 20;
      const f = (k) => fmt((b[k] - a[k]) / pages);
      return `${pages} pages: per page ${f("at")} ms wall, CPU ms: page thread ${f("page")}, program ${f("program")}, fake ${f("fake")}`;
    };

    const marks = [];
    const t0 = Date.now();
    for (const n of [10000, 20000, target].filter((n, i, a) => n <= target && a.indexOf(n) === i)) {
      const s0 = { ...spent(), rows: await loadedRows(app) };
      const got = await loadTo(app, n);
      console.log(`loaded ${got} rows after ${fmt((Date.now() - t0) / 1000)} s; ${perPage(s0, { ...spent(), rows: got })}`);
      marks.push({ rows: got, pss: await settledPss(web) });
      console.log(`  web process PSS ${fmt(marks.at(-1).pss)} MB (${fmt(pss0)} MB at ${rows0} rows)`);
      if (got < n) break;
    }
    const loaded = marks.at(-1).rows;
    const large = await appends(app, web);
    const keysLoaded = await keyPresses(app, web);
    const elements = await app.run(`return document.getElementsByTagName("*").length;`);

    // The same cells, read from the grid, as a static table.
    const cells = await gridCells(app, loaded);
    const staticEmpty = await staticTable([]);
    const staticFull = await staticTable(cells);

    const perTenK = (mb, rows) => (mb / rows) * 10000;
    const appGrowth = perTenK(marks.at(-1).pss - pss0, loaded - rows0);
    const staticGrowth = perTenK(staticFull - staticEmpty, cells.length);

    console.log(`\nresults grid, ${loaded} rows x 8 columns loaded 20 at a time (${elements} elements in the page)`);
    console.log(`key press in the editor: page-thread CPU ms in the 400 ms after the key (median of ${KEYS}), and in 400 ms without a key`);
    console.log(`  no result ${fmt(median(keysIdle.keys))} (idle ${fmt(median(keysIdle.idle))})   ${loaded} rows ${fmt(median(keysLoaded.keys))} (idle ${fmt(median(keysLoaded.idle))})` +
      `   ratio ${fmt(median(keysLoaded.keys) / median(keysIdle.keys), 2)}`);
    // The key's own work: the window's idle work (the editor's cursor, say) taken off.
    const own = (k) => median(k.keys) - median(k.idle);
    console.log(`  the key's own work (key less idle) ms: no result ${fmt(own(keysIdle))}   ${loaded} rows ${fmt(own(keysLoaded))}` +
      `   difference ${fmt(own(keysLoaded) - own(keysIdle))}`);
    console.log(`appending a page, median of ${APPENDS}: scroll to painted rows ms / page-thread CPU ms`);
    console.log(`  at ~100 rows ${fmt(median(small.ms))} / ${fmt(median(small.cpu))}   at ${loaded} rows ${fmt(median(large.ms))} / ${fmt(median(large.cpu))}` +
      `   ratio ${fmt(median(large.ms) / median(small.ms), 2)} / ${fmt(median(large.cpu) / median(small.cpu), 2)}`);
    console.log(`web process PSS MB: ${rows0} rows ${fmt(pss0)}, ` + marks.map((m) => `${m.rows} rows ${fmt(m.pss)}`).join(", "));
    console.log(`static table in a bare window PSS MB: empty ${fmt(staticEmpty)}, ${cells.length} rows ${fmt(staticFull)}`);
    console.log(`growth per 10,000 rows MB: grid ${fmt(appGrowth)}   static ${fmt(staticGrowth)}   ratio ${fmt(appGrowth / staticGrowth, 2)}`);
  } finally {
    await close();
    rmSync(outDir, { recursive: true, force: true });
  }
}

await main();
