// The one call of execute_sql.
import { invoke, type Args } from "../lib/commands";
import { failureText } from "../lib/failure";
import type { PageParam } from "../tabs/params";
import type { QueryResult } from "./types";

export const EMPTY_QUERY = "Cannot execute an empty query.";

export class QueryError extends Error {}

export interface RunOptions {
  connectionId: string;
  offset?: number;
  pageSize?: number;
}

export type QueryCall = (sql: string, params: PageParam[], options: RunOptions) => Promise<QueryResult>;

export const runQuery: QueryCall = async (sql, params, options) => {
  if (sql.trim() === "") throw new QueryError(EMPTY_QUERY);
  const args: Args<"execute_sql"> = { sql, params, connectionId: options.connectionId };
  if (options.offset !== undefined) args.offset = options.offset;
  if (options.pageSize !== undefined) args.pageSize = options.pageSize;
  try {
    return await invoke("execute_sql", args);
  } catch (e) {
    throw new QueryError(failureText(e));
  }
};
