// Bind parameters (":name") of an SQL text, and the parameter list a tab keeps in line with its text.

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

const isWordChar = (c: string | undefined) => c !== undefined && /[A-Za-z0-9_$#]/.test(c);
const CLOSING: Record<string, string> = { "[": "]", "{": "}", "(": ")", "<": ">" };

/** The names of the bind parameters of a text, each once, in order of first appearance. */
export function scanBindParameters(text: string): string[] {
  const names: string[] = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    const c = text[i];
    const next = text[i + 1];
    if (c === "-" && next === "-") {
      const nl = text.indexOf("\n", i + 2);
      i = nl < 0 ? n : nl + 1;
      continue;
    }
    if (c === "/" && next === "*") {
      const close = text.indexOf("*/", i + 2);
      i = close < 0 ? n : close + 2;
      continue;
    }
    if (!isWordChar(text[i - 1])) {
      let quoteAt = -1;
      if ((c === "q" || c === "Q") && next === "'") quoteAt = i + 1;
      else if ((c === "n" || c === "N") && (next === "q" || next === "Q") && text[i + 2] === "'") quoteAt = i + 2;
      if (quoteAt >= 0 && quoteAt + 1 < n) {
        const open = text[quoteAt + 1];
        const close = (CLOSING[open] ?? open) + "'";
        const end = text.indexOf(close, quoteAt + 2);
        i = end < 0 ? n : end + 2;
        continue;
      }
    }
    if (c === "'" || c === '"') {
      i++;
      while (i < n) {
        if (text[i] === c) {
          if (text[i + 1] === c) {
            i += 2;
            continue;
          }
          break;
        }
        i++;
      }
      i++;
      continue;
    }
    if (c === ":" && next !== undefined && /[A-Za-z_]/.test(next)) {
      const m = /^[A-Za-z0-9_]+/.exec(text.slice(i + 1))!;
      if (!names.includes(m[0])) names.push(m[0]);
      i += 1 + m[0].length;
      continue;
    }
    i++;
  }
  return names;
}

export const newParamId = () => `param-${crypto.randomUUID()}`;

/** The parameter list for a text, reusing the existing records by name (a later record of a name wins). */
export function syncParameters(text: string, existing: PageParam[], makeId: () => string = newParamId): PageParam[] {
  const byName = new Map(existing.map((p) => [p.name, p]));
  return scanBindParameters(text).map(
    (name) => byName.get(name) ?? { id: makeId(), name, value: "", paramType: "STRING", format: null },
  );
}

/** The stored form of parameters: without their page ids. */
export const storedParams = (params: PageParam[]): QueryParam[] =>
  params.map(({ name, value, paramType, format }) => ({ name, value, paramType, format }));
