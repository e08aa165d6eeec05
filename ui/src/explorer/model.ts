// The explorer's logic on plain text paths: joins, parents, folder-state pruning, the search-hit tree, name
// highlights and the search status line. Only "/" separates segments: "\" is an ordinary character in a Linux name.

export type FsEntry = { name: string; path: string; isDir: boolean };

export type SearchResults = {
  hits: FsEntry[];
  truncated: boolean;
  indexing: boolean;
  partial: boolean;
  indexed: number;
};

/** The files on the desktop's clipboard, and whether they were cut. */
export type ClipboardFiles = { paths: string[]; cut: boolean };

/** A paste: the paths made, and the sources that could not be pasted. */
export type PasteOutcome = { created: string[]; failed: string[] };

export type FolderState = {
  expanded: boolean;
  loading: boolean;
  children: FsEntry[] | null;
  error: string | null;
};

export const MIN_QUERY = 2;
export const SEARCH_DELAY_MS = 100;
export const HIT_LIMIT = 200;
export const REPOLL_MS = 300;
export const REVEAL_MS = 2500;

export const rowIndent = (depth: number) => 8 + 12 * depth;
export const inputIndent = (depth: number) => rowIndent(depth) + 18;
export const errorIndent = (depth: number) => rowIndent(depth) + 16;

export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

export function parentPath(path: string): string {
  const i = path.lastIndexOf("/");
  if (i < 0) return path;
  if (i === 0) return "/";
  return path.slice(0, i);
}

export function baseName(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

// The text a path below the folder starts with.
const prefixOf = (folder: string) => (folder.endsWith("/") ? folder : `${folder}/`);

export function liesUnder(folder: string, path: string): boolean {
  const prefix = prefixOf(folder);
  return path.length > prefix.length && path.startsWith(prefix);
}

// The folders strictly between the folder and the path, from the top.
export function ancestorsBelow(folder: string, path: string): string[] {
  if (!liesUnder(folder, path)) return [];
  const parts = path.slice(prefixOf(folder).length).split("/");
  const out: string[] = [];
  let at = folder;
  for (const part of parts.slice(0, -1)) {
    if (part === "") continue;
    at = joinPath(at, part);
    out.push(at);
  }
  return out;
}

// The folder's direct child that leads to the deeper path.
export function childOnTheWay(folder: string, path: string): string | null {
  if (!liesUnder(folder, path)) return null;
  const first = path.slice(prefixOf(folder).length).split("/").find((p) => p !== "");
  return first === undefined ? null : joinPath(folder, first);
}

// Drops the state of every folder below `folder` that no longer leads through one of the listing's folders, so
// entries that vanished or stopped being folders forget their expansion and everything below them.
export function pruneFolderStates(
  states: ReadonlyMap<string, FolderState>,
  folder: string,
  listing: readonly FsEntry[],
): Map<string, FolderState> {
  const folders = new Set(listing.filter((e) => e.isDir).map((e) => e.path));
  const out = new Map<string, FolderState>();
  for (const [path, state] of states) {
    const child = childOnTheWay(folder, path);
    if (child !== null && !folders.has(child)) continue;
    out.set(path, state);
  }
  return out;
}

// What a change report asks of the tree: refresh the top level, reload expanded folders, forget collapsed ones.
export function changePlan(
  changed: readonly string[],
  shown: string,
  states: ReadonlyMap<string, FolderState>,
): { refreshRoot: boolean; reload: string[]; forget: string[] } {
  const reload: string[] = [];
  const forget: string[] = [];
  for (const path of changed) {
    const state = states.get(path);
    if (!state) continue;
    (state.expanded ? reload : forget).push(path);
  }
  return { refreshRoot: changed.includes(shown), reload, forget };
}

// Where an open tab's file is after a rename: the new path, or null when the rename does not concern it.
export function movedPath(file: string, from: string, to: string): string | null {
  if (file === from) return to;
  if (liesUnder(from, file)) return joinPath(to, file.slice(prefixOf(from).length));
  return null;
}

// Whether a deleted path takes the file with it.
export function removedWith(file: string, deleted: string): boolean {
  return file === deleted || liesUnder(deleted, file);
}

// A name for the inline input: trimmed, and refused when empty or when it would name a path.
export function validName(text: string): string | null {
  const name = text.trim();
  if (name === "" || name.includes("/") || name.includes("\\")) return null;
  return name;
}

// The part of a name selected when renaming starts: before the last ".", unless that dot leads the name.
export function renameSelection(name: string): [number, number] {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? [0, dot] : [0, name.length];
}

export const deletePrompt = (entry: FsEntry) =>
  `Delete "${entry.name}"?` + (entry.isDir ? " This deletes the folder and everything inside it." : "");

export type HitNode = { name: string; path: string; isDir: boolean; matched: boolean; children: HitNode[] };

export function hitTree(root: string, hits: readonly FsEntry[]): HitNode[] {
  const top: HitNode[] = [];
  const byPath = new Map<string, HitNode>();
  for (const hit of hits) {
    if (!liesUnder(root, hit.path)) continue;
    const parts = hit.path.slice(prefixOf(root).length).split("/").filter((p) => p !== "");
    let level = top;
    let at = root;
    parts.forEach((part, i) => {
      at = joinPath(at, part);
      const last = i === parts.length - 1;
      let node = byPath.get(at);
      if (!node) {
        node = { name: part, path: at, isDir: true, matched: false, children: [] };
        byPath.set(at, node);
        level.push(node);
      }
      if (last) {
        node.isDir = hit.isDir;
        node.matched = true;
      }
      level = node.children;
    });
  }
  const sort = (nodes: HitNode[]) => {
    nodes.sort((a, b) =>
      a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : a.name.toLowerCase().localeCompare(b.name.toLowerCase()),
    );
    for (const n of nodes) sort(n.children);
  };
  sort(top);
  return top;
}

export type HitRow = { node: HitNode; depth: number };

export function flattenHits(nodes: readonly HitNode[], depth = 0, out: HitRow[] = []): HitRow[] {
  for (const node of nodes) {
    out.push({ node, depth });
    flattenHits(node.children, depth + 1, out);
  }
  return out;
}

// The row that becomes active when results arrive: the best hit's, or the first.
export function firstActiveRow(rows: readonly HitRow[], results: SearchResults): number {
  const best = results.hits[0]?.path;
  const i = best === undefined ? -1 : rows.findIndex((r) => r.node.path === best);
  return i >= 0 ? i : 0;
}

/**
 * The active row once an answer arrives: the row the person moved to, while it is still among the rows (a re-poll of
 * the same query must not undo the move), else the row of the best hit.
 */
export function activeRowAfter(rows: readonly HitRow[], results: SearchResults, chosen: string | null): number {
  const kept = chosen === null ? -1 : rows.findIndex((r) => r.node.path === chosen);
  return kept >= 0 ? kept : firstActiveRow(rows, results);
}

export type Piece = { text: string; hit: boolean };

// The name cut into highlighted and plain pieces: every occurrence of every word (overlaps included), merged
// where they overlap or touch.
export function highlight(name: string, query: string): Piece[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== "");
  const lower = name.toLowerCase();
  // Lower-casing can change lengths; then positions in the lower-cased text do not fit the name.
  if (lower.length !== name.length) return [{ text: name, hit: false }];
  const ranges: [number, number][] = [];
  for (const w of words)
    for (let at = lower.indexOf(w); at >= 0; at = lower.indexOf(w, at + 1)) ranges.push([at, at + w.length]);
  if (ranges.length === 0) return [{ text: name, hit: false }];
  ranges.sort((a, b) => a[0] - b[0]);
  const merged: [number, number][] = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([r[0], r[1]]);
  }
  const out: Piece[] = [];
  let at = 0;
  for (const [s, e] of merged) {
    if (s > at) out.push({ text: name.slice(at, s), hit: false });
    out.push({ text: name.slice(s, e), hit: true });
    at = e;
  }
  if (at < name.length) out.push({ text: name.slice(at), hit: false });
  return out;
}

export const searchQuery = (input: string) => input.trim();
export const searchActive = (input: string) => searchQuery(input).length >= MIN_QUERY;

// The line under the search results; null when there is nothing to say.
export function statusLine(
  folderName: string,
  results: SearchResults | null,
  error: string | null,
  searching: boolean,
  locale?: string,
): string | null {
  if (error) return error;
  if (!results) return searching ? "Searching…" : null;
  const n = (v: number) => v.toLocaleString(locale);
  const m = results.hits.length;
  const count = `${n(m)}${m === 1 ? " match" : " matches"}`;
  let line: string;
  if (results.indexing) line = `Indexing ${folderName}… ${count} so far · ${n(results.indexed)} entries read`;
  else if (m === 0) line = `No matches in ${folderName}`;
  else line = `${count} · names and paths only`;
  if (results.truncated) line += " · best only";
  if (results.partial) line += ` · folder too large — only the first ${n(results.indexed)} entries are searched`;
  return line;
}
