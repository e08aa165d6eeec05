import { describe, expect, it } from "vitest";
import {
  SAMPLE_QUERY, UntitledCounter, closeOthers, closeTab, closeToRight, createTab, editActiveText, fileTitle, initialTabs,
  nextUntitledNumber, restoreWarnings, sessionRecord, type RestoredSession, type RestoredTab, type Tab, type TabList,
} from "./tabModel";
import type { EditedText, TabText } from "./tabText";

const restoredTab = (id: string, title: string, extra: Partial<RestoredTab> = {}): RestoredTab => ({
  id, title, sql: "", dirty: false, filePath: null, encoding: null, params: [], viewState: null, detached: false, stamp: null,
  ...extra,
});
const session = (tabs: RestoredTab[], extra: Partial<RestoredSession> = {}): RestoredSession => ({
  tabs, activeTabId: null, layout: {}, sidebarOpen: null, dropped: [], ...extra,
});

describe("untitled numbering", () => {
  it.each([
    ["no titles", [], 1],
    ["untitled-3 and report", ["untitled-3.sql", "report.sql"], 4],
    ["case and leading zeros", ["UNTITLED-07.SQL", "untitled-2.sql"], 8],
    ["not quite untitled", ["untitled-x.sql", "untitled-3.sql.bak", "my-untitled-9.sql", "untitled-.sql"], 1],
  ])("%s", (_label, titles, expected) => expect(nextUntitledNumber(titles)).toBe(expected));

  it("a fresh profile opens the sample as untitled-1.sql and the next new tab is untitled-2.sql", () => {
    const init = initialTabs(null);
    expect(init.tabs.map((t) => [t.title, t.sql, t.dirty])).toEqual([["untitled-1.sql", SAMPLE_QUERY, false]]);
    expect(init.tabs[0].params.map((p) => [p.name, p.value, p.paramType, p.format])).toEqual([
      ["date_from", "", "STRING", null],
      ["date_to", "", "STRING", null],
      ["vendor_name", "", "STRING", null],
      ["min_amount", "", "STRING", null],
    ]);
    expect(init.activeTabId).toBe(init.tabs[0].id);
    expect(init.tabs[0].id).toMatch(/^tab-[0-9a-f-]{36}$/);
    expect(createTab(init.counter).title).toBe("untitled-2.sql");
  });

  it("restored untitled-3.sql and report.sql make the next tab untitled-4.sql", () => {
    const init = initialTabs(session([restoredTab("a", "untitled-3.sql"), restoredTab("b", "report.sql")]));
    expect(createTab(init.counter).title).toBe("untitled-4.sql");
  });

  it("a tab opened from a file still takes a number", () => {
    const counter = new UntitledCounter(2);
    createTab(counter, "select 1");
    expect(createTab(counter).title).toBe("untitled-3.sql");
  });
});

describe("restore", () => {
  it("takes the restored tabs over, with page ids for their parameters", () => {
    const init = initialTabs(
      session(
        [
          restoredTab("a", "a.sql", {
            sql: "select :x, :y from t", dirty: true, filePath: "/q/a.sql", encoding: "windows-1252", stamp: "1:2:3:4.5",
            params: [{ name: "x", value: "1", paramType: "STRING", format: null },
              { name: "gone", value: "2", paramType: "STRING", format: null }],
            viewState: { cursor: 3 },
          }),
          restoredTab("b", "untitled-1.sql", { filePath: "", encoding: "", stamp: "" }),
        ],
        { activeTabId: "b" },
      ),
    );
    const [a, b] = init.tabs;
    expect(a).toMatchObject({
      id: "a", title: "a.sql", dirty: true, filePath: "/q/a.sql", encoding: "windows-1252", stamp: "1:2:3:4.5",
    });
    expect(a.params.map((p) => [p.id, p.name, p.value])).toEqual([
      ["session-a-0", "x", "1"],
      [expect.stringMatching(/^param-/), "y", ""],
    ]);
    expect(b.filePath).toBeUndefined();
    expect(b.encoding).toBeUndefined();
    expect(b.stamp).toBeUndefined();
    expect(init.activeTabId).toBe("b");
    expect([...init.viewStates]).toEqual([["a", { cursor: 3 }]]);
  });

  it("a session whose tabs were all dropped opens the sample tab", () => {
    const init = initialTabs(session([], { dropped: ["gone.sql"] }));
    expect(init.tabs.map((t) => t.title)).toEqual(["untitled-1.sql"]);
    expect(init.tabs[0].sql).toBe(SAMPLE_QUERY);
  });

  it("without a restored active tab the first tab is active", () => {
    const init = initialTabs(session([restoredTab("a", "a.sql"), restoredTab("b", "b.sql")]));
    expect(init.activeTabId).toBe("a");
  });
});

describe("restore warnings", () => {
  it.each([
    ["nothing restored", null, []],
    ["nothing to warn about", session([restoredTab("a", "a.sql")]), []],
    ["one dropped tab", session([], { dropped: ["q.sql"] }),
      [{ title: "Couldn't reopen q.sql", description: "q.sql" }]],
    ["three dropped tabs", session([], { dropped: ["a.sql", "b.sql", "c.sql"] }),
      [{ title: "Couldn't reopen 3 tabs", description: "a.sql, b.sql, c.sql" }]],
    ["one detached tab", session([restoredTab("a", "a.sql", { detached: true })]),
      [{ title: "a.sql is no longer on disk", description: "Their contents were kept as unsaved changes." }]],
    ["two detached tabs and a dropped one",
      session([restoredTab("a", "a.sql", { detached: true }), restoredTab("b", "b.sql", { detached: true })],
        { dropped: ["c.sql"] }),
      [{ title: "Couldn't reopen c.sql", description: "c.sql" },
        { title: "2 files are no longer on disk", description: "Their contents were kept as unsaved changes." }]],
  ])("%s", (_label, restored, expected) => expect(restoreWarnings(restored)).toEqual(expected));
});

describe("closing tabs", () => {
  const t = (id: string): Tab => ({ id, title: id, sql: "", dirty: false, params: [] });
  const list = (active: string | null) => ({ tabs: [t("a"), t("b"), t("c")], activeTabId: active });
  const ids = (s: { tabs: Tab[]; activeTabId: string | null }) => [s.tabs.map((x) => x.id).join(""), s.activeTabId];

  it.each([
    ["close the active tab: the last one becomes active", closeTab(list("b"), "b"), ["ac", "c"]],
    ["close another tab: the active one stays", closeTab(list("a"), "c"), ["ab", "a"]],
    ["close the only tab", closeTab({ tabs: [t("a")], activeTabId: "a" }, "a"), ["", null]],
    ["close others", closeOthers(list("a"), "b"), ["b", "b"]],
    ["close to the right of the active tab", closeToRight(list("a"), "b"), ["ab", "a"]],
    ["close to the right, active removed", closeToRight(list("c"), "a"), ["a", "a"]],
    ["close to the right of the last tab", closeToRight(list("c"), "c"), ["abc", "c"]],
  ])("%s", (_label, actual, expected) => expect(ids(actual)).toEqual(expected));
});

describe("editing the active tab", () => {
  const edited = (...bindNames: string[]): EditedText => ({ read: () => "", pieces: () => [""], bindNames });
  const shown = edited("x");
  const list = (dirty: boolean, active: string | null = "a"): TabList => ({
    tabs: [
      { id: "a", title: "a.sql", sql: shown, dirty, filePath: "/a.sql", params: [{ id: "p1", name: "x", value: "5", paramType: "STRING", format: null }] },
      { id: "b", title: "b.sql", sql: "select :x", dirty: false, params: [] },
    ],
    activeTabId: active,
  });
  const other = edited("y", "x");

  it.each([
    ["the same edited text in a dirty tab leaves the list as it is", list(true), shown, "same"],
    ["the same edited text in a tab saved since marks it dirty", list(false), shown, [true, "x=5"]],
    ["a text with another name keeps the values of the names that stay", list(true), other, [true, "y=,x=5"]],
    ["a string is scanned for its names", list(false), "select :y from t", [true, "y="]],
    ["without an active tab nothing changes", list(false, null), other, "same"],
  ] as [string, TabList, TabText, unknown][])("%s", (_label, before, sql, expected) => {
    const after = editActiveText(before, sql);
    if (expected === "same") return expect(after).toBe(before);
    const [a, b] = after.tabs;
    expect([a.dirty, a.params.map((p) => `${p.name}=${p.value}`).join(",")]).toEqual(expected);
    expect(a.sql).toBe(sql);
    expect(b).toBe(before.tabs[1]);
  });
});

describe("values of names that leave the text and come back", () => {
  const param = (name: string, value: string) => ({ name, value, paramType: "STRING", format: null });
  const values = (t: Tab) => t.params.map((p) => `${p.name}=${p.value}`).join(",");
  const edit = (l: TabList, sql: string) => editActiveText(l, sql);

  it("keeps them for the tab's life, and in the session while the names are away", () => {
    const init = initialTabs(session([restoredTab("a", "a.sql", { sql: "select :maxn, :pat from t", params: [param("maxn", "7"), param("pat", "row 4%")] })]));
    let list: TabList = { tabs: init.tabs, activeTabId: "a" };
    const steps: [string, string, string[]][] = [];
    for (const sql of ["select 'open :maxn, :pat from t", "select ':maxn', :pat from t", "select :pat from t", "select :maxn, :pat, :new from t"]) {
      list = edit(list, sql);
      const stored = sessionRecord(list, new Map(), {}, null).tabs[0].params.map((p) => `${p.name}=${p.value}`);
      steps.push([sql, values(list.tabs[0]), stored]);
    }
    expect(steps).toEqual([
      ["select 'open :maxn, :pat from t", "", ["maxn=7", "pat=row 4%"]],
      ["select ':maxn', :pat from t", "pat=row 4%", ["pat=row 4%", "maxn=7"]],
      ["select :pat from t", "pat=row 4%", ["pat=row 4%", "maxn=7"]],
      ["select :maxn, :pat, :new from t", "maxn=7,pat=row 4%,new=", ["maxn=7", "pat=row 4%", "new="]],
    ]);
  });

  it("a session saved while the names were away gives their values back once they return", () => {
    const restored = initialTabs(session([restoredTab("a", "a.sql", { sql: "select 'open :maxn", params: [param("maxn", "7"), param("x", "")] })]));
    const list = edit({ tabs: restored.tabs, activeTabId: "a" }, "select 'closed' :maxn, :x");
    expect([values(restored.tabs[0]), values(list.tabs[0])]).toEqual(["", "maxn=7,x="]);
  });
});

describe("file titles", () => {
  it.each([
    ["/home/me/q/report.sql", "report.sql"],
    ["C:\\work\\q.sql", "q.sql"],
    ["/home/me/dir/", "dir"],
    ["/", "/"],
    ["plain.sql", "plain.sql"],
  ])("%s", (path, expected) => expect(fileTitle(path)).toBe(expected));
});

describe("session record", () => {
  it("drops page ids, writes nulls, and carries the layout and view states", () => {
    const tabs: Tab[] = [
      { id: "a", title: "a.sql", sql: ":x", dirty: true, filePath: "/a.sql", encoding: "UTF-8", stamp: "1:2:3:4.5",
        params: [{ id: "p1", name: "x", value: "5", paramType: "STRING", format: null }] },
      { id: "b", title: "untitled-2.sql", sql: "", dirty: false, params: [] },
    ];
    const record = sessionRecord({ tabs, activeTabId: "b" }, new Map([["a", { v: 1 }], ["gone", { v: 2 }]]),
      { k: "v" }, false);
    expect(record).toEqual({
      tabs: [
        { id: "a", title: "a.sql", filePath: "/a.sql", dirty: true, encoding: "UTF-8",
          params: [{ name: "x", value: "5", paramType: "STRING", format: null }], viewState: { v: 1 }, stamp: "1:2:3:4.5" },
        { id: "b", title: "untitled-2.sql", filePath: null, dirty: false, encoding: null, params: [], viewState: null,
          stamp: null },
      ],
      activeTabId: "b",
      layout: { k: "v" },
      sidebarOpen: false,
    });
  });
});
