import { describe, expect, it } from "vitest";
import {
  classifyFailure, deriveStatus, fullStatusText, isConnectionProblem, runBlockedReason, statusFromOutcome,
} from "./status";
import type { Connection } from "./types";

const conn = (over: Partial<Connection> = {}): Connection => ({
  id: "c1", nickname: "Prod", baseUrl: "https://x", username: "u", password: "p", authType: "basic", ssoToken: null,
  ssoFetchedAt: null, mcpData: false, mcpBip: false, mcpOic: false, mcpAtp: false, kind: "fusion", ...over,
});

describe("classifyFailure", () => {
  // Texts as the back end writes them; one row per rule and per fragment.
  const cases: [string, string, string][] = [
    ["Cannot execute an empty query.", "basic", "local"],
    ["Query too large (max ~70KB)", "basic", "local"],
    ["Failed to build HTTP client: no TLS backend", "basic", "local"],
    ["This connection uses SSO but hasn't logged in yet — click Login in Connections.", "sso", "needs-login"],
    ["This connection uses SSO but hasn't logged in yet.", "basic", "needs-login"],
    ["Security token expired", "basic", "needs-login"],
    ["The Token Has Expired", "basic", "needs-login"],
    ["SOAP call failed (500 Internal Server Error). Response:\n<faultstring>Cannot access SOAP here</faultstring>", "basic", "soap-denied"],
    ["SOAP call failed (403 Forbidden). Response:\noracle.xdo.AccessDeniedException: nope", "basic", "soap-denied"],
    ["SOAP call failed (401 Unauthorized). Response:\n", "basic", "credentials"],
    ["SOAP call failed (401 Unauthorized). Response:\n", "sso", "needs-login"],
    ["ORDS call failed (401): {\"code\":\"Unauthorized\"}", "basic", "credentials"],
    ["OIC call failed (403): forbidden", "basic", "credentials"],
    ["ORDS call failed (403): forbidden", "sso", "needs-login"],
    ["Invalid username or password", "basic", "credentials"],
    ["oracle.xdo.webservice.exception: UNAUTHORIZED", "basic", "credentials"],
    ["User is not authorized for this", "basic", "credentials"],
    ["Access Denied", "basic", "credentials"],
    ["Authentication failed for user", "basic", "credentials"],
    ["invalid credentials supplied", "sso", "needs-login"],
    ["PublicReportService::executeReport failure: Report definition not found: /~u/Pelloria/PelloriaReport.xdo", "basic", "objects-missing"],
    ["Data model definition not found : /~u/Pelloria/PelloriaDM.xdm", "basic", "objects-missing"],
    ["User u does not have permission to run the report", "basic", "no-permission"],
    ["Report answered, but not in the Pelloria format (no __OSAASCOLSET__ in the output) — the data model at this path is not Brindlewick's PelloriaDM.", "basic", "objects-broken"],
    ["Request failed: Couldn't connect to server", "basic", "unreachable"],
    ["  Request failed: Timeout was reached  ", "basic", "unreachable"],
    ["Server redirected (302 Found) instead of answering — location: Some(\"https://idp\")", "basic", "unreachable"],
    ["Server redirected (302 Found) instead of answering", "basic", "unreachable"],
    ["Failed to read response body: truncated", "basic", "unreachable"],
    ["ORDS call failed (404): <html>not here</html>", "basic", "unreachable"],
    ["SOAP call failed (502 Bad Gateway). Response:\n", "basic", "unreachable"],
    ["OIC call failed (503): busy", "basic", "unreachable"],
    ["ORDS call failed (504): slow", "basic", "unreachable"],
    ["SOAP call failed (500 Internal Server Error). Response:\nboom", "basic", "connection"],
    ["SOAP call failed (4010 Whatever). Response:\n", "basic", "connection"],
    ["ORDS call failed (4040): odd", "basic", "connection"],
    ["ORDS ran, but the database refused the statement — ORA-00942: table or view does not exist", "basic", "connection"],
    ["OIC call failed (500): oops", "basic", "connection"],
    ["ORDS call failed (500): oops", "basic", "connection"],
    ["No active connection — set one up in Connections.", "basic", "connection"],
    ["Active connection no longer exists — pick another in Connections.", "basic", "connection"],
    ["ORA-00942: table or view does not exist", "basic", "query"],
    ["request failed: lower-case opening is not the back end's", "basic", "query"],
    ["Connection not found", "basic", "query"],
  ];
  it.each(cases)("%s (%s) is %s", (message, authType, expected) => {
    expect(classifyFailure(message, authType)).toBe(expected);
  });

  it("defaults to Username/Password", () => {
    expect(classifyFailure("ORDS call failed (401): no")).toBe("credentials");
  });

  it.each([
    [null, false], ["local", false], ["query", false], ["unreachable", true], ["needs-login", true],
  ] as const)("connection problem of %s is %s", (cls, expected) => {
    expect(isConnectionProblem(cls)).toBe(expected);
  });
});

describe("statusFromOutcome", () => {
  const fail = (message: string) => ({ ok: false as const, message });
  const cases: [string, ReturnType<typeof fail> | { ok: true }, string, "query" | "probe", string, unknown][] = [
    ["success", { ok: true }, "basic", "query", "fusion", { kind: "connected" }],
    ["local in a query keeps the status", fail("Cannot execute an empty query."), "basic", "query", "fusion", null],
    ["local in a probe", fail("Query too large (max ~70KB)"), "basic", "probe", "fusion",
      { kind: "error", reason: "connection", message: "Query too large (max ~70KB)" }],
    ["a database error in a query is connected", fail("ORA-00942: table or view does not exist"), "basic", "query", "fusion",
      { kind: "connected" }],
    ["a database error in a Fusion probe", fail("ORA-00942: table or view does not exist"), "basic", "probe", "fusion",
      { kind: "error", reason: "objects-broken", message: "ORA-00942: table or view does not exist" }],
    ["a database error in an ATP probe", fail("ORA-01017"), "basic", "probe", "atp",
      { kind: "error", reason: "connection", message: "ORA-01017" }],
    ["an unknown kind probes as Fusion", fail("ORA-1"), "basic", "probe", "mystery",
      { kind: "error", reason: "objects-broken", message: "ORA-1" }],
    ["401 with SSO", fail("SOAP call failed (401 Unauthorized). Response:\n"), "sso", "query", "fusion", { kind: "needs-login" }],
    ["401 with basic", fail("SOAP call failed (401 Unauthorized). Response:\n"), "basic", "probe", "fusion",
      { kind: "error", reason: "credentials", message: "SOAP call failed (401 Unauthorized). Response:\n" }],
    ["unreachable", fail("Request failed: x"), "basic", "query", "atp", { kind: "error", reason: "unreachable", message: "Request failed: x" }],
  ];
  it.each(cases)("%s", (_l, outcome, authType, mode, kind, expected) => {
    expect(statusFromOutcome(outcome, authType, mode, kind)).toEqual(expected);
  });
});

describe("derived status and the run's blocked reason", () => {
  const now = Date.UTC(2030, 0, 1) ;
  const jwt = (exp: number) => `h.${btoa(JSON.stringify({ exp })).replace(/=+$/, "")}.s`;
  const connected = { kind: "connected" } as const;
  const cases: [string, Connection | null, unknown, string][] = [
    ["missing connection", null, connected, "unknown"],
    ["SSO without token", conn({ authType: "sso", ssoToken: null }), connected, "needs-login"],
    ["SSO with expired token", conn({ authType: "sso", ssoToken: jwt(now / 1000 + 60) }), connected, "needs-login"],
    ["SSO with good token", conn({ authType: "sso", ssoToken: jwt(now / 1000 + 61) }), connected, "connected"],
    ["OIC cookie of any content", conn({ authType: "sso", kind: "oic", ssoToken: "cookie" }), undefined, "unknown"],
    ["blank password", conn({ password: "  " }), connected, "needs-credentials"],
    ["blank username", conn({ username: "" }), undefined, "needs-credentials"],
    ["no entry", conn(), undefined, "unknown"],
    ["entry", conn(), { kind: "checking" }, "checking"],
  ];
  it.each(cases)("%s", (_l, c, entry, expected) => {
    expect(deriveStatus(c, entry as never, now).kind).toBe(expected);
  });

  const reasons: [string, Connection | null, unknown, string | null][] = [
    ["no active connection", null, connected, "No connection selected"],
    ["Integration Cloud", conn({ kind: "oic", nickname: "Int" }), connected, "Int: Integration Cloud connections don't run SQL"],
    ["connected", conn(), connected, null],
    ["not checked", conn(), { kind: "unknown" }, "Prod: Not checked — Rest the cursor on the connection, or click it, to check it."],
    ["checking", conn(), { kind: "checking" }, "Prod: Checking…"],
    ["error", conn(), { kind: "error", reason: "unreachable", message: "Request failed: x" },
      "Prod: Can't reach the server — Check the Base URL and your network connection."],
    ["failed connection has no hint", conn(), { kind: "error", reason: "connection", message: "m" }, "Prod: Connection failed"],
  ];
  it.each(reasons)("%s", (_l, c, status, expected) => {
    expect(runBlockedReason(c, status as never)).toBe(expected);
  });

  it("writes the full status text of a reason without hint as its title alone", () => {
    expect(fullStatusText({ kind: "needs-login" })).toBe("Needs login — Log in with SSO from the connections dialog.");
  });
});
