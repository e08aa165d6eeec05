// The Terminal tab in the real window: the person's shell, output split mid-character, paste, and a new shell
// after exit.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { startSession, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
assert.ok(exe && outDir, "BW_E2E_EXE and BW_E2E_OUT must be set");

const ENTER = "\uE007";
const CONTROL = "\uE009";

// The terminal's screen, one line per row, without trailing blanks.
const screen = (r) =>
  r.run(`return [...document.querySelectorAll("[data-testid=terminal] .xterm-rows > div")]
    .map((row) => row.textContent.replace(/\\u00a0/g, " ").trimEnd()).join("\\n");`);

const shows = (r, what, pattern) => until(what, async () => pattern.test(await screen(r)));

// Puts text on the display's clipboard as the web view asks for it (text/plain); xclip serves it in the
// foreground until the test ends.
let clipboardOwner = null;
async function setClipboard(text) {
  clipboardOwner = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", "text/plain;charset=utf-8", "-i"], { stdio: ["pipe", "ignore", "ignore"] });
  clipboardOwner.stdin.end(text);
  await until("the clipboard", async () => {
    const r = spawn("xclip", ["-selection", "clipboard", "-t", "text/plain;charset=utf-8", "-o"], { stdio: ["ignore", "pipe", "ignore"] });
    let out = "";
    r.stdout.on("data", (d) => (out += d));
    await new Promise((done) => r.on("exit", done));
    return out === text;
  });
}

let app;
before(async () => {
  app = await startSession({
    exe,
    outDir,
    env: { ...process.env, SHELL: "/bin/bash", PS1: "$ " },
    ready: { what: "the page", script: `return !!document.querySelector("[data-testid=results-pane]");` },
  });
});
after(async () => {
  clipboardOwner?.kill();
  await app?.close();
});

describe("the terminal tab", () => {
  it("runs the shell, joins a split character, pastes and starts again after exit", async () => {
    await app.clickButton("Terminal");
    await until("the terminal", () => app.run(`return !!document.querySelector("[data-testid=terminal] .xterm-rows");`));
    // The tab had no size until now: the shell must have been told the real one, never zero.
    await app.click("[data-testid=terminal] .xterm-screen");
    await app.keys(`stty size${ENTER}`);
    await shows(app, "the size", /^[1-9]\d* [1-9]\d*$/m);

    await app.keys(`echo $((6*7))${ENTER}`);
    await shows(app, "42", /^42$/m);

    // Two writes a moment apart: two reads, the euro sign's bytes split between them.
    await app.keys(`printf 'a\\342\\202'; sleep 0.3; printf '\\254b\\n'${ENTER}`);
    await shows(app, "the joined character", /^a€b$/m);

    await setClipboard("echo pasted-$((2+3))");
    await app.keys("v", CONTROL);
    await shows(app, "the pasted line", /echo pasted-\$\(\(2\+3\)\)$/m);
    await app.keys(ENTER);
    await shows(app, "its output", /^pasted-5$/m);

    await app.keys(`exit${ENTER}`);
    await shows(app, "the exit line", /^\[process exited\]$/m);
    await app.keys(ENTER);
    await app.keys(`echo again-$((1+1))${ENTER}`);
    await shows(app, "the new shell", /^again-2$/m);
    const lines = (await screen(app)).split("\n");
    assert.ok(
      lines.indexOf("[process exited]") < lines.indexOf("again-2"),
      "the exit line stays above the new shell",
    );
    await app.screenshot("terminal.png");
  });
});
