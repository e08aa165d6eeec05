// Oracle SQL text as one pass reads it: literals ('…', and q'…' / nq'…' in any case with any delimiter), double-quoted
// names, comments, the bind parameters in code, and where statements end. A statement ends at a semicolon, and at a
// line that holds only "/", as in Oracle's own command-line tools; a PL/SQL unit (a block, a stored unit's CREATE, or
// a WITH whose first item is a function or procedure) ends only at such a line, so that its own semicolons stay in
// it. A double-quoted name hides quotes, comment marks and bind names, but not the end of a statement.
//
// The pass answers the state it stops in, and takes it up again at the start of the next piece of text: a text cut at
// line ends scans piece by piece as it does whole.

/**
 * Where the scan stands: the statement's first character (s at its start, reading the words of a unit's head c o r e
 * w, p in a plain statement, u in a unit) followed by the lexical state: "" in code; "'" or '"' inside a quoted text;
 * "*" inside a block comment; "q" and the closing character of an alternative-quoted literal; "Q\n" when that
 * character is a line feed and the piece before ended in a line feed that may begin the close.
 */
export type ScanState = string;

/** The state at a text's start. */
export const SCAN_START: ScanState = "s";

export interface ScanOut {
  /** Offsets of the characters that end statements: separating semicolons and the "/" of a line holding only "/". */
  ends: number[];
  /** For each end, whether the statement it ends is a PL/SQL unit. */
  units: boolean[];
  /** Names of the bind parameters, each once, in order of first appearance. */
  names: string[];
}

export const scanOut = (): ScanOut => ({ ends: [], units: [], names: [] });

/** The offset just past the quote that closes a literal whose text starts at `from`; -1 when it runs to the end. */
export function closingQuoteEnd(text: string, from: number, quote = "'"): number {
  for (let i = from; ; ) {
    const q = text.indexOf(quote, i);
    if (q < 0) return -1;
    if (text[q + 1] !== quote) return q + 1;
    i = q + 2;
  }
}

const code = (c: string) => c.charCodeAt(0);
const [QUOTE, DOUBLE_QUOTE, DASH, SLASH, STAR, SEMICOLON, COLON, LF, UNDERSCORE, DOLLAR, HASH] = [..."'\"-/*;:\n_$#"].map(code);
const isLetter = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isNameStart = (c: number) => isLetter(c) || c === UNDERSCORE;
const isNameChar = (c: number) => isNameStart(c) || (c >= 48 && c <= 57);
const isIdentifierChar = (c: number) => isNameChar(c) || c === DOLLAR || c === HASH;
// Letters of other scripts belong to words too, so that no head word is read out of a longer name.
const isWordChar = (c: number) => isIdentifierChar(c) || c >= 128;
const WHITESPACE = /\s/;
const isSpace = (c: number) => c === 32 || c === 9 || c === 13 || c === 10 || (c > 127 && WHITESPACE.test(String.fromCharCode(c)));
const isBlank = (c: number) => c !== LF && (c === 32 || c === 9 || c === 13 || WHITESPACE.test(String.fromCharCode(c)));

/** A table of the characters (below 128) that a scan stops at, so that it passes over the rest at one look each. */
function stopsAt(chars: string): Uint8Array {
  const stops = new Uint8Array(128);
  for (const c of chars) stops[c.charCodeAt(0)] = 1;
  return stops;
}
const CODE_STOPS = stopsAt("'\"-/;:qQnN");

const CLOSING: Record<string, string> = { "[": "]", "{": "}", "(": ")", "<": ">" };

// The head words of a unit, from each state of reading them to the next.
const KINDS = ["FUNCTION", "PROCEDURE", "PACKAGE", "TRIGGER", "TYPE"].map((w) => [w, "u"] as const);
const EDITIONING = [["EDITIONABLE", "e"], ["NONEDITIONABLE", "e"]] as const;
const HEADS = new Map<string, Map<string, string>>([
  ["s", new Map([["DECLARE", "u"], ["BEGIN", "u"], ["CREATE", "c"], ["WITH", "w"]])],
  ["c", new Map([["OR", "o"], ...EDITIONING, ...KINDS])],
  ["o", new Map([["REPLACE", "r"]])],
  ["r", new Map([...EDITIONING, ...KINDS])],
  ["e", new Map(KINDS)],
  ["w", new Map([["FUNCTION", "u"], ["PROCEDURE", "u"]])],
]);
const HEAD_WORD = /^[A-Za-z]{2,14}$/;

/** Whether the "/" at `at` is all its line holds, besides blanks. */
function slashLine(text: string, at: number): boolean {
  for (let k = at - 1; k >= 0 && text.charCodeAt(k) !== LF; k--) if (!isBlank(text.charCodeAt(k))) return false;
  for (let k = at + 1; k < text.length && text.charCodeAt(k) !== LF; k++) if (!isBlank(text.charCodeAt(k))) return false;
  return true;
}

// The quote of a q'…' or nq'…' literal that starts at i, or -1.
function qQuoteAt(text: string, i: number): number {
  const c = text[i];
  if ((c === "q" || c === "Q") && text[i + 1] === "'") return i + 1;
  if ((c === "n" || c === "N") && (text[i + 1] === "q" || text[i + 1] === "Q") && text[i + 2] === "'") return i + 2;
  return -1;
}

// The lexical state after a text that ends inside an alternative-quoted literal closed by `close` and a quote, whose
// close was searched for from `searchedFrom`.
function openQLiteral(text: string, close: string, searchedFrom: number): string {
  const n = text.length;
  return close === "\n" && searchedFrom <= n - 1 && text[n - 1] === "\n" ? "Q\n" : "q" + close;
}

/** Scans a text that begins in `state`, adding what it finds to `out` (offsets plus `base`); answers the end state. */
export function scanSql(text: string, state: ScanState, out: ScanOut, base = 0): ScanState {
  const n = text.length;
  const seen = new Set(out.names);
  let stmt = state[0];
  let lex = state.slice(1);
  let i = 0;
  const endStatement = (at: number, next: string) => {
    out.ends.push(base + at);
    out.units.push(stmt === "u");
    stmt = next;
  };
  if (lex === "Q\n") {
    if (n === 0) return state;
    if (text.charCodeAt(0) === QUOTE) {
      i = 1;
      lex = "";
    } else {
      lex = "q\n";
    }
  }
  while (i < n) {
    if (lex === "'") {
      i = closingQuoteEnd(text, i);
      if (i < 0) return stmt + lex;
      lex = "";
      continue;
    }
    if (lex === "*") {
      const close = text.indexOf("*/", i);
      if (close < 0) return stmt + lex;
      i = close + 2;
      lex = "";
      continue;
    }
    if (lex[0] === "q") {
      const close = lex[1];
      const end = text.indexOf(close + "'", i);
      if (end < 0) return stmt + openQLiteral(text, close, i);
      i = end + 2;
      lex = "";
      continue;
    }
    const c = text.charCodeAt(i);
    if (lex === '"') {
      // Statements still end inside a name; one that starts there is no unit.
      if (c === DOUBLE_QUOTE) {
        if (text.charCodeAt(i + 1) === DOUBLE_QUOTE) i++;
        else lex = "";
      } else if (c === SEMICOLON && stmt !== "u") {
        endStatement(i, "p");
      } else if (c === SLASH && slashLine(text, i)) {
        endStatement(i, "p");
      }
      i++;
      continue;
    }
    const reading = stmt !== "p" && stmt !== "u";
    if (!reading && (c >= 128 || CODE_STOPS[c] === 0)) {
      i++;
    } else if (c === DASH && text.charCodeAt(i + 1) === DASH) {
      const nl = text.indexOf("\n", i + 2);
      i = nl < 0 ? n : nl + 1;
    } else if (c === SLASH && text.charCodeAt(i + 1) === STAR) {
      lex = "*";
      i += 2;
    } else if (c === SLASH || c === SEMICOLON) {
      if (c === SLASH ? slashLine(text, i) : stmt !== "u") endStatement(i, "s");
      else if (stmt !== "u") stmt = "p";
      i++;
    } else if (reading) {
      // A statement's first words, with blanks and comments between them.
      if (isSpace(c)) {
        i++;
      } else {
        let end = i;
        while (end < n && isWordChar(text.charCodeAt(end))) end++;
        const word = text.slice(i, end);
        const next = HEAD_WORD.test(word) ? HEADS.get(stmt)!.get(word.toUpperCase()) : undefined;
        // Anything else starts a plain statement, and is read again as its text.
        stmt = next ?? "p";
        if (next) i = end;
      }
    } else if (c === QUOTE) {
      i = closingQuoteEnd(text, i + 1);
      if (i < 0) return stmt + "'";
    } else if (c === DOUBLE_QUOTE) {
      lex = '"';
      i++;
    } else if (c === COLON) {
      if (isNameStart(text.charCodeAt(i + 1))) {
        let end = i + 2;
        while (end < n && isNameChar(text.charCodeAt(end))) end++;
        const name = text.slice(i + 1, end);
        if (!seen.has(name)) {
          seen.add(name);
          out.names.push(name);
        }
        i = end;
      } else {
        i++;
      }
    } else {
      // q, Q, n or N: an alternative-quoted literal when no word goes on before it.
      const quoteAt = isIdentifierChar(text.charCodeAt(i - 1)) ? -1 : qQuoteAt(text, i);
      if (quoteAt >= 0 && quoteAt + 1 < n) {
        const open = text[quoteAt + 1];
        lex = "q" + (CLOSING[open] ?? open);
        i = quoteAt + 2;
      } else {
        i++;
      }
    }
  }
  return stmt + lex;
}
