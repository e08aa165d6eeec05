// The folder view's state apart from how it is drawn: the top-level listing, each folder's expansion, the inline
// input, and the search's answer and key handling. Pure functions over plain records; the hooks run the commands.
import {
  joinPath, parentPath, pruneFolderStates, validName, type FolderState, type FsEntry, type HitRow, type PasteOutcome,
  type SearchResults,
} from "./model";

export type Creating = { parent: string; depth: number; kind: "file" | "folder" };
export type Renaming = { path: string; parent: string; isDir: boolean };

export interface TreeState {
  /** The shown folder's own entries; null until the first answer. */
  listing: FsEntry[] | null;
  /** Why the first listing failed. */
  rootError: string | null;
  /** The folders below the shown one that were ever expanded. */
  folders: ReadonlyMap<string, FolderState>;
  creating: Creating | null;
  renaming: Renaming | null;
}

export const initialTree = (): TreeState => ({ listing: null, rootError: null, folders: new Map(), creating: null, renaming: null });

function withFolder(s: TreeState, path: string, f: (state: FolderState | undefined) => FolderState | undefined): TreeState {
  const folders = new Map(s.folders);
  const v = f(s.folders.get(path));
  if (v) folders.set(path, v);
  else folders.delete(path);
  return { ...s, folders };
}

/** A new listing of the shown folder: folders that vanished from it forget their states. */
export const rootListed = (s: TreeState, folder: string, listing: FsEntry[]): TreeState => ({
  ...s, listing, rootError: null, folders: pruneFolderStates(s.folders, folder, listing),
});

export const rootFailed = (s: TreeState, message: string): TreeState => ({ ...s, rootError: message });

/** A folder opens at once and shows what it last held while its listing is asked for. */
export const expandStarted = (s: TreeState, path: string): TreeState =>
  withFolder(s, path, (f) => ({ expanded: true, loading: true, children: f?.children ?? null, error: null }));

export function expandAnswered(s: TreeState, path: string, children: FsEntry[]): TreeState {
  const folders = pruneFolderStates(s.folders, path, children);
  folders.set(path, { expanded: true, loading: false, children, error: null });
  return { ...s, folders };
}

/** A failed listing keeps what the folder held and says why under it. */
export const expandFailed = (s: TreeState, path: string, message: string): TreeState =>
  withFolder(s, path, (f) => ({ expanded: f?.expanded ?? true, loading: false, children: f?.children ?? null, error: message }));

export const isExpanded = (s: TreeState, path: string) => !!s.folders.get(path)?.expanded;

export const collapse = (s: TreeState, path: string): TreeState => withFolder(s, path, (f) => f && { ...f, expanded: false });

/** A collapsed folder that changed on disk is listed again when it next opens. */
export const childrenForgotten = (s: TreeState, path: string): TreeState =>
  withFolder(s, path, (f) => f && { ...f, children: null });

/** The expanded folders, which a full refresh lists again. */
export const expandedFolders = (s: TreeState): string[] => [...s.folders].filter(([, f]) => f.expanded).map(([p]) => p);

/** The inline input for a new entry, in its folder, which opens (without a listing) to show it. */
export function createStarted(s: TreeState, folder: string, creating: Creating): TreeState {
  const opened =
    creating.parent !== folder && !isExpanded(s, creating.parent)
      ? withFolder(s, creating.parent, (f) => ({ expanded: true, loading: false, children: f?.children ?? null, error: f?.error ?? null }))
      : s;
  return { ...opened, renaming: null, creating };
}

export const renameStarted = (s: TreeState, entry: FsEntry): TreeState => ({
  ...s, creating: null, renaming: { path: entry.path, parent: parentPath(entry.path), isDir: entry.isDir },
});

export const createClosed = (s: TreeState): TreeState => ({ ...s, creating: null });
export const renameClosed = (s: TreeState): TreeState => ({ ...s, renaming: null });

/** The path a new entry gets from the input's text; null when the text names none. */
export function createTarget(c: Creating, text: string): string | null {
  const name = validName(text);
  return name === null ? null : joinPath(c.parent, name);
}

/** The path a rename moves to; null when the text names none or the same path. */
export function renameTarget(r: Renaming, text: string): string | null {
  const name = validName(text);
  if (name === null) return null;
  const to = joinPath(r.parent, name);
  return to === r.path ? null : to;
}

/** The warning after a paste that skipped sources; null when everything was pasted. */
export function pasteWarning(out: PasteOutcome): { title: string; description: string } | null {
  if (!out.failed.length) return null;
  const title = out.created.length ? `Pasted ${out.created.length}, skipped ${out.failed.length}` : "Nothing could be pasted";
  return { title, description: out.failed.join(", ") };
}

// ---- search

export interface SearchState {
  results: SearchResults | null;
  error: string | null;
  searching: boolean;
}

export const IDLE_SEARCH: SearchState = { results: null, error: null, searching: false };
export const searchAsked = (s: SearchState): SearchState => ({ ...s, searching: true });
export const searchAnswered = (results: SearchResults): SearchState => ({ results, error: null, searching: false });
export const searchFailed = (message: string): SearchState => ({ results: null, error: message, searching: false });

export type BoxAction =
  | { kind: "clear" }
  | { kind: "blur" }
  | { kind: "move"; to: number }
  | { kind: "open"; row: HitRow };

/** What a key in the search box does, given its text, the hit rows and the active row; null leaves the key alone. */
export function boxKey(key: string, input: string, rows: readonly HitRow[], active: number): BoxAction | null {
  if (key === "Escape") return input ? { kind: "clear" } : { kind: "blur" };
  if (!rows.length) return null;
  if (key === "ArrowDown") return { kind: "move", to: Math.min(active + 1, rows.length - 1) };
  if (key === "ArrowUp") return { kind: "move", to: Math.max(active - 1, 0) };
  if (key === "Enter") return { kind: "open", row: rows[active] ?? rows[0] };
  return null;
}
