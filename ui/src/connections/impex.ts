// The connection import and export dialogs' texts: the plan's counts and summary, the credential note, the toasts and
// the proposed file name.
import { KINDS, kindKey } from "./kinds";
import type { Connection } from "./types";

export type ImportOutcome = "new" | "renamed" | "duplicate" | "invalid";

export interface PlannedItem {
  nickname: string;
  finalNickname: string;
  kind: string;
  baseUrl: string;
  authType: string;
  outcome: ImportOutcome;
  reason: string | null;
}

export interface ImportReport {
  added: number;
  renamed: number;
  skipped: number;
  invalid: number;
}

export interface PlanCounts {
  add: number;
  duplicate: number;
  invalid: number;
}

export const CONNECTIONS_FILTER = { name: "Brindlewick connections", extensions: ["json"] };

const adds = (i: PlannedItem) => i.outcome === "new" || i.outcome === "renamed";

export function planCounts(plan: PlannedItem[]): PlanCounts {
  return {
    add: plan.filter(adds).length,
    duplicate: plan.filter((i) => i.outcome === "duplicate").length,
    invalid: plan.filter((i) => i.outcome === "invalid").length,
  };
}

export function importSummary({ add, duplicate, invalid }: PlanCounts): string {
  let text = add === 0 ? "Nothing to add" : `${add} will be added`;
  if (duplicate !== 0) text += `, ${duplicate} already there`;
  if (invalid !== 0) text += `, ${invalid} unusable`;
  return `${text}.`;
}

export function credentialNote(plan: PlannedItem[]): string {
  return plan.some((i) => adds(i) && i.authType === "basic")
    ? "Nothing is checked on import. Username-and-password connections arrive without credentials; enter your own on first use. Single sign-on ones sign you in as yourself."
    : "Nothing is checked on import. Single sign-on connections sign you in as yourself the first time you use them.";
}

export const importButtonLabel = (add: number) => (add > 0 ? `Import ${add}` : "Import");

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function importToast(r: ImportReport): { title: string; description?: string } {
  const parts = [r.skipped !== 0 ? `${r.skipped} already there` : "", r.invalid !== 0 ? `${r.invalid} unusable` : ""].filter(
    (p) => p !== "",
  );
  const title = `Imported ${plural(r.added, "connection")}`;
  return parts.length > 0 ? { title, description: parts.join(", ") } : { title };
}

export const exportToastTitle = (count: number) => `Exported ${plural(count, "connection")}`;

export const exportButtonLabel = (selected: number) => (selected > 0 ? `Export ${selected}…` : "Export …");

const two = (n: number) => String(n).padStart(2, "0");

/** The proposed file name, with the local date. */
export const exportFileName = (d: Date) =>
  `pelloria-connections-${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}.json`;

/** A kind's label, or the text itself for a kind the page does not know. */
export const kindLabel = (kind: string) => KINDS.find((k) => k.key === kind)?.label ?? kind;

/** The connections by kind, in the kind table's order, only kinds that have some. */
export function groupByKind(connections: Connection[]): { key: string; label: string; members: Connection[] }[] {
  return KINDS.map((k) => ({ key: k.key, label: k.label, members: connections.filter((c) => kindKey(c.kind) === k.key) })).filter(
    (g) => g.members.length > 0,
  );
}
