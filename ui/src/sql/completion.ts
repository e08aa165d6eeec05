// What the SQL editor suggests at a cursor: columns, tables (with an alias) and keywords.
import type { ColumnInfo, TableMeta } from "./catalog";
import { statementAt, type StatementRange } from "./statements";
import { NAME_PATTERN, aliasFor, aliasMap, isTablePosition } from "./tableRefs";

export const COMPLETION_KEYWORDS = [
  "SELECT", "FROM", "WHERE", "JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL OUTER JOIN", "CROSS JOIN", "ON",
  "AND", "OR", "NOT", "IN", "EXISTS", "IS NULL", "IS NOT NULL", "LIKE", "BETWEEN", "GROUP BY", "ORDER BY", "HAVING",
  "DISTINCT", "UNION", "UNION ALL", "MINUS", "INTERSECT", "AS", "CASE", "WHEN", "THEN", "ELSE", "END", "WITH",
  "FETCH FIRST", "ROWS ONLY", "OFFSET", "ASC", "DESC", "NULLS FIRST", "NULLS LAST", "COUNT", "SUM", "MIN", "MAX", "AVG",
  "NVL", "COALESCE", "DECODE", "TO_CHAR", "TO_DATE", "TO_NUMBER", "TRUNC", "SYSDATE", "ROWNUM", "LISTAGG",
  "ROW_NUMBER", "OVER", "PARTITION BY", "CONNECT BY", "START WITH", "LEVEL", "DUAL",
];

// After the cursor, these words still leave room for an alias.
const ALIAS_FRIENDLY_NEXT = new Set([
  "ON", "WHERE", "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL", "GROUP", "ORDER", "UNION", "MINUS",
  "INTERSECT", "HAVING", "FETCH", "OFFSET", "START", "CONNECT", "WITH", "AND", "OR", "FOR", "USING", "PIVOT", "UNPIVOT",
  "MODEL", "SAMPLE",
]);

const TABLE_LOOKUPS = 8;
const TABLE_SEARCH_LIMIT = 40;

export type ItemKind = "column" | "table" | "keyword";

export interface CompletionItem {
  label: string;
  kind: ItemKind;
  detail?: string;
  documentation?: string;
  /** A snippet when `snippet` is set (the alias is its placeholder), else plain text. */
  insertText: string;
  snippet: boolean;
  sortText: string;
}

export interface CompletionRequest {
  text: string;
  cursorOffset: number;
  /** The statement under the cursor in `text`, when the editor knows it; else it is found in `text`. */
  statement?: StatementRange;
  /** The cursor's line before and after the cursor. */
  lineBefore: string;
  lineAfter: string;
  /** The word being typed, from its start to the cursor. */
  word: string;
  connectionId: string | null;
  autoAlias: boolean;
}

export interface CatalogLookups {
  columns(connectionId: string, table: string): Promise<ColumnInfo[]>;
  tables(connectionId: string, prefix: string, limit: number): Promise<TableMeta[]>;
}

const QUALIFIED = new RegExp(`(${NAME_PATTERN})\\.(${NAME_PATTERN})?$`);
const LEADING_NAME = new RegExp(`^[ \\t]*(${NAME_PATTERN})`);

function columnItem(table: string, c: ColumnInfo): CompletionItem {
  return {
    label: c.name,
    kind: "column",
    detail: `${c.dataType}  ·  ${table}`,
    documentation: c.description || undefined,
    insertText: c.name,
    snippet: false,
    sortText: "0" + String(c.sequence).padStart(4, "0"),
  };
}

const escapeSnippet = (s: string) => s.replace(/[\\$}]/g, (ch) => "\\" + ch);

export async function completionItems(req: CompletionRequest, lookups: CatalogLookups): Promise<CompletionItem[]> {
  const range = req.statement ?? statementAt(req.text, req.cursorOffset);
  const statement = req.text.slice(range.start, range.end);
  const refs = aliasMap(statement);
  const conn = req.connectionId;

  const qualified = QUALIFIED.exec(req.lineBefore);
  if (qualified) {
    if (!conn) return [];
    const q = qualified[1].toUpperCase();
    const table = refs.get(q) ?? q;
    return (await lookups.columns(conn, table)).map((c) => columnItem(table, c));
  }

  const tablesOfStatement = [...new Set(refs.values())].slice(0, TABLE_LOOKUPS);
  const [columnLists, tables] = await Promise.all([
    conn ? Promise.all(tablesOfStatement.map((t) => lookups.columns(conn, t))) : Promise.resolve([] as ColumnInfo[][]),
    conn && req.word.length > 0 ? lookups.tables(conn, req.word, TABLE_SEARCH_LIMIT) : Promise.resolve([] as TableMeta[]),
  ]);

  const typed = req.word.toUpperCase();
  const items: CompletionItem[] = [];
  columnLists.forEach((cols, k) => {
    for (const c of cols) if (c.name.toUpperCase().includes(typed)) items.push(columnItem(tablesOfStatement[k], c));
  });

  const wordStart = req.cursorOffset - req.word.length;
  const before = wordStart > range.start ? req.text.slice(range.start, wordStart) : "";
  const next = LEADING_NAME.exec(req.lineAfter);
  const withAlias =
    req.autoAlias && isTablePosition(before) && (!next || ALIAS_FRIENDLY_NEXT.has(next[1].toUpperCase()));
  const used = [...refs.keys()];
  for (const t of tables) {
    const alias = withAlias ? aliasFor(t.name, used) : null;
    items.push({
      label: t.name,
      kind: "table",
      detail: alias ? `${t.application}  ·  as ${alias}` : t.application,
      documentation: t.description || undefined,
      insertText: alias ? `${escapeSnippet(t.name)} \${1:${escapeSnippet(alias)}}` : t.name,
      snippet: alias !== null,
      sortText: "1" + t.name,
    });
  }

  for (const k of COMPLETION_KEYWORDS) {
    if (k.startsWith(typed)) {
      items.push({ label: k, kind: "keyword", insertText: k, snippet: false, sortText: "2" + k });
    }
  }
  return items;
}

/**
 * Column lists per connection and table, shared by every completion: one request per table at a time, a failed one
 * forgotten so the next completion asks again.
 */
export class ColumnCache {
  private readonly entries = new Map<string, Promise<ColumnInfo[]>>();

  constructor(private readonly fetch: (connectionId: string, table: string) => Promise<ColumnInfo[]>) {}

  columns(connectionId: string, table: string): Promise<ColumnInfo[]> {
    const name = table.toUpperCase();
    const key = `${connectionId}\0${name}`;
    const cached = this.entries.get(key);
    if (cached) return cached;
    const pending = this.fetch(connectionId, name).catch((e: unknown) => {
      if (this.entries.get(key) === pending) this.entries.delete(key);
      console.warn(`[completion] columns for ${name}:`, e);
      return [] as ColumnInfo[];
    });
    this.entries.set(key, pending);
    return pending;
  }

  /** Forgets every column list of a connection (its catalog was loaded again). */
  dropConnection(connectionId: string): void {
    for (const key of [...this.entries.keys()]) if (key.startsWith(`${connectionId}\0`)) this.entries.delete(key);
  }
}
