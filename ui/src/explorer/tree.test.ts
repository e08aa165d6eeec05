import { describe, expect, it } from "vitest";
import { baseName, flattenHits, hitTree, type FolderState, type FsEntry } from "./model";
import {
  boxKey, childrenForgotten, collapse, createClosed, createStarted, createTarget, expandAnswered, expandFailed,
  expandStarted, expandedFolders, initialTree, pasteWarning, renameStarted, renameTarget, rootFailed, rootListed,
  searchAnswered, searchAsked, searchFailed, IDLE_SEARCH, type TreeState,
} from "./tree";

const dir = (path: string): FsEntry => ({ name: baseName(path), path, isDir: true });
const file = (path: string): FsEntry => ({ name: baseName(path), path, isDir: false });
const folder = (expanded: boolean, children: FsEntry[] | null = [], over: Partial<FolderState> = {}): FolderState => ({
  expanded, loading: false, children, error: null, ...over,
});
const tree = (folders: [string, FolderState][], over: Partial<TreeState> = {}): TreeState => ({
  ...initialTree(), listing: [dir("/r/a"), dir("/r/b")], folders: new Map(folders), ...over,
});

describe("folder tree state", () => {
  it("a new top-level listing clears the first failure and forgets folders that vanished, with everything below", () => {
    const s = tree([["/r/a", folder(true)], ["/r/a/x", folder(true)], ["/r/b", folder(false)]], { rootError: "gone" });
    const next = rootListed(s, "/r", [dir("/r/a"), file("/r/b")]);
    expect(next.rootError).toBeNull();
    expect(next.listing).toEqual([dir("/r/a"), file("/r/b")]);
    expect([...next.folders.keys()]).toEqual(["/r/a", "/r/a/x"]);
    expect(rootFailed(initialTree(), "No such file").rootError).toBe("No such file");
  });

  const kids = [file("/r/a/new.sql")];
  const cases: [string, (s: TreeState) => TreeState, FolderState][] = [
    ["expanding shows the old children while it loads", (s) => expandStarted(s, "/r/a"),
      folder(true, [file("/r/a/old.sql")], { loading: true })],
    ["an answer replaces the children", (s) => expandAnswered(expandStarted(s, "/r/a"), "/r/a", kids), folder(true, kids)],
    ["a failure keeps the children and says why", (s) => expandFailed(expandStarted(s, "/r/a"), "/r/a", "denied"),
      folder(true, [file("/r/a/old.sql")], { error: "denied" })],
    ["a failure on a collapsed folder keeps it collapsed", (s) => expandFailed(collapse(s, "/r/a"), "/r/a", "denied"),
      folder(false, [file("/r/a/old.sql")], { error: "denied" })],
    ["collapsing keeps the children for the next opening", (s) => collapse(s, "/r/a"), folder(false, [file("/r/a/old.sql")])],
    ["a change to a collapsed folder forgets its children", (s) => childrenForgotten(collapse(s, "/r/a"), "/r/a"), folder(false, null)],
  ];
  it.each(cases)("%s", (_l, f, expected) => {
    const s = tree([["/r/a", folder(true, [file("/r/a/old.sql")])]]);
    expect(f(s).folders.get("/r/a")).toEqual(expected);
  });

  it("expanding a folder never seen starts without children", () => {
    expect(expandStarted(tree([]), "/r/b").folders.get("/r/b")).toEqual(folder(true, null, { loading: true }));
  });

  it("collapsing or forgetting a folder never seen adds no state", () => {
    expect(collapse(tree([]), "/r/a").folders.size).toBe(0);
    expect(childrenForgotten(tree([]), "/r/a").folders.size).toBe(0);
  });

  it("an answer for a folder forgets its subfolders that vanished", () => {
    const s = tree([["/r/a", folder(true)], ["/r/a/x", folder(true)], ["/r/a/y", folder(true)], ["/r/b", folder(true)]]);
    const next = expandAnswered(s, "/r/a", [dir("/r/a/y")]);
    expect([...next.folders.keys()].sort()).toEqual(["/r/a", "/r/a/y", "/r/b"]);
  });

  it("a full refresh lists the expanded folders again, not the collapsed ones", () => {
    expect(expandedFolders(tree([["/r/a", folder(true)], ["/r/b", folder(false)], ["/r/a/x", folder(true)]]))).toEqual(["/r/a", "/r/a/x"]);
  });
});

describe("the inline input", () => {
  it("a new entry in a collapsed folder opens it without asking for a listing, and ends a rename", () => {
    const s = renameStarted(tree([["/r/a", folder(false, null, { error: "denied" })]]), file("/r/b.sql"));
    const next = createStarted(s, "/r", { parent: "/r/a", depth: 1, kind: "file" });
    expect(next.renaming).toBeNull();
    expect(next.creating).toEqual({ parent: "/r/a", depth: 1, kind: "file" });
    expect(next.folders.get("/r/a")).toEqual(folder(true, null, { error: "denied" }));
  });

  it("a new entry at the top or in an open folder leaves the folders as they are", () => {
    const s = tree([["/r/a", folder(true, [], { loading: true })]]);
    expect(createStarted(s, "/r", { parent: "/r", depth: 0, kind: "folder" }).folders).toEqual(s.folders);
    expect(createStarted(s, "/r", { parent: "/r/a", depth: 1, kind: "file" }).folders).toEqual(s.folders);
  });

  it("a rename ends a new entry's input; closing one input leaves the other", () => {
    const creating = createStarted(tree([]), "/r", { parent: "/r", depth: 0, kind: "file" });
    const renaming = renameStarted(creating, dir("/r/a"));
    expect(renaming).toMatchObject({ creating: null, renaming: { path: "/r/a", parent: "/r", isDir: true } });
    expect(createClosed(renaming).renaming).toEqual(renaming.renaming);
  });

  it.each([
    ["a name", " q.sql ", "/r/a/q.sql"],
    ["an empty text", "  ", null],
    ["a path", "x/q.sql", null],
    ["a backslash", "x\\q.sql", null],
  ])("a new entry from %s", (_l, text, expected) => {
    expect(createTarget({ parent: "/r/a", depth: 1, kind: "file" }, text)).toBe(expected);
  });

  it.each([
    ["a new name", "b.sql", "/r/b.sql"],
    ["the same name", " a.sql ", null],
    ["no name", "", null],
  ])("a rename to %s", (_l, text, expected) => {
    expect(renameTarget({ path: "/r/a.sql", parent: "/r", isDir: false }, text)).toBe(expected);
  });
});

describe("paste warning", () => {
  it.each([
    ["everything pasted", { created: ["/r/a"], failed: [] }, null],
    ["some skipped", { created: ["/r/a"], failed: ["/x/b", "/x/c"] }, { title: "Pasted 1, skipped 2", description: "/x/b, /x/c" }],
    ["nothing pasted", { created: [], failed: ["/x/b"] }, { title: "Nothing could be pasted", description: "/x/b" }],
  ])("%s", (_l, out, expected) => expect(pasteWarning(out)).toEqual(expected));
});

describe("search", () => {
  const results = { hits: [file("/r/a/q.sql"), file("/r/b.sql")], truncated: false, indexing: false, partial: false, indexed: 9 };

  it("an answer ends the wait and clears a failure; a failure drops the answer", () => {
    const asked = searchAsked(searchFailed("too slow"));
    expect(asked).toEqual({ results: null, error: "too slow", searching: true });
    expect(searchAnswered(results)).toEqual({ results, error: null, searching: false });
    expect(searchFailed("denied")).toEqual({ results: null, error: "denied", searching: false });
    expect(IDLE_SEARCH).toEqual({ results: null, error: null, searching: false });
  });

  const rows = flattenHits(hitTree("/r", results.hits));
  it.each([
    ["Escape with text clears it", "Escape", "qs", 0, { kind: "clear" }],
    ["Escape on an empty box leaves it", "Escape", "", 0, { kind: "blur" }],
    ["Down moves to the next row", "ArrowDown", "qs", 0, { kind: "move", to: 1 }],
    ["Down stops at the last row", "ArrowDown", "qs", rows.length - 1, { kind: "move", to: rows.length - 1 }],
    ["Up stops at the first row", "ArrowUp", "qs", 0, { kind: "move", to: 0 }],
    ["Enter opens the active row", "Enter", "qs", 1, { kind: "open", row: rows[1] }],
    ["Enter past the rows opens the first", "Enter", "qs", 99, { kind: "open", row: rows[0] }],
    ["another key is the box's own", "a", "qs", 0, null],
  ] as const)("%s", (_l, key, input, active, expected) => expect(boxKey(key, input, rows, active)).toEqual(expected));

  it.each(["ArrowDown", "ArrowUp", "Enter"])("%s without hits is the box's own", (key) => {
    expect(boxKey(key, "qs", [], 0)).toBeNull();
  });
});
