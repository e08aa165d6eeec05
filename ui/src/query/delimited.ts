// Rows as clipboard text: tab-separated or delimited with quoting.
import type { Row } from "./types";

const NEEDS_QUOTES = /["\r\n,;]/;

function cell(value: unknown, delimiter: string): string {
  const text = value === null || value === undefined ? "" : String(value);
  if (delimiter === "\t") return text.replace(/[\t\r\n]+/g, " ");
  if (NEEDS_QUOTES.test(text) || text.includes(delimiter)) return `"${text.replace(/"/g, '""')}"`;
  return text;
}

export function toDelimitedText(columns: string[], rows: Row[], delimiter: string, header: boolean): string {
  const lines: string[] = [];
  if (header) lines.push(columns.map((c) => cell(c, delimiter)).join(delimiter));
  for (const row of rows) lines.push(columns.map((c) => cell(row[c], delimiter)).join(delimiter));
  return lines.join("\r\n");
}
