// Bind parameters (":name") of an SQL text, and the parameter list a tab keeps in line with its text.
import { SCAN_START, scanOut, scanSql } from "../sql/sqlScan";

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

/** The names of the bind parameters of a text, each once, in order of first appearance. */
export function scanBindParameters(text: string): string[] {
  const out = scanOut();
  scanSql(text, SCAN_START, out);
  return out.names;
}

export const newParamId = () => `param-${crypto.randomUUID()}`;

/** The records of names that left a tab's text holding a value, by name: a name that comes back takes its record. */
export type ParamsAway = ReadonlyMap<string, PageParam>;

const NOTHING_AWAY: ParamsAway = new Map();

export interface TabParams {
  /** The records of the names in the text, in the text's order: what the panel shows and a run sends. */
  params: PageParam[];
  away: ParamsAway;
}

/**
 * The parameters of a tab after its text changed to hold `names`: a name keeps its record while it stays, takes back
 * the one it had when it left, or gets a new one. A record whose name leaves is kept aside when it holds a value, so
 * that a quote or comment opened above a name and closed again costs nothing the person typed.
 */
export function followNames(
  names: readonly string[],
  current: { params: PageParam[]; away?: ParamsAway },
  makeId: () => string = newParamId,
): TabParams {
  const before = current.away ?? NOTHING_AWAY;
  const present = new Set(names);
  const byName = new Map(current.params.map((p) => [p.name, p]));
  const params = names.map(
    (name) => byName.get(name) ?? before.get(name) ?? { id: makeId(), name, value: "", paramType: "STRING", format: null },
  );
  const leaving = [...byName.values()].filter((p) => !present.has(p.name) && p.value !== "");
  const returning = [...before.keys()].some((name) => present.has(name));
  if (leaving.length === 0 && !returning) return { params, away: before };
  const away = new Map([...before].filter(([name]) => !present.has(name)));
  for (const p of leaving) away.set(p.name, p);
  return { params, away };
}

/** The parameter list for a text, reusing the existing records by name (a later record of a name wins). */
export const syncParameters = (text: string, existing: PageParam[], makeId: () => string = newParamId): PageParam[] =>
  followNames(scanBindParameters(text), { params: existing }, makeId).params;

/** The stored form of parameters: without their page ids. */
export const storedParams = (params: PageParam[]): QueryParam[] =>
  params.map(({ name, value, paramType, format }) => ({ name, value, paramType, format }));
