// @vitest-environment jsdom
import * as Tooltip from "@radix-ui/react-tooltip";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SidePanelContext, type SidePanel } from "../layout/sidePanel";
import { ExplorerPanel, type ExplorerProps } from "./ExplorerPanel";
import { FS_CHANGED_EVENT } from "./useFolderTree";
import type { FsEntry } from "./model";

type Handler = (args: Record<string, unknown>) => unknown;

const calls: [string, Record<string, unknown>][] = [];

// Folders by path; an entry ending in "/" is a folder.
function listing(tree: Record<string, string[]>, path: string): FsEntry[] {
  const names = tree[path];
  if (!names) throw `No such file or directory (os error 2)`;
  return names.map((n) => {
    const isDir = n.endsWith("/");
    const name = isDir ? n.slice(0, -1) : n;
    return { name, path: `${path}/${name}`, isDir };
  });
}

function installShell(tree: Record<string, string[]>, more: Record<string, Handler> = {}) {
  calls.length = 0;
  (globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const commands: Record<string, Handler> = {
    list_dir: (a) => listing(tree, a.path as string),
    watch_folder: () => null,
    unwatch_folder: () => null,
    clipboard_files: () => ({ paths: [], cut: false }),
    ...more,
  };
  (globalThis as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      command: {
        postMessage: async ({ name, args }: { name: string; args: Record<string, unknown> }) => {
          calls.push([name, args]);
          const h = commands[name];
          if (!h) return { err: `unknown command ${name}` };
          try {
            return { ok: (await h(args)) ?? null };
          } catch (e) {
            return { err: e };
          }
        },
      },
    },
  };
}

const settle = (ms = 20) => act(async () => void (await new Promise((r) => setTimeout(r, ms))));
// Lets timers and answers run until `done` holds; the bound only ends a wait that would never end.
const settleUntil = async (done: () => boolean) => {
  for (let i = 0; i < 1500 && !done(); i++) await settle();
};
const named = (name: string) => calls.filter(([n]) => n === name);
const rows = () => [...document.querySelectorAll("[data-testid=explorer-row]")].map((r) => r.textContent);
const row = (text: string) =>
  [...document.querySelectorAll<HTMLElement>("[data-testid=explorer-row]")].find((r) => r.textContent === text)!;
const emit = (payload: unknown) =>
  act(() => (globalThis as unknown as { __brindlewickEvent(n: string, p: unknown): void }).__brindlewickEvent(FS_CHANGED_EVENT, payload));

let root: ReturnType<typeof createRoot> | null = null;
afterEach(() => {
  if (root) act(() => root!.unmount());
  root = null;
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

const shownPanel: SidePanel = { hidden: false, show: () => undefined };

// Draws the explorer again with other props or another side-panel state (the first call mounts it).
async function redraw(props: ExplorerProps, panel: SidePanel = shownPanel) {
  if (!root) {
    const el = document.createElement("div");
    document.body.appendChild(el);
    root = createRoot(el);
  }
  await act(async () =>
    root!.render(
      <Tooltip.Provider>
        <SidePanelContext.Provider value={panel}>
          <ExplorerPanel {...props} />
        </SidePanelContext.Provider>
      </Tooltip.Provider>,
    ),
  );
  await settle();
}

async function draw(over: Partial<ExplorerProps> = {}, panel: SidePanel = shownPanel) {
  const props: ExplorerProps = {
    folder: "/r", parent: null, activeFile: null, onOpenFolder: vi.fn(), onBack: vi.fn(), onOpenFile: vi.fn(),
    onFocusFolder: vi.fn(), onRenamed: vi.fn(), onDeleted: vi.fn(), ...over,
  };
  await redraw(props, panel);
  return props;
}

function typeInto(input: HTMLInputElement, text: string, key: string) {
  act(() => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });
}

function openMenuOn(el: HTMLElement) {
  act(() => void el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 })));
}
function choose(item: string) {
  const el = [...document.querySelectorAll<HTMLElement>("[data-testid=explorer-menu] [role=menuitem]")].find(
    (e) => e.textContent === item,
  );
  expect(el, item).toBeTruthy();
  act(() => void el!.click());
}

describe("explorer tree", () => {
  it("follows change reports: the shown folder's top level, expanded folders reloaded, collapsed ones forgotten", async () => {
    const tree: Record<string, string[]> = { "/r": ["open/", "shut/", "a.sql"], "/r/open": ["x"], "/r/shut": ["y"] };
    installShell(tree);
    await draw();
    expect(named("watch_folder")).toEqual([["watch_folder", { path: "/r" }]]);
    act(() => row("open").click());
    act(() => row("shut").click());
    await settle();
    act(() => row("shut").click());  // collapsed, its listing cached
    expect(rows()).toEqual(["open", "x", "shut", "a.sql"]);

    tree["/r"] = ["open/", "shut/", "a.sql", "b.sql"];
    tree["/r/open"] = ["x", "x2"];
    tree["/r/shut"] = ["y", "y2"];
    calls.length = 0;
    await emit(["/r/open", "/r/shut", "/r"]);
    await settle();
    expect(named("list_dir").map(([, a]) => a.path).sort()).toEqual(["/r", "/r/open"]);
    expect(rows()).toEqual(["open", "x", "x2", "shut", "a.sql", "b.sql"]);
  });

  it("refreshes on window focus when the folder cannot be watched", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const tree: Record<string, string[]> = { "/r": ["a"] };
    installShell(tree, {
      watch_folder: () => {
        throw "Cannot watch /r: the system's limit of folder watches is reached (fs.inotify.max_user_watches)";
      },
      invalidate_search_index: () => null,
    });
    await draw();
    tree["/r"] = ["a", "b"];
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(rows()).toEqual(["a", "b"]);
    expect(named("invalidate_search_index")).toHaveLength(1);
    act(() => root!.unmount());
    root = null;
    expect(named("unwatch_folder")).toHaveLength(0);
  });

  it("a watch that fails after the folder changed leaves no focus refresh behind", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const tree: Record<string, string[]> = { "/r": ["a"], "/s": ["b"] };
    installShell(tree, {
      watch_folder: async (a) => {
        if (a.path !== "/r") return null;
        await new Promise((r) => setTimeout(r, 300));
        throw "Cannot watch /r";
      },
      invalidate_search_index: () => null,
    });
    const props = await draw();
    await redraw({ ...props, folder: "/s" });
    expect(named("watch_folder").map(([, a]) => a.path)).toEqual(["/r", "/s"]);
    await settle(400);
    calls.length = 0;
    act(() => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(named("list_dir")).toEqual([]);
    expect(named("invalidate_search_index")).toEqual([]);
    expect(rows()).toEqual(["b"]);
  });

  it("unwatches when it goes away", async () => {
    installShell({ "/r": [] });
    await draw();
    act(() => root!.unmount());
    root = null;
    await settle();
    expect(named("unwatch_folder")).toHaveLength(1);
  });

  it.each([
    ["its own name", "a.sql", null],
    ["a name with a slash", "x/y.sql", null],
    ["a name with a backslash", "x\\y.sql", null],
    ["a blank name", "   ", null],
    ["a new name", " b.sql ", "/r/b.sql"],
  ])("renaming to %s", async (_what, text, to) => {
    installShell({ "/r": ["a.sql"] }, { rename_path: () => null });
    const props = await draw();
    openMenuOn(row("a.sql"));
    choose("Rename");
    const input = document.querySelector<HTMLInputElement>("[data-testid=explorer-input]")!;
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 1]);
    typeInto(input, text, "Enter");
    await settle();
    if (to === null) {
      expect(named("rename_path")).toHaveLength(0);
      expect(props.onRenamed).not.toHaveBeenCalled();
    } else {
      expect(named("rename_path")).toEqual([["rename_path", { from: "/r/a.sql", to }]]);
      expect(props.onRenamed).toHaveBeenCalledWith("/r/a.sql", to);
    }
  });

  it.each([
    [false, 0],
    [true, 1],
  ])("deleting a folder, confirmed %s", async (confirmed, count) => {
    installShell({ "/r": ["d/"] }, { delete_path: () => null });
    const menuOpenWhenAsked: boolean[] = [];
    const confirm = vi.spyOn(window, "confirm").mockImplementation(() => {
      menuOpenWhenAsked.push(!!document.querySelector("[data-testid=explorer-menu]"));
      return confirmed;
    });
    const props = await draw();
    openMenuOn(row("d"));
    choose("Delete");
    // The box is asked for once the menu's close has been painted.
    await settleUntil(() => confirm.mock.calls.length > 0);
    await settle();
    expect(confirm).toHaveBeenCalledWith('Delete "d"? This deletes the folder and everything inside it.');
    // The box holds the page: the menu has closed before it asks.
    expect(menuOpenWhenAsked).toEqual([false]);
    expect(named("delete_path")).toHaveLength(count);
    if (count) {
      expect(named("delete_path")[0][1]).toEqual({ path: "/r/d", isDir: true });
      expect(props.onDeleted).toHaveBeenCalledWith("/r/d");
    }
  });
});

describe("explorer search", () => {
  it("a one-letter query keeps the tree; a longer one polls while indexing and shows the hit tree", async () => {
    let answers = 0;
    installShell({ "/r": ["a.sql"] }, {
      search_paths: () => {
        answers += 1;
        return {
          hits: [{ name: "query.sql", path: "/r/src/query.sql", isDir: false }],
          truncated: false, indexing: answers < 3, partial: false, indexed: answers * 1000,
        };
      },
    });
    await draw();
    const box = document.querySelector<HTMLInputElement>("[data-testid=explorer-search]")!;
    typeInto(box, "q", "q");
    await settle(150);
    expect(named("search_paths")).toHaveLength(0);
    expect(document.querySelector("[data-testid=explorer-status]")).toBeNull();
    expect(rows()).toEqual(["a.sql"]);

    typeInto(box, " qu ", "u");
    await settle(150);
    expect(document.querySelector("[data-testid=explorer-status]")!.textContent).toBe(
      "Indexing r… 1 match so far · 1,000 entries read",
    );
    // The repolls run until the index is built.
    await settleUntil(() => document.querySelector("[data-testid=explorer-status]")?.textContent === "1 match · names and paths only");
    expect(named("search_paths")).toHaveLength(3);
    expect(named("search_paths")[0][1]).toEqual({ root: "/r", query: "qu", limit: 200 });
    expect(document.querySelector("[data-testid=explorer-status]")!.textContent).toBe("1 match · names and paths only");
    const hits = [...document.querySelectorAll<HTMLElement>("[data-testid=explorer-hit]")];
    expect(hits.map((h) => h.dataset.path)).toEqual(["/r/src", "/r/src/query.sql"]);
    expect(hits[1].querySelector("mark")!.textContent).toBe("qu");
  });

  it("Ctrl+P focuses the search box", async () => {
    installShell({ "/r": [] });
    await draw();
    const e = new KeyboardEvent("keydown", { key: "p", ctrlKey: true, bubbles: true, cancelable: true });
    act(() => void window.dispatchEvent(e));
    expect(e.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(document.querySelector("[data-testid=explorer-search]"));
  });

  it("Ctrl+P while the side panel is shut opens it, and the box takes the keys once it shows", async () => {
    installShell({ "/r": [] });
    const shut = { hidden: true, show: vi.fn() };
    const props = await draw({}, shut);
    const e = new KeyboardEvent("keydown", { key: "p", ctrlKey: true, bubbles: true, cancelable: true });
    act(() => void window.dispatchEvent(e));
    expect(e.defaultPrevented).toBe(true);
    expect(shut.show).toHaveBeenCalledTimes(1);
    const box = document.querySelector("[data-testid=explorer-search]");
    expect(document.activeElement).not.toBe(box);
    await redraw(props, { hidden: false, show: shut.show });
    expect(document.activeElement).toBe(box);
  });

  it("New File chosen during a search brings the tree back with its input", async () => {
    installShell({ "/r": ["a.sql"] }, {
      search_paths: () => ({
        hits: [{ name: "a.sql", path: "/r/a.sql", isDir: false }], truncated: false, indexing: false, partial: false, indexed: 1,
      }),
    });
    await draw();
    const box = document.querySelector<HTMLInputElement>("[data-testid=explorer-search]")!;
    typeInto(box, "a.s", "s");
    await settle(150);
    expect(document.querySelectorAll("[data-testid=explorer-hit]")).toHaveLength(1);
    openMenuOn(document.querySelector<HTMLElement>("[data-testid=explorer-tree]")!);
    choose("New File");
    await settle();
    expect(box.value).toBe("");
    expect(rows()).toEqual(["a.sql"]);
    const input = document.querySelector<HTMLInputElement>("[data-testid=explorer-input]");
    expect(input?.placeholder).toBe("filename.ext");
    expect(document.activeElement).toBe(input);
  });

  it("keeps the hit the arrows moved to while the index re-polls, and Enter hands the keys to the opened file", async () => {
    let answers = 0;
    installShell({ "/r": [] }, {
      search_paths: () => {
        answers += 1;
        return {
          hits: [
            { name: "best.sql", path: "/r/best.sql", isDir: false },
            { name: "other.sql", path: "/r/other.sql", isDir: false },
          ],
          truncated: false, indexing: answers < 4, partial: false, indexed: answers,
        };
      },
    });
    const props = await draw();
    const box = document.querySelector<HTMLInputElement>("[data-testid=explorer-search]")!;
    act(() => box.focus());
    typeInto(box, "sql", "l");
    await settle(150);
    const activePath = () =>
      [...document.querySelectorAll<HTMLElement>("[data-testid=explorer-hit]")].filter((h) => h.classList.contains("bg-accent"))
        .map((h) => h.dataset.path);
    expect(activePath()).toEqual(["/r/best.sql"]);
    act(() => void box.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true })));
    expect(activePath()).toEqual(["/r/other.sql"]);
    await settleUntil(() => answers >= 4);
    expect(answers).toBe(4);
    expect(activePath()).toEqual(["/r/other.sql"]);
    act(() => void box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(props.onOpenFile).toHaveBeenCalledWith(expect.objectContaining({ path: "/r/other.sql" }));
    expect(document.activeElement).not.toBe(box);
    // A new query starts from the best hit again.
    typeInto(box, "sq", "q");
    await settle(150);
    expect(activePath()).toEqual(["/r/best.sql"]);
  });
});
