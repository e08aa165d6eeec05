// @vitest-environment jsdom
import * as Tooltip from "@radix-ui/react-tooltip";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { conn, fakeBackend } from "./fakeBackend";
import { NewConnectionWizard, ServerStatus } from "./NewConnectionWizard";
import type { Connection, ConnectionInput } from "./types";
import { initialWizard, type WizardState } from "./wizard";

const state = (over: Partial<WizardState>, kind: WizardState["form"]["kind"] = "fusion"): WizardState => ({
  ...initialWizard(), form: { ...initialWizard().form, kind, authType: "basic" }, ...over,
});

describe("the wizard's test card", () => {
  it.each([
    ["objects missing on Fusion", state({ verified: true, objectsExist: false }), "Pelloria objects not installed yet", "Connection failed"],
    ["connected Fusion", state({ verified: true, objectsExist: true }), "Connected", "not installed"],
    ["connected Autonomous Database", state({ verified: true, objectsExist: false }, "atp"), "Connected", "not installed"],
    ["a failed test", state({ phase: { status: "error", message: "rejected" } }), "Connection failed", "Connected"],
  ])("%s", (_label, s, shown, absent) => {
    const html = renderToStaticMarkup(<ServerStatus s={s} runningLabel={null} />);
    expect(html).toContain(shown);
    expect(html).not.toContain(absent);
  });

  it("draws the objects-missing card without the failure colour", () => {
    const html = renderToStaticMarkup(<ServerStatus s={state({ verified: true, objectsExist: false })} runningLabel={null} />);
    expect(html).not.toMatch(/destructive/);
  });
});

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
});

// The wizard open on a back end that saves what it is given and answers the Autonomous Database check as told.
async function openWizard(check: () => unknown) {
  const saved: Connection[] = [];
  const { model } = fakeBackend(saved, {
    create_connection: (a) => {
      const c = conn(`c${saved.length + 1}`, a.input as ConnectionInput);
      saved.push(c);
      return c;
    },
    update_connection: (a) => saved.find((c) => c.id === a.id),
    delete_connection: () => null,
    check_atp_connection: check,
  });
  const host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () =>
    root!.render(
      <Tooltip.Provider>
        <NewConnectionWizard open onClose={() => undefined} model={model} loadCatalog={async () => ({ tableCount: 0 })} />
      </Tooltip.Provider>,
    ),
  );
}

const q = <T extends Element = HTMLElement>(css: string) => document.querySelector<T & HTMLElement>(css);
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label)!;
const click = (el: HTMLElement) => act(async () => el.click());
const type = (testId: string, value: string) =>
  act(async () => {
    const input = q<HTMLInputElement>(`[data-testid=${testId}]`)!;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });

// The first two steps of an Autonomous Database connection, up to its test.
async function testAtp(check: () => unknown) {
  await openWizard(check);
  expect(document.activeElement?.getAttribute("data-testid")).toBe("kind-fusion");
  await click(q("[data-testid=kind-atp]")!);
  await click(button("Next"));
  for (const [field, value] of [["nickname", "ADB"], ["url", "https://adb"], ["schema", "hr"], ["username", "u"], ["password", "p"]])
    await type(`field-${field}`, value);
  // The button that starts the test is disabled while it runs, which takes the focus from it.
  (document.activeElement as HTMLElement | null)?.blur();
  await click(button("Test Connection"));
}

describe("the wizard's focus", () => {
  it.each([
    ["a passed test", () => null, "Connected", "Next"],
    ["a failed test", () => { throw "ORA-01017: invalid username/password; logon denied"; }, "Connection failed", "Test Connection"],
  ])("after %s, lands on the next action", async (_label, check, heading, focused) => {
    await testAtp(check);
    expect(q("[data-testid=wizard-status]")!.textContent).toContain(heading);
    expect(document.activeElement?.textContent).toBe(focused);
  });

  it("lands on Done when the connection is created", async () => {
    await testAtp(() => null);
    await click(button("Next"));
    await click(button("Next"));
    await click(button("Create Connection"));
    expect(q("[data-testid=wizard-finished]")).not.toBeNull();
    expect(document.activeElement?.textContent).toBe("Done");
  });

  it("leaves the focus where the person put it while the test ran", async () => {
    let answer: () => void = () => undefined;
    await testAtp(() => new Promise<void>((r) => (answer = r)));
    const nickname = q<HTMLInputElement>("[data-testid=field-nickname]")!;
    nickname.focus();
    await act(async () => answer());
    expect(q("[data-testid=wizard-status]")!.textContent).toContain("Connected");
    expect(document.activeElement).toBe(nickname);
  });
});
