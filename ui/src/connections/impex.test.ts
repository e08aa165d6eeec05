import { describe, expect, it } from "vitest";
import {
  credentialNote, exportButtonLabel, exportFileName, exportToastTitle, groupByKind, importButtonLabel, importSummary,
  importToast, planCounts, type ImportOutcome, type PlannedItem,
} from "./impex";
import type { Connection } from "./types";

const item = (outcome: ImportOutcome, authType = "sso"): PlannedItem => ({
  nickname: "A", finalNickname: outcome === "invalid" ? "" : "A", kind: "fusion", baseUrl: "https://a", authType, outcome,
  reason: null,
});

describe("import plan", () => {
  it.each<[string, ImportOutcome[], string, string]>([
    ["two new, one duplicate", ["new", "new", "duplicate"], "2 will be added, 1 already there.", "Import 2"],
    ["only a duplicate", ["duplicate"], "Nothing to add, 1 already there.", "Import"],
    ["new, renamed, invalid", ["new", "renamed", "invalid"], "2 will be added, 1 unusable.", "Import 2"],
    ["everything", ["renamed", "duplicate", "duplicate", "invalid"], "1 will be added, 2 already there, 1 unusable.", "Import 1"],
    ["empty file", [], "Nothing to add.", "Import"],
  ])("%s", (_, outcomes, summary, button) => {
    const counts = planCounts(outcomes.map((o) => item(o)));
    expect(importSummary(counts)).toBe(summary);
    expect(importButtonLabel(counts.add)).toBe(button);
  });

  const BASIC =
    "Nothing is checked on import. Username-and-password connections arrive without credentials; enter your own on first use. Single sign-on ones sign you in as yourself.";
  const SSO = "Nothing is checked on import. Single sign-on connections sign you in as yourself the first time you use them.";
  it.each<[string, PlannedItem[], string]>([
    ["a new basic one", [item("new", "basic"), item("new")], BASIC],
    ["a renamed basic one", [item("renamed", "basic")], BASIC],
    ["basic only among duplicates and invalid", [item("new"), item("duplicate", "basic"), item("invalid", "basic")], SSO],
    ["single sign-on only", [item("new"), item("renamed")], SSO],
  ])("credential note: %s", (_, plan, note) => expect(credentialNote(plan)).toBe(note));
});

describe("toasts, labels and the file name", () => {
  it.each([
    [{ added: 1, renamed: 0, skipped: 0, invalid: 0 }, { title: "Imported 1 connection" }],
    [{ added: 3, renamed: 1, skipped: 2, invalid: 0 }, { title: "Imported 3 connections", description: "2 already there" }],
    [{ added: 0, renamed: 0, skipped: 0, invalid: 4 }, { title: "Imported 0 connections", description: "4 unusable" }],
    [{ added: 2, renamed: 0, skipped: 1, invalid: 1 }, { title: "Imported 2 connections", description: "1 already there, 1 unusable" }],
  ])("import report %j", (report, toast) => expect(importToast(report)).toEqual(toast));

  it.each([[1, "Exported 1 connection"], [0, "Exported 0 connections"], [5, "Exported 5 connections"]])(
    "export of %d",
    (n, title) => expect(exportToastTitle(n)).toBe(title),
  );

  it.each([[0, "Export …"], [1, "Export 1…"], [12, "Export 12…"]])("export button with %d chosen", (n, label) =>
    expect(exportButtonLabel(n)).toBe(label),
  );

  it("proposes the local date", () => {
    expect(exportFileName(new Date(2026, 2, 5, 23, 59))).toBe("pelloria-connections-2026-03-05.json");
    expect(exportFileName(new Date(2026, 11, 31, 0, 0))).toBe("pelloria-connections-2026-12-31.json");
  });

  it("groups by kind in the kind table's order; no kind counts as Fusion", () => {
    const c = (id: string, kind?: string) => ({ id, nickname: id, kind }) as Connection;
    const groups = groupByKind([c("adb", "atp"), c("f1"), c("oic", "oic"), c("f2", "fusion")]);
    expect(groups.map((g) => [g.label, g.members.map((m) => m.id)])).toEqual([
      ["Fusion", ["f1", "f2"]],
      ["Integration Cloud", ["oic"]],
      ["Autonomous Database", ["adb"]],
    ]);
  });
});
