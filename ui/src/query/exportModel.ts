// The Export dialog's rules: the suggested file name, the ORDER BY test and wrap, the row limit, the phase line.
import type { QueryParam } from "../tabs/params";

export type ExportFormat = "csv" | "xlsx";

/** What export_query writes: the query, the file and its form, the row limit. */
export interface ExportRequest {
  sql: string;
  params: QueryParam[];
  path: string;
  format: ExportFormat;
  maxRows: number;
  delimiter?: string;
  connectionId?: string;
}

export interface ExportProgress {
  rows: number;
  pages: number;
}

export interface ExportResult {
  rows: number;
  pages: number;
  path: string;
  cancelled: boolean;
  capped: boolean;
}

export type ExportPhase =
  | { kind: "idle" }
  | { kind: "running"; progress: ExportProgress }
  | { kind: "done"; result: ExportResult }
  | { kind: "error"; message: string };

/** The tab's title without a final ".sql" (any case), or "query" when nothing remains. */
export function suggestedName(title: string): string {
  const name = title.replace(/\.sql$/i, "");
  return name === "" ? "query" : name;
}

/** ";" where the locale writes decimals with a comma (Excel there splits CSV on semicolons), else ",". */
export function localeDelimiter(locale?: string): ";" | "," {
  const decimal = new Intl.NumberFormat(locale).formatToParts(1.5).find((p) => p.type === "decimal")?.value;
  return decimal === "," ? ";" : ",";
}

/** Every character that is not a decimal digit dropped. */
export function digitsOnly(text: string): string {
  return text.replace(/[^0-9]/g, "");
}

/** The row limit as a whole number, or null when it is not above 0. */
export function rowLimit(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : null;
}

const wordChar = /[A-Za-z0-9_$#]/;

/**
 * Whether the statement itself ends in ORDER BY: the words at the top level only, not inside parentheses (an
 * OVER clause, a subquery), a comment, a string or a quoted name.
 */
export function hasTopLevelOrderBy(sql: string): boolean {
  let depth = 0;
  let i = 0;
  let lastWord: string | null = null;
  const n = sql.length;
  while (i < n) {
    const c = sql[i];
    if (c === "-" && sql[i + 1] === "-") {
      const end = sql.indexOf("\n", i);
      i = end < 0 ? n : end + 1;
      continue;
    }
    if (c === "/" && sql[i + 1] === "*") {
      const end = sql.indexOf("*/", i + 2);
      i = end < 0 ? n : end + 2;
      continue;
    }
    if ((c === "q" || c === "Q") && sql[i + 1] === "'" && i + 2 < n && (i === 0 || !wordChar.test(sql[i - 1]))) {
      // Oracle's alternative quoting: q'[...]', q'{...}', q'<...>', q'(...)' or q'x...x'.
      const open = sql[i + 2];
      const close = ({ "[": "]", "{": "}", "<": ">", "(": ")" } as Record<string, string>)[open] ?? open;
      const end = sql.indexOf(close + "'", i + 3);
      i = end < 0 ? n : end + 2;
      lastWord = null;
      continue;
    }
    if (c === "'" || c === '"') {
      let j = i + 1;
      while (j < n) {
        if (sql[j] === c) {
          if (sql[j + 1] === c) {
            j += 2;
            continue;
          }
          break;
        }
        j++;
      }
      i = j + 1;
      lastWord = null;
      continue;
    }
    if (c === "(") depth++;
    else if (c === ")") depth = Math.max(0, depth - 1);
    if (wordChar.test(c)) {
      let j = i;
      while (j < n && wordChar.test(sql[j])) j++;
      const word = sql.slice(i, j).toUpperCase();
      if (depth === 0 && word === "BY" && lastWord === "ORDER") return true;
      lastWord = depth === 0 ? word : null;
      i = j;
      continue;
    }
    if (!/\s/.test(c)) lastWord = null;
    i++;
  }
  return false;
}

/** The query wrapped to be ordered by its first column; the line feed ends any comment on the query's last line. */
export function withOrderBy(sql: string): string {
  return "select * from (" + sql + "\n) order by 1";
}

const grouped = (n: number) => n.toLocaleString();

/** The phase line's text; null when there is none. */
export function phaseText(phase: ExportPhase): string | null {
  switch (phase.kind) {
    case "idle":
      return null;
    case "running":
      return phase.progress.pages === 0
        ? "Running the first page…"
        : `${grouped(phase.progress.rows)} rows written (page ${phase.progress.pages})…`;
    case "done": {
      const r = phase.result;
      const tail = r.cancelled
        ? " — cancelled, partial file kept"
        : r.capped
          ? " — row limit reached, the query had more"
          : "";
      return `${grouped(r.rows)} rows in ${r.pages} ${r.pages === 1 ? "page" : "pages"}${tail}`;
    }
    case "error":
      return phase.message;
  }
}
