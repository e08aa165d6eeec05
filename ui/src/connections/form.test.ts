import { describe, expect, it } from "vitest";
import { objectsSummary } from "./editing";
import { conn } from "./fakeBackend";
import { EMPTY_FORM, formComplete, formOf, validationError } from "./form";
import type { ConnectionInput } from "./types";

describe("the connection form", () => {
  const filled: ConnectionInput = { ...EMPTY_FORM, nickname: "P", baseUrl: "https://x", username: "u", password: "p" };
  it.each<[string, Partial<ConnectionInput>, string | null]>([
    ["a complete Username/Password form", {}, null],
    ["a blank nickname", { nickname: "  " }, "Nickname and Base URL are required."],
    ["a blank URL names the kind's URL label", { kind: "atp", baseUrl: "" }, "Nickname and ORDS Base URL are required."],
    ["the URL comes before the schema", { kind: "atp", baseUrl: " ", atpSchema: "" }, "Nickname and ORDS Base URL are required."],
    ["a blank schema", { kind: "atp", atpSchema: " " }, "Schema is required — it is part of the ORDS endpoint path."],
    ["the schema comes before the password", { kind: "atp", atpSchema: "", password: "" }, "Schema is required — it is part of the ORDS endpoint path."],
    ["a blank password", { password: " " }, "Username and Password are required for Username/Password auth."],
    ["single sign-on needs no username or password", { authType: "sso", username: "", password: "" }, null],
    ["Integration Cloud needs no schema", { kind: "oic", atpSchema: "" }, null],
  ])("%s", (_label, change, expected) => {
    const form = { ...filled, ...change };
    expect(validationError(form)).toBe(expected);
    expect(formComplete(form)).toBe(expected === null);
  });

  it("fills from a saved record, with defaults where the record lacks a field", () => {
    const saved = conn("c", { atpSchema: undefined, allowInvalidCerts: undefined, kind: undefined, mcpBip: true });
    expect(formOf(saved)).toEqual({
      nickname: "C", baseUrl: "https://x", username: "u", password: "p", authType: "basic", mcpData: false, mcpBip: true,
      mcpOic: false, mcpAtp: false, atpSchema: "", allowInvalidCerts: false, kind: "fusion",
    });
    expect(Object.keys(formOf(saved))).toHaveLength(12);
  });
});

describe("the objects summary", () => {
  it.each([
    [true, false, "PelloriaReport.xdo created, PelloriaDM.xdm already present — in /~u/Pelloria."],
    [false, true, "PelloriaReport.xdo already present, PelloriaDM.xdm created — in /~u/Pelloria."],
  ])("report created %s, data model created %s", (report, dm, expected) => {
    expect(
      objectsSummary({ folder: "/~u/Pelloria", report: { existed: !report, created: report }, dm: { existed: !dm, created: dm } }),
    ).toBe(expected);
  });
});
