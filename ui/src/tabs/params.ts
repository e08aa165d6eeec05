// Bind parameters (":name") of an SQL text, and the parameter list a tab keeps in line with its text.
import { closingQuoteEnd, stopsAt } from "../sql/statements";

export interface QueryParam {
  name: string;
  value: string;
  paramType: string;
  format: string | null;
}

/** A parameter as the page holds it: a QueryParam with a page-local id. */
export interface PageParam extends QueryParam {
  id: string;
}

const code = (c: string) => c.charCodeAt(0);
const [DASH, SLASH, STAR, QUOTE, DOUBLE_QUOTE, COLON, UNDERSCORE, DOLLAR, HASH] = [..."-/*'\":_$#"].map(code);
const isLetter = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isNameStart = (c: number) => isLetter(c) || c === UNDERSCORE;
const isNameChar = (c: number) => isNameStart(c) || (c >= 48 && c <= 57);
const isWordChar = (c: number) => isNameChar(c) || c === DOLLAR || c === HASH;
const CLOSING: Record<string, string> = { "[": "]", "{": "}", "(": ")", "<": ">" };
const BIND_STOPS = stopsAt("-/'\":qQnN");

/**
 * Where the bind-parameter scan stands at the start of a piece of text: "" in code; "'" or '"' inside a quoted text;
 * "*" inside a block comment; "q" and the closing character of an alternative-quoted literal (q'[…]'), searched from
 * the piece's start; "Q\n" when that character is a line feed and the one just before the piece may begin the close.
 */
export type BindScanState = string;

// The state after a text that ends inside an alternative-quoted literal closed by `close` and a quote, whose close
// was searched for from `searchedFrom`.
function openQLiteral(text: string, close: string, searchedFrom: number): BindScanState {
  const n = text.length;
  return close === "\n" && searchedFrom <= n - 1 && text[n - 1] === "\n" ? "Q\n" : "q" + close;
}

// The quote of a q'…' or nq'…' literal that starts at i, or -1.
function qQuoteAt(text: string, i: number): number {
  const c = text[i];
  if ((c === "q" || c === "Q") && text[i + 1] === "'") return i + 1;
  if ((c === "n" || c === "N") && (text[i + 1] === "q" || text[i + 1] === "Q") && text[i + 2] === "'") return i + 2;
  return -1;
}

/**
 * Scans a text that begins in `state` for bind parameters, adding each new name to `names`; answers the state at
 * the text's end, so that a text cut at line ends scans piece by piece as it does whole.
 */
export function scanBindNames(text: string, state: BindScanState, names: string[]): BindScanState {
  const n = text.length;
  let i = 0;
  if (state === "'" || state === '"') {
    i = closingQuoteEnd(text, 0, state);
    if (i < 0) return state;
  } else if (state === "*") {
    const close = text.indexOf("*/");
    if (close < 0) return state;
    i = close + 2;
  } else if (state === "Q\n" && text[0] === "'") {
    i = 1;
  } else if (state !== "") {
    const close = state[1];
    const end = text.indexOf(close + "'");
    if (end < 0) return openQLiteral(text, close, 0);
    i = end + 2;
  }
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c >= 128 || BIND_STOPS[c] === 0) {
      i++;
      continue;
    }
    if (c === DASH && text.charCodeAt(i + 1) === DASH) {
      const nl = text.indexOf("\n", i + 2);
      i = nl < 0 ? n : nl + 1;
      continue;
    }
    if (c === SLASH && text.charCodeAt(i + 1) === STAR) {
      const close = text.indexOf("*/", i + 2);
      if (close < 0) return "*";
      i = close + 2;
      continue;
    }
    const quoteAt = isWordChar(text.charCodeAt(i - 1)) ? -1 : qQuoteAt(text, i);
    if (quoteAt >= 0 && quoteAt + 1 < n) {
      const open = text[quoteAt + 1];
      const close = CLOSING[open] ?? open;
      const end = text.indexOf(close + "'", quoteAt + 2);
      if (end < 0) return openQLiteral(text, close, quoteAt + 2);
      i = end + 2;
      continue;
    }
    if (c === QUOTE || c === DOUBLE_QUOTE) {
      const quote = text[i];
      i = closingQuoteEnd(text, i + 1, quote);
      if (i < 0) return quote;
      continue;
    }
    if (c === COLON && isNameStart(text.charCodeAt(i + 1))) {
      let end = i + 2;
      while (end < n && isNameChar(text.charCodeAt(end))) end++;
      const name = text.slice(i + 1, end);
      if (!names.includes(name)) names.push(name);
      i = end;
      continue;
    }
    i++;
  }
  return "";
}

/** The names of the bind parameters of a text, each once, in order of first appearance. */
export function scanBindParameters(text: string): string[] {
  const names: string[] = [];
  scanBindNames(text, "", names);
  return names;
}

export const newParamId = () => `param-${crypto.randomUUID()}`;

/** The parameter list for a text's names, reusing the existing records by name (a later record of a name wins). */
export function syncParameterNames(
  names: readonly string[],
  existing: PageParam[],
  makeId: () => string = newParamId,
): PageParam[] {
  const byName = new Map(existing.map((p) => [p.name, p]));
  return names.map((name) => byName.get(name) ?? { id: makeId(), name, value: "", paramType: "STRING", format: null });
}

/** The parameter list for a text, reusing the existing records by name (a later record of a name wins). */
export const syncParameters = (text: string, existing: PageParam[], makeId: () => string = newParamId): PageParam[] =>
  syncParameterNames(scanBindParameters(text), existing, makeId);

/** The stored form of parameters: without their page ids. */
export const storedParams = (params: PageParam[]): QueryParam[] =>
  params.map(({ name, value, paramType, format }) => ({ name, value, paramType, format }));
