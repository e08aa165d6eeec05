// Tables a statement reads from, where a table name is being typed, and short aliases for tables.

const NAME = "[A-Za-z_][A-Za-z0-9_$#]*";

const REF_STOP_WORDS = new Set([
  "ON", "WHERE", "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL", "OUTER", "GROUP", "ORDER", "UNION",
  "MINUS", "INTERSECT", "SELECT", "SET", "HAVING", "FETCH", "OFFSET", "LIMIT", "USING", "START", "CONNECT", "WITH",
  "AND", "OR", "PIVOT", "UNPIVOT", "MODEL", "FOR", "PARTITION", "SAMPLE", "VERSIONS", "AS",
]);

/** Table names and aliases (capitals) of a statement, each mapped to its table name (capitals). */
export function aliasMap(statement: string): Map<string, string> {
  const map = new Map<string, string>();
  const starts = new RegExp(`\\b(?:FROM|JOIN)\\b(?=\\s)`, "gi");
  const ref = new RegExp(`^\\s*(?:${NAME}\\.)?(${NAME})(?:\\s+(?:AS\\s+)?(${NAME}))?`, "i");
  for (let m = starts.exec(statement); m; m = starts.exec(statement)) {
    let rest = statement.slice(m.index + m[0].length);
    for (;;) {
      const r = ref.exec(rest);
      if (!r) break;
      const name = r[1].toUpperCase();
      if (REF_STOP_WORDS.has(name)) break;
      map.set(name, name);
      let consumed = r[0].length;
      if (r[2] !== undefined) {
        const alias = r[2].toUpperCase();
        if (REF_STOP_WORDS.has(alias)) {
          // The stop word is not consumed.
          consumed = endOfName(r[0], r[1]);
        } else {
          map.set(alias, name);
        }
      }
      rest = rest.slice(consumed);
      const comma = /^\s*,/.exec(rest);
      if (!comma) break;
      rest = rest.slice(comma[0].length);
    }
  }
  return map;
}

// Where the table name ends inside a matched reference.
function endOfName(matched: string, name: string): number {
  const m = new RegExp(`^\\s*(?:${NAME}\\.)?`).exec(matched)!;
  return m[0].length + name.length;
}

const CLAUSE_WORDS = /\b(SELECT|FROM|WHERE|GROUP\s+BY|ORDER\s+BY|HAVING|ON|SET|INTO|VALUES|UNION|MINUS|INTERSECT)\b/gi;
const TABLE_LIST = new RegExp(
  `^\\s*(?:${NAME}\\.)?${NAME}(?:\\s+(?:AS\\s+)?${NAME})?(?:\\s*,\\s*(?:${NAME}\\.)?${NAME}(?:\\s+(?:AS\\s+)?${NAME})?)*\\s*$`,
  "i",
);

/** Whether a table typed after this text (the statement up to the word being typed) wants an alias. */
export function isTablePosition(before: string): boolean {
  const text = before.replace(/\s+$/, "");
  if (/\b(FROM|JOIN)$/i.test(text)) return true;
  if (!text.endsWith(",")) return false;
  let last: RegExpExecArray | null = null;
  CLAUSE_WORDS.lastIndex = 0;
  for (let m = CLAUSE_WORDS.exec(text); m; m = CLAUSE_WORDS.exec(text)) last = m;
  if (!last || last[1].toUpperCase() !== "FROM") return false;
  const list = text.slice(last.index + last[0].length, text.length - 1);
  return TABLE_LIST.test(list);
}

const RESERVED = new Set(
  ("as on or in is by if to of at do go no and not all any for end set add asc day key max min row sum avg from " +
    "join left into like null over with when then else case desc drop some user date int char size mode lock exists " +
    "select where group order having union minus level rownum sysdate table view index start connect prior values " +
    "insert update delete merge using").split(" "),
);

/** A short alias for a table: its initials, numbered on when taken or reserved. */
export function aliasFor(table: string, used: Iterable<string>): string {
  const taken = new Set([...used].map((u) => u.toLowerCase()));
  let base = (table.match(/[A-Za-z0-9]+/g) ?? []).map((run) => run[0]).join("").toLowerCase();
  if (!base) base = table.slice(0, 2).toLowerCase();
  if (!base) base = "t";
  if (!RESERVED.has(base) && !taken.has(base)) return base;
  for (let n = 1; ; n++) if (!taken.has(`${base}${n}`)) return `${base}${n}`;
}

export const NAME_PATTERN = NAME;
