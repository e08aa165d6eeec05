// How the results grid groups its rows (one table body per page) and which cell a table position is.
import type { Row } from "./types";

export interface RowGroup {
  start: number;
  end: number;
}

/** Rows per group: the result's page size, so that a further page fills new groups; 20 when it gives none. */
export function groupSize(maxRows: number): number {
  return Number.isSafeInteger(maxRows) && maxRows > 0 ? Math.min(maxRows, 500) : 20;
}

/** The groups that cover `count` rows in order: each holds `size` rows, the last one the rest. */
export function rowGroups(count: number, size: number): RowGroup[] {
  const out: RowGroup[] = [];
  for (let start = 0; start < count; start += size) out.push({ start, end: Math.min(count, start + size) });
  return out;
}

/** Whether both lists hold the very same row records from `start` up to `end`. */
export function sameRows(a: readonly Row[], b: readonly Row[], start: number, end: number): boolean {
  if (a === b) return true;
  if (a.length < end || b.length < end) return false;
  for (let i = start; i < end; i++) if (a[i] !== b[i]) return false;
  return true;
}

/**
 * The grid cell at a table position: `row` counts the loaded rows from 0, `cellIndex` the cells of its table row,
 * where the row number comes first and the empty filler after the last column; neither of those is a cell.
 */
export function cellAt(row: number, cellIndex: number, names: readonly string[]): { row: number; col: string } | null {
  if (!Number.isSafeInteger(row) || row < 0 || cellIndex < 1 || cellIndex > names.length) return null;
  return { row, col: names[cellIndex - 1] };
}
