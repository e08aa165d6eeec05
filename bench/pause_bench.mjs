// A pause in typing and the autosave that follows it, in the program's own window with real X keys: the longest time
// the window's thread (a _NET_WM_PING heartbeat) and the page's main thread (a 5 ms interval) left unanswered in the
// 4 s after one key, for a 64 KB tab and tabs of 1, 4, 16 and 64 MB, for each program given.
// Usage (under Xvfb, see pause_bench.sh): node pause_bench.mjs <x_screen> <window_ping> <label=brindlewick-e2e>…
import { execFileSync, spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import path from "node:path";
import { programWindows, startSession, until } from "../tests/e2e/webdriver.mjs";

const [xScreen, windowPing, ...programs] = process.argv.slice(2);
const sizes = [["64 KB", 64 << 10], ["1 MB", 1 << 20], ["4 MB", 4 << 20], ["16 MB", 16 << 20], ["64 MB", 64 << 20]];
const rounds = Number(process.env.BW_BENCH_ROUNDS ?? 2);
const first = "select 1 from dual;";
const line = "select t.id, t.name, :amount from payments t where t.note = 'paid; in full';\n";

const firstLine = (r) =>
  r.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
    .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")]).sort((a, b) => a[0] - b[0])[0]?.[1] ?? null;`);

async function once(exe, bytes) {
  const home = await mkdtemp(path.join(tmpdir(), "bw-pause-"));
  const app = path.join(home, "dev.brindlewick.desktop");
  await mkdir(path.join(app, "session"), { recursive: true });
  await writeFile(path.join(app, "session.json"),
    JSON.stringify({ tabs: [{ id: "big", title: "big.sql", dirty: true }], activeTabId: "big" }));
  const text = `${first}\n${line.repeat(Math.ceil(bytes / line.length))}`;
  const buffer = path.join(app, "session", "big.sql");
  await writeFile(buffer, text);
  const r = await startSession({
    exe, outDir: tmpdir(), env: { ...process.env, XDG_DATA_HOME: home },
    ready: { what: "the editor", script: `return !!document.querySelector(".monaco-editor .view-lines");` },
  });
  try {
    await until("the text", async () => (await firstLine(r)) === first);
    await r.run(`document.querySelector(".monaco-editor textarea").focus(); return null;`);
    const [[win]] = programWindows(r.programPid());
    execFileSync(xScreen, ["keys", win, "50", "Control_L+Home"]);
    await sleep(4000);  // the start's own autosave is over
    await r.run(`window.__beat = { last: performance.now(), longest: 0 };
      window.__beatTimer = setInterval(() => { const t = performance.now();
        __beat.longest = Math.max(__beat.longest, t - __beat.last); __beat.last = t; }, 5);
      return null;`);
    const ping = spawn(windowPing, [win, "4000"], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    ping.stdout.on("data", (d) => (out += d));
    const ended = new Promise((res) => ping.on("exit", res));
    execFileSync(xScreen, ["keys", win, "50", "k"]);
    await ended;
    const page = await r.run(`clearInterval(window.__beatTimer);
      return Math.max(__beat.longest, performance.now() - __beat.last);`);
    await until("the autosave", async () => (await readFile(buffer, "utf8")).startsWith(`k${first}`), 1200);
    return { window: Number(out.trim()), page };
  } finally {
    await r.close();
    await rm(home, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`longest unanswered time (ms) in the 4 s after one key (median of ${rounds})`);
console.log(["size", ...programs.flatMap((p) => [`${p.split("=")[0]} window`, `${p.split("=")[0]} page`])].join("\t"));
for (const [label, bytes] of sizes) {
  const row = [label];
  for (const p of programs) {
    const exe = p.split("=")[1];
    const runs = [];
    for (let i = 0; i < rounds; i++) runs.push(await once(exe, bytes));
    row.push(median(runs.map((x) => x.window)).toFixed(0), median(runs.map((x) => x.page)).toFixed(0));
  }
  console.log(row.join("\t"));
}
