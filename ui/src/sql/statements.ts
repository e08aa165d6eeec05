// Which statement of an editor text Run executes, and where the statements are.

export interface StatementRange {
  start: number;
  end: number;
}

export interface RunTarget {
  text: string;
  selection: string | null;
  cursorOffset: number;
  /** What the editor already knows of its text, so that a run reads no more of it than it runs. */
  known?: { runsWhole: boolean; statement: string };
}

/** Finds the statement under a cursor and tells whether the text runs whole, in a text or in the editor's index. */
export interface StatementFinder {
  readonly runsWhole: boolean;
  statementAt(offset: number): StatementRange;
}

/** Where the separator scan stands: in code, inside a literal, or inside a block comment. */
export type SeparatorState = "code" | "literal" | "comment";

/** The offset just past the quote that closes a literal whose text starts at `from`; -1 when it runs to the end. */
export function closingQuoteEnd(text: string, from: number, quote = "'"): number {
  for (let i = from; ; ) {
    const q = text.indexOf(quote, i);
    if (q < 0) return -1;
    if (text[q + 1] !== quote) return q + 1;
    i = q + 2;
  }
}

const [QUOTE, DASH, SLASH, STAR, SEMICOLON] = [..."'-/*;"].map((c) => c.charCodeAt(0));

/** A table of the characters (below 128) that a scan stops at, so that it passes over the rest at one look each. */
export function stopsAt(chars: string): Uint8Array {
  const stops = new Uint8Array(128);
  for (const c of chars) stops[c.charCodeAt(0)] = 1;
  return stops;
}

const SEPARATOR_STOPS = stopsAt("'-/;");

/**
 * Scans a text that begins in `state`, adding `base` plus the offset of each separator it meets to `out`; answers
 * the state at the text's end, so that a text cut at line ends scans piece by piece as it does whole.
 */
export function scanSeparators(text: string, state: SeparatorState, out: number[], base = 0): SeparatorState {
  const n = text.length;
  let i = 0;
  if (state === "literal") {
    i = closingQuoteEnd(text, 0);
    if (i < 0) return "literal";
  } else if (state === "comment") {
    const close = text.indexOf("*/");
    if (close < 0) return "comment";
    i = close + 2;
  }
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c >= 128 || SEPARATOR_STOPS[c] === 0) {
      i++;
    } else if (c === QUOTE) {
      i = closingQuoteEnd(text, i + 1);
      if (i < 0) return "literal";
    } else if (c === DASH && text.charCodeAt(i + 1) === DASH) {
      const nl = text.indexOf("\n", i + 2);
      i = nl < 0 ? n : nl + 1;
    } else if (c === SLASH && text.charCodeAt(i + 1) === STAR) {
      const close = text.indexOf("*/", i + 2);
      if (close < 0) return "comment";
      i = close + 2;
    } else {
      if (c === SEMICOLON) out.push(base + i);
      i++;
    }
  }
  return "code";
}

/** Offsets of the semicolons that end statements; literals and comments hide theirs. */
export function statementSeparators(text: string): number[] {
  const out: number[] = [];
  scanSeparators(text, "code", out);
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
  } else if (plsqlMode || (target.known?.runsWhole ?? isPlsqlScript(target.text))) {
    chosen = target.text;
    asPlsql = true;
  } else if (target.known) {
    chosen = target.known.statement;
    asPlsql = false;
  } else {
    const r = statementAt(target.text, target.cursorOffset);
    chosen = target.text.slice(r.start, r.end);
    asPlsql = false;
  }
  const t = chosen.trim();
  if (asPlsql && ENDS_A_BLOCK.test(t)) return t;
  return t.replace(/;\s*$/, "").trim();
}

const inText = (text: string): StatementFinder => ({
  get runsWhole() {
    return isPlsqlScript(text);
  },
  statementAt: (offset) => statementAt(text, offset),
});

/** The range to highlight as the current statement, or null when none is shown. */
export function currentStatementHighlight(
  text: string | StatementFinder,
  cursorOffset: number | null,
  selectionEmpty: boolean,
  plsqlMode: boolean,
): StatementRange | null {
  const finder = typeof text === "string" ? inText(text) : text;
  if (plsqlMode || cursorOffset === null || !selectionEmpty || finder.runsWhole) return null;
  const r = finder.statementAt(cursorOffset);
  return r.end > r.start ? r : null;
}
