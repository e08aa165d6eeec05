import { describe, expect, it } from "vitest";
import { busy, EditFlow, initialEdit, setField, type Action, type EditState } from "./editing";
import { conn, fakeBackend, type Handler } from "./fakeBackend";
import { formOf } from "./form";
import type { Connection } from "./types";

const NOW = Date.UTC(2030, 0, 1);

describe("edit state", () => {
  const form = formOf(conn("a"));
  const cases: [string, Action, Action][] = [
    ["a field change clears a finished test", { status: "connected" }, { status: "idle" }],
    ["and a failure", { status: "error", message: "401" }, { status: "idle" }],
    ["and a running step's line", { status: "running", stage: "querying" }, { status: "idle" }],
    ["an idle action stays as it is", { status: "idle" }, { status: "idle" }],
  ];
  it.each(cases)("%s", (_l, action, expected) => {
    const next = setField({ ...initialEdit(), form, action }, "nickname", "B");
    expect(next.action).toEqual(expected);
    expect(next.form?.nickname).toBe("B");
  });

  it.each([
    ["nothing running", {}, false],
    ["a step running", { action: { status: "running", stage: "saving" } as Action }, true],
    ["a save", { saving: true }, true],
    ["a token refresh", { refreshing: true }, true],
    ["a delete alone", { deleting: true }, false],
  ])("busy with %s: %s", (_l, over: Partial<EditState>, expected) => expect(busy({ ...initialEdit(), ...over })).toBe(expected));
});

describe("edit flow", () => {
  function setup(connections: Connection[], handlers: Record<string, Handler> = {}) {
    const list = [...connections];
    const b = fakeBackend(list, {
      update_connection: (a) => {
        const i = list.findIndex((c) => c.id === a.id);
        list[i] = { ...list[i], ...(a.input as object) };
        return list[i];
      },
      delete_connection: (a) => void list.splice(list.findIndex((c) => c.id === a.id), 1),
      ...handlers,
    });
    const toasts: [string, string, string | undefined][] = [];
    const loaded: string[] = [];
    const flow = new EditFlow({
      model: b.model,
      loadCatalog: async (id) => {
        loaded.push(id);
        return { tableCount: 23000 };
      },
      now: () => NOW,
      toast: (kind, title, description) => void toasts.push([kind, title, description]),
    });
    return { b, flow, list, toasts, loaded };
  }

  it("opening starts from the saved connection and its section; a connection that is gone does not open", async () => {
    const { b, flow } = setup([conn("a", { kind: "atp", atpSchema: "hr" })]);
    await b.model.refresh();
    flow.update((s) => ({ ...s, failure: "old", action: { status: "connected" } }));
    expect(flow.open({ id: "a", section: "instance" })).toBe(true);
    expect(flow.state).toMatchObject({ id: "a", section: "instance", failure: null, action: { status: "idle" }, form: { kind: "atp", atpSchema: "hr" } });
    expect(flow.open({ id: "gone", section: "general" })).toBe(false);
    expect(flow.state.id).toBe("a");
  });

  it("a test saves the form, makes a SQL connection active, checks it and shows it connected", async () => {
    const { b, flow, list } = setup([conn("a", { kind: "atp", atpSchema: "hr" })], { check_atp_connection: () => null });
    await b.model.refresh();
    flow.open({ id: "a", section: "general" });
    flow.update((s) => setField(s, "nickname", "Renamed"));
    expect(await flow.test()).toBeNull();
    expect(flow.state.action).toEqual({ status: "connected" });
    expect(list[0].nickname).toBe("Renamed");
    expect(b.sent("set_active_connection")).toEqual([{ id: "a" }]);
    expect(b.sent("check_atp_connection")).toEqual([{ connectionId: "a" }]);
  });

  it("a failed check answers and shows the status text with the back end's message", async () => {
    const { b, flow } = setup([conn("a", { kind: "atp", atpSchema: "hr" })], {
      check_atp_connection: () => { throw "ORDS call failed (401): nope"; },
    });
    await b.model.refresh();
    flow.open({ id: "a", section: "general" });
    const message = "Username or password rejected — Edit the connection and correct the username and password.\nORDS call failed (401): nope";
    expect(await flow.test()).toBe(message);
    expect(flow.state.action).toEqual({ status: "error", message });
  });

  it("an incomplete form is refused before anything is sent", async () => {
    const { b, flow } = setup([conn("a")]);
    await b.model.refresh();
    flow.open({ id: "a", section: "auth" });
    flow.update((s) => setField(s, "password", " "));
    const refused = "Username and Password are required for Username/Password auth.";
    expect(await flow.test()).toBe(refused);
    await flow.loadCatalog();
    await flow.createObjects();
    await flow.save(() => { throw new Error("closed"); });
    expect(flow.state).toMatchObject({ failure: refused, action: { status: "idle" }, saving: false });
    expect(b.sent("update_connection")).toHaveLength(0);
  });

  it("a token refresh signs in again even with a live token, and says so in a toast", async () => {
    const token = `x.${btoa(JSON.stringify({ exp: NOW / 1000 + 3600 }))}.y`;
    const { b, flow, toasts } = setup([conn("a", { authType: "sso", ssoToken: token, nickname: "Prod" })], {
      sso_refresh: () => ({ username: "u" }),
      execute_sql: () => ({}),
    });
    await b.model.refresh();
    flow.open({ id: "a", section: "auth" });
    await flow.test();
    expect(b.sent("sso_refresh")).toEqual([]);
    await flow.refreshToken();
    expect(b.sent("sso_refresh")).toEqual([{ connectionId: "a" }]);
    expect(toasts).toEqual([["success", "Token refreshed", "Prod"]]);
    expect(flow.state).toMatchObject({ refreshing: false, action: { status: "connected" } });
  });

  it("a token refresh that fails says why in a toast and ends the refresh", async () => {
    const { b, flow, toasts } = setup([conn("a", { authType: "sso" })], {
      sso_refresh: () => { throw "no session"; },
      sso_login: () => { throw "sign-in window closed"; },
    });
    await b.model.refresh();
    flow.open({ id: "a", section: "auth" });
    await flow.refreshToken();
    expect(toasts).toEqual([["error", "Couldn't refresh the token", "sign-in window closed"]]);
    expect(flow.state).toMatchObject({ refreshing: false, action: { status: "error", message: "sign-in window closed" } });
  });

  it("the catalog loads only once the connection answers, and the summary names the saved connection", async () => {
    const { b, flow, loaded } = setup([conn("a", { nickname: "Prod" })], { execute_sql: () => ({}) });
    await b.model.refresh();
    flow.open({ id: "a", section: "instance" });
    await flow.loadCatalog();
    expect(loaded).toEqual(["a"]);
    expect(flow.state.action).toEqual({
      status: "metadata",
      summary: `Loaded ${(23000).toLocaleString()} tables from Prod. Query hints now use this instance.`,
    });
  });

  it("the catalog is not loaded from a connection that does not answer", async () => {
    const { b, flow, loaded } = setup([conn("a")], { execute_sql: () => { throw "Connection refused"; } });
    await b.model.refresh();
    flow.open({ id: "a", section: "instance" });
    await flow.loadCatalog();
    expect(loaded).toEqual([]);
    expect(flow.state.action).toMatchObject({ status: "error" });
    expect((flow.state.action as { message: string }).message).toMatch(/^Can't load metadata — /);
  });

  it("creating the objects reports what was made and where", async () => {
    const { b, flow } = setup([conn("a")], {
      ensure_pelloria_objects: () => ({ folder: "/~u/Pelloria", dm: { existed: true, created: false }, report: { existed: false, created: true } }),
      execute_sql: () => ({}),
    });
    await b.model.refresh();
    flow.open({ id: "a", section: "instance" });
    await flow.createObjects();
    expect(flow.state.action).toEqual({
      status: "objects",
      summary: "PelloriaReport.xdo created, PelloriaDM.xdm already present — in /~u/Pelloria.",
    });
  });

  it.each([
    ["save", (f: EditFlow, closed: () => void) => f.save(closed), "update_connection", "saving"],
    ["delete", (f: EditFlow, closed: () => void) => f.remove(closed), "delete_connection", "deleting"],
  ] as const)("%s closes the dialog when it works and keeps it open with the failure when not", async (_l, run, command, flag) => {
    const ok = setup([conn("a")]);
    await ok.b.model.refresh();
    ok.flow.open({ id: "a", section: "general" });
    let closed = 0;
    await run(ok.flow, () => void closed++);
    expect(closed).toBe(1);
    expect(ok.flow.state[flag]).toBe(false);

    const failing = setup([conn("a")], { [command]: () => { throw "database is locked"; } });
    await failing.b.model.refresh();
    failing.flow.open({ id: "a", section: "general" });
    await run(failing.flow, () => void closed++);
    expect(closed).toBe(1);
    expect(failing.flow.state).toMatchObject({ failure: "database is locked", [flag]: false });
  });
});
