// The Fusion connection flow of the real program against the fake report service: a Username/Password connection
// whose test finds the report objects missing still reaches the review step, which installs them; then a query
// runs through them and its rows appear in the grid.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { replaceEditorText, startWithFake, until } from "./webdriver.mjs";

const exe = process.env.BW_E2E_EXE;
const outDir = process.env.BW_E2E_OUT;
const fakeReport = process.env.BW_FAKE_REPORT;
assert.ok(exe && outDir && fakeReport, "BW_E2E_EXE, BW_E2E_OUT and BW_FAKE_REPORT must be set");

let fusionUrl, app, closeAll;

const WIZARD = "[data-testid=new-connection-wizard]";
const ROW = "[data-testid=connection-row][data-connection='Fake Fusion']";
// Whether the wizard's button with this text is disabled (null when there is none).
const buttonDisabled = (label) =>
  app.run(
    `const b = [...document.querySelectorAll(arguments[0] + " button")].find((b) => b.textContent === arguments[1]);
     return b ? b.disabled : null;`,
    [WIZARD, label],
  );

before(async () => {
  ({ app, url: fusionUrl, close: closeAll } = await startWithFake(fakeReport, { exe, outDir }));
});

after(() => closeAll?.());

describe("a Fusion connection against the fake report service", () => {
  it("tests a new connection, finds the objects missing, and still reaches the review step", async () => {
    await app.click("[data-testid=new-connection]");
    await until("the wizard", () => app.run(`return !!document.querySelector(arguments[0]);`, [WIZARD]));
    await app.click("[data-testid=kind-fusion]");
    await app.clickButton("Next");
    await app.type("[data-testid=field-nickname]", "Fake Fusion");
    await app.type("[data-testid=field-url]", fusionUrl);
    await app.type("[data-testid=field-username]", "kim.lowe");
    await app.type("[data-testid=field-password]", "secret");
    assert.equal(await buttonDisabled("Next"), true);
    await app.clickButton("Test Connection");
    await until("the test", async () => /not installed yet/.test(await app.text("[data-testid=wizard-status]")));
    // A neutral card that sends the person on to the review step, not the failure card that points to Edit.
    const status = await app.text("[data-testid=wizard-status]");
    assert.match(status, /The review step installs them/);
    assert.doesNotMatch(status, /Connection failed|Edit the connection/);
    assert.equal(await app.run(`return document.querySelector("[data-testid=wizard-status]").dataset.state ?? null;`), "objects-missing");
    // The instance took the credentials; only the objects are missing, so the person may go on.
    assert.equal(await buttonDisabled("Next"), false);
    await app.screenshot("e2e-fusion-objects-missing.png");
    await app.clickButton("Next");
    await until("the options step", async () => /Finishing touches/.test(await app.text(WIZARD)));
    await app.clickButton("Next");
    await until("the review step", async () => /Set up the instance/.test(await app.text(WIZARD)));
    assert.match(await app.text(WIZARD), /Uploads the report and data model into your personal catalog folder\./);
    assert.match(await app.text(WIZARD), /Unlocks once the objects exist/);
    assert.equal(await buttonDisabled("Create Connection"), true);
  });

  it("installs the objects on the review step and creates the connection", async () => {
    await app.clickButton("Create");
    await until("the objects", async () => /Pelloria objects — already on this pod\./.test(await app.text(WIZARD)));
    assert.equal(await buttonDisabled("Create Connection"), false);
    // Metadata loading unlocks once the objects exist.
    assert.equal(await buttonDisabled("Load"), false);
    await app.screenshot("e2e-fusion-review.png");
    await app.clickButton("Create Connection");
    await until("the finished view", () => app.run(`return !!document.querySelector("[data-testid=wizard-finished]");`));
    const finished = await app.text("[data-testid=wizard-finished]");
    assert.match(finished, /Fake Fusion is saved and ready\./);
    assert.match(finished, /Pelloria objects are installed\. You can load metadata any time from Edit\./);
    await app.clickButton("Done");
    await until("the wizard to close", async () => !(await app.run(`return !!document.querySelector(arguments[0]);`, [WIZARD])));
    await until("the connected row", () => app.run(`return document.querySelector(arguments[0])?.dataset.status === "connected";`, [ROW]));
    const listed = await app.command("list_connections");
    const conn = listed.ok.connections.find((c) => c.nickname === "Fake Fusion");
    assert.equal(listed.ok.activeId, conn.id);
    assert.deepEqual(await app.command("e2e_connection_status", { connectionId: conn.id }), { ok: "connected" });
  });

  it("runs a query through the installed objects and shows its rows in the grid", async () => {
    await until("Run enabled", () => app.run(`return document.querySelector("[data-testid=run-button]").disabled === false;`));
    await replaceEditorText(app, "select id, name from emp order by id");
    await app.click("[data-testid=run-button]");
    await until("the rows", async () => (await app.text("[data-testid=row-count]")) === "5 of 5");
    const rows = await app.run(`return [...document.querySelectorAll("[data-testid=results-grid] tbody tr")]
      .map((r) => [...r.children].slice(0, -1).map((c) => c.textContent));`);
    assert.deepEqual(rows, [
      ["1", "1", "Ada"],
      ["2", "2", "Brook"],
      ["3", "3", "Cyril"],
      ["4", "4", "Dana"],
      ["5", "5", "Emeka"],
    ]);
    assert.equal(await app.run(`return document.querySelector(arguments[0]).dataset.status;`, [ROW]), "connected");
    await app.screenshot("e2e-fusion-results.png");
  });
});
