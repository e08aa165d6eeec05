import { describe, expect, it } from "vitest";
import { conn, fakeBackend, type Handler } from "./fakeBackend";
import { connectAllSummary, reachChanged } from "./model";
import type { Connection, ConnectionInput } from "./types";

describe("probe", () => {
  const cases: [string, Connection, string, Handler, string, string[]][] = [
    ["ATP check", conn("a", { kind: "atp" }), "check_atp_connection", () => null, "connected", ["a:checking", "a:connected"]],
    ["OIC check", conn("o", { kind: "oic" }), "check_oic_connection", () => null, "connected", ["o:checking", "o:connected"]],
    ["Fusion runs select 1", conn("f"), "execute_sql", () => ({}), "connected", ["f:checking", "f:connected"]],
    ["an unknown kind runs select 1", conn("u", { kind: "weird" }), "execute_sql", () => ({}), "connected",
      ["u:checking", "u:connected"]],
    ["a refusal", conn("a", { kind: "atp" }), "check_atp_connection",
      () => { throw "ORDS call failed (401): no"; }, "error", ["a:checking", "a:error"]],
  ];
  it.each(cases)("%s", async (_l, c, command, handler, expected, reports) => {
    const b = fakeBackend([c], { [command]: handler });
    await b.model.refresh();
    expect((await b.model.probe(c.id)).kind).toBe(expected);
    expect(b.sent(command)).toHaveLength(1);
    expect(b.reports()).toEqual(reports);
  });

  it("sends select 1 from dual with no parameters and the connection's id", async () => {
    const b = fakeBackend([conn("f")], { execute_sql: () => ({}) });
    await b.model.refresh();
    await b.model.probe("f", { silent: true });
    expect(b.sent("execute_sql")).toEqual([{ sql: "select 1 from dual", params: [], connectionId: "f" }]);
    expect(b.reports()).toEqual(["f:connected"]);
  });

  it("answers needs-credentials without a command or a report", async () => {
    const b = fakeBackend([conn("f", { password: " " })]);
    await b.model.refresh();
    expect(await b.model.probe("f")).toEqual({ kind: "needs-credentials" });
    expect(b.calls.map(([n]) => n)).toEqual(["list_connections"]);
  });
});

describe("noteQueryOutcome", () => {
  it("updates the connection the query ran on, not the one active when the answer arrives", async () => {
    const b = fakeBackend([conn("a", { kind: "atp" }), conn("b", { kind: "atp" })], {}, "b");
    await b.model.refresh();
    b.model.noteQueryOutcome("a", { ok: false, message: "Request failed: refused" });
    expect(b.model.statusFor("a")).toMatchObject({ kind: "error", reason: "unreachable" });
    expect(b.model.statusFor("b")).toEqual({ kind: "unknown" });
  });

  it.each([
    ["a database error keeps it connected", "ORA-00942: table or view does not exist", "connected"],
    ["an empty query leaves the status alone", "Cannot execute an empty query.", "checking"],
  ])("%s", async (_l, message, expected) => {
    const b = fakeBackend([conn("a")], {}, "a");
    await b.model.refresh();
    b.model.setStatus("a", { kind: "checking" });
    b.model.noteQueryOutcome("a", { ok: false, message });
    expect(b.model.statusFor("a").kind).toBe(expected);
  });
});

describe("update", () => {
  const input = (c: Connection, over: Partial<ConnectionInput> = {}): ConnectionInput => ({
    nickname: c.nickname, baseUrl: c.baseUrl, username: c.username, password: c.password, authType: "basic",
    mcpData: c.mcpData, mcpBip: c.mcpBip, mcpOic: c.mcpOic, mcpAtp: c.mcpAtp, atpSchema: "", allowInvalidCerts: false,
    kind: "fusion", ...over,
  });
  const c = conn("a");
  it.each([
    ["nickname", { nickname: "Other" }, false],
    ["role flag", { mcpData: true }, false],
    ["URL with blanks around", { baseUrl: " https://x " }, false],
    ["URL", { baseUrl: "https://y" }, true],
    ["kind", { kind: "atp" as const }, true],
    ["sign-in method", { authType: "sso" as const }, true],
    ["schema", { atpSchema: "HR" }, true],
    ["certificate trust", { allowInvalidCerts: true }, true],
    ["password", { password: "q" }, true],
    ["password under SSO", { authType: "sso" as const, password: "q" }, true],
  ])("a changed %s resets the status: %s", async (_l, over, resets) => {
    expect(reachChanged(c, input(c, over))).toBe(resets);
    const b = fakeBackend([c], { update_connection: () => c });
    await b.model.refresh();
    b.model.setStatus("a", { kind: "connected" });
    await b.model.update("a", input(c, over));
    expect(b.model.statusFor("a").kind).toBe(resets ? "unknown" : "connected");
  });
});

describe("createObjects", () => {
  const ensure = (created: boolean) => () => ({
    folder: "/~u/Pelloria", dm: { existed: !created, created }, report: { existed: true, created: false },
  });
  it("probes once when both objects already existed", async () => {
    const b = fakeBackend([conn("f")], {
      ensure_pelloria_objects: ensure(false),
      execute_sql: () => { throw "Report definition not found"; },
    });
    await b.model.refresh();
    await b.model.createObjects("f");
    expect(b.sent("execute_sql")).toHaveLength(1);
  });

  it("probes again while the new objects are not found, six probes at most", async () => {
    const b = fakeBackend([conn("f")], {
      ensure_pelloria_objects: ensure(true),
      execute_sql: () => { throw "Report definition not found"; },
    });
    await b.model.refresh();
    await b.model.createObjects("f");
    expect(b.sent("execute_sql")).toHaveLength(6);
    expect(b.sleeps).toEqual([1500, 1500, 1500, 1500, 1500]);
    expect(b.reports().filter((r) => r === "f:checking")).toHaveLength(1);
  });

  it("stops retrying once the objects answer", async () => {
    let n = 0;
    const b = fakeBackend([conn("f")], {
      ensure_pelloria_objects: ensure(true),
      execute_sql: () => { if (++n < 3) throw "Report definition not found"; return {}; },
    });
    await b.model.refresh();
    await b.model.createObjects("f");
    expect(n).toBe(3);
    expect(b.model.statusFor("f").kind).toBe("connected");
  });

  it("passes the install's failure on and probes nothing", async () => {
    const b = fakeBackend([conn("f")], { ensure_pelloria_objects: () => { throw "Request failed: down"; } });
    await b.model.refresh();
    await expect(b.model.createObjects("f")).rejects.toThrow("Request failed: down");
    expect(b.sent("execute_sql")).toHaveLength(0);
  });
});

describe("login", () => {
  const sso = conn("s", { authType: "sso" });
  it("tries the silent refresh first and opens no window when it works", async () => {
    const b = fakeBackend([sso], { sso_refresh: () => ({ token: "t" }), execute_sql: () => ({}) });
    await b.model.refresh();
    expect(await b.model.login("s")).toEqual({ token: "t" });
    expect(b.sent("sso_login")).toHaveLength(0);
    expect(b.sent("execute_sql")).toHaveLength(1);
  });

  it("falls back to the window, and a failure there leaves the status", async () => {
    const b = fakeBackend([sso], {
      sso_refresh: () => { throw "SSO session expired"; },
      sso_login: () => { throw "Login window closed before completing"; },
    });
    await b.model.refresh();
    await expect(b.model.login("s")).rejects.toThrow("Login window closed before completing");
    expect(b.reports()).toEqual([]);
  });
});

describe("activate", () => {
  it("never makes an Integration Cloud connection active", async () => {
    const b = fakeBackend([conn("o", { kind: "oic" })], { check_oic_connection: () => null });
    await b.model.refresh();
    await b.model.activate("o");
    expect(b.sent("set_active_connection")).toHaveLength(0);
    expect(b.sent("check_oic_connection")).toHaveLength(1);
  });

  it("shows a toast when the sign-in fails", async () => {
    const b = fakeBackend([conn("s", { authType: "sso" })], {
      sso_refresh: () => { throw "SSO session expired"; },
      sso_login: () => { throw "Login window closed before completing"; },
    });
    await b.model.refresh();
    await b.model.activate("s");
    expect(b.sent("set_active_connection")).toEqual([{ id: "s" }]);
    expect(b.toasts).toEqual([["error", "SSO login didn't complete", "Login window closed before completing"]]);
  });
});

describe("Connect all", () => {
  /** A back end whose checks wait until released, to count the workers running at once. */
  function gated(n: number) {
    const list = Array.from({ length: n }, (_, i) => conn(`c${i}`, { kind: "atp" }));
    let running = 0;
    let peak = 0;
    const waiting: (() => void)[] = [];
    const b = fakeBackend(list, {
      check_atp_connection: () => {
        running++;
        peak = Math.max(peak, running);
        return new Promise<null>((resolve) => waiting.push(() => { running--; resolve(null); }));
      },
    });
    const releaseAll = async () => {
      for (let i = 0; i < 50; i++) {
        await new Promise((r) => setTimeout(r, 0));
        while (waiting.length) waiting.shift()!();
      }
    };
    return { b, peak: () => peak, releaseAll, waiting };
  }

  it.each([[2, 2], [10, 3]])("over %i connections runs %i workers", async (n, workers) => {
    const g = gated(n);
    const run = g.b.model.connectAll();
    await g.releaseAll();
    await run;
    expect(g.peak()).toBe(workers);
    expect(g.b.sent("check_atp_connection")).toHaveLength(n);
    expect(g.b.toasts).toEqual([["success", `${n} connected`, undefined]]);
    expect(g.b.model.snapshot().bulk).toBeNull();
  });

  it("after a stop finishes the taken connections and counts the rest as not tried", async () => {
    const g = gated(10);
    const run = g.b.model.connectAll();
    for (let i = 0; i < 5 && g.waiting.length < 3; i++) await new Promise((r) => setTimeout(r, 0));
    expect(g.b.model.snapshot().bulk).toEqual({ done: 0, total: 10 });
    g.b.model.stopConnectAll();
    await g.releaseAll();
    await run;
    expect(g.b.toasts).toEqual([["warning", "3 connected, 7 not tried", ""]]);
  });

  it("refuses a second run while one runs", async () => {
    const g = gated(1);
    const first = g.b.model.connectAll();
    await g.b.model.connectAll();
    await g.releaseAll();
    await first;
    expect(g.b.sent("check_atp_connection")).toHaveLength(1);
  });

  it("signs in silently only, and counts each kind of result", async () => {
    const b = fakeBackend(
      [
        conn("ok", { kind: "atp" }),
        conn("sso", { authType: "sso" }),
        conn("nocred", { password: "" }),
        conn("bad", { kind: "atp", nickname: "Bad" }),
      ],
      {
        check_atp_connection: (a) => { if (a.connectionId === "bad") throw "Request failed: x"; return null; },
        sso_refresh: () => { throw "SSO session expired"; },
      },
    );
    await b.model.connectAll();
    expect(b.sent("sso_login")).toHaveLength(0);
    expect(b.toasts).toEqual([
      ["warning", "1 connected, 1 need sign-in, 1 need credentials, 1 failed",
        "Need sign-in: SSO\nNeed credentials: NOCRED\nFailed: Bad"],
    ]);
    expect(b.model.statusFor("sso").kind).toBe("needs-login");
    expect(b.reports()).toContain("sso:unknown");
  });
});

describe("connectAllSummary", () => {
  it("lists five names and the number of further ones", () => {
    const names = ["a", "b", "c", "d", "e", "f", "g"];
    expect(connectAllSummary({ connected: 0, needLogin: names, needCredentials: [], failed: [], started: 7 }, 7)).toEqual({
      kind: "warning",
      title: "0 connected, 7 need sign-in",
      description: "Need sign-in: a, b, c, d, e, +2 more",
    });
  });
});
