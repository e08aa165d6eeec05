// The shell's path for the commands that carry a whole text (a request whose body is the text): what it refuses,
// and that the window answers while a 16 MB buffer goes to disk.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { startSession } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
assert.ok(exe && outDir, "BW_E2E_EXE and BW_E2E_OUT must be set");

let dataHome;
describe("the shell's path for whole texts", () => {
  let r;
  before(async () => {
    dataHome = await mkdtemp(path.join(tmpdir(), "bw-body-"));
    r = await startSession({
      exe,
      outDir,
      env: { ...process.env, XDG_DATA_HOME: dataHome },
      ready: { what: "the editor", script: `return !!document.querySelector(".monaco-editor .view-lines");` },
    });
  });
  after(async () => {
    await r?.close();
    if (dataHome) await rm(dataHome, { recursive: true, force: true });
  });

  // Straight to the shell's scheme: the page's own bridge never sends these.
  const send = (query, method, body) =>
    r.runAsync(
      `const [query, method, body, done] = arguments;
       fetch("/.command?" + new URLSearchParams(query), { method, body: method === "POST" ? body : undefined })
         .then((res) => res.json()).then(done, (e) => done({ rejected: String(e) }));`,
      [query, method, body],
    );

  it("refuses a command it may not run away from the window, a call that is not a POST, and arguments that are not an object", async () => {
    const cases = [
      [{ name: "list_dir", lane: "", body: "", args: JSON.stringify({ path: "/" }) }, "POST"],
      [{ name: "save_tab_buffer", lane: "tab:x", body: "text", args: JSON.stringify({ id: "x", essential: true }) }, "GET"],
      [{ name: "save_tab_buffer", lane: "tab:x", body: "text", args: "[1]" }, "POST"],
    ];
    for (const [query, method] of cases)
      assert.deepEqual(await send(query, method, "select 1"), { err: "The command call is malformed" }, JSON.stringify([query, method]));
  });

  it("answers the page while a 16 MB buffer is on its way to disk, and gives the command's own failure texts", async () => {
    const order = await r.runAsync(
      `const done = arguments[0];
       const order = [];
       const text = "select 1 from dual;\\n".repeat(16 * 1024 * 1024 / 20);
       const args = JSON.stringify({ id: "probe", essential: true });
       const saved = fetch("/.command?" + new URLSearchParams({ name: "save_tab_buffer", lane: "tab:probe", body: "text", args }),
         { method: "POST", body: text }).then((res) => res.json()).then((a) => order.push(["save", a]));
       const shell = window.webkit.messageHandlers.shell.postMessage({ op: "no_such_op" }).then((a) => order.push(["shell", a]));
       Promise.all([saved, shell]).then(() => done(order), (e) => done(String(e)));`,
    );
    assert.deepEqual(order, [["shell", { err: "Unknown shell operation: no_such_op" }], ["save", { ok: null }]]);
    const bad = await send({ name: "save_tab_buffer", lane: "tab:../x", body: "text", args: JSON.stringify({ id: "../x", essential: true }) }, "POST", "x");
    assert.deepEqual(bad, { err: `Refusing to write a buffer for "../x"` });
  });
});
