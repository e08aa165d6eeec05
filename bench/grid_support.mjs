// What the results-grid benchmarks share: the window connected to the fake ORDS with the wide query in its editor,
// loading rows the way the page loads them, the web processes and their CPU time and memory, and static tables of
// the grid's cells for a bare WebKitGTK window.
import { readFileSync, readdirSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { replaceEditorText, until } from "../tests/e2e/webdriver.mjs";

// The fake ORDS's table "wide", eight columns, 20 rows a page.
export const SQL = "select id, name, city, amount, created, code, note, flag from wide order by id";

const PROBE = `
window.__loaded = () => {
  const t = document.querySelector("[data-testid=row-count]")?.textContent ?? "";
  return Number((t.match(/^(\\d+)/) ?? [0, 0])[1]);
};
window.__scroller = () => document.querySelector("[data-testid=results-grid]").parentElement;
return null;`;

/** Makes the grid's connection on the fake ORDS at `url`, connects it and types the wide query into the editor. */
export async function connectGrid(app, url) {
  const made = await app.command("create_connection", {
    input: { nickname: "Grid ADB", baseUrl: url, username: "admin", password: "secret", authType: "basic", kind: "atp", atpSchema: "hr" },
  });
  if (!made.ok) throw new Error(JSON.stringify(made));
  const row = "[data-testid=connection-row][data-connection='Grid ADB']";
  await app.run(`location.reload(); return null;`);
  await until("the connection row", () => app.run(`return !!document.querySelector(arguments[0]);`, [row]));
  await app.click(row);
  await until("the connected row", () => app.run(`return document.querySelector(arguments[0])?.dataset.status === "connected";`, [row]));
  await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
  await app.run(PROBE);
  await replaceEditorText(app, SQL);
}

/** Runs the query and waits for its first page. */
export async function runQuery(app) {
  await app.click("[data-testid=run-button]");
  await until("the first page", async () => (await app.text("[data-testid=row-count]")) === "20 of …");
}

export const loadedRows = (app) => app.run(`return window.__loaded();`);

// Scrolls the grid to its end whenever the count changed, until `n` rows are loaded or 15 s have passed.
const LOAD = `const [n, done] = arguments;
  const end = performance.now() + 15000;
  let seen = -1;
  const tick = () => {
    const c = window.__loaded();
    if (c >= n || performance.now() > end) return done(c);
    if (c !== seen) { seen = c; const g = window.__scroller(); g.scrollTop = g.scrollHeight; }
    setTimeout(tick, 2);
  };
  tick();`;

/** Loads pages as the page does, by scrolling to the grid's end, until `n` rows are loaded; answers the count. */
export async function loadTo(app, n) {
  let c = 0;
  for (let tries = 0; c < n && tries < 400; tries++) c = await app.runAsync(LOAD, [n]);
  return c;
}

/** The loaded rows as the grid shows them: per row, the texts of its row number and its cells. */
export const gridCells = (app, rows) =>
  app.run(`return [...document.querySelectorAll("[data-testid=results-grid] tbody tr")]
    .slice(0, arguments[0]).map((tr) => [...tr.cells].slice(0, 9).map((c) => c.textContent));`, [rows]);

/** The rows of a static HTML table of `rows` (arrays of cell texts). */
export function tableRows(rows) {
  const esc = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;");
  return rows.map((r) => `<tr>${r.map((c) => `<td>${esc(c)}</td>`).join("")}</tr>`).join("\n");
}

// CPU time in ms of a process's main thread so far (its first scheduler field counts nanoseconds on a CPU).
export const cpuMs = (pid) => Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ")[0]) / 1e6;
// CPU time in ms of a whole process, all its threads, so far.
export const processCpuMs = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100;
};

export function descendants(pid) {
  const out = [];
  const walk = (p) => {
    for (const t of readdirSync(`/proc/${p}/task`)) {
      let kids = "";
      try {
        kids = readFileSync(`/proc/${p}/task/${t}/children`, "utf8");
      } catch {
        continue;
      }
      for (const k of kids.trim().split(/\s+/).filter(Boolean)) out.push(Number(k)), walk(Number(k));
    }
  };
  walk(pid);
  return out;
}

export const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};

/** The web process started by the program (or bare window) `pid`. */
export const webProcess = (pid) => descendants(pid).find((p) => comm(p).startsWith("WebKitWebProces"));

function pssMb(pid) {
  const m = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
  return Number(m[1]) / 1024;
}

// The web process's PSS once it has settled: sampled every second until it moved by less than 1 MB (at most 30 s),
// then the lowest of three more samples.
export async function settledPss(pid) {
  await sleep(2000);
  let last = pssMb(pid);
  for (let i = 0; i < 30; i++) {
    await sleep(1000);
    const now = pssMb(pid);
    if (Math.abs(now - last) < 1) break;
    last = now;
  }
  const xs = [];
  for (let i = 0; i < 3; i++) xs.push(pssMb(pid)), await sleep(1000);
  return Math.min(...xs);
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const fmt = (x, d = 1) => x.toFixed(d);
