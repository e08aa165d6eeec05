// Sign-in tokens seen from the page: the expiry a Fusion token carries, and whether it is still good.
import { kindSpec } from "./kinds";
import type { Connection } from "./types";

/** Seconds before its expiry from which a token no longer counts as valid. */
export const EXPIRY_SLACK_S = 60;

/** The `exp` of a JSON Web Token in seconds since the epoch, or null when it cannot be read. */
export function tokenExpiry(token: string): number | null {
  const pieces = token.split(".");
  if (pieces.length < 2) return null;
  try {
    let b64 = pieces[1].replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4 !== 0) b64 += "=";
    const bin = atob(b64);
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const claims: unknown = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    if (claims === null || typeof claims !== "object" || Array.isArray(claims)) return null;
    const exp = (claims as Record<string, unknown>).exp;
    return typeof exp === "number" && Number.isFinite(exp) ? exp : null;
  } catch {
    return null;
  }
}

/** A present token is valid unless its readable expiry is within the slack of now. */
export function isTokenValid(token: string | null | undefined, nowMs: number): boolean {
  if (!token) return false;
  const exp = tokenExpiry(token);
  return exp === null || exp - EXPIRY_SLACK_S > nowMs / 1000;
}

export function needsLogin(c: Connection, nowMs: number = Date.now()): boolean {
  if (c.authType !== "sso") return false;
  if (kindSpec(c.kind).opaqueSession) return !c.ssoToken;
  return !isTokenValid(c.ssoToken, nowMs);
}

// The back end signs in with the stored token only for "sso"; every other method is Username/Password.
export function needsCredentials(c: Connection): boolean {
  return c.authType !== "sso" && (c.username.trim() === "" || c.password.trim() === "");
}

export type TokenState = { state: "none" } | { state: "expired" } | { state: "valid"; until: string | null };

/** The token state of a single sign-on connection, with the expiry written for the person. */
export function tokenState(c: Connection, nowMs: number = Date.now(), locale?: string): TokenState {
  if (!c.ssoToken) return { state: "none" };
  if (kindSpec(c.kind).opaqueSession) return { state: "valid", until: null };
  if (!isTokenValid(c.ssoToken, nowMs)) return { state: "expired" };
  const exp = tokenExpiry(c.ssoToken);
  if (exp === null) return { state: "valid", until: null };
  return { state: "valid", until: expiryText(exp * 1000, nowMs, locale) };
}

export function expiryText(expMs: number, nowMs: number, locale?: string): string {
  const at = new Date(expMs);
  const time = at.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  if (at.toDateString() === new Date(nowMs).toDateString()) return time;
  return `${at.toLocaleDateString(locale, { day: "numeric", month: "short" })} ${time}`;
}

/** The line under a single sign-on status: the token's expiry, or the cookie note. */
export function tokenText(t: TokenState): string | null {
  if (t.state !== "valid") return null;
  return t.until
    ? `Token valid until ${t.until}.`
    : "Session cookie with no readable expiry. Refresh it if requests are rejected.";
}
