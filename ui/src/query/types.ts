// The records of a query as the back end answers them.
import type { PageParam } from "../tabs/params";

export interface ColumnMeta {
  name: string;
  family: string;
  typeLabel: string;
  typeCode: number | null;
  typeName: string | null;
  maxLen: number | null;
}

export type Row = Record<string, string | null | undefined>;

export interface QueryResult {
  columns: string[];
  columnMeta: ColumnMeta[];
  rows: Row[];
  rowCount: number;
  maxRows: number;
  durationMs: number;
}

export interface RanQuery {
  sql: string;
  params: PageParam[];
  connectionId: string;
}

/** What a run or a further page answers its caller, with the connection it ran on. */
export type RunOutcome = { ok: true; connectionId: string; result?: QueryResult } | { ok: false; connectionId: string; message: string };

/** The columns the grid shows: the result's descriptions, or an undescribed one per name. */
export function columnsOf(r: Pick<QueryResult, "columnMeta" | "columns">): ColumnMeta[] {
  if (r.columnMeta.length > 0) return r.columnMeta;
  return r.columns.map((name) => ({ name, family: "other", typeLabel: "UNKNOWN", typeCode: null, typeName: null, maxLen: null }));
}
