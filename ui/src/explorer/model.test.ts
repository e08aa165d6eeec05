import { describe, expect, it } from "vitest";
import {
  ancestorsBelow, baseName, changePlan, childOnTheWay, deletePrompt, firstActiveRow, flattenHits, highlight,
  hitTree, joinPath, movedPath, parentPath, pruneFolderStates, removedWith, renameSelection, searchActive, statusLine,
  validName, type FolderState, type FsEntry, type SearchResults,
} from "./model";

const dir = (path: string): FsEntry => ({ name: baseName(path), path, isDir: true });
const file = (path: string): FsEntry => ({ name: baseName(path), path, isDir: false });
const state = (expanded: boolean, children: FsEntry[] | null = []): FolderState => ({
  expanded, loading: false, children, error: null,
});

describe("path rules", () => {
  it.each([
    ["/a", "b", "/a/b"],
    ["/a/", "b", "/a/b"],
    ["/", "b", "/b"],
    ["C:\\a", "b", "C:\\a/b"],
  ])("join %s + %s = %s", (folder, name, want) => expect(joinPath(folder, name)).toBe(want));

  it.each([
    ["/a/b/c.sql", "/a/b"],
    ["/a", "/"],
    ["a", "a"],
    ["/a/we\\ird", "/a"],
  ])("parent of %s is %s", (path, want) => expect(parentPath(path)).toBe(want));

  it.each([
    ["/a/b/c.sql", "c.sql"],
    ["/a/b/", "b"],
    ["/a/we\\ird", "we\\ird"],
    ["/", "/"],
  ])("name of %s is %s", (path, want) => expect(baseName(path)).toBe(want));

  it.each<[string, string, string[], string | null]>([
    ["/a", "/a/b/c/d.sql", ["/a/b", "/a/b/c"], "/a/b"],
    ["/a/", "/a/b/c", ["/a/b"], "/a/b"],
    ["/a", "/a/b", [], "/a/b"],
    ["/a", "/a", [], null],
    ["/a", "/ab/c", [], null],
    ["/a", "/x/a/b", [], null],
    ["/a\\b", "/a\\b/c\\d/e", ["/a\\b/c\\d"], "/a\\b/c\\d"],
  ])("below %s, %s: ancestors %j, child on the way %s", (folder, path, ancestors, child) => {
    expect(ancestorsBelow(folder, path)).toEqual(ancestors);
    expect(childOnTheWay(folder, path)).toBe(child);
  });
});

describe("inline input and prompts", () => {
  it.each<[string, string | null]>([
    ["  new.sql ", "new.sql"],
    ["", null],
    ["   ", null],
    ["a/b", null],
    ["a\\b", null],
  ])("name %j gives %j", (text, want) => expect(validName(text)).toBe(want));

  it.each<[string, [number, number]]>([
    ["report.sql", [0, 6]],
    ["archive.tar.gz", [0, 11]],
    [".env", [0, 4]],
    ["Makefile", [0, 8]],
  ])("renaming %s selects %j", (name, want) => expect(renameSelection(name)).toEqual(want));

  it("asks before deleting, warning for a folder's contents", () => {
    expect(deletePrompt(file("/a/x.sql"))).toBe('Delete "x.sql"?');
    expect(deletePrompt(dir("/a/b"))).toBe('Delete "b"? This deletes the folder and everything inside it.');
  });
});

describe("folder states", () => {
  it("pruning forgets folders that vanished or stopped being folders, with everything below them", () => {
    const states = new Map<string, FolderState>([
      ["/r/kept", state(true)],
      ["/r/kept/deep", state(true)],
      ["/r/gone", state(true)],
      ["/r/gone/deep", state(false)],
      ["/r/now-file", state(true)],
      ["/elsewhere/x", state(true)],
      ["/r", state(true)],
    ]);
    const pruned = pruneFolderStates(states, "/r", [dir("/r/kept"), file("/r/now-file"), file("/r/other.txt")]);
    expect([...pruned.keys()]).toEqual(["/r/kept", "/r/kept/deep", "/elsewhere/x", "/r"]);
  });

  it("a change report refreshes the top level, reloads expanded folders and forgets collapsed ones", () => {
    const states = new Map([["/r/open", state(true)], ["/r/closed", state(false, [file("/r/closed/x")])]]);
    expect(changePlan(["/r/closed", "/r", "/r/unknown", "/r/open"], "/r", states)).toEqual({
      refreshRoot: true, reload: ["/r/open"], forget: ["/r/closed"],
    });
    expect(changePlan(["/r/open"], "/r", states).refreshRoot).toBe(false);
  });

  it.each<[string, string, string, string | null]>([
    ["/r/a.sql", "/r/a.sql", "/r/b.sql", "/r/b.sql"],
    ["/r/d/e/a.sql", "/r/d", "/r/z", "/r/z/e/a.sql"],
    ["/r/dx/a.sql", "/r/d", "/r/z", null],
    ["/r/a.sql", "/r/b.sql", "/r/c.sql", null],
  ])("a tab on %s after renaming %s to %s is on %s", (tab, from, to, want) =>
    expect(movedPath(tab, from, to)).toBe(want),
  );

  it.each<[string, string, boolean]>([
    ["/r/a.sql", "/r/a.sql", true],
    ["/r/d/a.sql", "/r/d", true],
    ["/r/dx/a.sql", "/r/d", false],
  ])("a tab on %s after deleting %s is detached: %s", (tab, deleted, want) =>
    expect(removedWith(tab, deleted)).toBe(want),
  );
});

describe("search hit tree", () => {
  const results = (hits: FsEntry[], over: Partial<SearchResults> = {}): SearchResults => ({
    hits, truncated: false, indexing: false, partial: false, indexed: 10, ...over,
  });

  it("leads to each hit through unmatched folders, folders first and names without regard to case", () => {
    const hits = [file("/r/src/b/Query.sql"), dir("/r/src"), file("/r/zeta.sql"), file("/r/src/a.sql"),
      file("/elsewhere/x.sql"), file("/r/src/b/query2.sql"), dir("/r/Alpha")];
    const rows = flattenHits(hitTree("/r", hits)).map(
      (r) => `${"  ".repeat(r.depth)}${r.node.name}${r.node.isDir ? "/" : ""}${r.node.matched ? " *" : ""}`,
    );
    expect(rows).toEqual([
      "Alpha/ *",
      "src/ *",
      "  b/",
      "    Query.sql *",
      "    query2.sql *",
      "  a.sql *",
      "zeta.sql *",
    ]);
    const tree = hitTree("/r/", hits);
    expect(tree[1].children[0].path).toBe("/r/src/b");
  });

  it("a backslash stays inside a name", () => {
    const rows = flattenHits(hitTree("/r", [file("/r/a\\b/c.sql")]));
    expect(rows.map((r) => r.node.path)).toEqual(["/r/a\\b", "/r/a\\b/c.sql"]);
  });

  it("the best hit's row becomes active, else the first", () => {
    const hits = [file("/r/src/x.sql"), file("/r/a.sql")];
    const rows = flattenHits(hitTree("/r", hits));
    expect(firstActiveRow(rows, results(hits))).toBe(1);
    expect(firstActiveRow(rows, results([]))).toBe(0);
  });

  it.each<[string, string, [string, boolean][]]>([
    ["report_query.sql", "query", [["report_", false], ["query", true], [".sql", false]]],
    ["aaa.txt", "aa", [["aaa", true], [".txt", false]]],
    ["ReportQuery", "rep QUERY", [["Rep", true], ["ort", false], ["Query", true]]],
    ["abcd", "ab cd", [["abcd", true]]],
    ["abcd", "bc abc", [["abc", true], ["d", false]]],
    ["notes.md", "zz", [["notes.md", false]]],
  ])("highlights in %s for %j", (name, query, want) =>
    expect(highlight(name, query).map((p) => [p.text, p.hit])).toEqual(want),
  );

  it.each<[string, boolean]>([["a", false], ["   ", false], [" ab ", true]])("query %j active: %s", (q, want) =>
    expect(searchActive(q)).toBe(want),
  );

  it.each<[string, SearchResults | null, string | null, boolean, string | null]>([
    ["error", results([]), "boom", false, "boom"],
    ["waiting", null, null, true, "Searching…"],
    ["idle", null, null, false, null],
    ["indexing", results([file("/r/a")], { indexing: true, indexed: 12345 }), null, false,
      "Indexing r… 1 match so far · 12,345 entries read"],
    ["none", results([]), null, false, "No matches in r"],
    ["some", results([file("/r/a"), file("/r/b")]), null, false, "2 matches · names and paths only"],
    ["best only, too large", results([file("/r/a")], { truncated: true, partial: true, indexed: 1000000 }), null,
      false, "1 match · names and paths only · best only · folder too large — only the first 1,000,000 entries are searched"],
  ])("status line: %s", (_what, res, error, searching, want) =>
    expect(statusLine("r", res, error, searching, "en-US")).toBe(want),
  );
});
