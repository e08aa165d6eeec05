// Which statement of an editor text Run executes, and where the statements are.

export interface StatementRange {
  start: number;
  end: number;
}

export interface RunTarget {
  text: string;
  selection: string | null;
  cursorOffset: number;
}

/** Offsets of the semicolons that end statements; literals and comments hide theirs. */
export function statementSeparators(text: string): number[] {
  const out: number[] = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    const c = text[i];
    if (c === "'") {
      i++;
      while (i < n) {
        if (text[i] === "'") {
          if (text[i + 1] === "'") {
            i += 2;
            continue;
          }
          break;
        }
        i++;
      }
      i++;
    } else if (c === "-" && text[i + 1] === "-") {
      const nl = text.indexOf("\n", i + 2);
      i = nl < 0 ? n : nl + 1;
    } else if (c === "/" && text[i + 1] === "*") {
      const close = text.indexOf("*/", i + 2);
      i = close < 0 ? n : close + 2;
    } else {
      if (c === ";") out.push(i);
      i++;
    }
  }
  return out;
}

const isWs = (c: string) => /\s/.test(c);

function trimmed(text: string, start: number, end: number): StatementRange {
  while (start < end && isWs(text[start])) start++;
  while (end > start && isWs(text[end - 1])) end--;
  return { start, end };
}

/** The statement that the cursor stands in (whitespace at both ends left out). */
export function statementAt(text: string, offset: number): StatementRange {
  const cursor = Math.max(0, Math.min(offset, text.length));
  const seps = statementSeparators(text);
  const segments: StatementRange[] = [];
  let from = 0;
  for (const p of seps) {
    segments.push(trimmed(text, from, p));
    from = p + 1;
  }
  segments.push(trimmed(text, from, text.length));

  let chosen = seps.findIndex((p) => cursor <= p + 1);
  if (chosen < 0) chosen = segments.length - 1;
  const empty = (s: StatementRange) => s.end <= s.start;
  if (!empty(segments[chosen])) return segments[chosen];
  for (let k = chosen - 1; k >= 0; k--) if (!empty(segments[k])) return segments[k];
  for (let k = chosen + 1; k < segments.length; k++) if (!empty(segments[k])) return segments[k];
  return segments[chosen];
}

/** A text that runs whole: WITH FUNCTION / WITH PROCEDURE anywhere, or a leading DECLARE or BEGIN. */
export function isPlsqlScript(text: string): boolean {
  return /\bWITH\s+(FUNCTION|PROCEDURE)\b/i.test(text) || /^\s*(DECLARE|BEGIN)\b/i.test(text);
}

// A PL/SQL unit ends in "END;" or "END name;": without that semicolon it does not compile.
const ENDS_A_BLOCK = /\bEND(\s+[A-Za-z_][\w$#]*)?\s*;\s*$/i;

/**
 * The SQL that Run executes for a run target. Plain statements lose one final semicolon; text that runs as PL/SQL
 * keeps it when it closes a block.
 */
export function runTargetToSql(target: RunTarget, plsqlMode: boolean): string {
  let chosen: string;
  let asPlsql: boolean;
  if (target.selection !== null && target.selection.trim() !== "") {
    chosen = target.selection;
    asPlsql = plsqlMode || isPlsqlScript(chosen);
  } else if (plsqlMode || isPlsqlScript(target.text)) {
    chosen = target.text;
    asPlsql = true;
  } else {
    const r = statementAt(target.text, target.cursorOffset);
    chosen = target.text.slice(r.start, r.end);
    asPlsql = false;
  }
  const t = chosen.trim();
  if (asPlsql && ENDS_A_BLOCK.test(t)) return t;
  return t.replace(/;\s*$/, "").trim();
}

/** The range to highlight as the current statement, or null when none is shown. */
export function currentStatementHighlight(
  text: string,
  cursorOffset: number | null,
  selectionEmpty: boolean,
  plsqlMode: boolean,
): StatementRange | null {
  if (plsqlMode || isPlsqlScript(text) || cursorOffset === null || !selectionEmpty) return null;
  const r = statementAt(text, cursorOffset);
  return r.end > r.start ? r : null;
}
