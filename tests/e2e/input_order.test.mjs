// Real keys and clicks keep their order while the page's main thread is busy: every key typed before a click goes
// where the focus was when it was typed, every key after it where the click put the focus, and a click on Run runs
// the statement with every key typed before the click.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { programWindows, screenPoint, startSession, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeOrds = process.env.BW_FAKE_ORDS_LOG;
const xScreen = process.env.BW_X_SCREEN;
assert.ok(exe && outDir && fakeOrds && xScreen, "BW_E2E_EXE, BW_E2E_OUT, BW_FAKE_ORDS_LOG and BW_X_SCREEN must be set");

const FILES = {
  "typed.sql": "select 1 from dual;",
  "run.sql": "select 1 from dual;\n",
};

let app, fake, fakeOut, dir, win, gate, gateUrl;

// The page's side of a busy spell: the page asks /started as the spell begins, then /typed until the test has sent
// its keys. Each answer of /typed is "1" once the test has said so.
function gateServer() {
  const state = { started: null, typed: false };
  const server = createServer((req, res) => {
    res.setHeader("access-control-allow-origin", "*");
    if (req.url === "/started") state.started?.();
    res.end(req.url === "/typed" && state.typed ? "1" : "0");
  });
  return { server, state };
}

before(async () => {
  dir = await mkdtemp(path.join(tmpdir(), "bw-input-order-"));
  for (const [name, text] of Object.entries(FILES)) await writeFile(path.join(dir, name), text);
  gate = gateServer();
  await new Promise((resolve) => gate.server.listen(0, "127.0.0.1", resolve));
  gateUrl = `http://127.0.0.1:${gate.server.address().port}`;
  fake = spawn(fakeOrds, [], { stdio: ["pipe", "pipe", "inherit"] });
  fakeOut = createInterface({ input: fake.stdout })[Symbol.asyncIterator]();
  const url = (await fakeOut.next()).value;
  app = await startSession({
    exe,
    outDir,
    ready: { what: "the page", script: `return !!document.querySelector("[data-testid=connections]");` },
  });
  const made = await app.command("create_connection", {
    input: {
      nickname: "Order ADB", baseUrl: url, username: "admin", password: "secret", authType: "basic", mcpData: false,
      mcpBip: false, mcpOic: false, mcpAtp: false, atpSchema: "hr", allowInvalidCerts: false, kind: "atp",
    },
  });
  assert.ok(made.ok, JSON.stringify(made));
  await app.command("e2e_emit", { event: "connections://changed", payload: made.ok.id });
  const row = "[data-testid=connection-row][data-connection='Order ADB']";
  await until("the connection's row", () => app.run(`return !!document.querySelector(arguments[0]);`, [row]));
  await app.click(row);
  await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
  await app.command("e2e_dialog_answer", { path: dir });
  await app.clickButton("Open Folder");
  await until("the folder's files", async () =>
    (await app.run(`return document.querySelectorAll("[data-testid=explorer-row]").length;`)) === Object.keys(FILES).length);
  [[win]] = programWindows(app.programPid());
});

after(async () => {
  await app?.close();
  fake?.stdin.end();
  gate?.server.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const editorText = () =>
  app.run(`return [...document.querySelectorAll(".monaco-editor .view-line")]
    .map((l) => [l.getBoundingClientRect().top, l.textContent.replace(/\\u00a0/g, " ")])
    .sort((a, b) => a[0] - b[0]).map((l) => l[1]).join("\\n");`);
const searched = () => app.run(`return document.querySelector("[data-testid=explorer-search]").value;`);

// Opens a file of the folder into a tab, with the editor taking the keys and the cursor at the text's end.
async function open(name) {
  await app.click(`[data-testid=explorer-row][data-path="${path.join(dir, name)}"]`);
  await until(`${name} in the active tab`, () =>
    app.run(`return document.querySelector("[data-testid=tab][aria-selected=true] [data-testid=tab-title]")?.textContent === arguments[0]
      && !!document.activeElement?.closest(".monaco-editor");`, [name]));
}

// The statement of each request the fake got since it was last asked (a query's page is wrapped to be paged).
async function received() {
  fake.stdin.write("requests\n");
  return JSON.parse((await fakeOut.next()).value).map((body) => {
    const sql = body.startsWith("{") ? JSON.parse(body).statementText : body;
    return /^select \* from \(([\s\S]*)\) offset \d+ rows fetch next \d+ rows only;$/.exec(sql)?.[1] ?? sql;
  });
}

// Takes real X steps (keys, clicks) MS apart while the page's main thread is held in a loop of its own: the loop
// starts before the first step and runs for at least a second, and until every step has been sent.
async function whileBusy(ms, steps) {
  gate.state.typed = false;
  const started = new Promise((resolve) => (gate.state.started = resolve));
  await app.run(`const gate = arguments[0];
    setTimeout(() => {
      const ask = (what) => {
        const x = new XMLHttpRequest();
        x.open("GET", gate + what, false);
        x.send();
        return x.responseText;
      };
      ask("/started");
      const from = Date.now();
      for (let last = from; Date.now() - from < 120000; ) {
        const now = Date.now();
        if (now - from >= 1000 && now - last >= 20) {
          last = now;
          if (ask("/typed") === "1") break;
        }
      }
    }, 0);
    return null;`, [gateUrl]);
  await started;
  execFileSync(xScreen, ["keys", win, String(ms), ...steps]);
  gate.state.typed = true;
}

// Each character as the key that types it.
const keysOf = (text) => [...text].map((c) => (c === " " ? "space" : c === "," ? "comma" : c));

describe("keys and clicks while the page is busy", () => {
  it("every key before a click on another field stays in the editor, every key after it goes to that field", async () => {
    await open("typed.sql");
    const search = await screenPoint(app, win, "[data-testid=explorer-search]");
    const typedBefore = "qwert", typedAfter = "xcv";
    await whileBusy(100, [...typedBefore, `click@${search.x},${search.y}`, ...typedAfter]);
    await until("the keys after the click", async () => (await searched()).length >= typedAfter.length);
    assert.equal(await searched(), typedAfter);
    assert.equal(await editorText(), typedBefore + FILES["typed.sql"]);
    await app.run(`document.querySelector("button[aria-label='Clear search']")?.click(); return null;`);
  });

  it("a click on Run runs the statement with every key typed before it", async () => {
    await open("run.sql");
    const run = await screenPoint(app, win, "[data-testid=run-button]");
    const statement = "select 42 as answer, 7 as other from dual";
    await received();
    await whileBusy(30, ["Control_L+End", ...keysOf(statement), `click@${run.x},${run.y}`]);
    let got = [];
    await until("the run's request", async () => (got = [...got, ...(await received())]).length > 0);
    await until("the run to end", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
    assert.deepEqual([...got, ...(await received())], [statement]);
    assert.equal(await editorText(), `${FILES["run.sql"].trimEnd()}\n${statement}`);
  });
});
