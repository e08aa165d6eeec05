// A window with an ADB connection to the fake ORDS that logs each request, and a folder open in the explorer.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { programWindows, startSession, until } from "./webdriver.mjs";

// Starts the fake and the program, connects, and opens `dir`, which holds `files` files.
export async function startWithLoggingOrds({ exe, outDir, fakeOrds, dir, nickname, files }) {
  const fake = spawn(fakeOrds, [], { stdio: ["pipe", "pipe", "inherit"] });
  const fakeOut = createInterface({ input: fake.stdout })[Symbol.asyncIterator]();
  const url = (await fakeOut.next()).value;
  const app = await startSession({
    exe,
    outDir,
    ready: { what: "the page", script: `return !!document.querySelector("[data-testid=connections]");` },
  });
  const made = await app.command("create_connection", {
    input: {
      nickname, baseUrl: url, username: "admin", password: "secret", authType: "basic", mcpData: false,
      mcpBip: false, mcpOic: false, mcpAtp: false, atpSchema: "hr", allowInvalidCerts: false, kind: "atp",
    },
  });
  assert.ok(made.ok, JSON.stringify(made));
  await app.command("e2e_emit", { event: "connections://changed", payload: made.ok.id });
  const row = `[data-testid=connection-row][data-connection='${nickname}']`;
  await until("the connection's row", () => app.run(`return !!document.querySelector(arguments[0]);`, [row]));
  await app.click(row);
  await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
  await app.command("e2e_dialog_answer", { path: dir });
  await app.clickButton("Open Folder");
  await until("the folder's files", async () =>
    (await app.run(`return document.querySelectorAll("[data-testid=explorer-row]").length;`)) === files);
  const [[win]] = programWindows(app.programPid());

  // The statement of each request the fake got since it was last asked (a query's page is wrapped to be paged).
  const received = async () => {
    fake.stdin.write("requests\n");
    return JSON.parse((await fakeOut.next()).value).map((body) => {
      const sql = body.startsWith("{") ? JSON.parse(body).statementText : body;
      return /^select \* from \(([\s\S]*)\) offset \d+ rows fetch next \d+ rows only;$/.exec(sql)?.[1] ?? sql;
    });
  };
  return { app, fake, win, received };
}
