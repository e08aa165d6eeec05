// A 16 MB tab typed into while its autosave runs: the buffer on disk after the pause holds the text shown, and a key
// typed just before the window closes comes back after a restart.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { setTimeout as sleep } from "node:timers/promises";
import path from "node:path";
import { programWindows, startSession, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
assert.ok(exe && outDir && process.env.BW_X_SCREEN, "BW_E2E_EXE, BW_E2E_OUT and BW_X_SCREEN must be set");

const start = (dataHome) =>
  startSession({
    exe,
    outDir,
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    ready: { what: "the editor", script: `return !!document.querySelector(".monaco-editor .view-lines");` },
  });

// The editor's first line in view.
const firstLine = (r) =>
  r.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
    .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")]).sort((a, b) => a[0] - b[0])[0]?.[1] ?? null;`);

// Texts of megabytes compared without printing them.
const same = (a, b) => a.length === b.length && a === b;

const keys = (win, ...steps) => execFileSync(process.env.BW_X_SCREEN, ["keys", win, "100", ...steps]);

let dataHome;
const buffer = () => path.join(dataHome, "dev.brindlewick.desktop", "session", "big.sql");

before(async () => {
  dataHome = await mkdtemp(path.join(tmpdir(), "bw-autosave-"));
});
after(async () => {
  if (dataHome) await rm(dataHome, { recursive: true, force: true });
});

describe("a 16 MB tab and its autosave", () => {
  it("keeps on disk the text shown after keys typed during the autosave, and loses nothing on close", async () => {
    const first = "select 1 from dual;";
    const line = "select t.id, t.name, :amount from payments t where t.note = 'paid; in full';\n";
    const text = `${first}\n${line.repeat(Math.ceil(16e6 / line.length))}`;
    const app = path.join(dataHome, "dev.brindlewick.desktop");
    await mkdir(path.join(app, "session"), { recursive: true });
    await writeFile(path.join(app, "session.json"),
      JSON.stringify({ tabs: [{ id: "big", title: "big.sql", dirty: true }], activeTabId: "big" }));
    await writeFile(buffer(), text);

    const r = await start(dataHome);
    let closed = false;
    try {
      await until("the text in the editor", async () => (await firstLine(r)) === first);
      await r.run(`document.querySelector(".monaco-editor textarea").focus(); return null;`);
      await until("the editor to take the keys", () => r.run(`return !!document.activeElement?.closest(".monaco-editor");`));
      const [[win]] = programWindows(r.programPid());
      keys(win, "Control_L+Home", "a", "b", "c");
      await until("the first keys", async () => (await firstLine(r)) === `abc${first}`);
      // The autosave starts 800 ms after the last key; these keys land while it carries the text to disk. Where they
      // land is only aimed at: the checks below hold wherever they do.
      await sleep(850);
      keys(win, "d", "e", "f");
      await until("the keys typed during the autosave", async () => (await firstLine(r)) === `abcdef${first}`);
      await until("the buffer after the pause", async () => (await readFile(buffer(), "utf8")).startsWith(`abcdef${first}`));
      assert.ok(same(await readFile(buffer(), "utf8"), `abcdef${text}`), "the buffer after the pause holds the text shown");

      // One more key, then the window is closed as its title bar closes it, before any pause: the close flushes it.
      keys(win, "g");
      await until("the last key", async () => (await firstLine(r)) === `abcdefg${first}`);
      const pid = r.programPid();
      await r.run(`window.webkit.messageHandlers.shell.postMessage({ op: "window_close" }); return null;`);
      await until("the program to end", async () => {
        const stat = await readFile(`/proc/${pid}/stat`, "utf8").catch(() => "");
        return stat === "" || / Z /.test(stat);
      });
      await r.close();
      closed = true;
    } finally {
      if (!closed) await r.close();
    }
    assert.ok(same(await readFile(buffer(), "utf8"), `abcdefg${text}`), "the buffer after the close holds the last key");
    const again = await start(dataHome);
    try {
      await until("the restored text", async () => (await firstLine(again)) === `abcdefg${first}`);
    } finally {
      await again.close();
    }
  });
});
