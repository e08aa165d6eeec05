import { describe, expect, it } from "vitest";
import { isTokenValid, tokenExpiry, tokenState } from "./token";
import type { Connection } from "./types";

const b64url = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s))).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
const jwtOf = (claims: string) => `eyJhbGciOiJub25lIn0.${b64url(claims)}.sig`;

describe("tokenExpiry", () => {
  const cases: [string, string, number | null][] = [
    ["a plain exp", jwtOf('{"exp":1900000000}'), 1900000000],
    ["a fractional exp", jwtOf('{"exp":1900000000.5}'), 1900000000.5],
    ["base64url characters and no padding", jwtOf('{"sub":"ü?>>","exp":42}'), 42],
    ["one piece only", "opaque-cookie-value", null],
    ["exp as text", jwtOf('{"exp":"1900000000"}'), null],
    ["no exp", jwtOf('{"sub":"x"}'), null],
    ["a JSON array", jwtOf("[1,2]"), null],
    ["not JSON", jwtOf("not json"), null],
    ["not base64", "a.!!!.b", null],
    ["bytes that are not UTF-8", `a.${btoa("\xff\xfe{}")}.b`, null],
  ];
  it.each(cases)("%s", (_l, token, expected) => expect(tokenExpiry(token)).toBe(expected));
});

describe("token validity with its 60 s slack", () => {
  const now = 1_900_000_000_000;
  const cases: [string, string | null, boolean][] = [
    ["no token", null, false],
    ["empty token", "", false],
    ["exactly 60 s left", jwtOf(`{"exp":${now / 1000 + 60}}`), false],
    ["61 s left", jwtOf(`{"exp":${now / 1000 + 61}}`), true],
    ["already expired", jwtOf(`{"exp":${now / 1000 - 5}}`), false],
    ["unreadable expiry", "opaque", true],
  ];
  it.each(cases)("%s", (_l, token, expected) => expect(isTokenValid(token, now)).toBe(expected));
});

describe("tokenState", () => {
  const now = new Date(2030, 4, 10, 9, 0).getTime();
  const c = (kind: string, ssoToken: string | null): Connection => ({
    id: "a", nickname: "n", baseUrl: "", username: "", password: "", authType: "sso", ssoToken, ssoFetchedAt: null,
    mcpData: false, mcpBip: false, mcpOic: false, mcpAtp: false, kind,
  });
  const at = (d: Date) => jwtOf(`{"exp":${d.getTime() / 1000}}`);
  it.each([
    ["none", c("fusion", null), { state: "none" }],
    ["opaque session", c("oic", "cookie"), { state: "valid", until: null }],
    ["expired", c("fusion", at(new Date(2030, 4, 10, 8, 0))), { state: "expired" }],
    ["unreadable", c("fusion", "opaque"), { state: "valid", until: null }],
    ["today", c("fusion", at(new Date(2030, 4, 10, 17, 5))), { state: "valid", until: "17:05" }],
    ["another day", c("fusion", at(new Date(2030, 4, 11, 7, 30))), { state: "valid", until: "11 May 07:30" }],
  ])("%s", (_l, conn, expected) => expect(tokenState(conn, now, "en-GB")).toEqual(expected));
});
