// The shell's path for the commands that carry a whole text (a request whose body is the text): what it refuses,
// and that the window answers while a 16 MB buffer goes to disk.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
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

  it("puts a text sent in pieces together on its lane, byte for byte, and refuses a piece out of turn", async () => {
    const buffer = path.join(dataHome, "dev.brindlewick.desktop", "session", "pieces.sql");
    const args = JSON.stringify({ id: "pieces", essential: true });
    const call = { name: "save_tab_buffer", lane: "tab:pieces", body: "text", args };
    const piece = (upload, part) => ({ lane: "tab:pieces", upload, part: String(part), more: "1" });
    // "é" is split between two pieces' bytes: the shell joins bytes, not characters.
    const bytes = Buffer.from("select 'é' from dual;\n", "utf8");
    const at = bytes.indexOf(0xc3) + 1;
    const latin = (b) => b.toString("latin1");
    // Bodies go as strings of bytes 0-255 packed into a Uint8Array on the page.
    const sendBytes = (query, body) =>
      r.runAsync(
        `const [query, body, done] = arguments;
         const bytes = Uint8Array.from(body, (c) => c.charCodeAt(0));
         fetch("/.command?" + new URLSearchParams(query), { method: "POST", body: bytes })
           .then((res) => res.json()).then(done, (e) => done({ rejected: String(e) }));`,
        [query, body],
      );
    assert.deepEqual(await sendBytes(piece("u1", 0), latin(bytes.subarray(0, at))), { ok: null });
    assert.deepEqual(await sendBytes(piece("u1", 1), latin(bytes.subarray(at, at + 3))), { ok: null });
    assert.deepEqual(await sendBytes({ ...call, upload: "u1", part: "2" }, latin(bytes.subarray(at + 3))), { ok: null });
    assert.deepEqual(await readFile(buffer), bytes);

    const missing = { err: "The command's text could not be read: a piece of it is missing" };
    const malformed = { err: "The command call is malformed" };
    const cases = [
      ["a skipped piece", [[piece("u2", 0), "a"], [piece("u2", 2), "c"]], missing],
      ["a last piece of another text", [[piece("u3", 0), "a"], [{ ...call, upload: "u4", part: "1" }, "b"]], missing],
      ["a part that is not a number", [[piece("u5", "x"), "a"]], malformed],
      ["a piece without a lane", [[{ ...piece("u6", 0), lane: "" }, "a"]], malformed],
      ["a piece of no text", [[{ lane: "tab:pieces", part: "0", more: "1" }, "a"]], malformed],
    ];
    for (const [what, steps, answer] of cases) {
      let got;
      for (const [query, body] of steps) got = await send(query, "POST", body);
      assert.deepEqual(got, answer, what);
    }
    // What was on disk stays as it was.
    assert.deepEqual(await readFile(buffer), bytes);
  });
});
