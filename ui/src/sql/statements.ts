// Which statement of an editor text Run executes, and where the statements are.
import { SCAN_START, scanOut, scanSql } from "./sqlScan";

export interface StatementRange {
  start: number;
  end: number;
}

/** A statement of a text: its range, and whether it is a PL/SQL unit, which runs with its own semicolons. */
export interface Statement extends StatementRange {
  unit: boolean;
}

export interface RunTarget {
  text: string;
  selection: string | null;
  cursorOffset: number;
  /** The statement under the cursor as the editor already knows it, so that a run reads no more of the text than it runs. */
  known?: { statement: string; unit: boolean };
}

/** Finds the statement under a cursor, in a text or in the editor's index. */
export interface StatementFinder {
  statementAt(offset: number): Statement;
}

/** Offsets of the characters that end statements: semicolons outside units, literals and comments, and "/" lines. */
export function statementSeparators(text: string): number[] {
  const out = scanOut();
  scanSql(text, SCAN_START, out);
  return out.ends;
}

const isWs = (c: string) => /\s/.test(c);

/** The range from start to end less the whitespace at both ends; {end, end} when it is all whitespace. */
function trimmed(text: string, start: number, end: number): StatementRange {
  while (start < end && isWs(text[start])) start++;
  while (end > start && isWs(text[end - 1])) end--;
  return { start, end };
}

/** The statement that the cursor stands in (whitespace at both ends left out). */
export function statementAt(text: string, offset: number): Statement {
  const cursor = Math.max(0, Math.min(offset, text.length));
  const out = scanOut();
  const last = scanSql(text, SCAN_START, out);
  const segments: Statement[] = [];
  let from = 0;
  out.ends.forEach((p, k) => {
    segments.push({ ...trimmed(text, from, p), unit: out.units[k] });
    from = p + 1;
  });
  segments.push({ ...trimmed(text, from, text.length), unit: last[0] === "u" });

  let chosen = out.ends.findIndex((p) => cursor <= p + 1);
  if (chosen < 0) chosen = segments.length - 1;
  const empty = (s: Statement) => s.end <= s.start;
  if (!empty(segments[chosen])) return segments[chosen];
  for (let k = chosen - 1; k >= 0; k--) if (!empty(segments[k])) return segments[k];
  for (let k = chosen + 1; k < segments.length; k++) if (!empty(segments[k])) return segments[k];
  return segments[chosen];
}

// A PL/SQL unit ends in "END;" or "END name;": without that semicolon it does not compile.
const ENDS_A_BLOCK = /\bEND(\s+[A-Za-z_][\w$#]*)?\s*;\s*$/i;

/**
 * The SQL that Run executes for a run target: the selection, else the whole text in PL/SQL mode, else the statement
 * or unit under the cursor. Plain statements lose one final semicolon; PL/SQL keeps it when it closes a block.
 */
export function runTargetToSql(target: RunTarget, plsqlMode: boolean): string {
  let chosen: string;
  let asPlsql: boolean;
  if (target.selection !== null && target.selection.trim() !== "") {
    chosen = target.selection;
    asPlsql = plsqlMode || statementAt(chosen, chosen.length).unit;
  } else if (plsqlMode) {
    chosen = target.text;
    asPlsql = true;
  } else if (target.known) {
    chosen = target.known.statement;
    asPlsql = target.known.unit;
  } else {
    const r = statementAt(target.text, target.cursorOffset);
    chosen = target.text.slice(r.start, r.end);
    asPlsql = r.unit;
  }
  const t = chosen.trim();
  if (asPlsql && ENDS_A_BLOCK.test(t)) return t;
  return t.replace(/;\s*$/, "").trim();
}

/** The range to highlight as the current statement (the cursor's), or null when none is shown. */
export function currentStatementHighlight(
  statement: Statement | null,
  selectionEmpty: boolean,
  plsqlMode: boolean,
): Statement | null {
  if (plsqlMode || statement === null || !selectionEmpty) return null;
  return statement.end > statement.start ? statement : null;
}
