// Failure classes of back-end messages, connection statuses and their texts, and why a query cannot run.
import { kindSpec } from "./kinds";
import { needsCredentials, needsLogin } from "./token";
import type { Connection, ConnectionStatus, ErrorReason, FailureClass } from "./types";

const startsWithAny = (t: string, openings: string[]) => openings.some((o) => t.startsWith(o));
const containsAny = (l: string, fragments: string[]) => fragments.some((f) => l.includes(f));
const CALL_FAILED = /^(?:SOAP|OIC|ORDS) call failed \(/;
const callFailedWith = (t: string, statuses: string) => new RegExp(`${CALL_FAILED.source}(?:${statuses})\\b`).test(t);

/** The class of a back-end failure text; the first matching rule decides. */
export function classifyFailure(message: string, authType: string = "basic"): FailureClass {
  const t = message.trim();
  const l = t.toLowerCase();
  if (startsWithAny(t, ["Cannot execute an empty query", "Query too large", "Failed to build HTTP client"])) return "local";
  if (containsAny(l, ["hasn't logged in yet", "token expired", "token has expired"])) return "needs-login";
  if (containsAny(l, ["access soap", "accessdeniedexception"])) return "soap-denied";
  if (
    callFailedWith(t, "401|403") ||
    containsAny(l, [
      "invalid username", "unauthorized", "not authorized", "access denied", "authentication failed", "invalid credentials",
    ])
  )
    return authType === "sso" ? "needs-login" : "credentials";
  if (containsAny(l, ["report definition not found", "data model definition not found"])) return "objects-missing";
  if (l.includes("does not have permission to run the report")) return "no-permission";
  if (l.includes("not in the pelloria format")) return "objects-broken";
  if (startsWithAny(t, ["Request failed:", "Server redirected", "Failed to read response body"]) || callFailedWith(t, "404|502|503|504"))
    return "unreachable";
  if (
    CALL_FAILED.test(t) ||
    startsWithAny(t, ["ORDS ran, but the database refused", "No active connection", "Active connection no longer exists"])
  )
    return "connection";
  return "query";
}

/** A class that is the connection's fault rather than the statement's. */
export const isConnectionProblem = (c: FailureClass | null | undefined) => !!c && c !== "local" && c !== "query";

export const FAILURE_TEXTS: Record<ErrorReason, { title: string; hint: string | null }> = {
  unreachable: { title: "Can't reach the server", hint: "Check the Base URL and your network connection." },
  credentials: { title: "Username or password rejected", hint: "Edit the connection and correct the username and password." },
  "objects-missing": { title: "Pelloria objects not installed", hint: "Edit the connection and press Create objects." },
  "no-permission": {
    title: "No permission to run reports",
    hint: "The account signs in but isn't allowed to run BI Publisher reports on this instance — ask for the BI Publisher role.",
  },
  "soap-denied": {
    title: "SOAP access denied by the instance",
    hint: "The instance refuses SOAP calls that don't come through its allowed network — usually the VPN is down. Restore the VPN, then click the connection to check again.",
  },
  "objects-broken": {
    title: "Pelloria objects damaged or replaced",
    hint: "Remove PelloriaReport.xdo and PelloriaDM.xdm from your Pelloria catalog folder, then edit the connection and press Create objects.",
  },
  connection: { title: "Connection failed", hint: null },
};

const STATUS_TEXTS = {
  unknown: { label: "Not checked", hint: "Rest the cursor on the connection, or click it, to check it." },
  checking: { label: "Checking…", hint: null },
  connected: { label: "Connected", hint: null },
  "needs-login": { label: "Needs login", hint: "Log in with SSO from the connections dialog." },
  "needs-credentials": { label: "Needs credentials", hint: "Edit the connection and enter your username and password." },
} as const;

export function statusLabel(s: ConnectionStatus): string {
  return s.kind === "error" ? FAILURE_TEXTS[s.reason].title : STATUS_TEXTS[s.kind].label;
}

export function statusHint(s: ConnectionStatus): string | null {
  return s.kind === "error" ? FAILURE_TEXTS[s.reason].hint : STATUS_TEXTS[s.kind].hint;
}

export function fullStatusText(s: ConnectionStatus): string {
  const hint = statusHint(s);
  return hint ? `${statusLabel(s)} — ${hint}` : statusLabel(s);
}

/** The text a dialog shows for a check that did not connect: the full status text, then the message. */
export const notConnectedText = (s: ConnectionStatus) =>
  s.kind === "error" ? `${fullStatusText(s)}\n${s.message}` : fullStatusText(s);

export type Outcome = { ok: true } | { ok: false; message: string };

/**
 * The status an outcome gives a connection, or null to leave it as it is. A probe that the statement itself failed
 * means the Pelloria objects misbehave on Fusion; the other kinds have none, so there it is a failed connection.
 */
export function statusFromOutcome(
  outcome: Outcome,
  authType: string,
  mode: "query" | "probe",
  kind?: string,
): ConnectionStatus | null {
  if (outcome.ok) return { kind: "connected" };
  const cls = classifyFailure(outcome.message, authType);
  switch (cls) {
    case "local":
      return mode === "probe" ? { kind: "error", reason: "connection", message: outcome.message } : null;
    case "query":
      if (mode === "query") return { kind: "connected" };
      return {
        kind: "error",
        reason: kindSpec(kind).hasCatalogObjects ? "objects-broken" : "connection",
        message: outcome.message,
      };
    case "needs-login":
      return { kind: "needs-login" };
    default:
      return { kind: "error", reason: cls, message: outcome.message };
  }
}

/** The status shown for a connection: sign-in and credential needs first, then what was found out. */
export function deriveStatus(
  c: Connection | null | undefined,
  entry: ConnectionStatus | undefined,
  nowMs: number = Date.now(),
): ConnectionStatus {
  if (!c) return { kind: "unknown" };
  if (needsLogin(c, nowMs)) return { kind: "needs-login" };
  if (needsCredentials(c)) return { kind: "needs-credentials" };
  return entry ?? { kind: "unknown" };
}

/** Why the editor may not run a query now, or null. */
export function runBlockedReason(active: Connection | null, status: ConnectionStatus): string | null {
  if (!active) return "No connection selected";
  const k = kindSpec(active.kind);
  if (!k.runsSql) return `${active.nickname}: ${k.label} connections don't run SQL`;
  if (status.kind === "connected") return null;
  return `${active.nickname}: ${fullStatusText(status)}`;
}
