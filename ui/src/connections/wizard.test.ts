import { describe, expect, it } from "vitest";
import { conn, fakeBackend, type Handler } from "./fakeBackend";
import {
  canFinish, canLeaveServer, chooseKind, goTo, initialWizard, next, setField, WizardFlow, type WizardState,
} from "./wizard";
import type { Connection, ConnectionInput } from "./types";

describe("wizard state", () => {
  const tested: WizardState = { ...initialWizard(), step: 1, furthest: 1, verified: true, signedIn: true };
  const cases: [string, (s: WizardState) => WizardState, Partial<WizardState>][] = [
    ["typing a nickname clears verified but keeps the sign-in", (s) => setField(s, "nickname", "x"), { verified: false, signedIn: true }],
    ["changing the URL clears the sign-in", (s) => setField(s, "baseUrl", "https://y"), { verified: false, signedIn: false }],
    ["changing the method clears the sign-in", (s) => setField(s, "authType", "sso"), { signedIn: false }],
    ["a step beyond the furthest cannot be chosen", (s) => goTo(s, 3), { step: 1 }],
    ["a step before can", (s) => goTo(s, 0), { step: 0, furthest: 1 }],
    ["next raises the furthest step", (s) => next(s), { step: 2, furthest: 2 }],
  ];
  it.each(cases)("%s", (_l, f, expected) => expect(f(tested)).toMatchObject(expected));

  it("switching Fusion with SSO to Autonomous Database sets basic and clears the Fusion roles", () => {
    let s = initialWizard();
    s = setField(setField(setField(s, "authType", "sso"), "mcpData", true), "mcpBip", true);
    s = chooseKind(s, "atp");
    expect(s.form).toMatchObject({ kind: "atp", authType: "basic", mcpData: false, mcpBip: false, mcpAtp: false });
    expect(chooseKind(s, "oic").form.authType).toBe("basic");
    expect(chooseKind(setField(chooseKind(s, "fusion"), "authType", "sso"), "oic").form.authType).toBe("sso");
  });

  const complete = { nickname: "P", baseUrl: "https://x", username: "", password: "" };
  it.each([
    ["SSO with a complete form and no sign-in", { ...complete, authType: "sso" as const }, false, true],
    ["SSO without a nickname", { ...complete, nickname: " ", authType: "sso" as const }, false, false],
    ["basic untested", { ...complete, username: "u", password: "p" }, false, false],
    ["basic tested", { ...complete, username: "u", password: "p" }, true, true],
  ])("leaving the server step: %s", (_l, form, verified, expected) => {
    const s = { ...initialWizard(), step: 1, verified, form: { ...initialWizard().form, ...form } };
    expect(canLeaveServer(s)).toBe(expected);
  });

  it.each([
    ["fusion", false, false], ["fusion", true, true], ["atp", false, true], ["oic", false, true],
  ] as const)("finishing %s with objects %s: %s", (kind, objectsExist, expected) => {
    expect(canFinish({ ...initialWizard(), form: { ...initialWizard().form, kind }, objectsExist })).toBe(expected);
  });
});

describe("wizard flow", () => {
  const form = (over: Partial<ConnectionInput>): ConnectionInput => ({
    ...initialWizard().form, nickname: "New", baseUrl: "https://n", username: "u", password: "p", ...over,
  });

  function setup(handlers: Record<string, Handler>, existing: Connection[] = [], activeId: string | null = null) {
    const list = [...existing];
    const b = fakeBackend(list, {
      create_connection: (a) => {
        const c = { ...conn("new"), ...(a.input as ConnectionInput) };
        list.push(c);
        return c;
      },
      update_connection: (a) => list.find((c) => c.id === a.id),
      delete_connection: (a) => void list.splice(list.findIndex((c) => c.id === a.id), 1),
      ...handlers,
    }, activeId);
    const flow = new WizardFlow({ model: b.model, loadCatalog: async () => ({ tableCount: 23000 }), now: () => Date.UTC(2030, 0, 1) });
    return { b, flow, list };
  }

  it("a passed test saves, makes the connection active and verifies it", async () => {
    const { b, flow } = setup({ check_atp_connection: () => null });
    flow.update((s) => ({ ...s, step: 1, form: form({ kind: "atp", atpSchema: "hr" }) }));
    await flow.test();
    expect(flow.state).toMatchObject({ savedId: "new", verified: true, phase: { status: "idle" } });
    expect(b.sent("set_active_connection")).toEqual([{ id: "new" }]);
    expect(await flow.next()).toBe(true);
  });

  it("a failed test shows the status text and its message and keeps the step", async () => {
    const { flow } = setup({ check_atp_connection: () => { throw "ORDS call failed (401): nope"; } });
    flow.update((s) => ({ ...s, step: 1, form: form({ kind: "atp", atpSchema: "hr" }) }));
    await flow.test();
    expect(flow.state.phase).toEqual({
      status: "error",
      message: "Username or password rejected — Edit the connection and correct the username and password.\nORDS call failed (401): nope",
    });
    expect(await flow.next()).toBe(false);
  });

  it("a Fusion test that only misses the objects lets the person reach the review step", async () => {
    const { flow } = setup({ execute_sql: () => { throw "Report definition not found: /~u/Pelloria/PelloriaReport.xdo"; } });
    flow.update((s) => ({ ...s, step: 1, furthest: 1, form: form({}) }));
    await flow.test();
    expect(flow.state).toMatchObject({ verified: true, objectsExist: false, phase: { status: "idle" } });
    expect(await flow.next()).toBe(true);
    expect(await flow.next()).toBe(true);
    expect(flow.state.step).toBe(3);
    expect(canFinish(flow.state)).toBe(false);
  });

  it("closing after a test deletes the saved connection and restores the one active before", async () => {
    const { b, flow, list } = setup({ check_atp_connection: () => null }, [conn("old", { kind: "atp" })], "old");
    await b.model.refresh();
    flow.open("old");
    flow.update((s) => ({ ...s, step: 1, form: form({ kind: "atp", atpSchema: "hr" }) }));
    await flow.test();
    expect(b.model.activeId).toBe("new");
    await flow.cancel();
    expect(list.map((c) => c.id)).toEqual(["old"]);
    expect(b.model.activeId).toBe("old");
  });

  it("closing deletes the provisional connection before the dialog goes, once however often it is asked", async () => {
    const { b, flow, list } = setup({ check_atp_connection: () => null });
    flow.open(null);
    flow.update((s) => ({ ...s, step: 1, form: form({ kind: "atp", atpSchema: "hr" }) }));
    await flow.test();
    const seenAtClose: string[][] = [];
    const closed = () => seenAtClose.push(list.map((c) => c.id));
    await Promise.all([flow.close(false, closed), flow.close(false, closed)]);
    expect(seenAtClose).toEqual([[], []]);
    expect(b.sent("delete_connection")).toEqual([{ id: "new" }]);
  });

  it("closing from the finished view deletes nothing", async () => {
    const { b, flow, list } = setup({ check_atp_connection: () => null });
    flow.update((s) => ({ ...s, step: 1, form: form({ kind: "atp", atpSchema: "hr" }) }));
    await flow.test();
    await flow.finish();
    expect(flow.state.finished?.id).toBe("new");
    await flow.cancel();
    expect(list).toHaveLength(1);
    expect(b.sent("delete_connection")).toHaveLength(0);
  });

  it("single sign-on leaves the server step after a save, without signing in", async () => {
    const { b, flow } = setup({});
    flow.update((s) => ({ ...s, step: 1, form: form({ authType: "sso", username: "", password: "" }) }));
    expect(await flow.next()).toBe(true);
    expect(flow.state).toMatchObject({ step: 2, savedId: "new", signedIn: false });
    expect(b.sent("sso_refresh")).toHaveLength(0);
  });

  it("creating objects signs a single sign-on connection in first, silently when it can", async () => {
    const { b, flow } = setup({
      sso_refresh: () => ({}),
      ensure_pelloria_objects: () => ({ folder: "/~u/Pelloria", dm: { existed: true, created: false }, report: { existed: true, created: false } }),
      execute_sql: () => ({}),
    });
    flow.update((s) => ({ ...s, step: 1, form: form({ authType: "sso" }) }));
    await flow.next();
    await flow.createObjects();
    expect(b.calls.map(([n]) => n).filter((n) => n.startsWith("sso_") || n === "ensure_pelloria_objects")).toEqual([
      "sso_refresh", "ensure_pelloria_objects",
    ]);
    expect(flow.state).toMatchObject({ signedIn: true, objectsExist: true, phase: { status: "idle" } });
  });
});
