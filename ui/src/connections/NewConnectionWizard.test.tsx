import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { ServerStatus } from "./NewConnectionWizard";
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
